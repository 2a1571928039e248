#include "cli/interrupt.h"

#include <chrono>
#include <cstdio>

#include "platform/stop_signals.h"

namespace tessel::cli {

namespace {

constexpr int64_t kRunOutMs = int64_t{24} * 3600 * 1000;  // longer than any wait

}  // namespace

Interrupt::Interrupt(const char* command) {
  signals_ = std::make_unique<platform::StopSignals>([this, command](int) {
    std::fprintf(stderr,
                 "\ntessel %s: interrupted; the commands under way finish, then every device stops "
                 "(Ctrl-C again quits at once)\n",
                 command);
    std::fflush(stderr);
    flag_.Request();
  });
}

Interrupt::~Interrupt() = default;

int64_t Interrupt::StopClock::NowMs() {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // Each reading after the stop is a day later than the one before, so that a
  // wait begun after the stop runs out as well as one begun before it.
  return flag_.Requested() ? now + (++runOut_) * kRunOutMs : now;
}

}  // namespace tessel::cli
