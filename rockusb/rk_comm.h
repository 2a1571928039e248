#pragma once
// CRKComm: the Rockusb command interface through which the flashing engine talks
// to a device in Maskrom or Loader mode. Every command is one self-contained
// exchange addressed by the device's interface path (DeviceDescriptor::path);
// nothing is held between commands as far as the caller can tell, so one object
// serves any device and survives the device re-enumerating.
//
// Buffers are spans: a span smaller than what a command moves is refused with
// kRkArgumentError before anything is sent.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "support/log_file.h"

namespace tessel {

// Result codes of every command.
enum RkResult : int {
  kRkSuccess = 0,
  kRkOpenOutFailed = -1,   // the OUT pipe could not be opened
  kRkOpenInFailed = -2,    // the IN pipe could not be opened
  kRkWriteFailed = -3,     // writing the command block or the OUT data failed
  kRkReadFailed = -4,      // reading IN data or the status failed, or bad data length
  kRkBadStatus = -5,       // the status wrapper's signature or tag was wrong
  kRkBusy = -6,            // RKU_TestDeviceReady: the device is busy
  kRkBlockFailed = -7,     // RKU_EraseBlock, RKU_TestBadBlock: status 1
  kRkCommandFailed = -8,   // status 1 of the other commands
  kRkArgumentError = -9,   // an argument out of range, nothing sent
};

// A short text for a result code ("the IN pipe could not be opened", ...).
const char* RkResultText(int code);

// Modes of RKU_Open.
inline constexpr int kRkPipeIn = 0;       // bulk IN (device to host)
inline constexpr int kRkPipeOut = 1;      // bulk OUT (host to device)
inline constexpr int kRkPipeControl = 2;  // the device itself, for vendor requests

// The codes through which a loader piece goes to a Maskrom device as vendor
// request 0x471 or 0x472.
inline constexpr uint32_t kVendorRequest471Code = 0x8000A000;
inline constexpr uint32_t kVendorRequest472Code = 0x8000A004;

// RKU_ResetDevice sub codes.
inline constexpr uint8_t kResetPlain = 0;
inline constexpr uint8_t kResetSetFlag = 1;
inline constexpr uint8_t kResetPowerOff = 2;
inline constexpr uint8_t kResetToMaskrom = 3;
inline constexpr uint8_t kResetDisconnectUsb = 4;

// RKU_EraseBlock erase types.
inline constexpr uint8_t kEraseNormal = 0x06;
inline constexpr uint8_t kEraseForced = 0x0B;

// An opened pipe or control handle; RKU_Close (or destruction) closes it.
class RkHandle {
 public:
  virtual ~RkHandle() = default;
};
using RkHandlePtr = std::unique_ptr<RkHandle>;

class CRKComm {
 public:
  explicit CRKComm(LogFile* log) : m_log(log) {}
  virtual ~CRKComm() = default;
  CRKComm(const CRKComm&) = delete;
  CRKComm& operator=(const CRKComm&) = delete;

  // Slots 0-25: the commands.
  virtual int RKU_EraseBlock(const std::string& path, uint8_t chipSelect, uint32_t firstBlock,
                             uint16_t count, uint8_t eraseType) = 0;
  virtual int RKU_ReadChipInfo(const std::string& path, std::span<uint8_t> buffer) = 0;
  virtual int RKU_ReadCapability(const std::string& path, std::span<uint8_t> buffer) = 0;
  virtual int RKU_ReadFlashID(const std::string& path, uint8_t chipSelect,
                              std::span<uint8_t> buffer) = 0;
  // buffer should hold 512 bytes; the reply length (11 to 512) goes to replyLength.
  virtual int RKU_ReadFlashInfo(const std::string& path, std::span<uint8_t> buffer,
                                uint32_t* replyLength) = 0;
  virtual int RKU_ReadVendorRpmb(const std::string& path, uint16_t itemId, uint8_t area,
                                 std::span<uint8_t> buffer, uint16_t length) = 0;
  virtual int RKU_ReadLBA(const std::string& path, uint32_t lba, uint16_t count,
                          std::span<uint8_t> buffer, uint8_t subCode = 0) = 0;
  virtual int RKU_ReadComData(const std::string& path, std::span<uint8_t> buffer,
                              uint16_t count) = 0;
  virtual int RKU_ReadSector(const std::string& path, uint32_t sector, uint16_t count,
                             std::span<uint8_t> buffer) = 0;
  virtual int RKU_ResetDevice(const std::string& path, uint8_t subCode = kResetPlain) = 0;
  virtual int RKU_Command1E(const std::string& path, uint8_t value) = 0;
  virtual int RKU_EraseSystemDisk(const std::string& path) = 0;
  virtual int RKU_TestBadBlock(const std::string& path, uint8_t chipSelect, uint32_t firstBlock,
                               uint16_t count, std::span<uint8_t> buffer) = 0;
  // With both outputs, total and current are 16-bit counters; with only total,
  // a 32-bit value. They are stored whenever the status wrapper is valid.
  virtual int RKU_TestDeviceReady(const std::string& path, uint32_t* total = nullptr,
                                  uint32_t* current = nullptr, uint8_t subCode = 0) = 0;
  virtual int RKU_WriteVendorRpmb(const std::string& path, uint16_t itemId, uint8_t area,
                                  std::span<const uint8_t> buffer, uint16_t length) = 0;
  virtual int RKU_WriteLBA(const std::string& path, uint32_t lba, uint16_t count,
                           std::span<const uint8_t> buffer, uint8_t subCode = 0) = 0;
  virtual int RKU_WriteSector(const std::string& path, uint32_t sector, uint16_t count,
                              std::span<const uint8_t> buffer) = 0;
  virtual int RKU_Command20(const std::string& path, std::span<uint8_t> buffer,
                            uint16_t length) = 0;
  virtual int RKU_Command1F(const std::string& path, std::span<const uint8_t> buffer,
                            uint16_t length) = 0;
  virtual int RKU_Command18(const std::string& path, std::span<const uint8_t> buffer,
                            uint16_t length) = 0;
  virtual int RKU_Command21(const std::string& path, uint32_t address, uint16_t length,
                            std::span<uint8_t> buffer) = 0;
  virtual int RKU_Command22(const std::string& path, uint32_t address, uint16_t length,
                            std::span<const uint8_t> buffer) = 0;
  virtual int RKU_ReadNewEfuse(const std::string& path, uint16_t offset, uint16_t length,
                               std::span<uint8_t> buffer, uint8_t mode) = 0;
  virtual int RKU_WriteNewEfuse(const std::string& path, uint16_t offset, uint16_t length,
                                std::span<const uint8_t> buffer, uint8_t mode) = 0;
  virtual int RKU_Command19(const std::string& path) = 0;
  virtual int RKU_EraseLBA(const std::string& path, uint32_t lba, uint16_t count) = 0;

  // Slots 26-29: the pipe primitives. RKU_Open gives null for a pipe that cannot
  // be opened; RKU_Write and RKU_Read succeed only when every byte moved.
  virtual RkHandlePtr RKU_Open(const std::string& path, int mode) = 0;
  virtual void RKU_Close(RkHandlePtr& handle) = 0;
  virtual bool RKU_Write(RkHandle* handle, std::span<const uint8_t> buffer) = 0;
  virtual bool RKU_Read(RkHandle* handle, std::span<uint8_t> buffer) = 0;

  // Slot 30: sends a loader piece on a control handle (mode kRkPipeControl) as
  // vendor request 0x471 or 0x472 (code kVendorRequest471Code or
  // kVendorRequest472Code). sent receives the bytes the device took.
  virtual bool RKU_VendorRequest(RkHandle* handle, uint32_t code, std::span<const uint8_t> data,
                                 uint32_t& sent) = 0;

  // The platform's status of the last RKU_Open or RKU_VendorRequest that failed, for
  // the callers' log lines; 0 when none failed or the transport has no such status.
  virtual int LastError() const { return 0; }

  LogFile* GetLog() const { return m_log; }

 protected:
  LogFile* m_log;  // borrowed; may be null
};

}  // namespace tessel
