#pragma once
// Ctrl-C and SIGTERM for the commands that write to devices (flash, upgrade):
// the first signal stops new work (no new command goes to a device, pauses
// and waits end at once) so that every device ends as "interrupted" with what
// it was doing and the command can say so and write its records; a second
// signal ends the process at once. Make it before any other thread starts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "discovery/scan_clock.h"
#include "support/stop_flag.h"

namespace tessel::platform {
class StopSignals;
}

namespace tessel::cli {

// 128 + SIGINT, as a shell reports a command that Ctrl-C ended.
inline constexpr int kExitInterrupted = 130;

class Interrupt {
 public:
  // command: for the note "tessel <command>: interrupted; ...".
  explicit Interrupt(const char* command);
  ~Interrupt();

  bool Requested() const { return flag_.Requested(); }
  const StopFlag* Flag() const { return &flag_; }
  // The scanner's clock: real time, and run out once a stop is requested, so
  // that a wait for a device gives up at once.
  ScanClock* Clock() { return &clock_; }

 private:
  class StopClock : public ScanClock {
   public:
    explicit StopClock(const StopFlag& flag) : flag_(flag) {}
    int64_t NowMs() override;
    void SleepMs(unsigned ms) override { flag_.Sleep(ms); }

   private:
    const StopFlag& flag_;
    std::atomic<int64_t> runOut_{0};  // days added after the stop: every wait sees its time up
  };

  StopFlag flag_;
  StopClock clock_{flag_};
  std::unique_ptr<platform::StopSignals> signals_;
};

}  // namespace tessel::cli
