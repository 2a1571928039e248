/*
 * Builds, encodes and decodes the Rockusb command and status wrappers. TraitsOf sets a command's
 * flags and block length from its opcode alone. CommandBlockWrapper::For starts a wrapper from
 * those traits plus a tag from MakeCommandTag, and the setters then write big-endian fields into
 * the command block. Encode and Decode turn whole wrappers into fixed-size byte arrays and back.
 */
#include "rockusb/rk_wire.h"

#include <cstdlib>

#include "rockusb/rk_bytes.h"

namespace tessel {

using rkbytes::GetLe32;
using rkbytes::PutLe32;

// Opcodes are grouped by shared traits: flags are kDirectionIn or zero, and the block length is 6
// or 10. Any opcode not listed gets zero flags and a zero block length.
OpcodeTraits TraitsOf(uint8_t opcode) {
  switch (opcode) {
    case 0x00: case 0x01: case 0x1A: case 0x1B: case 0x20: case 0xAA:
      return {kDirectionIn, 6};
    case 0x03: case 0x04: case 0x14: case 0x17: case 0x21: case 0x24: case 0x27: case 0x28:
      return {kDirectionIn, 10};
    case 0x05: case 0x06: case 0x0B: case 0x15: case 0x18: case 0x19: case 0x1F: case 0x22:
    case 0x23: case 0x25: case 0x26:
      return {0x00, 10};
    case 0x16: case 0x1E: case 0xFF:
      return {0x00, 6};
    default:
      return {0x00, 0};
  }
}

// Only block[0] is set here; the other block bytes, lun and dataTransferLength keep their zero
// defaults until the caller fills them.
CommandBlockWrapper CommandBlockWrapper::For(uint8_t opcode) {
  CommandBlockWrapper w;
  w.tag = MakeCommandTag();
  const OpcodeTraits traits = TraitsOf(opcode);
  w.flags = traits.flags;
  w.blockLength = traits.blockLength;
  w.block[0] = opcode;
  return w;
}

// Most significant byte first: 0x12345678 gives block[2..5] = 12 34 56 78. Block byte 6 is touched
// neither here nor by SetCount.
void CommandBlockWrapper::SetAddress(uint32_t value) {
  block[2] = static_cast<uint8_t>(value >> 24);
  block[3] = static_cast<uint8_t>(value >> 16);
  block[4] = static_cast<uint8_t>(value >> 8);
  block[5] = static_cast<uint8_t>(value);
}

void CommandBlockWrapper::SetCount(uint16_t value) {
  block[7] = static_cast<uint8_t>(value >> 8);
  block[8] = static_cast<uint8_t>(value);
}

void CommandBlockWrapper::SetSecondValue(uint16_t value) {
  block[9] = static_cast<uint8_t>(value >> 8);
  block[10] = static_cast<uint8_t>(value);
}

uint32_t CommandBlockWrapper::Address() const {
  return uint32_t{block[2]} << 24 | uint32_t{block[3]} << 16 | uint32_t{block[4]} << 8 | block[5];
}

uint16_t CommandBlockWrapper::Count() const {
  return static_cast<uint16_t>(block[7] << 8 | block[8]);
}

// Layout: signature at 0, tag at 4 and transfer length at 8, all little-endian. Flags, lun and
// block length follow at 12 to 14, and the 16 block bytes fill 15 to 30, 31 bytes in all.
std::array<uint8_t, kCbwSize> CommandBlockWrapper::Encode() const {
  std::array<uint8_t, kCbwSize> out{};
  PutLe32(&out[0], signature);
  PutLe32(&out[4], tag);
  PutLe32(&out[8], dataTransferLength);
  out[12] = flags;
  out[13] = lun;
  out[14] = blockLength;
  for (size_t i = 0; i < kCommandBlockSize; ++i) out[15 + i] = block[i];
  return out;
}

bool CommandBlockWrapper::Decode(std::span<const uint8_t> bytes, CommandBlockWrapper& out) {
  if (bytes.size() != kCbwSize) return false;
  out.signature = GetLe32(&bytes[0]);
  out.tag = GetLe32(&bytes[4]);
  out.dataTransferLength = GetLe32(&bytes[8]);
  out.flags = bytes[12];
  out.lun = bytes[13];
  out.blockLength = bytes[14];
  for (size_t i = 0; i < kCommandBlockSize; ++i) out.block[i] = bytes[15 + i];
  return true;
}

std::array<uint8_t, kCswSize> CommandStatusWrapper::Encode() const {
  std::array<uint8_t, kCswSize> out{};
  PutLe32(&out[0], signature);
  PutLe32(&out[4], tag);
  // The residue is copied as raw bytes, not as a little-endian integer, so its byte order is left
  // to whichever command reads it.
  for (size_t i = 0; i < 4; ++i) out[8 + i] = residue[i];
  out[12] = status;
  return out;
}

bool CommandStatusWrapper::Decode(std::span<const uint8_t> bytes, CommandStatusWrapper& out) {
  if (bytes.size() != kCswSize) return false;
  out.signature = GetLe32(&bytes[0]);
  out.tag = GetLe32(&bytes[4]);
  for (size_t i = 0; i < 4; ++i) out.residue[i] = bytes[8 + i];
  out.status = bytes[12];
  return true;
}

// Each of four draws fills one byte, and the first draw ends up in the top byte. A draw of
// RAND_MAX maps to RAND_MAX*256/(RAND_MAX+1), which is 255, and a draw of zero maps to 0.
uint32_t MakeCommandTag() {
  uint32_t tag = 0;
  for (int i = 0; i < 4; ++i) {
    // Scaled by the generator's own range: the classic form divides by 32768,
    // which only fits generators whose RAND_MAX is 32767.
    const uint64_t value = static_cast<uint64_t>(std::rand()) * 256 / (uint64_t{RAND_MAX} + 1);
    tag = tag << 8 | static_cast<uint32_t>(value);
  }
  return tag;
}

}  // namespace tessel
