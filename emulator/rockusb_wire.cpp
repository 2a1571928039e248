#include "emulator/rockusb_wire.h"

#include <algorithm>

namespace tessel::emu {

bool CommandWrapper::Parse(std::span<const uint8_t> bytes, CommandWrapper& out) {
  if (bytes.size() != kCommandWrapperSize) return false;
  CommandWrapper w;
  w.signature = ReadLe32(bytes.data());
  if (w.signature != kCommandSignature) return false;
  w.tag = ReadLe32(bytes.data() + 4);
  w.dataLength = ReadLe32(bytes.data() + 8);
  w.flags = bytes[12];
  w.lun = bytes[13];
  w.cbLength = bytes[14];
  std::copy_n(bytes.data() + 15, 16, w.cb.begin());
  out = w;
  return true;
}

std::array<uint8_t, kStatusWrapperSize> StatusWrapper::Serialize() const {
  std::array<uint8_t, kStatusWrapperSize> out{};
  WriteLe32(out.data(), signature);
  WriteLe32(out.data() + 4, tag);
  std::copy(residue.begin(), residue.end(), out.begin() + 8);
  out[12] = status;
  return out;
}

}  // namespace tessel::emu
