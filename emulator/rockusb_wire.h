#pragma once
// Device-side view of the Rockusb command and status wrappers.
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace tessel::emu {

constexpr uint32_t kCommandSignature = 0x43425355;  // "USBC"
constexpr uint32_t kStatusSignature = 0x53425355;   // "USBS"
constexpr size_t kCommandWrapperSize = 31;
constexpr size_t kStatusWrapperSize = 13;

struct CommandWrapper {
  uint32_t signature = 0;
  uint32_t tag = 0;
  uint32_t dataLength = 0;
  uint8_t flags = 0;
  uint8_t lun = 0;
  uint8_t cbLength = 0;
  std::array<uint8_t, 16> cb{};

  uint8_t Opcode() const { return cb[0]; }
  uint8_t Subcode() const { return cb[1]; }
  uint32_t Address() const { return uint32_t(cb[2]) << 24 | uint32_t(cb[3]) << 16 | uint32_t(cb[4]) << 8 | cb[5]; }
  uint16_t Count() const { return static_cast<uint16_t>(cb[7] << 8 | cb[8]); }
  uint16_t Second() const { return static_cast<uint16_t>(cb[9] << 8 | cb[10]); }
  uint16_t ItemId() const { return static_cast<uint16_t>(cb[2] << 8 | cb[3]); }
  uint8_t Area() const { return cb[5]; }

  // False unless `bytes` is exactly one wrapper with the right signature.
  static bool Parse(std::span<const uint8_t> bytes, CommandWrapper& out);
};

// Why the device refuses a well-formed wrapper, or empty when it takes it: the
// flags and command-block length its opcode fixes, a LUN only where the
// opcode takes a chip select, and a data length that agrees with the command
// block (sectors x 512 for the LBA commands, x 528 for the raw ones).
std::string WrapperProblem(const CommandWrapper& w);

struct StatusWrapper {
  uint32_t signature = kStatusSignature;
  uint32_t tag = 0;
  std::array<uint8_t, 4> residue{};
  uint8_t status = 0;

  std::array<uint8_t, kStatusWrapperSize> Serialize() const;
};

}  // namespace tessel::emu
