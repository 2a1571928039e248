#include "emulator/rockusb_wire.h"

#include <algorithm>

#include "image/le_bytes.h"

namespace tessel::emu {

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
  std::copy_n(bytes.data() + 15, 16, w.cb.begin());
  out = w;
  return true;
}

std::array<uint8_t, kStatusWrapperSize> StatusWrapper::Serialize() const {
  std::array<uint8_t, kStatusWrapperSize> out{};
  le::Put32(out.data(), signature);
  le::Put32(out.data() + 4, tag);
  std::copy(residue.begin(), residue.end(), out.begin() + 8);
  out[12] = status;
  return out;
}

}  // namespace tessel::emu
