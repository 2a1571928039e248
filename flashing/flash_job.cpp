/*
 * Runs one flash job on one device. Run creates a device object for the image's chip and OS type,
 * applies the job options to it and hands it to an UpgradeRunner along with a plan from BuildPlan.
 * A device in mass-storage, debug-bridge or camera mode is first switched and followed to its new
 * descriptor. Prepare, the runner's plan and Finish then run in that order, and any of them can
 * end the job. Runner reports pass through OnReport to the step and report callbacks and move
 * current_, the phase a plan failure is charged to. The job's own reports go out through Report in
 * the same codes.
 */
#include "flashing/flash_job.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include "discovery/device_scanner.h"
#include "discovery/usb_storage.h"
#include "flashing/device_factory.h"
#include "flashing/plan_builders.h"
#include "flashing/uid_record.h"
#include "image/image_layout.h"
#include "image/update_image.h"
#include "platform/camera_switch.h"
#include "platform/debug_bridge.h"
#include "platform/named_mutex.h"
#include "rockusb/vendor_item.h"
#include "support/log_file.h"
#include "support/text_util.h"

namespace tessel {

namespace {

// Chip families whose mass-storage switch ends in Maskrom mode.
constexpr uint32_t kRomAfterSwitch[] = {0x30, 0x31};
// Rounds of debug-bridge restart and Loader wait before SwitchFromDebugBridge gives up.
constexpr int kDebugBridgeRounds = 4;
// Camera switch attempts, with cameraRetryMs between them but not after the last.
constexpr int kCameraAttempts = 3;
// The camera function whose extension unit takes the switch.
constexpr char kCameraFunctionName[] = "UVC RGB";

// The phase a step's START report opens.
bool PhaseOfStep(int32_t step, FlashPhase& phase) {
  // Several steps open one phase. Step codes not listed return false, so their reports leave the
  // phase unchanged. kReportSwitchCamera, which the job reports itself, maps here too.
  switch (step) {
    case kStepSwitchAdb:
    case kReportSwitchCamera: phase = FlashPhase::kSwitchMode; return true;
    case kStepDownloadBoot: phase = FlashPhase::kLoader; return true;
    case kStepWaitMaskrom: phase = FlashPhase::kWaitRamLoader; return true;
    case kStepTestDevice: phase = FlashPhase::kTestDevice; return true;
    case kStepCheckChip: phase = FlashPhase::kCheckChip; return true;
    case kStepGetFlashInfo: phase = FlashPhase::kFlashInfo; return true;
    case kStepPrepareIdb: phase = FlashPhase::kPrepareIdb; return true;
    case kStepDownloadIdBlock: phase = FlashPhase::kIdBlock; return true;
    case kStepEraseIdb:
    case kStepEraseAllBlocks: phase = FlashPhase::kErase; return true;
    case kStepResetDevice:
    case kStepMutexResetDevice:
    case kStepSetResetFlag: phase = FlashPhase::kReset; return true;
    case kStepWaitLoader:
    case kStepWaitMsc: phase = FlashPhase::kWaitLoader; return true;
    case kStepDownloadImage: phase = FlashPhase::kDownloadImage; return true;
    case kStepFindUserDisk:
    case kStepShowUserDisk:
    case kStepFormatDisk:
    case kStepCopyData:
    case kStepFindUserDisk2:
    case kStepShowUserDisk2:
    case kStepFormatDisk2:
    case kStepCopyData2: phase = FlashPhase::kUserDisk; return true;
    case kStepResetMsc: phase = FlashPhase::kFinalReset; return true;
    default: return false;
  }
}

}  // namespace

const char* FlashPhaseName(FlashPhase phase) {
  switch (phase) {
    case FlashPhase::kLoader: return "loader";
    case FlashPhase::kWaitRamLoader: return "wait-ram-loader";
    case FlashPhase::kTestDevice: return "test-device";
    case FlashPhase::kCapability: return "capability";
    case FlashPhase::kCheckChip: return "check-chip";
    case FlashPhase::kFlashInfo: return "flash-info";
    case FlashPhase::kPrepareIdb: return "prepare-id-block";
    case FlashPhase::kIdBlock: return "id-block";
    case FlashPhase::kReset: return "reset";
    case FlashPhase::kWaitLoader: return "wait-loader";
    case FlashPhase::kDownloadImage: return "download-image";
    case FlashPhase::kFinalReset: return "final-reset";
    case FlashPhase::kWaitBoot: return "wait-boot";
    case FlashPhase::kSwitchMode: return "switch-mode";
    case FlashPhase::kErase: return "erase";
    case FlashPhase::kUserDisk: return "user-disk";
    case FlashPhase::kKeyHash: return "key-hash";
    case FlashPhase::kDemoData: return "demo-data";
  }
  // Reached only for a value outside the listed phases.
  return "?";
}

FlashJob::FlashJob(DeviceScanner& scanner, const UpdateImage& image, LogFile* log, FlashJobOptions options)
    : scanner_(scanner), image_(image), log_(log), options_(std::move(options)) {
  // The runner sleeps with the job's sleep function unless it was given its own. Its after-reset
  // wait always comes from resetSettleMs.
  if (!options_.runnerTiming.sleep) options_.runnerTiming.sleep = options_.timing.sleep;
  options_.runnerTiming.afterResetMs = options_.resetSettleMs;
}

FlashJob::~FlashJob() = default;

CRKAndroidDevice* FlashJob::Device() const {
  // Null when no runner exists or when the device is not a CRKAndroidDevice.
  return runner_ ? dynamic_cast<CRKAndroidDevice*>(runner_->Device()) : nullptr;
}

void FlashJob::Pause(unsigned ms) const { options_.timing.Pause(ms); }

void FlashJob::Phase(FlashPhase phase) {
  // current_ is set before the callback runs. Run reports it as the failed phase when the plan
  // fails.
  current_ = phase;
  if (onPhase_) onPhase_(phase);
}

void FlashJob::OnReport(uint32_t layerId, int32_t code, uintptr_t data) {
  if (onStep_) onStep_(layerId, code, data);
  // runner_ is not checked here because OnReport is installed as the runner's callback only after
  // Init succeeds. Runner reports carry no text and no key-hash flag.
  if (onReport_) onReport_(JobReport{runner_->Device()->GetLayerName(), layerId, code, data, {}, false});
  const StepReport r = DecodeReport(code);
  FlashPhase phase;
  // Only START reports of mapped steps move the phase; PASS and FAIL reports don't.
  if (r.kind == kReportStart && PhaseOfStep(r.step, phase)) Phase(phase);
}

// The job's own reports (the work before and after the plan), in the runner's codes.
void FlashJob::Report(int32_t code, uintptr_t data, const std::string& text, bool keyHash) {
  // Job reports are dropped until a runner with a device exists.
  if (!runner_ || !runner_->Device()) return;
  const uint32_t layerId = runner_->Device()->LayerId();
  if (onStep_) onStep_(layerId, code, data);
  if (onReport_) onReport_(JobReport{runner_->Device()->GetLayerName(), layerId, code, data, text, keyHash});
}

// The device came back under a new descriptor: later commands go there.
void FlashJob::Redirect(const DeviceDescriptor& found) {
  CRKDevice& d = *runner_->Device();
  if (log_) {
    log_->Record("Info:RedirDevice LinkName %s to %s", d.GetLinkName().c_str(), found.path.c_str());
    log_->Record("Info:RedirDevice LayerName %s to %s", d.GetLayerName().c_str(), found.layer.c_str());
  }
  d.SetDescriptor(found);
}

// Ends the job with a failure that no device operation logged.
bool FlashJob::Fail(FlashPhase phase, int code, const std::string& error, FlashJobResult& result) {
  // The layer is empty when no runner or device exists yet.
  const std::string layer = runner_ && runner_->Device() ? runner_->Device()->GetLayerName() : std::string();
  if (log_) log_->Record("<LAYER %s> ERROR:%s", layer.c_str(), error.c_str());
  return Failed(phase, code, error, result);
}

// Fills the result without logging, for failures the device or Fail already logged. It always
// returns false, so callers can return it directly.
bool FlashJob::Failed(FlashPhase phase, int code, const std::string& error, FlashJobResult& result) {
  result.ok = false;
  result.failedPhase = phase;
  result.code = code;
  result.error = error;
  return false;
}

StepPlan FlashJob::BuildPlan() const {
  StepPlan plan;
  const uint32_t chip = image_.Chip();
  // A bare loader image never gets a user-disk stage, whatever diskFlags asks for.
  const int diskFlags = image_.IsBareLoader() ? 0 : options_.diskFlags;
  // The marker goes first, ahead of the builder's steps.
  if (diskFlags != 0 && image_.OsType() == kOsTypeAndroid) plan.push_back(PlanMarker());
  if (image_.IsBareLoader())
    BuildLoaderPlan(chip, plan);
  else if (options_.jobKind == 2)
    BuildEraseAllUpgradePlan(chip, plan, diskFlags);
  else
    BuildUpgradePlan(chip, plan, diskFlags);
  // Without a mass-storage stage the job resets the device itself at the end.
  if (diskFlags == 0 && !plan.empty()) plan.pop_back();
  return plan;
}

// Waits for the device on its layer in `type` mode (any VID/PID) and follows it there.
bool FlashJob::WaitFor(uint32_t type, int32_t waitStep, FlashPhase phase, FlashJobResult& result) {
  CRKDevice& d = *runner_->Device();
  Phase(phase);
  if (waitStep) Report(waitStep);
  DeviceDescriptor found;
  found.layer = d.GetLayerName();
  // A waitStep of 0 skips every report. A failed wait ends the job with code -1 charged to phase.
  // On success the device is redirected before PASS is reported.
  if (!scanner_.WaitForDevice(found, type, 0, 0)) {
    if (waitStep) Report(waitStep + kReportFail);
    return Fail(phase, -1, StringPrintf("no %s device came back on layer %s", UsbDeviceTypeText(type),
                                        d.GetLayerName().c_str()),
                result);
  }
  Redirect(found);
  if (waitStep) Report(waitStep + kReportPass);
  return true;
}

// A device in mass-storage mode is told to restart as a Rockusb device; a
// refusal is tried once more after a pause.
bool FlashJob::SwitchFromMassStorage(const DeviceDescriptor& descriptor, FlashJobResult& result) {
  Phase(FlashPhase::kSwitchMode);
  Report(kStepSwitchAdb);
  DeviceDescriptor target = descriptor;
  UsbStorage* storage = options_.storage;
  // Without storage functions there is no retry; the job fails at once.
  bool ok = storage && storage->SendExtCommand(target, kMscSwitchToRockusb, log_);
  if (!ok && storage) {
    Pause(options_.switchRetryMs);
    // A descriptor without a drive letter gets one looked up before the second try.
    if (target.driveLetter == 0) storage->GetDrive(target, log_);
    ok = storage->SendExtCommand(target, kMscSwitchToRockusb, log_);
  }
  if (!ok) {
    Report(kStepSwitchAdb + kReportFail);
    return Fail(FlashPhase::kSwitchMode, -1,
                storage ? "the mass-storage device did not take the switch to Rockusb mode"
                        : "no storage functions to switch the mass-storage device",
                result);
  }
  Report(kStepSwitchAdb + kReportPass);
  // Chips 0x30 and 0x31, the first two nano family codes, come back in Maskrom mode; all others
  // come back in Loader mode. The phase stays kSwitchMode through the wait.
  const bool toRom = std::find(std::begin(kRomAfterSwitch), std::end(kRomAfterSwitch), image_.Chip()) !=
                     std::end(kRomAfterSwitch);
  return toRom ? WaitFor(Maskrom, kStepWaitMaskrom, FlashPhase::kSwitchMode, result)
               : WaitFor(Loader, kStepWaitLoader, FlashPhase::kSwitchMode, result);
}

// The debug bridge restarts the device in Loader mode; the wait for it is
// tried four times, each after a new restart.
bool FlashJob::SwitchFromDebugBridge(FlashJobResult& result) {
  // The data value 1 tells these kStepSwitchAdb reports apart from the mass-storage switch's,
  // which pass the default data.
  constexpr uintptr_t kDebugBridge = 1;
  CRKDevice& d = *runner_->Device();
  Phase(FlashPhase::kSwitchMode);
  Report(kStepSwitchAdb, kDebugBridge);
  // left runs 3, 2, 1, 0, so the log shows how many rounds remain. A failed restart ends the job
  // at once; only a failed wait is retried.
  for (int left = kDebugBridgeRounds - 1; left >= 0; --left) {
    if (!AdbToRockusb()) {
      Report(kStepSwitchAdb + kReportFail, kDebugBridge);
      return Fail(FlashPhase::kSwitchMode, -1, "the debug bridge could not restart the device in Loader mode",
                  result);
    }
    Report(kStepSwitchAdb + kReportPass, kDebugBridge);
    Report(kStepWaitLoader);
    DeviceDescriptor found;
    found.layer = d.GetLayerName();
    if (scanner_.WaitForDevice(found, Loader, 0, 0)) {
      Redirect(found);
      Report(kStepWaitLoader + kReportPass);
      return true;
    }
    if (log_) log_->Record("Error:wait loader fail, retry %d", left);
  }
  Report(kStepWaitLoader + kReportFail);
  return Fail(FlashPhase::kSwitchMode, -1, "no Loader device came back on layer " + d.GetLayerName(), result);
}

// "reboot loader" to the device's serial number; a refusal is tried once more
// for the only device the bridge sees.
bool FlashJob::AdbToRockusb() {
  platform::DebugBridge* bridge = options_.debugBridge;
  if (!bridge) {
    if (log_) log_->Record("ERROR:AdbToRockusb->no debug bridge");
    return false;
  }
  std::string output;
  bridge->KillServer(output);  // a server left from before may hold the device
  // The serial number is passed only when it has no quote or control character; otherwise an empty
  // serial goes instead.
  const bool usable = std::none_of(usbSerial_.begin(), usbSerial_.end(), [](char c) {
    return c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if (!bridge->RebootLoader(usable ? usbSerial_ : std::string(), output)) {
    if (log_) log_->Record("ERROR:AdbToRockusb->RebootLoader failed!");
    return false;
  }
  // RebootLoader can succeed while its output holds an error text, and only that case is retried.
  if (output.find("error:") == std::string::npos) return true;
  if (log_) log_->Record("%s", output.c_str());
  Pause(options_.switchRetryMs);
  if (bridge->RebootLoader("", output)) return true;
  if (log_) log_->Record("ERROR:AdbToRockusb->RebootLoader failed!");
  return false;
}

// The camera's extension unit restarts the device in Loader mode.
bool FlashJob::SwitchFromCamera(const DeviceDescriptor& descriptor, FlashJobResult& result) {
  Phase(FlashPhase::kSwitchMode);
  Report(kReportSwitchCamera);
  platform::UsbLocation where;
  // The location is worked out once. When the layer gives none, or there is no camera object, each
  // attempt still fails and is logged.
  const bool located = platform::UsbLocation::FromLayer(descriptor.layer, where);
  bool ok = false;
  for (int attempt = 1; attempt <= kCameraAttempts && !ok; ++attempt) {
    ok = options_.camera && located &&
         options_.camera->SetSwitchControl(where, kCameraFunctionName, platform::kCameraToLoader) == 0;
    if (ok) break;
    if (log_) log_->Record("Error: uvc switch loader fail, try %d", attempt);
    if (attempt < kCameraAttempts) Pause(options_.cameraRetryMs);
  }
  if (!ok) {
    Report(kReportSwitchCamera + kReportFail);
    return Fail(FlashPhase::kSwitchMode, -1, "the camera did not take the switch to Loader mode", result);
  }
  Report(kReportSwitchCamera + kReportPass);
  return WaitFor(Loader, kStepWaitLoader, FlashPhase::kSwitchMode, result);
}

void FlashJob::ReadSerial(FlashJobResult& result, bool afterPlan) {
  CRKDevice& d = *runner_->Device();
  // Only a loader answers: one from flash, or one sent to the boot ROM that runs from RAM.
  const bool loaderRuns = d.GetUsbType() == Loader || (afterPlan && d.GetUsbType() == Maskrom);
  // Skipped when the option is off or a serial number is already known, from the options or an
  // earlier read. A failed read leaves the serial empty without failing the job.
  if (!options_.readSerialNumber || !result.serialNumber.empty() || !loaderRuns) return;
  std::string serial;
  if (ReadSerialNumber(*d.GetComm(), d.GetLinkName(), serial, log_) == kVendorItemOk) result.serialNumber = serial;
}

FlashJobResult FlashJob::Run(const DeviceDescriptor& descriptor, std::unique_ptr<CRKComm> comm) {
  FlashJobResult result;
  // State from an earlier Run is cleared, so one FlashJob can run again.
  runner_.reset();
  current_ = FlashPhase::kLoader;
  inMaskromWithLoader_ = false;
  std::unique_ptr<CRKDevice> device = CreateDevice(descriptor, image_.Chip(), image_.OsType());
  // Setup failures set setupFailure and return before any phase is charged.
  if (!device) {
    result.setupFailure = FlashSetupFailure::kDevice;
    result.error = StringPrintf("no device class serves chip 0x%X with packages of OS type %u", image_.Chip(),
                                image_.OsType());
    if (log_) log_->Record("<LAYER %s> ERROR:%s", descriptor.layer.c_str(), result.error.c_str());
    return result;
  }
  if (!device->SetObject(&image_, std::move(comm), log_)) {
    result.setupFailure = FlashSetupFailure::kTransport;
    result.error = "no communication object";
    return result;
  }
  // Options go to the device before the runner takes it. After Init, the code reaches the device
  // through runner_->Device().
  CRKDevice& d = *device;
  d.SetDataBand(options_.dataBand);
  d.SetReadBackCheckOff(options_.readBackCheckOff);
  d.SetMiscModifyMode(options_.miscModifyMode);
  d.SetIdbRc4Key(options_.idbRc4Key);
  d.SetTiming(options_.timing);
  d.SetUserDiskVolume(options_.userDiskVolume);
  d.SetUserDiskSource(options_.userDiskSource);
  if (image_.IsBareLoader()) d.SetFullFirmware(0);
  if (onProgress_) d.SetProgressCallback(onProgress_);
  if (!options_.serialNumber.empty())
    d.SetSerialNumber(reinterpret_cast<const uint8_t*>(options_.serialNumber.data()), options_.serialNumber.size());
  if (!options_.uidPrefix.empty()) {
    // The UID is built from uidPrefix and the current time in seconds.
    const UidRecord uid = CreateUidRecord(options_.uidPrefix, static_cast<uint64_t>(std::time(nullptr)));
    d.SetUid(uid.data());
  }

  runner_ = std::make_unique<UpgradeRunner>(BuildPlan(), static_cast<int32_t>(options_.jobKind));
  runner_->SetSyncMode(false);
  runner_->SetTiming(options_.runnerTiming);
  runner_->SetStorage(options_.storage);
  // Init takes ownership of the device; on failure the runner is dropped.
  if (!runner_->Init(std::move(device), scanner_)) {
    runner_.reset();
    result.setupFailure = FlashSetupFailure::kRunner;
    result.error = "the upgrade runner could not be set up";
    return result;
  }
  runner_->SetCallback([this](uint32_t layerId, int32_t code, uintptr_t data) { OnReport(layerId, code, data); });

  // Maskrom and Loader devices need no switch. These three modes are switched first, and a failed
  // switch ends the job.
  if (descriptor.usbType == Msc && !SwitchFromMassStorage(descriptor, result)) return result;
  if (descriptor.usbType == Adb && !SwitchFromDebugBridge(result)) return result;
  if (descriptor.usbType == UVC) {
    if (!SwitchFromCamera(descriptor, result)) return result;
    result.switchedFromCamera = true;
  }
  if (!Prepare(result)) return result;
  // A configured serial number wins. ReadSerial then does nothing, because the result already
  // holds one.
  if (!options_.serialNumber.empty()) result.serialNumber = options_.serialNumber;
  ReadSerial(result, false);
  Report(kReportRunStart, 0, result.serialNumber);
  const bool ok = runner_->Run();
  CRKDevice& ran = *runner_->Device();
  result.finalLayer = ran.GetLayerName();
  // The ID block step's out flag tells whether the ID block went by LBA.
  result.idBlockByLba = runner_->OutFlagOf(kStepDownloadIdBlock) != 0;
  if (!ok) {
    const RunnerFailure& f = runner_->LastFailure();
    result.failedStep = f.step;
    // The failed phase is that of the last START report seen, not one derived from the failed
    // step.
    result.failedPhase = current_;
    result.code = f.result;
    // The message falls back to the device's last error, then to a fixed text. It is logged here
    // only when the device did not log it.
    result.error = f.message.empty() ? ran.LastError() : f.message;
    if (!f.deviceLogged && log_)
      log_->Record("<LAYER %s> ERROR:%s", ran.GetLayerName().c_str(),
                   result.error.empty() ? "no step of the plan applies to the device" : result.error.c_str());
    if (result.error.empty()) result.error = "no step of the plan applies to the device";
    // Mismatch details exist only for Android devices, and chip info only when the chip check
    // failed.
    if (const auto* android = Device()) result.mismatch = android->LastMismatch();
    if (f.step == kStepCheckChip) result.chipInfo = ran.GetChipInfo();
    return result;
  }
  // Read again after the plan, now also from a RAM loader in Maskrom mode.
  ReadSerial(result, true);
  if (!Finish(result)) return result;
  // Read after Finish, so the result names the layer the device ended on.
  result.finalLayer = ran.GetLayerName();
  result.ok = true;
  return result;
}

}  // namespace tessel
