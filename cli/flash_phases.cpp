/*
 * Maps the flash engine's finer phases and progress steps onto a short list of user phases, and
 * gives the words for verdicts and flash states. PhaseTracker follows one device. A runner calls
 * Enter whenever a phase may have changed, Stop when the run ends, then StateAtEnd with the
 * verdict. The tracker adds clock time to each phase's name, counting only the phases listed in
 * UserPhaseNames, and it remembers whether any phase that writes to flash was entered.
 */
#include "cli/flash_phases.h"

#include <algorithm>
#include <cstring>

#include "flashing/progress.h"

namespace tessel::cli {

namespace {

constexpr UserPhase kSwitch{"switch", "Switching into Rockusb mode"};
constexpr UserPhase kLoader{"loader", "Sending the loader"};
constexpr UserPhase kCheck{"check", "Checking the device"};
constexpr UserPhase kErase{"erase", "Erasing the flash"};
constexpr UserPhase kIdBlock{"id_block", "Writing the ID block"};
constexpr UserPhase kReset{"reset", "Restarting into Loader mode"};
constexpr UserPhase kWrite{"write", "Writing"};
constexpr UserPhase kVerify{"verify", "Verifying"};
constexpr UserPhase kUserDisk{"user_disk", "Preparing the user disk"};
constexpr UserPhase kKeyHash{"key_hash", "Checking the chip's key hash"};
constexpr UserPhase kDemoData{"demo_data", "Writing the demo data"};
constexpr UserPhase kRestart{"restart", "Restarting the device"};

// UserPhase has no equality operator, so phases are compared by name with strcmp. Verifying counts
// as writing, along with erase, ID block, write, user disk and demo data.
bool Writes(const UserPhase& p) {
  for (const UserPhase& w : {kErase, kIdBlock, kWrite, kVerify, kUserDisk, kDemoData})
    if (std::strcmp(p.name, w.name) == 0) return true;
  return false;
}

}  // namespace

UserPhase PhaseOf(FlashPhase p) {
  switch (p) {
    case FlashPhase::kSwitchMode: return kSwitch;
    case FlashPhase::kLoader:
    case FlashPhase::kWaitRamLoader: return kLoader;
    case FlashPhase::kTestDevice:
    case FlashPhase::kCapability:
    case FlashPhase::kCheckChip:
    case FlashPhase::kFlashInfo:
    case FlashPhase::kPrepareIdb: return kCheck;
    case FlashPhase::kErase: return kErase;
    case FlashPhase::kIdBlock: return kIdBlock;
    case FlashPhase::kReset:
    case FlashPhase::kWaitLoader: return kReset;
    case FlashPhase::kDownloadImage: return kWrite;
    case FlashPhase::kUserDisk: return kUserDisk;
    case FlashPhase::kKeyHash: return kKeyHash;
    case FlashPhase::kDemoData: return kDemoData;
    case FlashPhase::kFinalReset:
    case FlashPhase::kWaitBoot: return kRestart;
  }
  // Reached only for a value outside the enum; it falls back to the check phase.
  return kCheck;
}

// Only download, check and low-level format progress steps name a phase of their own; every other
// step keeps the phase the device is already in.
UserPhase PhaseOfProgress(int progressStep, const UserPhase& current) {
  switch (progressStep) {
    case kProgressDownloadImage: return kWrite;
    case kProgressCheckImage: return kVerify;
    case kProgressLowerFormat: return kErase;
    default: return current;
  }
}

const std::vector<std::string>& UserPhaseNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    // The result log's columns in this order. Key hash comes before the loader. The setup, find
    // and update phases are left out, so Stop never times them.
    for (const UserPhase& p : {kSwitch, kKeyHash, kLoader, kCheck, kErase, kIdBlock, kReset, kWrite, kVerify,
                               kUserDisk, kDemoData, kRestart})
      out.push_back(p.name);
    return out;
  }();
  return names;
}

const char* VerdictWord(Verdict verdict) {
  switch (verdict) {
    case Verdict::kPass: return "pass";
    case Verdict::kFail: return "fail";
    case Verdict::kInterrupted: return "interrupted";
  }
  return "fail";
}

const char* FlashStateWord(FlashState state) {
  switch (state) {
    case FlashState::kUnchanged: return "unchanged";
    case FlashState::kHalfWritten: return "half_written";
    case FlashState::kWritten: return "written";
  }
  return "half_written";
}

PhaseTracker::PhaseTracker(Clock clock) : clock_(std::move(clock)) {}

bool PhaseTracker::Enter(const UserPhase& phase) {
  // Entering the phase already being timed returns false and keeps its start time, so repeated
  // progress reports neither reset the clock nor re-render.
  if (timing_ && std::strcmp(phase.name, current_.name) == 0) return false;
  Stop();
  current_ = phase;
  since_ = clock_();
  timing_ = true;
  // Once set, touched_ stays set: a later phase that does not write cannot make the flash count as
  // unchanged.
  touched_ = touched_ || Writes(phase);
  return true;
}

void PhaseTracker::Stop() {
  if (!timing_) return;
  const double now = clock_();
  // Only the phases of the upgrade proper count in its time.
  if (std::find(UserPhaseNames().begin(), UserPhaseNames().end(), current_.name) != UserPhaseNames().end())
    seconds_[current_.name] += now - since_;
  since_ = now;
  timing_ = false;
}

FlashState PhaseTracker::StateAtEnd(Verdict verdict) const {
  // A pass means written, whatever phase was last.
  if (verdict == Verdict::kPass) return FlashState::kWritten;
  if (!touched_) return FlashState::kUnchanged;
  // The final restart comes after everything was written and read back.
  return std::strcmp(current_.name, kRestart.name) == 0 ? FlashState::kWritten : FlashState::kHalfWritten;
}

}  // namespace tessel::cli
