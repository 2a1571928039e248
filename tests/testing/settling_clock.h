#pragma once
// A scanner clock for host code driven against the emulated bus. Its time is
// fake and moves only by the pauses asked of it; every pause moves the
// devices' clock as much and then lets the bus finish what it has under way (a
// device leaving after a reset, coming back, being configured). A scan after a pause therefore sees the bus as a
// real one looks after that much time, however slowly this machine runs: the
// host never takes a device that is about to leave for one that came back.
//
// Meant for buses at time scale 0, where every device delay is due at once;
// engine and transport pauses go through Pause() for the same reason. Each
// thread has a time of its own, so that the pauses of one upgrade thread do
// not cut the waits of another short.
#include <cstdint>
#include <functional>

#include <gtest/gtest.h>

#include "discovery/scan_clock.h"
#include "emulator/emulated_bus.h"
#include "testing/hang_guard.h"

namespace tessel::testing {

class SettlingClock : public ScanClock {
 public:
  explicit SettlingClock(emu::EmulatedBus& bus) : bus_(bus) {}

  int64_t NowMs() override { return ThreadNow(); }
  void SleepMs(unsigned ms) override {
    ThreadNow() += ms;
    bus_.AdvanceClock(ms);
    Settle();
  }

  void Settle() { EXPECT_TRUE(bus_.WaitQuiet(kHangGuardMs)) << "the bus never settled"; }

  // A pause for the engine's or the transport's timing: `also` (when set)
  // sees it first, then the devices' clock moves and the bus settles.
  std::function<void(unsigned ms)> Pause(std::function<void(unsigned ms)> also = {}) {
    return [this, also = std::move(also)](unsigned ms) {
      if (also) also(ms);
      bus_.AdvanceClock(ms);
      Settle();
    };
  }

 private:
  static int64_t& ThreadNow() {
    thread_local int64_t now = 0;
    return now;
  }

  emu::EmulatedBus& bus_;
};

}  // namespace tessel::testing
