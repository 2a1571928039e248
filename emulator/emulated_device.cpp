/*
 * Gives a device that overrides nothing no string descriptors, and makes both control directions
 * stall with nothing transferred.
 */
#include "emulator/emulated_device.h"

namespace tessel::emu {

using platform::UsbStatus;

bool EmulatedDevice::ReadString(uint8_t, std::string&) const { return false; }

UsbStatus EmulatedDevice::ControlOut(uint8_t, uint8_t, uint16_t, uint16_t, std::span<const uint8_t>) {
  return UsbStatus::kStall;
}

UsbStatus EmulatedDevice::ControlIn(uint8_t, uint8_t, uint16_t, uint16_t, std::span<uint8_t>, size_t& transferred) {
  transferred = 0;
  return UsbStatus::kStall;
}

}  // namespace tessel::emu
