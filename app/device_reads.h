#pragma once
// The core's own conversations with a device that just arrived (the serial
// number of a Loader device, read on the core's worker) against its upgrade:
// a run on a layer waits until no such read is queued or under way there, so
// that two never talk to one device at once. A read is bounded by the USB
// time-outs, so the wait is too.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tessel {

class DeviceReads {
 public:
  DeviceReads() = default;
  DeviceReads(const DeviceReads&) = delete;
  DeviceReads& operator=(const DeviceReads&) = delete;

  // A read of `layer` is queued: the layer counts as busy until the last copy
  // of the returned token goes (the task ran, or was dropped).
  std::shared_ptr<void> Begin(const std::string& layer);
  // Waits until no read of `layer` is queued or running.
  void WaitIdle(const std::string& layer);
  // Reads of the layer queued or running now.
  int Pending(const std::string& layer);

 private:
  void End(const std::string& layer);

  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, int> busy_;
};

}  // namespace tessel
