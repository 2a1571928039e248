#pragma once
// Opened and claimed Rockusb interfaces, kept between commands so that a command
// does not pay for opening and claiming the device twice. One cache per USB host,
// shared by every transport object on that host (a device's interface can be
// claimed only once). An entry is opened again after the device left or came
// back on its port (the host's change notifications) and after any failed
// transfer, so a command behaves as if it had opened the device itself.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/usb_host.h"

namespace tessel {

class UsbPipeCache {
 public:
  // The cache of host, made on first use; it lives while someone holds it.
  static std::shared_ptr<UsbPipeCache> For(platform::UsbHost& host);
  ~UsbPipeCache();
  UsbPipeCache(const UsbPipeCache&) = delete;
  UsbPipeCache& operator=(const UsbPipeCache&) = delete;

  // The claimed interface (a UsbHost::Open interface argument) of the device at
  // where; opened now unless a fresh one is cached.
  platform::UsbStatus Acquire(const platform::UsbLocation& where, int interfaceNumber,
                              std::shared_ptr<platform::UsbDeviceHandle>& out);
  // The next Acquire of this device opens it again.
  void Invalidate(const platform::UsbLocation& where, int interfaceNumber);

 private:
  struct Entry {
    platform::UsbLocation where;
    int interfaceNumber = 0;
    std::shared_ptr<platform::UsbDeviceHandle> handle;
    bool stale = false;
  };
  struct State {
    std::mutex mutex;
    std::vector<Entry> entries;
    uint64_t changes = 0;  // change notifications seen so far
  };

  explicit UsbPipeCache(platform::UsbHost& host);
  static void OnChange(State& state, const platform::UsbLocation& where);

  platform::UsbHost& host_;
  std::shared_ptr<State> state_;
  uint64_t token_ = 0;
};

}  // namespace tessel
