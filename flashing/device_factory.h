#pragma once
// Which device class serves a device: the nano family, the Android devices,
// and every other (older) generation.
#include <cstdint>
#include <memory>

#include "discovery/device_descriptor.h"
#include "flashing/rk_device.h"

namespace tessel {

// The nano family (RKNANO, RKSMART and 0x44323632), which has a device class
// of its own and which the loader plan and some job plans also treat apart.
bool IsNanoChipFamily(uint32_t chipCode);

// A new device object for the device the descriptor names, working for a
// firmware of chipCode (which becomes the device's type) and OS type osType:
// CRKNanoDevice for the nano family, else CRKAndroidDevice for OS type 1,
// else CRK28Device. Null when no class serves the device.
std::unique_ptr<CRKDevice> CreateDevice(const DeviceDescriptor& descriptor, uint32_t chipCode, uint32_t osType);

// Ends a device made by CreateDevice. The classes share a virtual destructor,
// so the device is destroyed as its own class whatever osType says.
void DestroyDevice(std::unique_ptr<CRKDevice> device, uint32_t osType);

}  // namespace tessel
