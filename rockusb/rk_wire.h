#pragma once
// The two wrappers of a Rockusb exchange: the 31-byte command block wrapper
// that goes out first and the 13-byte status wrapper that ends the exchange.
// Multi-byte wrapper fields are little-endian; the fields inside the command
// block are big-endian.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessel {

inline constexpr size_t kCbwSize = 31;
inline constexpr size_t kCswSize = 13;
inline constexpr size_t kCommandBlockSize = 16;
inline constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
inline constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"
inline constexpr uint8_t kDirectionIn = 0x80;

// Flags and command block length are fixed by the opcode.
struct OpcodeTraits {
  uint8_t flags = 0;
  uint8_t blockLength = 0;
};
OpcodeTraits TraitsOf(uint8_t opcode);

struct CommandBlockWrapper {
  uint32_t signature = kCbwSignature;
  uint32_t tag = 0;
  uint32_t dataTransferLength = 0;
  uint8_t flags = 0;
  uint8_t lun = 0;
  uint8_t blockLength = 0;
  std::array<uint8_t, kCommandBlockSize> block{};

  // A zeroed wrapper for opcode with a fresh tag, flags and block length.
  static CommandBlockWrapper For(uint8_t opcode);
  uint8_t Opcode() const { return block[0]; }
  void SetSubCode(uint8_t value) { block[1] = value; }
  void SetAddress(uint32_t value);      // block bytes 2-5
  void SetCount(uint16_t value);        // block bytes 7-8
  void SetSecondValue(uint16_t value);  // block bytes 9-10
  uint32_t Address() const;
  uint16_t Count() const;

  std::array<uint8_t, kCbwSize> Encode() const;
  // False unless bytes holds exactly 31 bytes; the signature is not judged here.
  static bool Decode(std::span<const uint8_t> bytes, CommandBlockWrapper& out);
};

struct CommandStatusWrapper {
  uint32_t signature = kCswSignature;
  uint32_t tag = 0;
  std::array<uint8_t, 4> residue{};  // raw: one command carries big-endian counters here
  uint8_t status = 0;

  bool Matches(uint32_t commandTag) const {
    return signature == kCswSignature && tag == commandTag;
  }
  std::array<uint8_t, kCswSize> Encode() const;
  // False unless bytes holds exactly 13 bytes; signature and tag are not judged here.
  static bool Decode(std::span<const uint8_t> bytes, CommandStatusWrapper& out);
};

// A tag from the process-wide C random generator: four values scaled to
// 0..255, most significant first. The generator is never seeded here.
uint32_t MakeCommandTag();

}  // namespace tessel
