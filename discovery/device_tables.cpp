/*
 * Holds the built-in identity tables as static arrays and exposes each as a read-only span. The
 * spans refer to storage that lives for the whole program, so InitTables can copy from them at any
 * time.
 */
#include "discovery/device_tables.h"

#include <array>

namespace tessel {

namespace {

// For 0x2207 these entries override the vendor rule's family code, which would otherwise be the
// PID itself.
constexpr std::array<RockusbFamily, 14> kRockusbFamilies{{
    {0x071B, 0x3201, 0x10},
    {0x071B, 0x3228, 0x20},
    {0x071B, 0x3226, 0x30},
    {0x2207, 0x261A, 0x40},
    {0x2207, 0x281A, 0x21},
    {0x2207, 0x273A, 0x11},
    {0x2207, 0x290A, 0x50},
    {0x2207, 0x282B, 0x22},
    {0x2207, 0x262C, 0x31},
    {0x2207, 0x292A, 0x51},
    {0x2207, 0x300A, 0x60},
    {0x2207, 0x300B, 0x61},
    {0x2207, 0x310B, 0x70},
    {0x2207, 0x320A, 0x80},
}};

// Every PID in the four lists has a zero high byte, so the 0x2207 vendor rule never classes them
// as Rockusb.
constexpr std::array<DeviceTableEntry, 2> kMsc{{{0x2207, 0x0000, 0}, {0x2207, 0x0010, 0}}};
constexpr std::array<DeviceTableEntry, 1> kWpd{{{0x2207, 0x0001, 0}}};
constexpr std::array<DeviceTableEntry, 2> kAdb{{{0x2207, 0x0006, 0}, {0x2207, 0x0011, 0}}};
constexpr std::array<DeviceTableEntry, 1> kUvc{{{0x2207, 0x0016, 0}}};

}  // namespace

// Each span views the whole array, so its length is the array's declared size.
std::span<const RockusbFamily> BuiltinRockusbFamilies() { return kRockusbFamilies; }
std::span<const DeviceTableEntry> BuiltinMscDevices() { return kMsc; }
std::span<const DeviceTableEntry> BuiltinWpdDevices() { return kWpd; }
std::span<const DeviceTableEntry> BuiltinAdbDevices() { return kAdb; }
std::span<const DeviceTableEntry> BuiltinUvcDevices() { return kUvc; }

}  // namespace tessel
