#pragma once
// A request to stop long work at its next safe point, raised by whoever
// started the work (Ctrl-C) and read by whatever does it: the transport sends
// no new command once it is raised, and pauses end early. Thread-safe.
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tessel {

class StopFlag {
 public:
  void Request();
  bool Requested() const { return requested_.load(std::memory_order_acquire); }
  // Sleeps up to `ms` milliseconds; returns at once when a stop is requested.
  void Sleep(double ms) const;

 private:
  std::atomic<bool> requested_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};

}  // namespace tessel
