#pragma once
// FlashJob: one device through one upgrade, as a device's upgrade thread does
// it: the plan for the package (loader only, normal upgrade, or erase-all
// upgrade; with the mass-storage stage when disk flags are given), the device
// object for the chip family, the switch of a mass-storage, debug-bridge or
// camera device into Rockusb mode, the work before the plan (serial number
// read, switch into Maskrom mode with the loader sent, the key-hash check or
// burn), the plan run by an UpgradeRunner, the work after it (demo data and
// misc rewrites through hooks, the extra reset with a sub code, the pauses
// around the final reset) and the final reset. The command line, the window's
// upgrade threads and the tests drive devices with it; UpgradeBatch runs many
// at once.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/device_descriptor.h"
#include "flashing/progress.h"
#include "flashing/rk_android_device.h"
#include "flashing/upgrade_runner.h"
#include "image/firmware_info.h"

namespace tessel {

class DeviceScanner;
class LogFile;
class UpdateImage;
class UsbStorage;

namespace platform {
class CameraSwitch;
class DebugBridge;
}  // namespace platform

enum class FlashPhase {
  kLoader,         // loader download to the boot ROM
  kWaitRamLoader,  // the device comes back running the loader from RAM
  kTestDevice,
  kCapability,
  kCheckChip,
  kFlashInfo,
  kPrepareIdb,
  kIdBlock,
  kReset,          // a reset with the wait for the device (into Loader mode, or Maskrom for erasing)
  kWaitLoader,     // the device comes back booted from the new ID block (or in mass-storage mode)
  kDownloadImage,  // partitions written, then read back (progress steps 1 and 2)
  kFinalReset,
  kWaitBoot,       // optional: the device comes back in Loader mode after the final reset
  kSwitchMode,     // a mass-storage device switched into Rockusb mode
  kErase,          // the ID block or the whole flash erased
  kUserDisk,       // the user disk shown, found, formatted and filled
  kKeyHash,        // the chip's key hash (efuse) read, compared or burned
  kDemoData,       // demo data and misc rewrites after the plan
};
// "loader", "wait-ram-loader", "test-device", ... for logs and events.
const char* FlashPhaseName(FlashPhase phase);

// What is done about the chip's key hash (efuse) before the plan.
enum class EfuseMode {
  kOff,
  kCheck,  // a chip must carry the package's key hash; a blank chip is refused
  kBurn,   // as kCheck, but a blank chip gets the package's key hash burned (irreversible)
};

// Work the application adds after the plan, on the job's thread, with the
// device in the state the plan left it. Each is optional; false ends the run.
struct FlashJobHooks {
  std::function<bool(CRKDevice&)> demoImage;   // a demo image into its partition (reports 136-138)
  std::function<bool(CRKDevice&)> pcbaMisc;    // the board-test rewrite of the misc block
  std::function<bool(CRKDevice&)> demoConfig;  // the files of a demo configuration (reports 136-138)
  // The final reset is about to make a device leave that will not come back
  // for this run (a device reset without a mass-storage stage).
  std::function<void()> deviceLeaving;
};

// One report of a job: the runner's step reports and the job's own, with the
// text some of them carry (51: the serial number read; 142: the serial number
// of the run).
struct JobReport {
  std::string layer;      // the device's layer name when it reported
  uint32_t layerId = 0;
  int32_t code = 0;
  uintptr_t data = 0;     // 1 on the debug-bridge switch reports (34-36); a layer id on 45
  std::string text;
  bool keyHash = false;   // a report of the key-hash sequence (180-194), which has its own texts
};

struct FlashJobOptions {
  uint32_t jobKind = 1;           // 1 upgrade; 2 erase the flash first (the erase-all plan)
  int dataBand = 0;               // 1..6 forces the transfer band, else the device's own
  bool readBackCheckOff = false;
  int miscModifyMode = 0;         // 1 wipe all, 2 wipe data
  Rc4Key idbRc4Key = kDefaultIdbRc4Key;
  DeviceTiming timing;            // pauses of the device operations
  unsigned resetSettleMs = 1000;  // after a reset, before waiting for the device
  unsigned finalResetPauseMs = 500;
  bool finalReset = true;
  bool waitForBoot = false;       // after the final reset, wait for the device in Loader mode
  // The mass-storage stage after the upgrade (bits of plan_builders.h), with
  // the user disk's volume label and what to copy onto it.
  int diskFlags = 0;
  std::string userDiskVolume;
  std::string userDiskSource;
  bool resetMscAfterCopy = false;     // after the stage, restart the device from mass-storage mode
  UsbStorage* storage = nullptr;      // mass-storage switch and user-disk steps (borrowed)
  platform::DebugBridge* debugBridge = nullptr;  // switch of a device in debug-bridge mode (borrowed)
  platform::CameraSwitch* camera = nullptr;      // switch of a device in camera mode (borrowed)
  unsigned switchRetryMs = 5000;      // after a refused switch, before the second try
  unsigned cameraRetryMs = 200;       // between the attempts of the camera switch
  RunnerTiming runnerTiming;          // the runner's other pauses; its sleep defaults to timing.sleep
  bool readSerialNumber = false;      // read vendor storage item 1 where a loader answers, silently

  // Before the plan.
  bool readSerialBeforeFlash = false;  // the serial-number read with its reports (49-51); a failure goes on
  bool enforceMaskrom = false;         // switch into Maskrom mode and send the loader before the plan
  EfuseMode efuse = EfuseMode::kOff;
  std::optional<KeyHash> keyHash;      // the package's; computed from its loader when not given
  unsigned maskromLoaderPauseMs = 4000;  // after the switch into Maskrom mode, before the loader goes
  // Device records written with the ID block: a serial number (from a pool;
  // empty: the device keeps its own), and a fresh UID record per run that
  // starts with uidPrefix (empty: none).
  std::string serialNumber;
  std::string uidPrefix;

  // After the plan.
  FlashJobHooks hooks;
  uint8_t additionSubcode = 0;        // not 0: an extra reset with this sub code
  unsigned beforeResetDelayMs = 0;    // before the final reset
  unsigned afterResetDelayMs = 0;     // after it
  bool rebootToMaskrom = false;       // the final reset sends the device to Maskrom mode, and it is waited for
  // Devices that came from mass-storage mode are disconnected from USB
  // before the final reset (also the reason to upgrade them at all).
  bool mscUpgradeSupport = false;
  unsigned disconnectPauseMs = 200;   // after that disconnection
};

// What could not be set up before anything was sent to the device.
enum class FlashSetupFailure {
  kNone,
  kDevice,     // no device class serves the package's chip and OS type
  kTransport,  // the device object took no communication object
  kRunner,     // the runner could not be set up (its named mutexes)
};

struct FlashJobResult {
  bool ok = false;
  FlashSetupFailure setupFailure = FlashSetupFailure::kNone;
  FlashPhase failedPhase = FlashPhase::kLoader;  // when not ok
  int code = 0;                  // the failing operation's result
  std::string error;             // the device's last ERROR line, or what went wrong
  std::optional<ReadBackMismatch> mismatch;
  bool idBlockByLba = false;     // the ID block went by LBA (no reset before the download)
  int32_t failedStep = 0;        // the plan step that failed (0: before or after the plan)
  std::vector<uint8_t> chipInfo;  // what the device answered to the chip check, when it failed
  std::string serialNumber;      // when read (readSerialNumber, readSerialBeforeFlash)
  std::string finalLayer;        // the layer the device ended on
  bool efuseBurned = false;      // the package's key hash was burned into the chip
  bool switchedFromCamera = false;
  bool deviceReset = false;      // the final reset was sent (the device leaves and comes back)
};

class FlashJob {
 public:
  // The scanner waits for the device after resets; image and log are borrowed.
  FlashJob(DeviceScanner& scanner, const UpdateImage& image, LogFile* log, FlashJobOptions options = {});
  ~FlashJob();

  void OnPhase(std::function<void(FlashPhase)> callback) { onPhase_ = std::move(callback); }
  void OnProgress(ProgressCallback callback) { onProgress_ = std::move(callback); }
  // Every report of the runner and of the job's own work before and after
  // the plan. The switches out of the device's system give data 1 for the
  // debug bridge.
  void OnStep(StepCallback callback) { onStep_ = std::move(callback); }
  // The same reports with their texts and kind.
  void OnReport(std::function<void(const JobReport&)> callback) { onReport_ = std::move(callback); }
  // The serial number of the device's USB descriptor: the one its debug
  // bridge answers to.
  void SetUsbSerial(std::string serial) { usbSerial_ = std::move(serial); }

  // Flashes the device the descriptor names through `comm` (owned by the
  // device from here on). The device's type becomes the package's chip code.
  FlashJobResult Run(const DeviceDescriptor& device, std::unique_ptr<CRKComm> comm);

  // The device object of the last Run (null before), for its state.
  CRKAndroidDevice* Device() const;
  // The runner of the last Run (null before).
  UpgradeRunner* Runner() const { return runner_.get(); }

 private:
  StepPlan BuildPlan() const;
  void OnReport(uint32_t layerId, int32_t code, uintptr_t data);
  void Phase(FlashPhase phase);
  // Ends the job with a failure: Fail logs it, Failed is for one already logged.
  bool Fail(FlashPhase phase, int code, const std::string& error, FlashJobResult& result);
  bool Failed(FlashPhase phase, int code, const std::string& error, FlashJobResult& result);
  bool SwitchFromMassStorage(const DeviceDescriptor& descriptor, FlashJobResult& result);
  bool SwitchFromDebugBridge(FlashJobResult& result);
  bool SwitchFromCamera(const DeviceDescriptor& descriptor, FlashJobResult& result);
  bool AdbToRockusb();
  bool WaitFor(uint32_t type, int32_t waitStep, FlashPhase phase, FlashJobResult& result);
  bool FinalReset(FlashJobResult& result);
  bool ResetAfterUpgrade(FlashJobResult& result);
  void ReadSerial(FlashJobResult& result, bool afterPlan);
  // Before the plan (flash_job_prepare.cpp).
  bool Prepare(FlashJobResult& result);
  void ReadSerialBeforeFlash(FlashJobResult& result);
  bool SwitchToMaskrom(FlashJobResult& result);
  bool KeyHashStep(FlashJobResult& result);
  bool KeyHashFail(int32_t report, const std::string& error, FlashJobResult& result);
  // After the plan (flash_job_finish.cpp).
  bool Finish(FlashJobResult& result);
  bool HookStep(const std::function<bool(CRKDevice&)>& hook, int32_t report, const char* what,
                FlashJobResult& result);
  void Redirect(const DeviceDescriptor& found);
  void Report(int32_t code, uintptr_t data = 0, const std::string& text = {}, bool keyHash = false);
  void KeyHashReport(int32_t code) { Report(code, 0, {}, true); }
  void Pause(unsigned ms) const;

  DeviceScanner& scanner_;
  const UpdateImage& image_;
  LogFile* log_;
  FlashJobOptions options_;
  std::function<void(FlashPhase)> onPhase_;
  ProgressCallback onProgress_;
  StepCallback onStep_;
  std::function<void(const JobReport&)> onReport_;
  std::unique_ptr<UpgradeRunner> runner_;
  FlashPhase current_ = FlashPhase::kLoader;
  std::string usbSerial_;
  bool inMaskromWithLoader_ = false;  // the switch into Maskrom mode ran (once per run)
};

}  // namespace tessel
