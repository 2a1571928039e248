// Loader download to a device in Maskrom mode through the two vendor requests.
#include <algorithm>
#include <vector>

#include "flashing/rk_android_device.h"
#include "image/checksums.h"
#include "image/loader_layout.h"
#include "image/update_image.h"

namespace tessel {

namespace {

// Each vendor request carries at most this many bytes, so a frame goes out as 4096-byte pieces
// plus a shorter tail.
constexpr uint32_t kPiece = 4096;
// An entry's delay lets the code it carried start (memory set-up takes milliseconds); the
// field is 32 bits, so a broken loader could hold the thread for 49 days.
constexpr uint32_t kMaxEntryDelayMs = 10000;

}  // namespace

CRKAndroidDevice::CRKAndroidDevice(const DeviceDescriptor& descriptor) : CRKDevice(descriptor) {}

CRKAndroidDevice::~CRKAndroidDevice() = default;

bool CRKAndroidDevice::ReadCapability() { return CRKDevice::ReadCapability(); }

// Sends one loader entry as a frame: the data, an optional zero byte, then a big-endian
// CRC16-CCITT over everything before the CRC. The frame goes out in kPiece-byte requests with a
// pause before each. Only kVendorRequest471Code and kVendorRequest472Code are accepted.
bool CRKAndroidDevice::Boot_VendorRequest(RkHandle* handle, uint32_t code, const uint8_t* data, uint32_t size) {
  if (code != kVendorRequest471Code && code != kVendorRequest472Code) {
    Error("Boot_VendorRequest-->RequestCode is invalid");
    return false;
  }
  // The five spare bytes leave room for the optional zero byte and the two CRC bytes; everything
  // not copied stays zero.
  std::vector<uint8_t> frame(size_t{size} + 5, 0);
  if (size > 0) std::copy(data, data + size, frame.begin());
  size_t length = size;
  // Example: size 4095 becomes length 4096, so the CRC bytes land at 4096 and 4097 and travel as a
  // second 2-byte piece. Without the zero byte they would sit at 4095 and 4096, split across two
  // pieces.
  if (size % kPiece == kPiece - 1) ++length;  // the zero byte keeps the CRC out of a piece's last byte
  const uint16_t crc = Crc16Ccitt(frame.data(), length);
  frame[length++] = static_cast<uint8_t>(crc >> 8);
  frame[length++] = static_cast<uint8_t>(crc);

  size_t sent = 0;
  while (sent < length) {
    Pause(m_timing.bootPieceMs);
    const size_t piece = std::min<size_t>(kPiece, length - sent);
    uint32_t took = 0;
    const bool ok = m_comm->RKU_VendorRequest(handle, code, std::span(frame.data() + sent, piece), took);
    if (!ok || took != piece) {
      // Sended counts what the device took, of this piece too: "4000 of 4096" shows.
      Error("Boot_VendorRequest-->DeviceIoControl failed,Total(%d),Sended(%d),bRet(%d),err(%x)",
            static_cast<int>(length), static_cast<int>(sent + std::min<size_t>(took, piece)), ok ? 1 : 0,
            ok ? 0u : static_cast<unsigned>(m_comm->LastError()));
      return false;
    }
    sent += piece;
  }
  // Example: size 4094 gives a length of 4096 once the CRC is added. That is exactly one full
  // piece, so this extra one-byte request follows.
  if (size % kPiece == kPiece - 2) {
    // The frame filled its last piece exactly: one more byte ends the request.
    Pause(m_timing.bootPieceMs);
    const uint8_t zero = 0;
    uint32_t took = 0;
    const bool ok = m_comm->RKU_VendorRequest(handle, code, std::span(&zero, 1), took);
    if (!ok || took != 1) {
      Error("Boot_VendorRequest-->DeviceIoControl failed,Total(%d),Sended(%d),bRet(%d),err(%d)",
            static_cast<int>(length), static_cast<int>(sent), ok ? 1 : 0, ok ? 0 : m_comm->LastError());
      return false;
    }
  }
  return true;
}

// Sends every non-empty entry of the 471 list, then the 472 list, in index order, and returns 0.
// It returns -1 if the control pipe did not open in three tries and -2 when there is no image or
// an entry's properties can't be read. It returns -3 when an entry's data is missing or not of the
// listed size, and -4 when a request fails. Every exit after the open closes the handle.
int CRKAndroidDevice::DownloadBoot() {
  RkHandlePtr handle;
  for (int attempt = 1;; ++attempt) {
    handle = m_comm->RKU_Open(Link(), kRkPipeControl);
    if (handle) break;
    Error("DownloadBoot-->CreateFile failed,ErrCode(%d)", m_comm->LastError());
    if (attempt >= 3) return -1;
    Pause(m_timing.bootOpenRetryMs);
  }
  if (!m_image) {
    Error("DownloadBoot-->GetEntry471Property failed,index(%d)", 0);
    m_comm->RKU_Close(handle);
    return -2;
  }
  const BootContainer& boot = m_image->Boot();
  struct List {
    int code;
    uint32_t request;
    const char* name;
  };
  for (const List& list : {List{kList471, kVendorRequest471Code, "471"}, List{kList472, kVendorRequest472Code, "472"}}) {
    const uint8_t count = boot.EntryCount(list.code);
    for (uint8_t i = 0; i < count; ++i) {
      uint32_t size = 0, delay = 0;
      if (!boot.GetEntryProperty(list.code, i, size, delay)) {
        Error("DownloadBoot-->GetEntry%sProperty failed,index(%d)", list.name, i);
        m_comm->RKU_Close(handle);
        return -2;
      }
      // A zero-size entry sends nothing and also skips its delay.
      if (size == 0) continue;
      std::vector<uint8_t> data;
      if (!boot.GetEntryData(list.code, i, data) || data.size() != size) {
        Error("DownloadBoot-->GetEntry%sData failed,index(%d)", list.name, i);
        m_comm->RKU_Close(handle);
        return -3;
      }
      if (!Boot_VendorRequest(handle.get(), list.request, data.data(), size)) {
        Error("DownloadBoot-->Boot_VendorRequest%s failed,index(%d)", list.name, i);
        m_comm->RKU_Close(handle);
        return -4;
      }
      // Example: a listed delay of 60000 ms becomes 10000 ms. The wait comes after the entry is
      // sent and before the next one.
      if (delay > kMaxEntryDelayMs) {
        Info("DownloadBoot-->entry %s index(%d) asks for a delay of %u ms, waiting %u ms", list.name, i, delay,
             kMaxEntryDelayMs);
        delay = kMaxEntryDelayMs;
      }
      if (delay != 0) Pause(delay);
    }
  }
  m_comm->RKU_Close(handle);
  Pause(m_timing.bootDoneMs);
  return 0;
}

}  // namespace tessel
