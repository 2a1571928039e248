#pragma once
// FlashJob: one device through the steps of a normal upgrade, in the order and
// with the mode rules of the upgrade plan: the loader download and the wait for
// the RAM loader when the device is in Maskrom mode; the readiness test,
// capability, chip check and flash information; the ID block; a reset into
// Loader mode with the wait for the device unless the ID block went by LBA; the
// partition download with its read-back; the final reset. The command line and
// the tests drive devices with it.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "discovery/device_descriptor.h"
#include "flashing/progress.h"
#include "flashing/rk_android_device.h"

namespace tessel {

class DeviceScanner;
class LogFile;
class UpdateImage;

enum class FlashPhase {
  kLoader,         // loader download to the boot ROM
  kWaitRamLoader,  // the device comes back running the loader from RAM
  kTestDevice,
  kCapability,
  kCheckChip,
  kFlashInfo,
  kPrepareIdb,
  kIdBlock,
  kReset,          // reset into Loader mode
  kWaitLoader,     // the device comes back booted from the new ID block
  kDownloadImage,  // partitions written, then read back (progress steps 1 and 2)
  kFinalReset,
  kWaitBoot,       // optional: the device comes back in Loader mode after the final reset
};
// "loader", "wait-ram-loader", "test-device", ... for logs and events.
const char* FlashPhaseName(FlashPhase phase);

struct FlashJobOptions {
  uint32_t jobKind = 1;           // 1 upgrade (2: erase-all upgrade); decides the ID-block rewrite
  int dataBand = 0;               // 1..6 forces the transfer band, else the device's own
  bool readBackCheckOff = false;
  int miscModifyMode = 0;         // 1 wipe all, 2 wipe data
  Rc4Key idbRc4Key = kDefaultIdbRc4Key;
  DeviceTiming timing;            // pauses of the device operations
  unsigned resetSettleMs = 1000;  // after a reset, before waiting for the device
  unsigned finalResetPauseMs = 500;
  bool finalReset = true;
  bool waitForBoot = false;       // after the final reset, wait for the device in Loader mode
};

struct FlashJobResult {
  bool ok = false;
  FlashPhase failedPhase = FlashPhase::kLoader;  // when not ok
  int code = 0;                  // the failing operation's result
  std::string error;             // the device's last ERROR line, or what went wrong
  std::optional<ReadBackMismatch> mismatch;
  bool idBlockByLba = false;     // the ID block went by LBA (no reset before the download)
};

class FlashJob {
 public:
  // The scanner waits for the device after resets; image and log are borrowed.
  FlashJob(DeviceScanner& scanner, const UpdateImage& image, LogFile* log, FlashJobOptions options = {});
  ~FlashJob();

  void OnPhase(std::function<void(FlashPhase)> callback) { onPhase_ = std::move(callback); }
  void OnProgress(ProgressCallback callback) { onProgress_ = std::move(callback); }

  // Flashes the device the descriptor names through `comm` (owned by the
  // device from here on). The descriptor's device type is replaced by the
  // package's chip code.
  FlashJobResult Run(const DeviceDescriptor& device, std::unique_ptr<CRKComm> comm);

  // The device object of the last Run (null before), for its state.
  CRKAndroidDevice* Device() const { return device_.get(); }

 private:
  bool Step(FlashPhase phase, bool ok, int code, FlashJobResult& result);
  bool WaitFor(uint32_t type, bool filterVidPid, FlashPhase phase, FlashJobResult& result);
  bool ResetAndWait(uint32_t waitType, FlashJobResult& result);
  void Pause(unsigned ms) const;

  DeviceScanner& scanner_;
  const UpdateImage& image_;
  LogFile* log_;
  FlashJobOptions options_;
  std::function<void(FlashPhase)> onPhase_;
  ProgressCallback onProgress_;
  std::unique_ptr<CRKAndroidDevice> device_;
};

}  // namespace tessel
