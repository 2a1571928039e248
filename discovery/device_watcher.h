#pragma once
// Follows arrivals and removals: rescans only after the host announced a
// change (and once at the start), and reports what came and went. A device
// counts as gone when no device of the same type is on its layer any more, so
// a device that re-enumerates in another mode is reported as removed and new.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "discovery/device_scanner.h"

namespace tessel {

class DeviceWatcher {
 public:
  DeviceWatcher(platform::UsbHost& host, DeviceScanner& scanner, uint32_t typeMask);
  ~DeviceWatcher();
  DeviceWatcher(const DeviceWatcher&) = delete;
  DeviceWatcher& operator=(const DeviceWatcher&) = delete;

  // Rescans when a change was announced since the last scan; false when no
  // scan was needed. arrived and removed receive the differences.
  bool Poll(std::vector<DeviceDescriptor>& arrived, std::vector<DeviceDescriptor>& removed);
  // The devices of the last scan.
  const std::vector<DeviceDescriptor>& Present() const { return present_; }

 private:
  platform::UsbHost& host_;
  DeviceScanner& scanner_;
  const uint32_t typeMask_;
  std::shared_ptr<std::atomic<int>> pending_;
  uint64_t token_ = 0;
  std::vector<DeviceDescriptor> present_;
};

}  // namespace tessel
