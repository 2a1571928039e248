/*
 * Request sets the flag under the mutex Sleep waits on before notifying, so a waiting Sleep cannot
 * miss the stop.
 */
#include "support/stop_flag.h"

#include <chrono>

namespace tessel {

void StopFlag::Request() {
  {
    std::lock_guard lock(mutex_);
    requested_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

void StopFlag::Sleep(double ms) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::duration<double, std::milli>(ms), [this] { return Requested(); });
}

}  // namespace tessel
