/*
 * Carries out the Rockusb command set over the bulk pipes of a USB device. Each command method
 * checks its arguments, then builds an Exchange that holds the command block wrapper, the optional
 * out or in data span and how to read the reply. It passes the Exchange to Run, or to RunMapped,
 * which also turns status 1 into an error code. Run calls Attempt up to twice. Between the two
 * attempts it pauses and clears the pipe halt, unless the first attempt marked its result final.
 * Attempt writes the wrapper and any data on an OUT handle, then reads the data and the status
 * wrapper on a separate IN handle. Handles come from the shared UsbPipeCache when reuseHandles is
 * set, and a handle that saw a failed transfer drops its cache entry when it is destroyed.
 */
#include "rockusb/rk_usb_comm.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <thread>

#include "rockusb/usb_pipe_cache.h"

namespace tessel {

using platform::UsbLocation;
using platform::UsbStatus;

namespace {

constexpr size_t kSectorSize = 512;
constexpr size_t kRawSectorSize = 528;  // 512 data + 16 spare
constexpr uint16_t kMaxEraseBlocks = 16;
// Caps raw sector transfers at 20 × 528 = 10560 bytes in either direction.
constexpr uint16_t kMaxRawSectors = 20;
constexpr uint8_t kMaxChipSelect = 3;
constexpr uint16_t kMaxBadBlockCount = 512;
constexpr size_t kChipInfoSize = 16;
constexpr size_t kCapabilitySize = 8;
constexpr size_t kFlashIdSize = 5;
// The flash-info request announces 11 bytes, but any reply from 11 to 512 bytes is accepted.
constexpr size_t kFlashInfoMin = 11;
constexpr size_t kFlashInfoMax = 512;
constexpr size_t kBadBlockMapSize = 64;
constexpr size_t kMaxPathLength = 260;
constexpr size_t kPipeSuffixLength = 7;  // what the classic driver appended: "\PIPE00"
constexpr uint8_t kVendorRequestType = 0x40;  // host to device, vendor, device
constexpr uint8_t kVendorRequest = 0x0C;

// Only status 1 maps to the failure code; 0 and every other value, 2 included, count as success.
int MapStatusOne(uint8_t status, int failure) { return status == 1 ? failure : kRkSuccess; }

// Big-endian: bytes {0x01, 0x02} give 0x0102 = 258.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// An opened pipe: a claimed interface (cached or owned) or, for the control
// mode, a device opened without claiming anything.
class UsbRkHandle final : public RkHandle {
 public:
  // cache is null for control handles and when handles are not reused, so only cached bulk handles
  // can invalidate an entry.
  UsbRkHandle(std::shared_ptr<platform::UsbDeviceHandle> usb, UsbLocation where, int iface,
              std::shared_ptr<UsbPipeCache> cache)
      : usb_(std::move(usb)), where_(std::move(where)), iface_(iface), cache_(std::move(cache)) {}
  // Releases this handle's share of the device before the cache entry is dropped.
  ~UsbRkHandle() override {
    usb_.reset();
    // A pipe that failed is not trusted again: the next command reopens it.
    if (failed_ && cache_) cache_->Invalidate(where_, iface_);
  }
  platform::UsbDeviceHandle& Usb() { return *usb_; }
  // Called by RKU_Write and ReadSome when a transfer fails; the destructor acts on it.
  void MarkFailed() { failed_ = true; }

 private:
  std::shared_ptr<platform::UsbDeviceHandle> usb_;
  UsbLocation where_;
  int iface_;
  std::shared_ptr<UsbPipeCache> cache_;
  bool failed_ = false;
};

// Gives null for any handle of another type; each primitive then fails with kInvalidArgument.
UsbRkHandle* AsUsb(RkHandle* handle) { return dynamic_cast<UsbRkHandle*>(handle); }

// When the path carries no interface number (it stays negative), the first bulk interface is
// claimed.
bool ResolvePath(const std::string& path, UsbLocation& where, int& claimInterface) {
  std::string interfaceClass;
  int number = -1;
  if (!platform::ParseInterfacePath(path, where, number, interfaceClass)) return false;
  claimInterface = number < 0 ? platform::UsbHost::kFirstBulkInterface : number;
  return true;
}

}  // namespace

// Chooses how Attempt reads the data phase; kNone skips straight to the status wrapper.
enum class CRKUsbComm::DataRead {
  kNone,
  kExact,       // exactly the span
  kFlashInfo,   // one read of up to 512 bytes; 11 to 512 accepted
  kCapability,  // one read of up to 13 bytes; exactly 8 accepted
  kSector,      // exactly the span, or a refusal sent in place of the data
};

// Holds one command across both attempts; Attempt fills csw and received, and callers read them
// after Run returns.
struct CRKUsbComm::Exchange {
  explicit Exchange(uint8_t opcode) : cbw(CommandBlockWrapper::For(opcode)) {}
  // Commands that address sectors, blocks or bytes: sub code, addr, cnt and len.
  Exchange(uint8_t opcode, uint8_t subCode, uint32_t address, uint16_t count, uint32_t length)
      : Exchange(opcode) {
    cbw.SetSubCode(subCode);
    cbw.SetAddress(address);
    cbw.SetCount(count);
    cbw.dataTransferLength = length;
  }
  // The vendor-storage commands: item id, area and length.
  static Exchange VendorItem(uint8_t opcode, uint16_t itemId, uint8_t area, uint16_t length) {
    Exchange x(opcode);
    // The item id goes big-endian into block bytes 2 and 3, so 0x1234 gives block[2] = 0x12 and
    // block[3] = 0x34.
    x.cbw.block[2] = static_cast<uint8_t>(itemId >> 8);
    x.cbw.block[3] = static_cast<uint8_t>(itemId);
    x.cbw.block[5] = area;
    // The length is sent both as the count and as the announced transfer length.
    x.cbw.SetCount(length);
    x.cbw.dataTransferLength = length;
    return x;
  }
  Exchange& In(std::span<uint8_t> data, DataRead kind = DataRead::kExact) {
    in = data;
    // An empty span means no data phase whatever kind was asked for, so a zero length reads only
    // the status.
    read = data.empty() ? DataRead::kNone : kind;
    return *this;
  }
  Exchange& Out(std::span<const uint8_t> data) {
    // Written right after the wrapper on the same OUT handle; an empty span sends nothing more.
    out = data;
    return *this;
  }
  // The commands that pause once more before the data read of a second attempt,
  // and log a failed data read under their name.
  Exchange& SlowRead(const char* name) {
    logName = name;
    pauseBeforeSecondRead = true;
    return *this;
  }

  CommandBlockWrapper cbw;
  std::span<const uint8_t> out;
  std::span<uint8_t> in;
  DataRead read = DataRead::kNone;
  const char* logName = nullptr;
  bool pauseBeforeSecondRead = false;
  // Makes Run stop after the first attempt; only RKU_ReadCapability sets it.
  bool singleAttempt = false;
  // Decoded from the latest attempt's status read.
  CommandStatusWrapper csw;
  // The number of bytes the data phase actually delivered.
  size_t received = 0;
};

CRKUsbComm::CRKUsbComm(platform::UsbHost& host, LogFile* log, RkCommSettings settings)
    : CRKComm(log), host_(host), settings_(std::move(settings)) {
  // The cache is shared per host. Without reuseHandles cache_ stays null, and every RKU_Open opens
  // the device afresh.
  if (settings_.reuseHandles) cache_ = UsbPipeCache::For(host_);
}

CRKUsbComm::~CRKUsbComm() = default;

// Tests can inject settings_.sleep so that the retry pauses take no real time.
void CRKUsbComm::Pause(unsigned ms) const {
  if (settings_.sleep) settings_.sleep(ms);
  else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// With the defaults, 2 MiB gives 10000 + 2 × 4000 = 18000 ms, and 512 bytes gives 10000 + 1 =
// 10001 ms because the division truncates. The sum is computed in 64 bits and clamped to UINT_MAX.
unsigned CRKUsbComm::TimeoutFor(size_t bytes) const {
  const uint64_t ms = uint64_t{settings_.transferTimeoutMs} +
                      uint64_t{bytes} * settings_.transferTimeoutMsPerMiB / (1024 * 1024);
  return static_cast<unsigned>(std::min<uint64_t>(ms, UINT_MAX));
}

// ---- pipe primitives ------------------------------------------------------

RkHandlePtr CRKUsbComm::RKU_Open(const std::string& path, int mode) {
  // An empty path or an unknown mode returns null without logging and without touching
  // lastOpenStatus_.
  if (path.empty() || (mode != kRkPipeIn && mode != kRkPipeOut && mode != kRkPipeControl)) {
    return nullptr;
  }
  UsbLocation where;
  int iface = 0;
  UsbStatus status = UsbStatus::kInvalidArgument;
  std::shared_ptr<platform::UsbDeviceHandle> usb;
  // The path plus the 7-character suffix must stay under 260 characters, so a 253-character path
  // fails with kInvalidArgument.
  if (path.size() + kPipeSuffixLength < kMaxPathLength && ResolvePath(path, where, iface)) {
    // Control mode opens the device without claiming an interface and bypasses the cache.
    if (mode == kRkPipeControl) {
      std::unique_ptr<platform::UsbDeviceHandle> opened;
      status = host_.Open(where, platform::UsbHost::kNoInterface, opened);
      usb = std::move(opened);
    } else if (cache_) {
      status = cache_->Acquire(where, iface, usb);
    } else {
      std::unique_ptr<platform::UsbDeviceHandle> opened;
      status = host_.Open(where, iface, opened);
      usb = std::move(opened);
    }
    // A reported success that yields no handle is treated as a failure.
    if (status == UsbStatus::kOk && !usb) status = UsbStatus::kOther;
  }
  // Records the outcome of every open that passed the argument check, success included; lastError_
  // changes only on failure.
  lastOpenStatus_ = status;
  if (status != UsbStatus::kOk) {
    lastError_ = status;
    if (m_log) {
      m_log->Record("Error:RKU_Open-->Open failed,err=%d,path=%s", static_cast<int>(status),
                    path.c_str());
    }
    return nullptr;
  }
  // Control handles get no cache pointer, so their destruction never invalidates a cached
  // interface.
  const bool cached = cache_ && mode != kRkPipeControl;
  return std::make_unique<UsbRkHandle>(std::move(usb), where, iface,
                                       cached ? cache_ : nullptr);
}

// Destroying the handle runs ~UsbRkHandle, which invalidates the cache entry if a transfer on it
// failed.
void CRKUsbComm::RKU_Close(RkHandlePtr& handle) { handle.reset(); }

// Success needs an OK status and every byte written. A short write also counts as a failure and
// marks the handle.
bool CRKUsbComm::RKU_Write(RkHandle* handle, std::span<const uint8_t> buffer) {
  UsbRkHandle* h = AsUsb(handle);
  size_t written = 0;
  UsbStatus status = UsbStatus::kInvalidArgument;
  if (h) status = h->Usb().BulkOut(buffer, written, TimeoutFor(buffer.size()));
  if (status == UsbStatus::kOk && written == buffer.size()) return true;
  if (h) h->MarkFailed();
  if (m_log) {
    m_log->Record("Error:RKU_Write-->BulkOut failed,bRet=%d,err=%d,size=%d,write=%d",
                  status == UsbStatus::kOk ? 1 : 0, static_cast<int>(status),
                  static_cast<int>(buffer.size()), static_cast<int>(written));
  }
  return false;
}

// Only a non-OK status marks the handle failed; a short read returns OK with got below the buffer
// size, and the caller judges it.
UsbStatus CRKUsbComm::ReadSome(RkHandle* handle, std::span<uint8_t> buffer, size_t& got,
                               unsigned timeoutMs) {
  got = 0;
  UsbRkHandle* h = AsUsb(handle);
  if (!h) return UsbStatus::kInvalidArgument;
  const UsbStatus status = h->Usb().BulkIn(buffer, got, timeoutMs);
  if (status != UsbStatus::kOk) h->MarkFailed();
  return status;
}

// Requires exactly buffer.size() bytes. A short read is logged and reported false, but it does not
// mark the handle failed.
bool CRKUsbComm::ReadExact(RkHandle* handle, std::span<uint8_t> buffer, unsigned timeoutMs) {
  size_t got = 0;
  const UsbStatus status = ReadSome(handle, buffer, got, timeoutMs);
  if (status == UsbStatus::kOk && got == buffer.size()) return true;
  if (m_log) {
    m_log->Record("Error:RKU_Read-->BulkIn failed,bRet=%d,err=%d,size=%d,read=%d",
                  status == UsbStatus::kOk ? 1 : 0, static_cast<int>(status),
                  static_cast<int>(buffer.size()), static_cast<int>(got));
  }
  return false;
}

bool CRKUsbComm::RKU_Read(RkHandle* handle, std::span<uint8_t> buffer) {
  return ReadExact(handle, buffer, TimeoutFor(buffer.size()));
}

// Only the two known codes map to a wIndex of 0x471 or 0x472. Any other code, a null handle or
// data over the 16-bit wLength limit fails with kInvalidArgument. sent changes only on success.
bool CRKUsbComm::RKU_VendorRequest(RkHandle* handle, uint32_t code, std::span<const uint8_t> data,
                                   uint32_t& sent) {
  sent = 0;
  UsbRkHandle* h = AsUsb(handle);
  uint16_t index = 0;
  if (code == kVendorRequest471Code) index = 0x471;
  else if (code == kVendorRequest472Code) index = 0x472;
  if (!h || index == 0 || data.size() > 0xFFFF) {
    lastError_ = UsbStatus::kInvalidArgument;
    return false;
  }
  // A raised stop flag refuses the request before anything goes out.
  if (Stopped()) {
    lastError_ = UsbStatus::kOther;
    return false;
  }
  const UsbStatus status = h->Usb().ControlOut(kVendorRequestType, kVendorRequest, 0, index, data,
                                               settings_.controlTimeoutMs);
  if (status != UsbStatus::kOk) {
    lastError_ = status;
    return false;
  }
  sent = static_cast<uint32_t>(data.size());
  return true;
}

// Always works through the host's shared cache, even when this object does not reuse handles. It
// claims the interface, clears the halt, then releases and invalidates the entry whether or not
// ClearHalt succeeded.
bool RKU_ResetPipe(platform::UsbHost& host, const std::string& path, int pipeCode, LogFile* log) {
  (void)pipeCode;
  UsbLocation where;
  int iface = 0;
  std::shared_ptr<platform::UsbDeviceHandle> usb;
  UsbStatus status = UsbStatus::kInvalidArgument;
  const auto cache = UsbPipeCache::For(host);
  if (ResolvePath(path, where, iface)) status = cache->Acquire(where, iface, usb);
  if (status != UsbStatus::kOk) {
    if (log) {
      log->Record("ERROR:RKU_ResetPipe-->Open %s failed,err=%d", path.c_str(),
                  static_cast<int>(status));
    }
    return false;
  }
  status = usb->ClearHalt();
  usb.reset();
  // The next command opens the interface afresh.
  cache->Invalidate(where, iface);
  if (status != UsbStatus::kOk) {
    if (log) log->Record("ERROR:RKU_ResetPipe-->ClearHalt failed,err=%d", static_cast<int>(status));
    return false;
  }
  if (log) log->Record("INFO:RKU_ResetPipe-->ClearHalt OK");
  return true;
}

// RKU_ResetPipe ignores the pipe code it receives here.
bool CRKUsbComm::ResetPipe(const std::string& path) { return RKU_ResetPipe(host_, path, 2, m_log); }

// ---- the exchange -------------------------------------------------------------

int CRKUsbComm::ReadStatus(RkHandle* handle, Exchange& x) {
  // The timeout is the larger of statusTimeoutMs and the transfer timeout for the announced
  // length. With the defaults, 10560 bytes gives 10040 ms, so 30000 ms wins.
  std::array<uint8_t, kCswSize> bytes{};
  const unsigned timeout =
      std::max(settings_.statusTimeoutMs, TimeoutFor(x.cbw.dataTransferLength));
  if (!ReadExact(handle, bytes, timeout)) return kRkReadFailed;
  CommandStatusWrapper::Decode(bytes, x.csw);
  // x.csw stays decoded even when the tag check fails and kRkBadStatus is returned.
  return x.csw.Matches(x.cbw.tag) ? kRkSuccess : kRkBadStatus;
}

// Logs only once per object, through stopLogged_, and keeps returning true while the flag stays
// raised.
bool CRKUsbComm::Stopped() {
  if (!settings_.stop || !settings_.stop->Requested()) return false;
  if (!stopLogged_ && m_log) m_log->Record("INFO:the run was interrupted: no further command is sent");
  stopLogged_ = true;
  return true;
}

// Runs one try of the exchange. final tells Run not to retry, and it is set for a stop, a failed
// open, a capability refusal and a sector refusal.
int CRKUsbComm::Attempt(const std::string& path, Exchange& x, bool secondAttempt, bool& final) {
  // Checked before the command block, never between it and its data or status.
  if (Stopped()) {
    final = true;
    return kRkOpenOutFailed;
  }
  RkHandlePtr out = RKU_Open(path, kRkPipeOut);
  if (!out) {
    final = true;
    return kRkOpenOutFailed;
  }
  // x.cbw does not change between attempts, so both attempts send the same tag and the status
  // check compares against it.
  const auto cbw = x.cbw.Encode();
  bool written = RKU_Write(out.get(), cbw);
  if (written && !x.out.empty()) written = RKU_Write(out.get(), x.out);
  // The OUT handle is closed before the IN handle opens; after a failed write its cache entry is
  // invalidated here.
  RKU_Close(out);
  // A failed write is not final, so Run pauses, resets the pipe and tries again.
  if (!written) return kRkWriteFailed;

  RkHandlePtr in = RKU_Open(path, kRkPipeIn);
  if (!in) {
    final = true;
    return kRkOpenInFailed;
  }
  if (secondAttempt && x.pauseBeforeSecondRead) Pause(settings_.readRetryPauseMs);

  switch (x.read) {
    case DataRead::kNone:
      break;
    case DataRead::kExact:
      if (!RKU_Read(in.get(), x.in)) {
        RKU_Close(in);
        if (m_log && x.logName) {
          m_log->Record("Error:%s-->RKU_Read failed", x.logName);
          m_log->Record("Error:%s-->RKU_Close return", x.logName);
        }
        return kRkReadFailed;
      }
      x.received = x.in.size();
      break;
    case DataRead::kFlashInfo: {
      size_t got = 0;
      // Any length from 11 to 512 bytes is accepted; a 64-byte reply sets received to 64.
      const UsbStatus status = ReadSome(in.get(), x.in, got, TimeoutFor(x.in.size()));
      if (status != UsbStatus::kOk || got < kFlashInfoMin || got > kFlashInfoMax) {
        RKU_Close(in);
        if (m_log) {
          m_log->Record("Error:RKU_ReadFlashInfo-->BulkIn failed,bRet=%d,err=%d,size=%d,read=%d",
                        status == UsbStatus::kOk ? 1 : 0, static_cast<int>(status),
                        static_cast<int>(kFlashInfoMax), static_cast<int>(got));
        }
        return kRkReadFailed;
      }
      x.received = got;
      break;
    }
    case DataRead::kCapability: {
      // A device without the command answers with its status wrapper (13 bytes).
      std::array<uint8_t, kCswSize> reply{};
      size_t got = 0;
      const UsbStatus status = ReadSome(in.get(), reply, got, TimeoutFor(reply.size()));
      // Anything other than exactly 8 bytes ends the command without a retry. A 13-byte reply with
      // an OK status is a refusal (kRkCommandFailed), and a transfer error gives kRkReadFailed.
      if (status != UsbStatus::kOk || got != kCapabilitySize) {
        RKU_Close(in);
        final = true;
        return status == UsbStatus::kOk ? kRkCommandFailed : kRkReadFailed;
      }
      // Only the 8 capability bytes are copied into the caller's span.
      std::copy_n(reply.begin(), kCapabilitySize, x.in.begin());
      x.received = got;
      break;
    }
    case DataRead::kSector: {
      size_t got = 0;
      const UsbStatus status = ReadSome(in.get(), x.in, got, TimeoutFor(x.in.size()));
      if (status != UsbStatus::kOk || got != x.in.size()) {
        RKU_Close(in);
        CommandStatusWrapper refusal;
        // A reply exactly the size of a status wrapper, carrying this tag and status 1, is a
        // refusal: the result is final and no status read follows. Any other short or failed read
        // is retried as kRkReadFailed.
        if (got == kCswSize && CommandStatusWrapper::Decode(x.in.first(kCswSize), refusal) &&
            refusal.Matches(x.cbw.tag) && refusal.status == 1) {
          final = true;
          return kRkCommandFailed;  // refused before sending data
        }
        return kRkReadFailed;
      }
      x.received = got;
      break;
    }
  }

  // The status wrapper is read on the same IN handle that carried the data.
  const int result = ReadStatus(in.get(), x);
  RKU_Close(in);
  return result;
}

// Run treats any status byte as success; RunMapped or the caller interprets x.csw.status.
int CRKUsbComm::Run(const std::string& path, Exchange& x) {
  int firstCode = kRkSuccess;
  int code = kRkSuccess;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      if (x.singleAttempt) break;
      Pause(settings_.retryPauseMs);
      // If the reset fails, the first attempt's code is returned; for example, kRkReadFailed stays
      // kRkReadFailed.
      if (!ResetPipe(path)) return firstCode;
    }
    bool final = false;
    code = Attempt(path, x, attempt == 1, final);
    if (code == kRkSuccess || final) return code;
    // After two failures the second attempt's code is returned.
    if (attempt == 0) firstCode = code;
  }
  return code;
}

// Only the wrapper write is retried: a device that resets at once may never
// answer, and that is what the callers expect.
int CRKUsbComm::RunResetDevice(const std::string& path, Exchange& x) {
  // Unlike Run, a stop here returns before the wrapper is even encoded.
  if (Stopped()) return kRkOpenOutFailed;
  const auto cbw = x.cbw.Encode();
  bool written = false;
  // Only the wrapper write is repeated; a failed open ends the command at once.
  for (int attempt = 0; attempt < 2 && !written; ++attempt) {
    if (attempt == 1) {
      Pause(settings_.retryPauseMs);
      if (!ResetPipe(path)) return kRkWriteFailed;
    }
    RkHandlePtr out = RKU_Open(path, kRkPipeOut);
    if (!out) return kRkOpenOutFailed;
    written = RKU_Write(out.get(), cbw);
    RKU_Close(out);
  }
  if (!written) return kRkWriteFailed;
  RkHandlePtr in = RKU_Open(path, kRkPipeIn);
  if (!in) return kRkOpenInFailed;
  // The status read gets one chance, and its failure is returned as is.
  const int result = ReadStatus(in.get(), x);
  RKU_Close(in);
  if (result != kRkSuccess) return result;
  return MapStatusOne(x.csw.status, kRkCommandFailed);
}

// ---- the commands ---------------------------------------------------------------

int CRKUsbComm::RunMapped(const std::string& path, Exchange& x, int statusOneCode) {
  // Transport errors pass through unchanged; the status byte is mapped only after a successful
  // exchange.
  const int result = Run(path, x);
  return result == kRkSuccess ? MapStatusOne(x.csw.status, statusOneCode) : result;
}

// Erases up to 16 blocks with chipSelect in lun; status 1 gives kRkBlockFailed.
int CRKUsbComm::RKU_EraseBlock(const std::string& path, uint8_t chipSelect, uint32_t firstBlock,
                               uint16_t count, uint8_t eraseType) {
  if (count > kMaxEraseBlocks) return kRkArgumentError;
  // The erase type is the opcode: anything else would send another command.
  if (eraseType != kEraseNormal && eraseType != kEraseForced) return kRkArgumentError;
  Exchange x(eraseType, 0, firstBlock, count, 0);
  x.cbw.lun = chipSelect;
  return RunMapped(path, x, kRkBlockFailed);
}

// A larger buffer is accepted, but only its first 16 bytes are filled.
int CRKUsbComm::RKU_ReadChipInfo(const std::string& path, std::span<uint8_t> buffer) {
  if (buffer.size() < kChipInfoSize) return kRkArgumentError;
  Exchange x(0x1B);
  x.cbw.dataTransferLength = kChipInfoSize;
  return Run(path, x.In(buffer.first(kChipInfoSize)));
}

int CRKUsbComm::RKU_ReadCapability(const std::string& path, std::span<uint8_t> buffer) {
  if (buffer.size() < kCapabilitySize) return kRkArgumentError;
  Exchange x(0xAA);
  x.cbw.dataTransferLength = kCapabilitySize;
  // There is a single attempt because a device without the command answers with its status
  // wrapper, and retrying would not change that.
  x.In(buffer.first(kCapabilitySize), DataRead::kCapability).singleAttempt = true;
  return Run(path, x);
}

// Reads 5 ID bytes from the chip chosen by lun; the status byte is not checked.
int CRKUsbComm::RKU_ReadFlashID(const std::string& path, uint8_t chipSelect,
                                std::span<uint8_t> buffer) {
  if (buffer.size() < kFlashIdSize) return kRkArgumentError;
  Exchange x(0x01);
  x.cbw.lun = chipSelect;
  x.cbw.dataTransferLength = kFlashIdSize;
  return Run(path, x.In(buffer.first(kFlashIdSize)));
}

// The wrapper announces 11 bytes, but up to 512 are read. With a 100-byte buffer and a 64-byte
// reply, *replyLength becomes 64.
int CRKUsbComm::RKU_ReadFlashInfo(const std::string& path, std::span<uint8_t> buffer,
                                  uint32_t* replyLength) {
  if (buffer.size() < kFlashInfoMin) return kRkArgumentError;
  Exchange x(0x1A);
  x.cbw.dataTransferLength = kFlashInfoMin;
  x.In(buffer.first(std::min(buffer.size(), kFlashInfoMax)), DataRead::kFlashInfo);
  const int result = Run(path, x);
  if (result == kRkSuccess && replyLength) *replyLength = static_cast<uint32_t>(x.received);
  return result;
}

int CRKUsbComm::RKU_ReadVendorRpmb(const std::string& path, uint16_t itemId, uint8_t area,
                                   std::span<uint8_t> buffer, uint16_t length) {
  if (buffer.size() < length) return kRkArgumentError;
  Exchange x = Exchange::VendorItem(0x27, itemId, area, length);
  x.In(buffer.first(length)).SlowRead("RKU_ReadVendorRpmb");
  return RunMapped(path, x, kRkCommandFailed);
}

// The size is computed in size_t: count 128 gives 65536 bytes, and even 65535 sectors fit the
// 32-bit length.
int CRKUsbComm::RKU_ReadLBA(const std::string& path, uint32_t lba, uint16_t count,
                            std::span<uint8_t> buffer, uint8_t subCode) {
  const size_t bytes = size_t{count} * kSectorSize;
  if (buffer.size() < bytes) return kRkArgumentError;
  Exchange x(0x14, subCode, lba, count, static_cast<uint32_t>(bytes));
  x.In(buffer.first(bytes)).SlowRead("RKU_ReadLBA");
  return RunMapped(path, x, kRkCommandFailed);
}

// Reads count × 512 bytes although the wrapper announces none. The status timeout is therefore the
// 30000 ms default floor.
int CRKUsbComm::RKU_ReadComData(const std::string& path, std::span<uint8_t> buffer,
                                uint16_t count) {
  const size_t bytes = size_t{count} * kSectorSize;
  if (buffer.size() < bytes) return kRkArgumentError;
  Exchange x(0x28, 0, 0, count, 0);  // the wrapper announces no length
  x.In(buffer.first(bytes)).SlowRead("RKU_ReadComData");
  return RunMapped(path, x, kRkCommandFailed);
}

// Raw sectors are 528 bytes each, up to 20 per call. kSector lets the device refuse in place of
// the data.
int CRKUsbComm::RKU_ReadSector(const std::string& path, uint32_t sector, uint16_t count,
                               std::span<uint8_t> buffer) {
  if (count > kMaxRawSectors) return kRkArgumentError;
  const size_t bytes = size_t{count} * kRawSectorSize;
  if (buffer.size() < bytes) return kRkArgumentError;
  Exchange x(0x04, 0, sector, count, static_cast<uint32_t>(bytes));
  x.In(buffer.first(bytes), DataRead::kSector);
  return RunMapped(path, x, kRkCommandFailed);
}

int CRKUsbComm::RKU_ResetDevice(const std::string& path, uint8_t subCode) {
  Exchange x(0xFF);
  x.cbw.SetSubCode(subCode);
  return RunResetDevice(path, x);
}

// The value travels in the sub code, and no data phase follows.
int CRKUsbComm::RKU_Command1E(const std::string& path, uint8_t value) {
  Exchange x(0x1E);
  x.cbw.SetSubCode(value);
  return RunMapped(path, x, kRkCommandFailed);
}

// Run is used directly, so any status byte counts as success.
int CRKUsbComm::RKU_EraseSystemDisk(const std::string& path) {
  Exchange x(0x16);
  return Run(path, x);
}

// Chip select must be at most 3 and count at most 512; the device answers with a 64-byte map, and
// status 1 gives kRkBlockFailed.
int CRKUsbComm::RKU_TestBadBlock(const std::string& path, uint8_t chipSelect, uint32_t firstBlock,
                                 uint16_t count, std::span<uint8_t> buffer) {
  if (chipSelect > kMaxChipSelect || count > kMaxBadBlockCount) return kRkArgumentError;
  if (buffer.size() < kBadBlockMapSize) return kRkArgumentError;
  Exchange x(0x03, 0, firstBlock, count, kBadBlockMapSize);
  x.cbw.lun = chipSelect;
  x.In(buffer.first(kBadBlockMapSize));
  return RunMapped(path, x, kRkBlockFailed);
}

// Uses the residue bytes. For residue 00 10 00 04, both pointers get total 16 and current 4, total
// alone gets 0x00100004 = 1048580, and current alone gets 4. The values are filled in even when
// status 1 then yields kRkBusy.
int CRKUsbComm::RKU_TestDeviceReady(const std::string& path, uint32_t* total, uint32_t* current,
                                    uint8_t subCode) {
  Exchange x(0x00);
  x.cbw.SetSubCode(subCode);
  const int result = Run(path, x);
  if (result != kRkSuccess) return result;
  const uint8_t* r = x.csw.residue.data();
  if (total && current) {
    *total = Be16(r);
    *current = Be16(r + 2);
  } else if (total) {
    *total = uint32_t{Be16(r)} << 16 | Be16(r + 2);
  } else if (current) {
    *current = Be16(r + 2);
  }
  return MapStatusOne(x.csw.status, kRkBusy);
}

// The data follows the wrapper; status 1 gives kRkCommandFailed.
int CRKUsbComm::RKU_WriteVendorRpmb(const std::string& path, uint16_t itemId, uint8_t area,
                                    std::span<const uint8_t> buffer, uint16_t length) {
  if (buffer.size() < length) return kRkArgumentError;
  Exchange x = Exchange::VendorItem(0x26, itemId, area, length);
  return RunMapped(path, x.Out(buffer.first(length)), kRkCommandFailed);
}

// Writes count × 512 bytes starting at lba; the sub code travels in the wrapper.
int CRKUsbComm::RKU_WriteLBA(const std::string& path, uint32_t lba, uint16_t count,
                             std::span<const uint8_t> buffer, uint8_t subCode) {
  const size_t bytes = size_t{count} * kSectorSize;
  if (buffer.size() < bytes) return kRkArgumentError;
  Exchange x(0x15, subCode, lba, count, static_cast<uint32_t>(bytes));
  return RunMapped(path, x.Out(buffer.first(bytes)), kRkCommandFailed);
}

// Writes up to 20 raw 528-byte sectors, the same bound as reads.
int CRKUsbComm::RKU_WriteSector(const std::string& path, uint32_t sector, uint16_t count,
                                std::span<const uint8_t> buffer) {
  if (count > kMaxRawSectors) return kRkArgumentError;
  const size_t bytes = size_t{count} * kRawSectorSize;
  if (buffer.size() < bytes) return kRkArgumentError;
  Exchange x(0x05, 0, sector, count, static_cast<uint32_t>(bytes));
  return RunMapped(path, x.Out(buffer.first(bytes)), kRkCommandFailed);
}

// Only the transfer length is set, not the count, and the status byte is not checked.
int CRKUsbComm::RKU_Command20(const std::string& path, std::span<uint8_t> buffer, uint16_t length) {
  if (buffer.size() < length) return kRkArgumentError;
  Exchange x(0x20);
  x.cbw.dataTransferLength = length;
  return Run(path, x.In(buffer.first(length)));
}

// length goes both into count and into the announced transfer length.
int CRKUsbComm::RKU_Command1F(const std::string& path, std::span<const uint8_t> buffer,
                              uint16_t length) {
  if (buffer.size() < length) return kRkArgumentError;
  Exchange x(0x1F, 0, 0, length, length);
  return RunMapped(path, x.Out(buffer.first(length)), kRkCommandFailed);
}

int CRKUsbComm::RKU_Command18(const std::string& path, std::span<const uint8_t> buffer,
                              uint16_t length) {
  if (buffer.size() < length) return kRkArgumentError;
  Exchange x(0x18, 0xAA, 0, length, length);
  return RunMapped(path, x.Out(buffer.first(length)), kRkCommandFailed);
}

// Reads length bytes from address; status 1 gives kRkCommandFailed.
int CRKUsbComm::RKU_Command21(const std::string& path, uint32_t address, uint16_t length,
                              std::span<uint8_t> buffer) {
  if (buffer.size() < length) return kRkArgumentError;
  Exchange x(0x21, 0, address, length, length);
  return RunMapped(path, x.In(buffer.first(length)), kRkCommandFailed);
}

// Writes length bytes to address; status 1 gives kRkCommandFailed.
int CRKUsbComm::RKU_Command22(const std::string& path, uint32_t address, uint16_t length,
                              std::span<const uint8_t> buffer) {
  if (buffer.size() < length) return kRkArgumentError;
  Exchange x(0x22, 0, address, length, length);
  return RunMapped(path, x.Out(buffer.first(length)), kRkCommandFailed);
}

int CRKUsbComm::RKU_ReadNewEfuse(const std::string& path, uint16_t offset, uint16_t length,
                                 std::span<uint8_t> buffer, uint8_t mode) {
  // Mode 2 answers with the status byte alone, which lands in the buffer as a
  // 32-bit value; the wrapper still announces the length.
  if (mode == 2) {
    if (buffer.size() < 4) return kRkArgumentError;
    Exchange x(0x24, mode, 0, 0, length);
    const int result = Run(path, x);
    if (result != kRkSuccess) return result;
    // Status 0 or 1 is returned as the first byte, so status 1 gives {1, 0, 0, 0}. No data read
    // follows even though length is announced.
    if (x.csw.status > 1) return kRkCommandFailed;
    for (int i = 0; i < 4; ++i) buffer[i] = static_cast<uint8_t>(i == 0 ? x.csw.status : 0);
    return kRkSuccess;
  }
  if (buffer.size() < length) return kRkArgumentError;
  // Mode 0 sends address 0, and offset is not sent in that mode.
  Exchange x(0x24, mode, mode == 0 ? 0 : offset, length, length);
  const int result = Run(path, x.In(buffer.first(length)));
  if (result != kRkSuccess) return result;
  // Any non-zero status fails here, which is stricter than RunMapped.
  return x.csw.status != 0 ? kRkCommandFailed : kRkSuccess;
}

int CRKUsbComm::RKU_WriteNewEfuse(const std::string& path, uint16_t offset, uint16_t length,
                                  std::span<const uint8_t> buffer, uint8_t mode) {
  if (buffer.size() < length) return kRkArgumentError;
  // Mode 0 carries the offset in the second value, the others in addr.
  Exchange x(0x23, mode, mode == 0 ? 0 : offset, length, length);
  // The offset for mode 0 goes into the second value field.
  if (mode == 0) x.cbw.SetSecondValue(offset);
  return RunMapped(path, x.Out(buffer.first(length)), kRkCommandFailed);
}

// No data phase; status 1 gives kRkCommandFailed.
int CRKUsbComm::RKU_Command19(const std::string& path) {
  Exchange x(0x19);
  x.cbw.SetSubCode(0xAA);
  return RunMapped(path, x, kRkCommandFailed);
}

// Erases count sectors from lba; count is not limited here.
int CRKUsbComm::RKU_EraseLBA(const std::string& path, uint32_t lba, uint16_t count) {
  Exchange x(0x25, 0, lba, count, 0);
  return RunMapped(path, x, kRkCommandFailed);
}

}  // namespace tessel
