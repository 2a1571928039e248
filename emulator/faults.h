#pragma once
// Faults a device model can be told to show, as data: which fault, on which
// command (opcode, optionally sub code), after how many matching commands, and
// how often. A scene file lists them per device; tests arm them at run time.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessel::emu {

enum class FaultKind {
  kBadStatusSignature,  // status wrapper with a wrong signature
  kBadStatusTag,        // status wrapper whose tag differs from the command's
  kStatus,              // status byte = value (default 1)
  kShortData,           // IN data phase `value` bytes shorter (default 1)
  kLongData,            // IN data phase `value` bytes longer (default 512)
  kStatusInsteadOfData, // a status wrapper with status 1 where the data was due
  kNoStatus,            // no status wrapper at all (the host read times out)
  kOutStall,            // the command wrapper is refused: OUT endpoint halts
  kGoneBeforeCommand,   // the device leaves as the command wrapper arrives; it comes
                        // back after `value` ms in the same mode (0: stays away)
  kGoneDuringData,      // the same, half-way through the data phase
  kBusy,                // test-ready (0x00) answers busy: status 1, residue total/current
  kSlowResponse,        // the IN side answers `value` ms (emulated) late
  kPipeResetFails,      // clear halt fails (kIo)
  // Re-enumeration faults match the trigger: opcode 0xFF (reset, by sub code),
  // or 0x472 for the start of a downloaded loader.
  kNoReattach,          // after a reset the device stays away
  kSlowReattach,        // after a reset the device comes back after `value` ms
  kWrongModeReattach,   // after a reset the device comes back in mode `text`
  kReattachElsewhere,   // after a reset the device comes back on layer `text`
  kDetachBeforeStatus,  // reset: the device leaves without sending the status wrapper
  kLinger,              // after a reset the device stays on its port in its old mode until
                        // the host has seen it `value` more times (default 8)
  kFlap,                // back after a reset, the device leaves once more when the host has
                        // seen it `value` times (default 4) and returns at once
  kNewcomer,            // when it is back after a reset, another device (a loader) appears
                        // on layer `text` until the host has seen it `value` times (0: stays)
  kNeverConfigured,     // after a reset the device comes back but is never configured
  kOpenNoPermission,    // opening the device fails: no permission
  kOpenBusy,            // opening the device fails: claimed by another program
  // Flash and data faults; `first`/`last` narrow them to an address range (LBA
  // for 0x14/0x15/0x25, raw sector for 0x04/0x05, block for 0x06/0x0B).
  kCorruptData,         // IN data read back wrong: byte 0 of every sector in the range
                        // (of the whole reply without a range) XOR `value` (default 0x01)
  kCorruptSpare,        // 0x04: spare byte 3 of every sector XOR `value`; data intact
  kProgramFail,         // 0x05: the data is taken, status 1, the block turns bad
  kEraseFail,           // 0x06/0x0B: status 1, the block turns bad
  kUserAreaEnd,         // test-ready 0xF9 answers `value` as the end of the user area
  // Vendor items (0x27, and 0x14 at the vendor LBAs).
  kItemIdMismatch,      // the item sent carries id `value` (default: the asked id + 1)
  kItemOversize,        // the item's size field says `value` (default 600) bytes
  // Loader download (opcode = request code 0x471 or 0x472).
  kRomRefuse,           // the piece stalls
  kRomCrcReject,        // the ROM finds the frame's CRC wrong whatever it is
  kRomPartial,          // the piece is taken only in part (`value` bytes; default all but
                        // 96): the request fails after the ROM kept that much
  kRomProcessing,       // after the next complete frame the ROM works on it for `value`
                        // emulated ms and refuses every request meanwhile
};
const char* FaultKindName(FaultKind kind);           // "bad-status-tag", ...
bool FaultKindFromName(const std::string& name, FaultKind& out);

struct FaultRule {
  static constexpr int kAny = -1;
  FaultKind kind = FaultKind::kStatus;
  int opcode = kAny;      // command opcode it applies to; kAny = every command
                          // (open faults: always kAny)
  int subcode = kAny;     // command block byte 1; kAny = every sub code
  uint32_t skip = 0;      // matching commands that pass unharmed first
  uint32_t count = 1;     // occurrences; 0 = every matching command from then on
  int64_t value = 0;      // status byte, byte delta, delay in ms (0 = the kind's default)
  uint32_t total = 0;     // kBusy: residue counters; current grows by `value` per poll
  uint32_t current = 0;
  std::string text;       // kWrongModeReattach: mode name; kReattachElsewhere: layer
  // Address range (inclusive); a rule with a range matches only commands that
  // carry an address and touch the range.
  bool ranged = false;
  uint64_t first = 0;
  uint64_t last = UINT64_MAX;
};

// The addresses a command touches: [first, first + count).
struct FaultSpan {
  uint64_t first = 0;
  uint64_t count = 0;
};

// The armed faults of one device. Thread-safe.
class FaultPlan {
 public:
  void Add(FaultRule rule);
  void Clear();
  // Consumes one occurrence of the first armed rule of `kind` that matches the
  // command; the rule and the index of this occurrence (0-based) come back.
  // `span`: the command's addresses; null for commands without an address.
  std::optional<FaultRule> Take(FaultKind kind, int opcode, int subcode, uint32_t* occurrence = nullptr,
                                const FaultSpan* span = nullptr);

 private:
  struct Entry {
    FaultRule rule;
    uint32_t seen = 0;   // matching commands so far
    uint32_t fired = 0;
  };
  static bool Matches(const FaultRule& rule, FaultKind kind, int opcode, int subcode, const FaultSpan* span);
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace tessel::emu
