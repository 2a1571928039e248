#pragma once
// The scanner's sense of time: its waits count wall-clock seconds and pause
// between scans. Tests hand it a clock of their own so that waits of many
// seconds run in no time.
#include <cstdint>

namespace tessel {

class ScanClock {
 public:
  virtual ~ScanClock() = default;
  // Milliseconds since an arbitrary start; never goes backwards.
  virtual int64_t NowMs() = 0;
  virtual void SleepMs(unsigned ms) = 0;

  // The real clock (steady time and thread sleeps).
  static ScanClock& System();
};

}  // namespace tessel
