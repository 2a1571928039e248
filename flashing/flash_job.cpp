#include "flashing/flash_job.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "discovery/device_scanner.h"
#include "image/update_image.h"
#include "platform/named_mutex.h"
#include "support/log_file.h"

namespace tessel {

namespace {

constexpr char kBootMutexName[] = "DownloadBootMutex";
constexpr char kResetMutexName[] = "ResetMutex";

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
  }
  return "?";
}

FlashJob::FlashJob(DeviceScanner& scanner, const UpdateImage& image, LogFile* log, FlashJobOptions options)
    : scanner_(scanner), image_(image), log_(log), options_(std::move(options)) {}

FlashJob::~FlashJob() = default;

void FlashJob::Pause(unsigned ms) const {
  if (ms == 0) return;
  if (options_.timing.sleep)
    options_.timing.sleep(ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Ends a step: false (and the result filled) when it failed.
bool FlashJob::Step(FlashPhase phase, bool ok, int code, FlashJobResult& result) {
  if (ok) return true;
  result.ok = false;
  result.failedPhase = phase;
  result.code = code;
  result.error = device_->LastError();
  result.mismatch = device_->LastMismatch();
  return false;
}

// Waits for the device on its layer in another mode and follows it there.
bool FlashJob::WaitFor(uint32_t type, bool filterVidPid, FlashPhase phase, FlashJobResult& result) {
  if (onPhase_) onPhase_(phase);
  DeviceDescriptor found;
  found.layer = device_->GetLayerName();
  const bool ok = scanner_.WaitForDevice(found, type, filterVidPid ? device_->GetVendorId() : 0,
                                         filterVidPid ? device_->GetProductId() : 0);
  if (!ok) {
    result.ok = false;
    result.failedPhase = phase;
    result.code = -1;
    result.error = std::string("no ") + UsbDeviceTypeText(type) + " device came back on layer " +
                   device_->GetLayerName();
    if (log_) log_->Record("<LAYER %s> ERROR:%s", device_->GetLayerName().c_str(), result.error.c_str());
    return false;
  }
  device_->SetDescriptor(found);
  return true;
}

// A reset while holding "ResetMutex", then the wait for the device in `waitType`
// mode (0: no wait). A device behind a USB 1.1 hub may come back on another
// layer: the other devices are noted first and the new one is looked for.
bool FlashJob::ResetAndWait(uint32_t waitType, FlashJobResult& result) {
  platform::NamedMutex resetMutex(kResetMutexName);
  std::unique_lock lock(resetMutex);
  if (onPhase_) onPhase_(FlashPhase::kReset);
  if (device_->GetFastHost() != 0) {
    if (!Step(FlashPhase::kReset, device_->ResetDevice(kResetPlain), -1, result)) return false;
    lock.unlock();
    Pause(options_.resetSettleMs);
    return waitType == 0 || WaitFor(waitType, false, FlashPhase::kWaitLoader, result);
  }
  std::vector<std::string> others;
  if (!scanner_.GetOtherLayers(others, device_->GetLayerName())) {
    result.failedPhase = FlashPhase::kReset;
    result.code = -1;
    result.error = "the device is not on the bus before its reset";
    return false;
  }
  if (!Step(FlashPhase::kReset, device_->ResetDevice(kResetPlain), -1, result)) return false;
  Pause(options_.resetSettleMs);
  if (waitType == 0) return true;
  if (onPhase_) onPhase_(FlashPhase::kWaitLoader);
  DeviceDescriptor found;
  if (!scanner_.WaitForNewDevice(others, found, waitType, 0, 0)) {
    result.failedPhase = FlashPhase::kWaitLoader;
    result.code = -1;
    result.error = "the device did not come back after its reset";
    return false;
  }
  device_->SetDescriptor(found);
  return true;
}

FlashJobResult FlashJob::Run(const DeviceDescriptor& descriptor, std::unique_ptr<CRKComm> comm) {
  FlashJobResult result;
  DeviceDescriptor record = descriptor;
  record.deviceType = image_.Chip();
  device_ = std::make_unique<CRKAndroidDevice>(record);
  if (!device_->SetObject(&image_, std::move(comm), log_)) {
    result.error = "no communication object";
    return result;
  }
  CRKAndroidDevice& d = *device_;
  d.SetJobKind(options_.jobKind);
  d.SetDataBand(options_.dataBand);
  d.SetReadBackCheckOff(options_.readBackCheckOff);
  d.SetMiscModifyMode(options_.miscModifyMode);
  d.SetIdbRc4Key(options_.idbRc4Key);
  d.SetTiming(options_.timing);
  if (image_.IsBareLoader()) d.SetFullFirmware(0);
  if (onProgress_) d.SetProgressCallback(onProgress_);
  const auto phase = [this](FlashPhase p) {
    if (onPhase_) onPhase_(p);
  };

  if (d.GetUsbType() == Maskrom) {
    phase(FlashPhase::kLoader);
    int rc = 0;
    {
      platform::NamedMutex bootMutex(kBootMutexName);
      std::lock_guard lock(bootMutex);
      rc = d.DownloadBoot();
    }
    if (!Step(FlashPhase::kLoader, rc == 0, rc, result)) return result;
    if (!WaitFor(Maskrom, true, FlashPhase::kWaitRamLoader, result)) return result;
  }
  phase(FlashPhase::kTestDevice);
  if (!Step(FlashPhase::kTestDevice, d.TestDevice(), -1, result)) return result;
  phase(FlashPhase::kCapability);
  d.ReadCapability();  // the result does not matter: the flags stay clear
  phase(FlashPhase::kCheckChip);
  if (!Step(FlashPhase::kCheckChip, d.CheckChip(), -1, result)) return result;
  phase(FlashPhase::kFlashInfo);
  if (!Step(FlashPhase::kFlashInfo, d.GetFlashInfo(), -1, result)) return result;
  phase(FlashPhase::kPrepareIdb);
  int blank = 0;
  int rc = d.PrepareIDB(blank);
  if (!Step(FlashPhase::kPrepareIdb, rc == 0, rc, result)) return result;
  phase(FlashPhase::kIdBlock);
  int byLba = 0;
  rc = d.DownloadIDBlock(byLba);
  if (rc != 0 && !d.GetCapability().directLba) d.BufferWriteBack();  // keep the records in the backup
  if (!Step(FlashPhase::kIdBlock, rc == 0, rc, result)) return result;
  result.idBlockByLba = byLba != 0;

  if (!image_.IsBareLoader()) {
    if (!byLba) {
      if (!ResetAndWait(Loader, result)) {
        if (result.error.empty()) result.error = d.LastError();
        return result;
      }
      phase(FlashPhase::kTestDevice);
      if (!Step(FlashPhase::kTestDevice, d.TestDevice(), -1, result)) return result;
    }
    phase(FlashPhase::kDownloadImage);
    rc = d.DownloadImage();
    if (!Step(FlashPhase::kDownloadImage, rc == 0, rc, result)) return result;
  }

  if (options_.finalReset) {
    Pause(options_.finalResetPauseMs);
    phase(FlashPhase::kFinalReset);
    // The device leaves at once: its answer does not matter any more.
    d.ResetDevice(kResetPlain);
    if (options_.waitForBoot) {
      Pause(options_.resetSettleMs);
      if (!WaitFor(Loader, false, FlashPhase::kWaitBoot, result)) return result;
    }
  }
  result.ok = true;
  return result;
}

}  // namespace tessel
