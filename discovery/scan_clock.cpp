/*
 * Implements the real scan clock on the steady clock and thread sleeps.
 */
#include "discovery/scan_clock.h"

#include <chrono>
#include <thread>

namespace tessel {

namespace {

class SystemScanClock final : public ScanClock {
 public:
  // The steady clock never goes backwards, which the elapsed-time waits rely on.
  int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void SleepMs(unsigned ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

}  // namespace

ScanClock& ScanClock::System() {
  // Created on the first call; the language makes that initialisation happen once even across
  // threads.
  static SystemScanClock clock;
  return clock;
}

}  // namespace tessel
