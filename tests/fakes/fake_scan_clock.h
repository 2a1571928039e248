#pragma once
// A scanner clock that moves only when asked: sleeps advance it, and every
// reading may advance it by a fixed step, standing for the time a scan takes.
#include <vector>

#include "discovery/scan_clock.h"

namespace tessel::fakes {

class FakeScanClock : public ScanClock {
 public:
  int64_t NowMs() override {
    const int64_t t = now;
    now += stepPerReading;
    return t;
  }
  void SleepMs(unsigned ms) override {
    sleeps.push_back(ms);
    now += ms;
  }

  int64_t now = 0;
  int64_t stepPerReading = 0;
  std::vector<unsigned> sleeps;
};

}  // namespace tessel::fakes
