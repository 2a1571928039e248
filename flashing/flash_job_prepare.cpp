// The work of a flash job before its plan runs: the serial-number read with
// its reports, the switch of the device into Maskrom mode with the loader sent
// by the job itself, and the chip's key hash (efuse) compared or burned.
#include <algorithm>
#include <mutex>

#include "flashing/flash_job.h"
#include "image/checksums.h"
#include "image/update_image.h"
#include "platform/named_mutex.h"
#include "rockusb/vendor_item.h"
#include "support/log_file.h"

namespace tessel {

bool FlashJob::Prepare(FlashJobResult& result) {
  if (options_.readSerialBeforeFlash) ReadSerialBeforeFlash(result);
  // The key hash comes first: without one there is nothing to check, and the
  // device is better left untouched.
  if (options_.efuse != EfuseMode::kOff && !options_.keyHash) {
    KeyHash hash;
    if (!ComputeKeyHash(image_.Boot(), hash, options_.idbRc4Key))
      return Fail(FlashPhase::kKeyHash, -1,
                  "the package's loader carries no signing key, so there is no key hash to check or burn", result);
    options_.keyHash = hash;
  }
  if (options_.enforceMaskrom) {
    if (!SwitchToMaskrom(result)) return false;
    if (log_) log_->Record("Info:SWITCH_TO_MARKROM in %s", "m_bSparse");
  }
  if (options_.efuse == EfuseMode::kOff) return true;
  if (!SwitchToMaskrom(result)) return false;
  if (log_) log_->Record("Info:SWITCH_TO_MARKROM in %s", "m_bBurnEfuse||m_bCheckEfuse");
  return KeyHashStep(result);
}

// Vendor-storage item 1 with reports; a device without it is upgraded all the same.
void FlashJob::ReadSerialBeforeFlash(FlashJobResult& result) {
  CRKDevice& d = *runner_->Device();
  Report(kStepReadSn);
  std::string serial;
  if (ReadSerialNumber(*d.GetComm(), d.GetLinkName(), serial, log_) != kVendorItemOk) {
    Report(kStepReadSn + kReportFail);
    return;
  }
  result.serialNumber = serial;
  Report(kStepReadSn + kReportPass, 0, serial);
}

// A device in Loader mode is reset into Maskrom mode; then the job sends the
// loader itself (one device at a time, as the plan's own downloads) and the
// plan's loader download is switched off. Runs at most once per run.
bool FlashJob::SwitchToMaskrom(FlashJobResult& result) {
  if (inMaskromWithLoader_) return true;
  inMaskromWithLoader_ = true;
  CRKDevice& d = *runner_->Device();
  if (d.GetUsbType() == Loader) {
    Phase(FlashPhase::kReset);
    KeyHashReport(kKeyHashSwitchMaskrom);
    const int rc = d.GetComm()->RKU_ResetDevice(d.GetLinkName(), kResetToMaskrom);
    // The device may leave before it answers.
    if (rc != kRkSuccess && rc != kRkOpenInFailed && rc != kRkReadFailed) {
      if (log_) log_->Record("Error:RKU_ResetDevice to maskrom failed,err=%d", rc);
      KeyHashReport(kKeyHashSwitchMaskrom + kReportFail);
      return Failed(FlashPhase::kReset, rc, "the device did not take the reset into Maskrom mode", result);
    }
    KeyHashReport(kKeyHashSwitchMaskrom + kReportPass);
    if (!WaitFor(Maskrom, kStepWaitMaskrom, FlashPhase::kReset, result)) return false;
  }
  Pause(options_.maskromLoaderPauseMs);
  Phase(FlashPhase::kLoader);
  Report(kStepDownloadBoot);
  int rc;
  {
    platform::NamedMutex bootMutex(kBootMutexName);
    platform::NamedMutexLock lock(bootMutex);
    if (!lock.Held()) {
      Report(kStepDownloadBoot + kReportFail);
      return Failed(FlashPhase::kLoader, -1, lock.Why(), result);
    }
    rc = d.DownloadBoot();
  }
  if (rc != 0) {
    Report(kStepDownloadBoot + kReportFail);
    return Failed(FlashPhase::kLoader, rc, d.LastError().empty() ? "the loader download failed" : d.LastError(),
                  result);
  }
  runner_->SetStepMask(kStepDownloadBoot, 0);
  Report(kStepDownloadBoot + kReportPass);
  return WaitFor(Maskrom, kStepWaitMaskrom, FlashPhase::kWaitRamLoader, result);
}

bool FlashJob::KeyHashFail(int32_t report, const std::string& error, FlashJobResult& result) {
  KeyHashReport(report);
  return Failed(FlashPhase::kKeyHash, -1, error, result);
}

// The chip carries the package's key hash, or gets it burned when it is blank
// and burning was asked for. The loader from RAM answers the efuse commands.
bool FlashJob::KeyHashStep(FlashJobResult& result) {
  CRKDevice& d = *runner_->Device();
  CRKComm& comm = *d.GetComm();
  const KeyHash& hash = *options_.keyHash;
  const size_t n = hash.hashLength * 8;  // one byte per bit: 256 for SHA-256, 160 for SHA-1
  const std::vector<uint8_t> expected(hash.efuse.begin(), hash.efuse.begin() + static_cast<ptrdiff_t>(n));
  const uint16_t crc = Crc16Xmodem(hash.hash.data(), hash.hashLength);
  Phase(FlashPhase::kKeyHash);

  const auto read = [&](std::vector<uint8_t>& fuse) {
    fuse.assign(n, 0);
    const int rc = comm.RKU_ReadNewEfuse(d.GetLinkName(), 0, static_cast<uint16_t>(n), fuse, 0);
    if (rc == kRkSuccess) return true;
    if (log_) log_->Record("Error:RKU_ReadNewEfuse failed,err=%d", rc);
    return KeyHashFail(kKeyHashReadFailed, "the chip's key hash could not be read", result);
  };
  KeyHashReport(kKeyHashReadStart);
  std::vector<uint8_t> fuse;
  if (!read(fuse)) return false;
  KeyHashReport(kKeyHashReadPassed);

  if (std::any_of(fuse.begin(), fuse.end(), [](uint8_t b) { return b != 0; })) {
    if (log_) log_->Record("Info:Chip efused");
    if (fuse == expected) {
      KeyHashReport(kKeyHashReadMatches);
      return true;
    }
    KeyHashReport(kKeyHashReadDiffers);
    if (log_) log_->Record("Error:efused compare failed.");
    return Failed(FlashPhase::kKeyHash, -1, "the chip carries the hash of another signing key", result);
  }
  if (log_) log_->Record("Info:Chip no efuse");
  if (options_.efuse != EfuseMode::kBurn)
    return KeyHashFail(kKeyHashNoBurn, "the chip carries no key hash, and burning one was not asked for", result);

  KeyHashReport(kKeyHashWriteStart);
  const int rc = comm.RKU_WriteNewEfuse(d.GetLinkName(), crc, static_cast<uint16_t>(n), expected, 0);
  if (rc != kRkSuccess) {
    if (log_) log_->Record("Error:RKU_WriteNewEfuse failed,err=%d", rc);
    return KeyHashFail(kKeyHashWriteFailed, "the chip did not take the key hash", result);
  }
  if (!read(fuse)) return false;
  if (fuse != expected) {
    if (log_) log_->Record("Error:memcmp failed.");
    return KeyHashFail(kKeyHashCompareFailed, "the key hash read back from the chip differs from the one burned",
                       result);
  }
  KeyHashReport(kKeyHashWritePassed);
  result.efuseBurned = true;
  return true;
}

}  // namespace tessel
