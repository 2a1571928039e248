#pragma once
// UpgradeRunner drives one device through a step plan: it runs the steps in
// order, skips those that do not apply to the USB mode the device is in at that
// moment, reports the start, failure or success of every step through one
// callback, follows the device when a reset or a mode switch brings it back
// under a new descriptor (also on another layer), and stops at the first step
// that fails.
//
// Two process-wide named mutexes serialise work across devices (and across
// programs that open the same names): "DownloadBootMutex" around a loader
// download, "ResetMutex" around a reset until the device is found again.
// Several runners, each on its own thread, can meet at barriers before chosen
// steps (sync mode, a SyncGroup they share).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "discovery/device_descriptor.h"
#include "discovery/usb_storage.h"
#include "flashing/rk_device.h"
#include "flashing/step_plan.h"

namespace tessel {

class DeviceScanner;
class UsbStorage;

namespace platform {
class NamedMutex;
}

// The names of the two process-wide mutexes.
inline constexpr char kBootMutexName[] = "DownloadBootMutex";
inline constexpr char kResetMutexName[] = "ResetMutex";

// (layer id, report code, data). The layer id is the device's LayerId; the
// data are 0 except for report 45, where they carry a layer id (the device's
// id before the reset). Called on the runner's thread.
using StepCallback = std::function<void(uint32_t layerId, int32_t code, uintptr_t data)>;

// Pauses of the runner in milliseconds; the defaults are the real ones. Every
// pause goes through `sleep` when it is set (tests), else the thread sleeps.
struct RunnerTiming {
  unsigned serialResetLeadMs = 2000;  // serialised reset: before the look at the other devices
  unsigned afterResetMs = 1000;       // after a reset, before its PASS report and the wait
  unsigned formatLeadMs = 2500;       // FORMATDISK, FORMATDISK2: before the START report
  unsigned showDiskMs = 1000;         // SHOWUSERDISK, SHOWUSERDISK2: before the PASS report
  unsigned resetMscLeadMs = 1000;     // RESETMSC: between START and the command
  unsigned findDiskRetryMs = 3000;    // FindUserDisk: after an attempt that found no drive
  unsigned syncPollMs = 200;          // barrier polls
  std::function<void(unsigned ms)> sleep;
};

// A lock whose holder may differ from the thread that releases it: the
// barrier's gate. Acquire waits without a time-out.
class SyncGate {
 public:
  bool Held() const;
  void Acquire();
  bool TryAcquire();
  // False when the gate was not held.
  bool Release();

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

// What a group of runners in sync mode shares. count is the number of members
// that still have to arrive at the next barrier (the group's size at the
// start), copyCount the number that arrived (and then that woke up); both are
// guarded by section.
struct SyncGroup {
  explicit SyncGroup(uint8_t members) : count(members) {}
  SyncGate gate;
  std::mutex section;
  uint8_t count = 0;
  uint8_t copyCount = 0;
};

// Why the last Run failed, for logs and front ends.
struct RunnerFailure {
  int32_t step = 0;        // id of the failing step (0: none failed)
  int32_t report = 0;      // the last failure report it gave (a FAIL code, or 44); 0 if none
  int result = 0;          // the operation's result: its code, or -1 for a false or a wait that found nothing
  std::string message;     // the device's error line, or what the runner found
  bool deviceLogged = false;  // message is the device's own log line (else nothing logged it)
};

class UpgradeRunner {
 public:
  // Copies the plan. jobKind goes to the device (2: erase-all upgrade, 1 otherwise).
  UpgradeRunner(const StepPlan& plan, int32_t jobKind);
  ~UpgradeRunner();
  UpgradeRunner(const UpgradeRunner&) = delete;
  UpgradeRunner& operator=(const UpgradeRunner&) = delete;

  void SetSyncMode(bool on) { syncMode_ = on; }
  // A null callback is ignored.
  void SetCallback(StepCallback callback);
  void SetTiming(RunnerTiming timing) { timing_ = std::move(timing); }
  // The storage functions of the mass-storage steps (borrowed; without them
  // those steps fail).
  void SetStorage(UsbStorage* storage) { storage_ = storage; }
  // Whether loader downloads take "DownloadBootMutex" (on after construction).
  void SetUseBootMutex(bool on) { useBootMutex_ = on; }

  // Takes the device and the scanner (owned, or borrowed for the second form)
  // and opens the two named mutexes. In sync mode the group must be given,
  // with copyCount 0 and count nonzero. False when anything is missing; the
  // objects given are then released and nothing is kept.
  bool Init(std::unique_ptr<CRKDevice> device, std::unique_ptr<DeviceScanner> scanner, SyncGroup* group = nullptr);
  bool Init(std::unique_ptr<CRKDevice> device, DeviceScanner& scanner, SyncGroup* group = nullptr);

  // Sets the mode mask of the first step with this id; false when there is none.
  bool SetStepMask(int32_t id, int32_t mask);

  // True when every step that applied succeeded; false also when no step applied.
  bool Run();

  // The barrier: waits until every member of the group has arrived (arrive
  // true), or leaves the group (arrive false). Always true.
  bool SyncUpgradeThread(bool arrive);

  // Looks for the single user disk below the device and takes its drive.
  bool FindUserDisk();

  CRKDevice* Device() const { return device_.get(); }
  // The device as the runner addresses it now (after resets and waits).
  DeviceDescriptor Descriptor() const;
  const RunnerFailure& LastFailure() const { return failure_; }
  // The out flag the last run of the step with this id gave (0 if none).
  int OutFlagOf(int32_t id) const;
  const StepPlan& Plan() const { return steps_; }

 private:
  bool Execute(const UpgradeStep& step, int& outFlag);
  bool ZeroOk(int32_t id, const std::function<int()>& operation);
  bool TrueOk(int32_t id, const std::function<bool()>& operation);
  bool Fail(int32_t step, int32_t report, int result, std::string message);
  // A failure the device operation reported (and logged) itself.
  bool DeviceFail(int32_t step, int32_t report, int result);
  // The step's START and FAIL reports for a cross-process lock that could not be taken.
  bool LockFail(int32_t step, const std::string& why);
  bool ResetStep(const UpgradeStep& step, bool setFlag);
  bool SerialReset(const UpgradeStep& step, bool setFlag, bool takeMutex);
  bool LocationReset(const UpgradeStep& step, bool setFlag);
  bool WaitStep(int32_t id, uint32_t type, bool filterVidPid);
  bool WaitOnLayer(uint32_t type, bool filterVidPid);
  bool FindDiskStep(const UpgradeStep& step, int& outFlag);
  bool FormatStep(int32_t id, const std::string& label);
  bool CopyStep(int32_t id, const std::string& source);
  bool MscCommandStep(int32_t id, uint32_t code, unsigned passPauseMs, unsigned leadPauseMs = 0);
  void Adopt(const DeviceDescriptor& found);
  void Report(int32_t code, uintptr_t data = 0);
  void Pause(unsigned ms) const;
  void SyncLog(const std::string& line) const;
  std::string NotFound(uint32_t type) const;

  StepPlan steps_;
  int32_t jobKind_;
  bool useBootMutex_ = true;
  bool syncMode_ = true;
  StepCallback callback_;
  RunnerTiming timing_;
  UsbStorage* storage_ = nullptr;

  std::unique_ptr<CRKDevice> device_;
  std::unique_ptr<DeviceScanner> ownedScanner_;
  DeviceScanner* scanner_ = nullptr;
  SyncGroup* group_ = nullptr;
  std::unique_ptr<platform::NamedMutex> bootMutex_, resetMutex_;

  uint32_t layer_ = 0;
  std::string diskPath_;  // the drive of the user disk the storage steps work on
  DriveEntry userDisk_;   // that drive as it was found: the format and the copy check it is still it
  RunnerFailure failure_;
  std::vector<std::pair<int32_t, int>> outFlags_;
};

}  // namespace tessel
