#include "flashing/device_factory.h"

#include <algorithm>

#include "flashing/rk28_device.h"
#include "flashing/rk_android_device.h"
#include "flashing/rk_nano_device.h"
#include "image/image_layout.h"

namespace tessel {

namespace {

constexpr uint32_t kKnownFamilies[] = {0x11, 0x20, 0x21, 0x22, 0x30, 0x31, 0x40,
                                       0x50, 0x51, 0x60, 0x61, 0x70, 0x80, 0x44323632};
constexpr uint32_t kNanoFamilies[] = {0x30, 0x31, 0x44323632};  // RKNANO, RKSMART, "26RD"

bool Contains(const auto& list, uint32_t code) {
  return std::find(std::begin(list), std::end(list), code) != std::end(list);
}

std::unique_ptr<CRKDevice> CreateNanoDevice(const DeviceDescriptor& d) { return std::make_unique<CRKNanoDevice>(d); }
std::unique_ptr<CRKDevice> Create28Device(const DeviceDescriptor& d) { return std::make_unique<CRK28Device>(d); }

}  // namespace

bool IsKnownChipFamily(uint32_t chipCode) { return Contains(kKnownFamilies, chipCode); }

bool IsNanoChipFamily(uint32_t chipCode) { return Contains(kNanoFamilies, chipCode); }

std::unique_ptr<CRKDevice> CreateDevice(const DeviceDescriptor& descriptor, uint32_t chipCode, uint32_t osType) {
  DeviceDescriptor record = descriptor;
  record.deviceType = chipCode;
  if (IsKnownChipFamily(chipCode) && IsNanoChipFamily(chipCode)) return CreateNanoDevice(record);
  if (osType == kOsTypeAndroid) return std::make_unique<CRKAndroidDevice>(record);
  return Create28Device(record);
}

void DestroyDevice(std::unique_ptr<CRKDevice> device, uint32_t) { device.reset(); }

}  // namespace tessel
