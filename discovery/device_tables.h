#pragma once
// The built-in identity tables of the scanner: which VID/PID pairs are Rockusb
// devices of which chip family, and which are mass-storage, portable, debug-bridge
// or camera devices. The scanner copies them into its own lists (InitTables), to
// which the application adds configured pairs.
#include <cstdint>
#include <span>

namespace tessel {

struct DeviceTableEntry {
  uint16_t vid = 0;
  uint16_t pid = 0;
  uint32_t value = 0;  // the chip family code in the Rockusb table, else 0
};

struct RockusbFamily {
  uint16_t vid;
  uint16_t pid;
  uint32_t deviceType;  // its name: image/chip_families.h
};

std::span<const RockusbFamily> BuiltinRockusbFamilies();
std::span<const DeviceTableEntry> BuiltinMscDevices();
std::span<const DeviceTableEntry> BuiltinWpdDevices();
std::span<const DeviceTableEntry> BuiltinAdbDevices();
std::span<const DeviceTableEntry> BuiltinUvcDevices();

// The vendor whose every device with a non-zero PID high byte is a Rockusb
// device whose family code is the PID itself.
inline constexpr uint16_t kRockusbRuleVid = 0x2207;

}  // namespace tessel
