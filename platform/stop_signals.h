#pragma once
// Ctrl-C and SIGTERM for a command that must end cleanly: the signals are
// taken by a thread of its own (no work in a signal handler), which calls
// `onFirst` for the first one; a second one ends the process at once with
// status 130. Construct it before any other thread of the process starts, so
// that every thread inherits the blocked signals; they stay blocked after it
// ends, as the process is about to end too.
#include <functional>
#include <thread>

namespace tessel::platform {

inline constexpr int kInterruptedExitStatus = 130;  // 128 + SIGINT, as shells report it

class StopSignals {
 public:
  explicit StopSignals(std::function<void(int signal)> onFirst);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // False when the signals could not be taken (they keep their default action).
  bool ok() const { return thread_.joinable(); }

 private:
  void Watch();

  std::function<void(int)> onFirst_;
  int signalFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace tessel::platform
