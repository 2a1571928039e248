#pragma once
// The words `tessel` uses for one device's upgrade, the same in events,
// messages, the summary table and the result log (docs/json-output.md lists
// them): one name per phase, the words of a result, and what a device's flash
// holds after it. The engine's finer phases and the runner's step names
// ("CHECKCHIP") stay a separate field where they help.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "flashing/flash_job.h"

namespace tessel::cli {

struct UserPhase {
  const char* name;  // for events, logs and scripts: "loader", "check", "write", ...
  const char* text;  // for people: "Sending the loader"
};

// Before any device work: the arguments, the package, the USB host.
inline constexpr UserPhase kSetupPhase{"setup", "Setting up"};
// Looking for the device (or waiting for it to be plugged in).
inline constexpr UserPhase kFindPhase{"find", "Finding the device"};
// `tessel update` before the flash: the device's serial number, the firmware
// service's answer, the download, its MD5, the package loaded and checked.
inline constexpr UserPhase kSerialPhase{"serial", "Reading the serial number"};
inline constexpr UserPhase kQueryPhase{"query", "Asking the firmware service"};
inline constexpr UserPhase kDownloadPhase{"download", "Downloading"};
inline constexpr UserPhase kMd5Phase{"md5", "Checking the MD5"};
inline constexpr UserPhase kLoadPhase{"load", "Loading the package"};

UserPhase PhaseOf(FlashPhase phase);
// The phase a progress report belongs to: write, verify, erase (a low-level
// format); `current` for the device's other busy reports.
UserPhase PhaseOfProgress(int progressStep, const UserPhase& current);

// The phases a device spends time in, in the order an upgrade goes through
// them (the result log's columns).
const std::vector<std::string>& UserPhaseNames();

enum class Verdict { kPass, kFail, kInterrupted };
// "pass", "fail", "interrupted".
const char* VerdictWord(Verdict verdict);

// What the device's flash holds when its run ended.
enum class FlashState {
  kUnchanged,    // nothing was written
  kHalfWritten,  // written in part: it must be flashed again
  kWritten,      // everything was written (and read back unless --no-verify)
};
// "unchanged", "half_written", "written".
const char* FlashStateWord(FlashState state);

// Follows one device through its phases: the current phase, the seconds spent
// in each, and whether anything was written yet. Not thread-safe: one device
// thread, or the caller's lock.
class PhaseTracker {
 public:
  using Clock = std::function<double()>;  // seconds, monotonic
  explicit PhaseTracker(Clock clock);

  // True when the user phase changed.
  bool Enter(const UserPhase& phase);
  const UserPhase& Current() const { return current_; }
  // Ends the time of the current phase (at the end of the run).
  void Stop();
  const std::map<std::string, double>& Seconds() const { return seconds_; }
  // The flash state for a run that ended now with this verdict.
  FlashState StateAtEnd(Verdict verdict) const;

 private:
  Clock clock_;
  UserPhase current_ = kSetupPhase;
  double since_ = 0;
  bool timing_ = false;
  bool touched_ = false;  // a phase that writes was entered
  std::map<std::string, double> seconds_;
};

}  // namespace tessel::cli
