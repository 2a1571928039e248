#pragma once
// A time-stamped record of everything that crossed the emulated wire: attaches
// and detaches, command and status wrappers (raw and decoded), data phases,
// stalls, pipe resets, vendor requests and injected faults. Tests assert on it;
// the demo can print it. Shared by every device of a bus; thread-safe.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tessel::emu {

enum class TraceKind {
  kAttach,          // device appeared on its port (connected, not yet configured)
  kConfigured,      // device configured; the arrival notification follows
  kDetach,          // device left its port
  kOpen,            // host opened the device (interface claimed when >= 0)
  kClose,
  kCommand,         // a valid command wrapper arrived
  kInvalidCommand,  // a transfer the device refuses as a command wrapper (not one, or one
                    // whose fields disagree; detail says why); endpoints halt
  kDataOut,         // OUT data phase complete (bytes = length)
  kDataIn,          // IN data phase queued (bytes = length)
  kStatus,          // status wrapper queued
  kStatusTaken,     // the host read a status wrapper completely
  kDropped,         // queued IN data or a status wrapper the host never read was thrown
                    // away (detail: what and why: "new command", "pipe reset", "device left")
  kStall,           // an endpoint refused a transfer because it is halted
  kPipeReset,       // clear halt on both endpoints
  kVendorRequest,   // control request (request, value, index, raw = piece)
  kFault,           // an injected fault fired (detail names it)
  kState,           // the device model changed its mode (detail = new mode)
};
const char* TraceKindName(TraceKind kind);

struct TraceEvent {
  TraceKind kind = TraceKind::kAttach;
  double timeMs = 0;      // real milliseconds since the bus was created
  std::string layer;      // where the device sat, "1-2-3"
  std::string device;     // the device's name
  std::vector<uint8_t> raw;  // the 31-byte command wrapper, the 13-byte status wrapper, a vendor piece
  // Decoded command wrapper (kCommand) and status wrapper (kStatus).
  uint32_t tag = 0;
  uint32_t dataLength = 0;  // wrapper's data transfer length
  uint8_t flags = 0;
  uint8_t lun = 0;
  uint8_t cbLength = 0;
  uint8_t opcode = 0;
  uint8_t subcode = 0;
  uint32_t address = 0;   // command block bytes 2-5, big-endian
  uint16_t count = 0;     // command block bytes 7-8, big-endian
  uint8_t status = 0;     // kStatus
  uint32_t residue = 0;   // kStatus, as the 4 bytes read little-endian
  size_t bytes = 0;       // data phase length; vendor piece length
  // Control requests (kVendorRequest).
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  std::string detail;     // free text: fault name, mode name, reason
};

class Trace {
 public:
  void Add(TraceEvent event);
  std::vector<TraceEvent> Events() const;
  std::vector<TraceEvent> Events(TraceKind kind) const;
  size_t Count(TraceKind kind) const;
  void Clear();
  // One line per event, for logs and failing tests.
  std::string Dump() const;

 private:
  mutable std::mutex mutex_;
  std::vector<TraceEvent> events_;
};

std::string FormatTraceEvent(const TraceEvent& event);

}  // namespace tessel::emu
