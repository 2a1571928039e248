/*
 * Runs one device through the runner's step plan. Run walks the steps; Execute maps each step id
 * either to a device call or to a reset, wait, disk or mass-storage helper. Every helper reports
 * its codes through the callback and, on failure, fills failure_ for LastFailure. Resets and waits
 * pass the device's new descriptor through Adopt, so later reports, waits and storage steps use
 * the new layer and drive. The named mutexes serialise loader downloads and resets, and
 * SyncUpgradeThread with SyncGate lets the runners of one SyncGroup meet before steps marked
 * syncBefore.
 */
#include "flashing/upgrade_runner.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "discovery/device_scanner.h"
#include "discovery/usb_storage.h"
#include "flashing/device_factory.h"
#include "platform/named_mutex.h"
#include "support/log_file.h"
#include "support/text_util.h"

namespace tessel {

namespace {

// FindUserDisk asks for the drives up to this many times and pauses findDiskRetryMs after each
// attempt that found none, including the last one.
constexpr int kFindDiskAttempts = 3;
constexpr int kMaxDrives = 5;
// With the default 200 ms poll, a barrier that is still waiting logs a line about every 2 seconds.
constexpr int kSyncPollsPerLog = 10;

// True only for the three modes a reset can wait for; kWaitNone and any other value give false.
bool IsWaitType(int32_t waitMode) {
  return waitMode == kWaitMaskrom || waitMode == kWaitLoader || waitMode == kWaitMsc;
}

// The wait step whose reports a reset gives for its wait.
int32_t WaitStepOf(int32_t waitMode) {
  // Gives 0 for a mode with no wait step, and LocationReset treats that 0 as "cannot wait".
  switch (waitMode) {
    case kWaitMaskrom: return kStepWaitMaskrom;
    case kWaitLoader: return kStepWaitLoader;
    case kWaitMsc: return kStepWaitMsc;
    default: return 0;
  }
}

}  // namespace

// ---- the barrier's gate ---------------------------------------------------------

bool SyncGate::Held() const {
  // Only a snapshot: another thread may take or release the gate right after this returns.
  std::lock_guard lock(mutex_);
  return held_;
}

void SyncGate::Acquire() {
  std::unique_lock lock(mutex_);
  // Blocks with no time-out until some thread calls Release; the predicate guards against spurious
  // wake-ups.
  released_.wait(lock, [this] { return !held_; });
  held_ = true;
}

bool SyncGate::TryAcquire() {
  std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

// Any thread may release the gate, not only the one that took it, which lets the last runner at a
// barrier open a gate that the first one acquired.
bool SyncGate::Release() {
  {
    std::lock_guard lock(mutex_);
    if (!held_) return false;
    held_ = false;
  }
  // Notifies after the lock is dropped, so the woken waiters can take mutex_ at once.
  released_.notify_all();
  return true;
}

// ---- set-up ------------------------------------------------------------------------

UpgradeRunner::UpgradeRunner(const StepPlan& plan, int32_t jobKind) : steps_(plan), jobKind_(jobKind) {}

// The OS type is read into a local before the move, so the result does not depend on which
// argument C++ evaluates first.
UpgradeRunner::~UpgradeRunner() {
  if (device_) {
    const uint32_t osType = device_->GetOsType();
    DestroyDevice(std::move(device_), osType);
  }
}

void UpgradeRunner::SetCallback(StepCallback callback) {
  // Keeps the previous callback when the new one is empty.
  if (callback) callback_ = std::move(callback);
}

bool UpgradeRunner::Init(std::unique_ptr<CRKDevice> device, std::unique_ptr<DeviceScanner> scanner, SyncGroup* group) {
  if (!scanner) return false;
  // The reference is taken before the unique_ptr is moved into the other overload. On failure the
  // scanner is still owned here and is destroyed on return.
  DeviceScanner& borrowed = *scanner;
  if (!Init(std::move(device), borrowed, group)) return false;
  ownedScanner_ = std::move(scanner);
  return true;
}

bool UpgradeRunner::Init(std::unique_ptr<CRKDevice> device, DeviceScanner& scanner, SyncGroup* group) {
  if (!device) return false;
  // syncMode_ starts true, so Init needs a group unless SetSyncMode(false) came first. The group
  // must be fresh: no runner has arrived yet and at least one member is counted.
  if (syncMode_) {
    if (!group) return false;
    std::lock_guard lock(group->section);
    if (group->copyCount != 0 || group->count == 0) return false;
  }
  // Both named mutexes are opened on every Init, even when useBootMutex_ is off.
  bootMutex_ = std::make_unique<platform::NamedMutex>(kBootMutexName);
  resetMutex_ = std::make_unique<platform::NamedMutex>(kResetMutexName);
  device_ = std::move(device);
  scanner_ = &scanner;
  group_ = group;
  device_->SetJobKind(static_cast<uint32_t>(jobKind_));
  return true;
}

bool UpgradeRunner::SetStepMask(int32_t id, int32_t mask) {
  for (auto& s : steps_) {
    if (s.id == id) {
      s.modeMask = mask;
      return true;
    }
  }
  return false;
}

DeviceDescriptor UpgradeRunner::Descriptor() const {
  DeviceDescriptor d;
  if (!device_) return d;
  d.vid = device_->GetVendorId();
  d.pid = device_->GetProductId();
  d.driveLetter = device_->GetDriveLetter();
  d.bcdUsb = device_->GetBcdUsb();
  d.devInst = device_->GetDeviceNode();
  d.path = device_->GetLinkName();
  d.layer = device_->GetLayerName();
  d.usbType = device_->GetUsbType();
  d.deviceType = device_->GetDeviceType();
  d.fastHost = device_->GetFastHost();
  d.drivePath = diskPath_;
  return d;
}

int UpgradeRunner::OutFlagOf(int32_t id) const {
  // Searches from the back, so a step that ran twice in one Run gives the flag of its later run.
  for (auto it = outFlags_.rbegin(); it != outFlags_.rend(); ++it)
    if (it->first == id) return it->second;
  return 0;
}

// ---- helpers -------------------------------------------------------------------------

void UpgradeRunner::Report(int32_t code, uintptr_t data) {
  // Reports carry layer_, which Adopt updates, so reports after a reset use the device's new layer
  // id.
  if (callback_) callback_(layer_, code, data);
}

void UpgradeRunner::Pause(unsigned ms) const {
  // A sleep hook receives every pause, including 0 ms ones; the real sleep skips zero.
  if (timing_.sleep) timing_.sleep(ms);
  else if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void UpgradeRunner::SyncLog(const std::string& line) const {
  if (LogFile* log = device_ ? device_->GetLog() : nullptr) log->Record("%s", line.c_str());
}

bool UpgradeRunner::Fail(int32_t step, int32_t report, int result, std::string message) {
  failure_.step = step;
  failure_.report = report;
  failure_.result = result;
  failure_.message = std::move(message);
  failure_.deviceLogged = false;
  return false;
}

bool UpgradeRunner::DeviceFail(int32_t step, int32_t report, int result) {
  // The message is the device's own last error, and deviceLogged is set only when that error is
  // not empty.
  Fail(step, report, result, device_->LastError());
  failure_.deviceLogged = !failure_.message.empty();
  return false;
}

bool UpgradeRunner::LockFail(int32_t step, const std::string& why) {
  Report(step + kReportStart);
  Fail(step, step + kReportFail, -1, why);
  Report(step + kReportFail);
  return false;
}

std::string UpgradeRunner::NotFound(uint32_t type) const {
  return StringPrintf("no %s device came back on layer %s", UsbDeviceTypeText(type), device_->GetLayerName().c_str());
}

void UpgradeRunner::Adopt(const DeviceDescriptor& found) {
  device_->SetDescriptor(found);
  diskPath_ = found.drivePath;
  layer_ = device_->LayerId();
}

// Reports START, runs the device call, and passes only on a return of 0; any other code is stored
// as failure_.result together with a FAIL report.
bool UpgradeRunner::ZeroOk(int32_t id, const std::function<int()>& operation) {
  Report(id + kReportStart);
  const int rc = operation();
  if (rc == 0) {
    Report(id + kReportPass);
    return true;
  }
  DeviceFail(id, id + kReportFail, rc);
  Report(id + kReportFail);
  return false;
}

// Like ZeroOk for operations that return bool; a false is recorded with result -1.
bool UpgradeRunner::TrueOk(int32_t id, const std::function<bool()>& operation) {
  Report(id + kReportStart);
  if (operation()) {
    Report(id + kReportPass);
    return true;
  }
  DeviceFail(id, id + kReportFail, -1);
  Report(id + kReportFail);
  return false;
}

// ---- the run ---------------------------------------------------------------------------

bool UpgradeRunner::Run() {
  // Each Run starts with a clean failure and flag list, so LastFailure and OutFlagOf describe only
  // this run.
  failure_ = {};
  outFlags_.clear();
  if (!device_ || !scanner_) return false;
  layer_ = device_->LayerId();
  bool result = true, ran = false, last = false;
  int skip = 0;
  // The group's first runner holds the gate until the last member arrives at a barrier.
  if (syncMode_ && group_) group_->gate.TryAcquire();
  if (steps_.empty()) result = false;
  for (size_t i = 0; result && i < steps_.size(); ++i) {
    const UpgradeStep& step = steps_[i];
    // The barrier comes before the skip and mode checks, so every member meets the same barriers
    // even when it skips the step.
    if (step.syncBefore && syncMode_) SyncUpgradeThread(true);
    // Steps skipped by skipCount are passed over entirely: they get no reports and no out flag.
    if (skip > 0) {
      --skip;
      continue;
    }
    const uint32_t type = device_->GetUsbType();
    // The step applies only when all bits of the current USB type are in its mask. The type is
    // read again for each step, because resets and waits change it.
    if ((type & static_cast<uint32_t>(step.modeMask)) != type) continue;
    ran = true;
    int outFlag = 0;
    // A step id that StepName does not know runs nothing and takes over the result of the step
    // before it. If it comes first, last is still false and the run fails.
    last = Execute(step, outFlag) || (!StepName(step.id) && last);
    outFlags_.emplace_back(step.id, outFlag);
    if (!last) {
      if (!StepName(step.id))
        Fail(step.id, 0, -1, StringPrintf("step %d is not known and no step ran before it", step.id));
      result = false;
      // A failing runner leaves the group so that the others no longer wait for it at later
      // barriers.
      if (syncMode_) SyncUpgradeThread(false);
      if (step.restoreOnFail && !device_->GetCapability().directLba) device_->BufferWriteBack();
      break;
    }
    // Example: a find-disk step with skipEnabled and skipCount 2 that finds the disk sets outFlag
    // 1, so the next two steps are passed over.
    if (step.skipEnabled && outFlag) skip = step.skipCount;
  }
  if (!ran) result = false;
  return result;
}

bool UpgradeRunner::Execute(const UpgradeStep& step, int& outFlag) {
  CRKDevice& d = *device_;
  const int32_t id = step.id;
  switch (id) {
    case kStepDownloadBoot: {
      if (!useBootMutex_) return ZeroOk(id, [&] { return d.DownloadBoot(); });
      // The lock lives until the end of this case block, so no other holder of the same name can
      // download a loader at the same time.
      platform::NamedMutexLock lock(*bootMutex_);
      if (!lock.Held()) return LockFail(id, lock.Why());
      return ZeroOk(id, [&] { return d.DownloadBoot(); });
    }
    case kStepDownloadIdBlock: return ZeroOk(id, [&] { return d.DownloadIDBlock(outFlag); });
    case kStepDownloadImage: return ZeroOk(id, [&] { return d.DownloadImage(); });
    case kStepTestDevice: return TrueOk(id, [&] { return d.TestDevice(); });
    case kStepResetDevice: return ResetStep(step, false);
    case kStepFormatDisk: return FormatStep(id, d.GetUserDiskVolume());
    case kStepCopyData: return CopyStep(id, d.GetUserDiskSource());
    case kStepWaitMsc: return WaitStep(id, Msc, false);
    case kStepWaitLoader: return WaitStep(id, Loader, true);
    case kStepWaitMaskrom: return WaitStep(id, Maskrom, true);
    case kStepEraseIdb: return ZeroOk(id, [&] { return d.EraseIDB(); });
    case kStepSwitchAdb: return MscCommandStep(id, kMscSwitchToRockusb, 0);
    case kStepCheckChip: return TrueOk(id, [&] { return d.CheckChip(); });
    case kStepPrepareIdb: return ZeroOk(id, [&] { return d.PrepareIDB(outFlag); });
    case kStepMutexResetDevice: return SerialReset(step, false, false);
    case kStepGetOldDiskSize: return ZeroOk(id, [&] { return d.GetOldDiskSize(); });
    case kStepReadSn: return ZeroOk(id, [&] { return d.ReadSN(); });
    case kStepWriteSn: return ZeroOk(id, [&] { return d.WriteSN(); });
    case kStepEraseAllBlocks: return ZeroOk(id, [&] { return d.EraseAllBlocks(); });
    case kStepGetBlocksState: return ZeroOk(id, [&] { return d.GetBlocksState(); });
    case kStepGetFlashInfo: return TrueOk(id, [&] { return d.GetFlashInfo(); });
    case kStepBufferWriteBack: {
      const int rc = d.BufferWriteBack();  // no reports
      return rc != 0 || DeviceFail(id, 0, rc);
    }
    case kStepFindUserDisk:
    case kStepFindUserDisk2: return FindDiskStep(step, outFlag);
    case kStepShowUserDisk: return MscCommandStep(id, kMscShowUserDisk, timing_.showDiskMs);
    case kStepReadMac: return ZeroOk(id, [&] { return d.ReadMac(); });
    case kStepWriteMac: return ZeroOk(id, [&] { return d.WriteMac(); });
    case kStepReadBtAddr: return ZeroOk(id, [&] { return d.ReadBTAddr(); });
    case kStepWriteBtAddr: return ZeroOk(id, [&] { return d.WriteBTAddr(); });
    case kStepLowerFormatDevice: return TrueOk(id, [&] { return d.LowerFormatDevice(outFlag); });
    case kStepReadImei: return ZeroOk(id, [&] { return d.ReadImei(); });
    case kStepWriteImei: return ZeroOk(id, [&] { return d.WriteImei(); });
    case kStepShowUserDisk2: return MscCommandStep(id, kMscShowSecondDisk, timing_.showDiskMs);
    case kStepFormatDisk2: return FormatStep(id, d.GetSecondDiskVolume());
    case kStepCopyData2: return CopyStep(id, d.GetSecondDiskSource());
    case kStepReadUid: return ZeroOk(id, [&] { return d.ReadUID(); });
    case kStepReadCustomData: return ZeroOk(id, [&] { return d.ReadCustomData(); });
    case kStepWriteCustomData: return ZeroOk(id, [&] { return d.WriteCustomData(); });
    case kStepSetResetFlag: return ResetStep(step, true);
    case kStepReadAllInfo: return ZeroOk(id, [&] { return d.ReadAllInfo(); });
    case kStepWriteAllInfo: return ZeroOk(id, [&] { return d.WriteAllInfo(); });
    case kStepResetMsc: return MscCommandStep(id, kMscResetDevice, 0, timing_.resetMscLeadMs);
    case kStepReadWifi: return ZeroOk(id, [&] { return d.ReadWifi(); });
    case kStepWriteWifi: return ZeroOk(id, [&] { return d.WriteWifi(); });
    case kStepReadCapability:
      d.ReadCapability();  // no reports; without an answer the flags stay clear
      // The flag is the direct-LBA capability only for a Maskrom device with eMMC or NOR, and 0
      // otherwise. With skipEnabled it can skip the steps that follow.
      outFlag = d.GetUsbType() == Maskrom && (d.IsEmmc() || d.IsNor()) ? d.GetCapability().directLba : 0;
      return true;
    case kStepClearAllInfo: return ZeroOk(id, [&] { return d.ClearAllInfo(); });
    default: return false;  // an unknown id runs nothing; Run decides from the step before
  }
}

// ---- resets ----------------------------------------------------------------------------

bool UpgradeRunner::ResetStep(const UpgradeStep& step, bool setFlag) {
  // Behind a USB 1.1 root hub a device may come back on another port: it is
  // recognised as the one new device among the others.
  if (device_->GetFastHost() == 0) return SerialReset(step, setFlag, true);
  // A device on a fast host comes back on its own port, so it can be waited for on its layer.
  return LocationReset(step, setFlag);
}

// The serialised variant of RESETDEVICE and SETRESETFLAG (takeMutex) and
// MUTEXRESETDEVICE (which takes no mutex, waits for a device of the device's
// VID and PID, and never passes without a wait).
bool UpgradeRunner::SerialReset(const UpgradeStep& step, bool setFlag, bool takeMutex) {
  CRKDevice& d = *device_;
  const int32_t id = setFlag ? kStepSetResetFlag : kStepResetDevice;
  // MUTEXRESETDEVICE (no mutex) records its failures under its own id; the mutex variants record
  // theirs under RESETDEVICE or SETRESETFLAG.
  const int32_t failStep = takeMutex ? id : kStepMutexResetDevice;
  const int32_t wait = step.waitMode;
  std::optional<platform::NamedMutexLock> lock;
  if (takeMutex) {
    // The reset mutex is held from before the snapshot of other devices until the new device is
    // found. Otherwise another reset device could appear as a second newcomer.
    lock.emplace(*resetMutex_);
    if (!lock->Held()) {
      Fail(failStep, kReportResetFailed, -1, lock->Why());
      Report(kReportResetFailed);
      return false;
    }
  }
  const auto release = [&lock] {
    if (lock) lock->Unlock();
  };

  Report(kStepMutexResetDevice);
  if (takeMutex) Pause(timing_.serialResetLeadMs);
  std::vector<std::string> others;
  // The layers of all other devices, taken before the reset, let WaitForNewDevice tell the device
  // that comes back from those already present.
  if (!scanner_->GetOtherLayers(others, d.GetLayerName())) {
    release();
    Fail(failStep, kReportResetFailed, -1, "the device was not on the bus before its reset");
    Report(kReportResetFailed);
    return false;
  }
  Report(id);
  if (!(setFlag ? d.SetResetFlag() : d.ResetDevice(kResetPlain))) {
    release();
    DeviceFail(failStep, kReportResetFailed, -1);
    Report(id + kReportFail);
    Report(kReportResetFailed);
    return false;
  }
  // The two variants order the pause and the PASS report differently; front ends see PASS before
  // or after afterResetMs.
  if (takeMutex) {
    Pause(timing_.afterResetMs);
    Report(id + kReportPass);
  } else {
    Report(id + kReportPass);
    Pause(timing_.afterResetMs);
  }
  // Only a plain reset under the mutex may end without a wait. Here the device keeps its layer,
  // and the found-again report carries the unchanged layer_.
  if (takeMutex && !setFlag && wait == kWaitNone) {
    release();
    Report(kReportDeviceFoundAgain, layer_);
    return true;
  }

  // SETRESETFLAG can only wait for mass storage. The other resets accept Maskrom, Loader or MSC,
  // and an unsupported mode fails without scanning.
  const bool supported = setFlag ? wait == kWaitMsc : IsWaitType(wait);
  // Only MUTEXRESETDEVICE filters by the device's VID and PID, and never for an MSC wait; zeros
  // are passed otherwise.
  const bool filter = !takeMutex && wait != kWaitMsc;
  DeviceDescriptor found;
  const bool ok = supported && scanner_->WaitForNewDevice(others, found, static_cast<uint32_t>(wait),
                                                          filter ? d.GetVendorId() : 0, filter ? d.GetProductId() : 0);
  release();
  if (!ok) {
    Fail(failStep, kReportResetFailed, -1,
         supported ? StringPrintf("no new %s device came up after the reset of layer %s",
                            UsbDeviceTypeText(static_cast<uint32_t>(wait)), d.GetLayerName().c_str())
                   : StringPrintf("%s cannot wait for devices of type %d", StepName(step.id), wait));
    Report(kReportResetFailed);
    return false;
  }
  const uint32_t old = layer_;
  Adopt(found);
  // The data of the found-again report is the layer id from before Adopt, so listeners can match
  // the newcomer to its old entry.
  Report(kReportDeviceFoundAgain, old);
  return true;
}

// The device comes back on its own port: the reset alone is serialised (for
// SETRESETFLAG and a wait for mass storage, up to the end of the wait).
bool UpgradeRunner::LocationReset(const UpgradeStep& step, bool setFlag) {
  CRKDevice& d = *device_;
  const int32_t id = setFlag ? kStepSetResetFlag : kStepResetDevice;
  const int32_t wait = step.waitMode;
  // The lock is taken before the reset and released by Unlock or at the end of this function.
  platform::NamedMutexLock lock(*resetMutex_);
  if (!lock.Held()) return LockFail(id, lock.Why());
  const auto release = [&lock] { lock.Unlock(); };

  Report(id);
  const bool reset = setFlag ? d.SetResetFlag() : d.ResetDevice(kResetPlain);
  // A plain reset waiting for Maskrom or Loader releases the mutex right after the reset.
  // SETRESETFLAG and MSC waits keep it until the wait ends.
  if (!setFlag && wait != kWaitMsc) release();
  if (!reset) {
    release();
    DeviceFail(id, id + kReportFail, -1);
    Report(id + kReportFail);
    return false;
  }
  Pause(timing_.afterResetMs);
  Report(id + kReportPass);
  if (!setFlag && wait == kWaitNone) return true;

  // SETRESETFLAG has a wait step only for MSC, and a plain reset has one for any of the three wait
  // modes. Anything else fails with report 0 and no FAIL report.
  const int32_t waitStep = setFlag && wait != kWaitMsc ? 0 : WaitStepOf(wait);
  if (waitStep == 0) {
    release();
    return Fail(id, 0, -1, StringPrintf("%s cannot wait for devices of type %d", StepName(id), wait));
  }
  Report(waitStep);
  const bool found = WaitOnLayer(static_cast<uint32_t>(wait), false);
  release();
  if (!found) {
    Fail(id, waitStep + kReportFail, -1, NotFound(static_cast<uint32_t>(wait)));
    Report(waitStep + kReportFail);
    return false;
  }
  Report(waitStep + kReportPass);
  return true;
}

// ---- waits -------------------------------------------------------------------------------

bool UpgradeRunner::WaitOnLayer(uint32_t type, bool filterVidPid) {
  DeviceDescriptor found;
  // The layer is preset to the device's own, so the wait is for a device that comes back on the
  // same layer.
  found.layer = device_->GetLayerName();
  // Zero VID and PID are passed when not filtering; the Loader and Maskrom wait steps filter, the
  // MSC one does not.
  const uint16_t vid = filterVidPid ? device_->GetVendorId() : 0;
  const uint16_t pid = filterVidPid ? device_->GetProductId() : 0;
  if (!scanner_->WaitForDevice(found, type, vid, pid)) return false;
  Adopt(found);
  return true;
}

bool UpgradeRunner::WaitStep(int32_t id, uint32_t type, bool filterVidPid) {
  Report(id);
  if (!WaitOnLayer(type, filterVidPid)) {
    Fail(id, id + kReportFail, -1, NotFound(type));
    Report(id + kReportFail);
    return false;
  }
  Report(id + kReportPass);
  return true;
}

// ---- the user disk ------------------------------------------------------------------------

bool UpgradeRunner::FindUserDisk() {
  if (!storage_ || !device_) return false;
  DeviceDescriptor d = Descriptor();
  std::vector<DriveEntry> entries;
  for (int attempt = 0; attempt < kFindDiskAttempts; ++attempt) {
    // Up to kMaxDrives entries are asked for, and an attempt that returns at least one drive ends
    // the retries.
    if (storage_->GetAllDrive(d, entries, kMaxDrives, device_->GetLog()) > 0) break;
    Pause(timing_.findDiskRetryMs);
  }
  // The user disk is the one drive with a size; none or several leave the choice open.
  const DriveEntry* user = nullptr;
  int sized = 0;
  for (const auto& e : entries) {
    // Example: sizes {0, 7456, 0} pick the second drive, while {0, 0} or two nonzero sizes leave
    // sized at 0 or 2 and fail.
    if (e.sizeMiB == 0) continue;
    ++sized;
    user = &e;
  }
  if (sized != 1) return false;
  diskPath_ = user->drivePath;
  // The drive entry is kept whole for FormatStep and CopyStep, and its letter goes to the device.
  userDisk_ = *user;
  device_->SetDriveLetter(user->driveLetter);
  return true;
}

bool UpgradeRunner::FindDiskStep(const UpgradeStep& step, int& outFlag) {
  const int32_t id = step.id;
  Report(id);
  if (FindUserDisk()) {
    // Out flag 1 only on success, so a skipEnabled find-disk step skips its following steps only
    // when a disk was taken.
    outFlag = 1;
    Report(id + kReportPass);
    return true;
  }
  // With a nonzero waitMode a missing disk still gives a FAIL report, but the step passes, sets no
  // failure and leaves outFlag at 0.
  const bool tolerated = step.waitMode != 0;
  if (!tolerated)
    Fail(id, id + kReportFail, -1,
         storage_ ? StringPrintf("no single user disk below the device on layer %s", device_->GetLayerName().c_str())
                  : std::string("no storage functions for the user disk"));
  Report(id + kReportFail);
  return tolerated;
}

bool UpgradeRunner::FormatStep(int32_t id, const std::string& label) {
  // The pause comes before the START report, giving the freshly shown disk time to settle.
  Pause(timing_.formatLeadMs);
  Report(id);
  LogFile* log = device_->GetLog();
  std::string why;
  // Formatting needs a disk taken earlier by FindUserDisk in this runner. Without one the failure
  // says so instead of using the storage error.
  if (storage_ && !userDisk_.drivePath.empty() && storage_->FormatDisk(Descriptor(), userDisk_, label.c_str(), log, &why)) {
    Report(id + kReportPass);
    return true;
  }
  Fail(id, id + kReportFail, -1, userDisk_.drivePath.empty() ? std::string("no user disk to format") : why);
  Report(id + kReportFail);
  return false;
}

bool UpgradeRunner::CopyStep(int32_t id, const std::string& source) {
  Report(id);
  std::string why;
  // CopyData gets the kept drive entry even when no disk was found; the fallback message names the
  // source only when storage gave no reason.
  if (storage_ && storage_->CopyData(Descriptor(), userDisk_, source, device_->GetLog(), &why)) {
    Report(id + kReportPass);
    return true;
  }
  Fail(id, id + kReportFail, -1,
       why.empty() ? StringPrintf("copying %s to the user disk failed", source.c_str()) : why);
  Report(id + kReportFail);
  return false;
}

bool UpgradeRunner::MscCommandStep(int32_t id, uint32_t code, unsigned passPauseMs, unsigned leadPauseMs) {
  Report(id);
  // The lead pause sits between START and the command, and passPauseMs between a successful
  // command and PASS.
  Pause(leadPauseMs);
  // The storage commands go without a log: a device that switches may not answer.
  if (storage_ && storage_->SendExtCommand(Descriptor(), code, nullptr)) {
    Pause(passPauseMs);
    Report(id + kReportPass);
    return true;
  }
  Fail(id, id + kReportFail, -1, StringPrintf("the mass-storage command 0x%08X was not taken", code));
  Report(id + kReportFail);
  return false;
}

// ---- the barrier ----------------------------------------------------------------------------

bool UpgradeRunner::SyncUpgradeThread(bool arrive) {
  // Without a group, or once every member has left (count 0), the barrier returns at once.
  if (!group_) return true;
  SyncGroup& g = *group_;
  {
    std::unique_lock lock(g.section);
    if (g.count == 0) return true;
    --g.count;
    // copyCount first counts arrivals. Once the last member opens the gate, it counts the waiters
    // that have woken.
    if (arrive) ++g.copyCount;
    if (g.count != 0) {
      // Others have yet to arrive: wait for the last one to open the gate,
      // say so, and go on once it holds the gate again.
      lock.unlock();
      // A leaving runner that is not the last only lowers count and goes on, so later barriers
      // wait for one member fewer.
      if (!arrive) return true;
      while (g.gate.Held()) Pause(timing_.syncPollMs);
      {
        std::lock_guard wake(g.section);
        ++g.copyCount;
      }
      while (!g.gate.Held()) Pause(timing_.syncPollMs);
      return true;
    }
    // The last to arrive: the next barrier waits for those that came with arrive.
    g.count = g.copyCount;
    g.copyCount = 0;
    if (!g.gate.Release()) SyncLog(StringPrintf("ERROR:SyncUpgradeThread-->Unlock failed,ErrCode(%d)", EPERM));
  }
  for (int polls = 0;;) {
    int count = 0, copies = 0;
    {
      std::lock_guard lock(g.section);
      count = g.count;
      copies = g.copyCount;
    }
    // The last member waits until every other arriving member has woken. In the example A and B
    // raise copyCount to 2, and 3 == 2 + 1 ends the loop; a leaver waits for copies alone.
    if (count == 0 || count == (arrive ? copies + 1 : copies)) break;
    Pause(timing_.syncPollMs);
    if (++polls % kSyncPollsPerLog == 0)
      SyncLog(StringPrintf("ERROR:SyncUpgradeThread-->Thread wakeup has some problem,WaitCount(%d),SyncCount(%d),"
                     "SyncCopyCount(%d)",
                     polls, count, copies));
  }
  {
    std::lock_guard lock(g.section);
    // Clears the wake-up count so the next barrier starts counting arrivals from zero.
    g.copyCount = 0;
  }
  // Holding the gate again closes it for the next barrier and lets the woken waiters return.
  g.gate.Acquire();
  return true;
}

}  // namespace tessel
