/*
 * Keeps the list of devices from the last scan and compares it with a fresh Search whenever the
 * host's change callback has bumped a shared counter. Devices are matched by layer and type only.
 * Poll must be called from the scanner's single user; the callback only increments an atomic
 * counter.
 */
#include "discovery/device_watcher.h"

#include <algorithm>

namespace tessel {

namespace {

// Only layer and type are compared, so a device replaced on the same layer by another of the same
// type, even with a different vid/pid, is neither removed nor arrived.
bool SameSlot(const DeviceDescriptor& a, const DeviceDescriptor& b) {
  return a.layer == b.layer && a.usbType == b.usbType;
}

bool Contains(const std::vector<DeviceDescriptor>& list, const DeviceDescriptor& d) {
  return std::any_of(list.begin(), list.end(),
                     [&](const DeviceDescriptor& x) { return SameSlot(x, d); });
}

}  // namespace

DeviceWatcher::DeviceWatcher(platform::UsbHost& host, DeviceScanner& scanner, uint32_t typeMask)
    : host_(host),
      scanner_(scanner),
      typeMask_(typeMask),
      pending_(std::make_shared<std::atomic<int>>(1)) {
  std::weak_ptr<std::atomic<int>> weak = pending_;
  // The callback holds only a weak pointer, so a call after the watcher's counter is gone does
  // nothing.
  token_ = host_.Subscribe([weak](const platform::UsbLocation&, bool) {
    if (auto pending = weak.lock()) ++*pending;
  });
}

DeviceWatcher::~DeviceWatcher() { host_.Unsubscribe(token_); }

bool DeviceWatcher::Poll(std::vector<DeviceDescriptor>& arrived,
                         std::vector<DeviceDescriptor>& removed) {
  arrived.clear();
  removed.clear();
  // exchange reads and clears in one step, so a change announced during the scan leaves the
  // counter nonzero and triggers the next Poll.
  if (pending_->exchange(0) == 0) return false;
  const int count = scanner_.Search(typeMask_);
  std::vector<DeviceDescriptor> now;
  DeviceDescriptor d;
  // Collection stops at the first index GetDevice refuses.
  for (int i = 0; i < count && scanner_.GetDevice(i, d); ++i) now.push_back(d);
  for (const auto& old : present_) {
    if (!Contains(now, old)) removed.push_back(old);
  }
  for (const auto& fresh : now) {
    if (!Contains(present_, fresh)) arrived.push_back(fresh);
  }
  present_ = std::move(now);
  return true;
}

}  // namespace tessel
