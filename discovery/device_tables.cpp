#include "discovery/device_tables.h"

#include <array>

namespace tessel {

namespace {

constexpr std::array<RockusbFamily, 14> kRockusbFamilies{{
    {0x071B, 0x3201, 0x10, "RK27"},
    {0x071B, 0x3228, 0x20, "RK28"},
    {0x071B, 0x3226, 0x30, "RKNANO"},
    {0x2207, 0x261A, 0x40, "RKCROWN"},
    {0x2207, 0x281A, 0x21, "RK281X"},
    {0x2207, 0x273A, 0x11, "RKCAYMAN"},
    {0x2207, 0x290A, 0x50, "RK29"},
    {0x2207, 0x282B, 0x22, "RKPANDA"},
    {0x2207, 0x262C, 0x31, "RKSMART"},
    {0x2207, 0x292A, 0x51, "RK292X"},
    {0x2207, 0x300A, 0x60, "RK30"},
    {0x2207, 0x300B, 0x61, "RK30B"},
    {0x2207, 0x310B, 0x70, "RK31"},
    {0x2207, 0x320A, 0x80, "RK32"},
}};

constexpr std::array<DeviceTableEntry, 2> kMsc{{{0x2207, 0x0000, 0}, {0x2207, 0x0010, 0}}};
constexpr std::array<DeviceTableEntry, 1> kWpd{{{0x2207, 0x0001, 0}}};
constexpr std::array<DeviceTableEntry, 2> kAdb{{{0x2207, 0x0006, 0}, {0x2207, 0x0011, 0}}};
constexpr std::array<DeviceTableEntry, 1> kUvc{{{0x2207, 0x0016, 0}}};

}  // namespace

std::span<const RockusbFamily> BuiltinRockusbFamilies() { return kRockusbFamilies; }
std::span<const DeviceTableEntry> BuiltinMscDevices() { return kMsc; }
std::span<const DeviceTableEntry> BuiltinWpdDevices() { return kWpd; }
std::span<const DeviceTableEntry> BuiltinAdbDevices() { return kAdb; }
std::span<const DeviceTableEntry> BuiltinUvcDevices() { return kUvc; }

const char* RockusbFamilyName(uint32_t deviceType) {
  for (const auto& f : kRockusbFamilies) {
    if (f.deviceType == deviceType) return f.name;
  }
  return nullptr;
}

}  // namespace tessel
