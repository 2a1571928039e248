#pragma once
// CRKUsbComm: the Rockusb commands over the bulk endpoints of the device's
// Rockusb interface, through the platform's USB host interface.
//
// One exchange: the 31-byte command block wrapper goes out, an optional data
// phase follows, the 13-byte status wrapper comes back. A failed write, read or
// status check is tried once more after a pause and a pipe reset; a device that
// cannot be opened ends the command at once.
#include <functional>
#include <memory>
#include <string>

#include "platform/usb_host.h"
#include "rockusb/rk_comm.h"
#include "rockusb/rk_wire.h"
#include "support/stop_flag.h"

namespace tessel {

class UsbPipeCache;

struct RkCommSettings {
  unsigned retryPauseMs = 2000;      // before the second attempt of an exchange
  unsigned readRetryPauseMs = 1000;  // extra, before the data read of a second attempt
  // Every bulk transfer may take transferTimeoutMs plus transferTimeoutMsPerMiB
  // for each MiB it moves (the default assumes at least 256 KiB/s).
  unsigned transferTimeoutMs = 10000;
  unsigned transferTimeoutMsPerMiB = 4000;
  // The status wrapper may come late: the device answers when its work is done.
  unsigned statusTimeoutMs = 30000;
  unsigned controlTimeoutMs = 10000;  // one vendor request
  // Keep the claimed interface between commands (UsbPipeCache); false opens
  // and closes the device for every pipe as the classic driver did.
  bool reuseHandles = true;
  // Pauses go through here when set (tests); else the thread sleeps.
  std::function<void(unsigned ms)> sleep;
  // Once raised, no new command is sent (one under way finishes): each
  // command then fails at once with kRkOpenOutFailed. Borrowed; may be null.
  const StopFlag* stop = nullptr;
};

class CRKUsbComm : public CRKComm {
 public:
  CRKUsbComm(platform::UsbHost& host, LogFile* log, RkCommSettings settings = {});
  ~CRKUsbComm() override;

  int RKU_EraseBlock(const std::string& path, uint8_t chipSelect, uint32_t firstBlock,
                     uint16_t count, uint8_t eraseType) override;
  int RKU_ReadChipInfo(const std::string& path, std::span<uint8_t> buffer) override;
  int RKU_ReadCapability(const std::string& path, std::span<uint8_t> buffer) override;
  int RKU_ReadFlashID(const std::string& path, uint8_t chipSelect,
                      std::span<uint8_t> buffer) override;
  int RKU_ReadFlashInfo(const std::string& path, std::span<uint8_t> buffer,
                        uint32_t* replyLength) override;
  int RKU_ReadVendorRpmb(const std::string& path, uint16_t itemId, uint8_t area,
                         std::span<uint8_t> buffer, uint16_t length) override;
  int RKU_ReadLBA(const std::string& path, uint32_t lba, uint16_t count, std::span<uint8_t> buffer,
                  uint8_t subCode = 0) override;
  int RKU_ReadComData(const std::string& path, std::span<uint8_t> buffer, uint16_t count) override;
  int RKU_ReadSector(const std::string& path, uint32_t sector, uint16_t count,
                     std::span<uint8_t> buffer) override;
  int RKU_ResetDevice(const std::string& path, uint8_t subCode = kResetPlain) override;
  int RKU_Command1E(const std::string& path, uint8_t value) override;
  int RKU_EraseSystemDisk(const std::string& path) override;
  int RKU_TestBadBlock(const std::string& path, uint8_t chipSelect, uint32_t firstBlock,
                       uint16_t count, std::span<uint8_t> buffer) override;
  int RKU_TestDeviceReady(const std::string& path, uint32_t* total = nullptr,
                          uint32_t* current = nullptr, uint8_t subCode = 0) override;
  int RKU_WriteVendorRpmb(const std::string& path, uint16_t itemId, uint8_t area,
                          std::span<const uint8_t> buffer, uint16_t length) override;
  int RKU_WriteLBA(const std::string& path, uint32_t lba, uint16_t count,
                   std::span<const uint8_t> buffer, uint8_t subCode = 0) override;
  int RKU_WriteSector(const std::string& path, uint32_t sector, uint16_t count,
                      std::span<const uint8_t> buffer) override;
  int RKU_Command20(const std::string& path, std::span<uint8_t> buffer, uint16_t length) override;
  int RKU_Command1F(const std::string& path, std::span<const uint8_t> buffer,
                    uint16_t length) override;
  int RKU_Command18(const std::string& path, std::span<const uint8_t> buffer,
                    uint16_t length) override;
  int RKU_Command21(const std::string& path, uint32_t address, uint16_t length,
                    std::span<uint8_t> buffer) override;
  int RKU_Command22(const std::string& path, uint32_t address, uint16_t length,
                    std::span<const uint8_t> buffer) override;
  int RKU_ReadNewEfuse(const std::string& path, uint16_t offset, uint16_t length,
                       std::span<uint8_t> buffer, uint8_t mode) override;
  int RKU_WriteNewEfuse(const std::string& path, uint16_t offset, uint16_t length,
                        std::span<const uint8_t> buffer, uint8_t mode) override;
  int RKU_Command19(const std::string& path) override;
  int RKU_EraseLBA(const std::string& path, uint32_t lba, uint16_t count) override;

  RkHandlePtr RKU_Open(const std::string& path, int mode) override;
  void RKU_Close(RkHandlePtr& handle) override;
  bool RKU_Write(RkHandle* handle, std::span<const uint8_t> buffer) override;
  bool RKU_Read(RkHandle* handle, std::span<uint8_t> buffer) override;
  bool RKU_VendorRequest(RkHandle* handle, uint32_t code, std::span<const uint8_t> data,
                         uint32_t& sent) override;

  // Why the last RKU_Open failed (kNoPermission: the udev rule is missing, ...).
  platform::UsbStatus LastOpenStatus() const { return lastOpenStatus_; }
  int LastError() const override { return static_cast<int>(lastError_); }
  const RkCommSettings& Settings() const { return settings_; }

 private:
  struct Exchange;
  enum class DataRead;

  int Run(const std::string& path, Exchange& x);
  // Run, then status 1 gives statusOneCode and every other status success.
  int RunMapped(const std::string& path, Exchange& x, int statusOneCode);
  int Attempt(const std::string& path, Exchange& x, bool secondAttempt, bool& final);
  int RunResetDevice(const std::string& path, Exchange& x);
  int ReadStatus(RkHandle* handle, Exchange& x);
  platform::UsbStatus ReadSome(RkHandle* handle, std::span<uint8_t> buffer, size_t& got,
                               unsigned timeoutMs);
  bool ReadExact(RkHandle* handle, std::span<uint8_t> buffer, unsigned timeoutMs);
  void Pause(unsigned ms) const;
  unsigned TimeoutFor(size_t bytes) const;
  bool ResetPipe(const std::string& path);
  // A stop was requested: no new command goes out (said once in the log).
  bool Stopped();

  platform::UsbHost& host_;
  RkCommSettings settings_;
  std::shared_ptr<UsbPipeCache> cache_;  // null without reuseHandles
  platform::UsbStatus lastOpenStatus_ = platform::UsbStatus::kOk;
  platform::UsbStatus lastError_ = platform::UsbStatus::kOk;
  bool stopLogged_ = false;
};

// Clears a halt on both bulk endpoints of the device's Rockusb interface.
// pipeCode is kept for callers of the classic form; both pipes are always reset.
bool RKU_ResetPipe(platform::UsbHost& host, const std::string& path, int pipeCode, LogFile* log);

}  // namespace tessel
