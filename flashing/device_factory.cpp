/*
 * Picks the device class that serves a device from the firmware's chip code and OS type, and ends
 * devices made that way.
 */
#include "flashing/device_factory.h"

#include <algorithm>

#include "flashing/rk28_device.h"
#include "flashing/rk_android_device.h"
#include "flashing/rk_nano_device.h"
#include "image/image_layout.h"

namespace tessel {

namespace {

constexpr uint32_t kNanoFamilies[] = {0x30, 0x31, 0x44323632};  // RKNANO, RKSMART, "26RD"

}  // namespace

bool IsNanoChipFamily(uint32_t chipCode) {
  return std::find(std::begin(kNanoFamilies), std::end(kNanoFamilies), chipCode) != std::end(kNanoFamilies);
}

// The chip check comes first, so a nano-family chip gets CRKNanoDevice whatever osType says.
// chipCode overwrites the copy's deviceType, and each path returns a new object.
std::unique_ptr<CRKDevice> CreateDevice(const DeviceDescriptor& descriptor, uint32_t chipCode, uint32_t osType) {
  DeviceDescriptor record = descriptor;
  record.deviceType = chipCode;
  if (IsNanoChipFamily(chipCode)) return std::make_unique<CRKNanoDevice>(record);
  if (osType == kOsTypeAndroid) return std::make_unique<CRKAndroidDevice>(record);
  return std::make_unique<CRK28Device>(record);
}

void DestroyDevice(std::unique_ptr<CRKDevice> device, uint32_t) { device.reset(); }

}  // namespace tessel
