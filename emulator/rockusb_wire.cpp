/*
 * Decodes fixed-size command wrappers from little-endian bytes, checks a decoded wrapper against
 * the flags, command-block length, LUN and data length its opcode implies, and encodes status
 * wrappers back to bytes. WrapperProblem expects a wrapper that Parse accepted, and returns an
 * empty string when every check passes or else a message for the first mismatch.
 */
#include "emulator/rockusb_wire.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "image/le_bytes.h"

namespace tessel::emu {

// Fields are built in a local and copied to out only on success, so out is untouched when the size
// or signature is wrong.
bool CommandWrapper::Parse(std::span<const uint8_t> bytes, CommandWrapper& out) {
  if (bytes.size() != kCommandWrapperSize) return false;
  CommandWrapper w;
  w.signature = le::Get32(bytes.data());
  if (w.signature != kCommandSignature) return false;
  w.tag = le::Get32(bytes.data() + 4);
  w.dataLength = le::Get32(bytes.data() + 8);
  w.flags = bytes[12];
  w.lun = bytes[13];
  w.cbLength = bytes[14];
  // All 16 command-block bytes are copied whatever cbLength says.
  std::copy_n(bytes.data() + 15, 16, w.cb.begin());
  out = w;
  return true;
}

namespace {

struct Shape {
  uint8_t flags;
  uint8_t cbLength;
};

// An unlisted opcode gets {0x00, 0}, so its wrapper passes the shape checks only with zero flags
// and zero command-block length.
Shape ShapeOf(uint8_t opcode) {
  switch (opcode) {
    case 0x00: case 0x01: case 0x1A: case 0x1B: case 0x20: case 0xAA:
      return {0x80, 6};
    case 0x03: case 0x04: case 0x14: case 0x17: case 0x21: case 0x24: case 0x27: case 0x28:
      return {0x80, 10};
    case 0x05: case 0x06: case 0x0B: case 0x15: case 0x18: case 0x19: case 0x1F: case 0x22: case 0x23: case 0x25:
    case 0x26:
      return {0x00, 10};
    case 0x16: case 0x1E: case 0xFF:
      return {0x00, 6};
    default:
      return {0x00, 0};
  }
}

std::string Hex(uint32_t v) {
  char text[16];
  // The width pads to at least two digits, so 0x5 prints as "0x05" and larger values print in
  // full.
  std::snprintf(text, sizeof text, "0x%02X", v);
  return text;
}

// The data length the command block implies, when it implies one.
std::optional<uint64_t> ExpectedLength(const CommandWrapper& w) {
  // For example, count 3 gives 1536 bytes for opcode 0x14 and 1584 bytes for opcode 0x04, which
  // uses 528-byte sectors.
  const uint64_t cnt = w.Count();
  switch (w.Opcode()) {
    case 0x14: case 0x15: return cnt * 512;
    case 0x04: case 0x05: return cnt * 528;
    case 0x00: case 0x06: case 0x0B: case 0x16: case 0x19: case 0x1E: case 0x25: case 0x28: case 0xFF: return 0;
    case 0x01: return 5;
    case 0x03: return 64;
    case 0x1A: return 11;  // the reply may be longer: newer loaders send up to 512 bytes
    case 0x1B: return 16;
    case 0xAA: return 8;
    case 0x18: case 0x1F: case 0x21: case 0x22: case 0x23: case 0x26: case 0x27: return cnt;
    case 0x24: return w.Subcode() == 2 ? std::nullopt : std::optional<uint64_t>(cnt);  // mode 2: no data phase
    default: return std::nullopt;
  }
}

}  // namespace

std::string WrapperProblem(const CommandWrapper& w) {
  const uint8_t op = w.Opcode();
  const Shape shape = ShapeOf(op);
  if (w.flags != shape.flags)
    return "opcode " + Hex(op) + " with flags " + Hex(w.flags) + " (expects " + Hex(shape.flags) + ")";
  if (w.cbLength != shape.cbLength)
    return "opcode " + Hex(op) + " with command-block length " + std::to_string(w.cbLength) + " (expects " +
           std::to_string(shape.cbLength) + ")";
  // Only these four opcodes may carry a nonzero LUN.
  const bool takesChipSelect = op == 0x01 || op == 0x03 || op == 0x06 || op == 0x0B;
  if (w.lun != 0 && !takesChipSelect) return "opcode " + Hex(op) + " with LUN " + std::to_string(w.lun);
  if (op == 0x24 && w.Subcode() == 2 && w.Count() != 0) return "efuse status read (mode 2) with a count";
  // Opcodes with no implied length skip this check.
  if (const auto want = ExpectedLength(w); want && *want != w.dataLength)
    return "opcode " + Hex(op) + " with data length " + std::to_string(w.dataLength) + " where its command block says " +
           std::to_string(*want);
  return {};
}

std::array<uint8_t, kStatusWrapperSize> StatusWrapper::Serialize() const {
  // Zero-initialised, so any byte not written below stays zero.
  std::array<uint8_t, kStatusWrapperSize> out{};
  le::Put32(out.data(), signature);
  le::Put32(out.data() + 4, tag);
  std::copy(residue.begin(), residue.end(), out.begin() + 8);
  out[12] = status;
  return out;
}

}  // namespace tessel::emu
