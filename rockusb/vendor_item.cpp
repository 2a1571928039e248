/*
 * Reads one item of the device's vendor storage over Rockusb and checks the reply before handing
 * back its data. ReadVendorItem picks the vendor-storage command or the logical-block read from
 * the capability bits and sizes the buffer with VendorItemBufferSize. It then copies out the bytes
 * after the header. ReadSerialNumber reads item 1 through it and cuts the data at its first zero.
 */
#include "rockusb/vendor_item.h"

#include <algorithm>
#include <array>

#include "rockusb/rk_bytes.h"

namespace tessel {

using rkbytes::GetLe16;
using rkbytes::PutLe16;

namespace {

constexpr uint32_t kVendorItemLbaBase = 0xFFF00000;
constexpr uint8_t kVendorItemLbaSubCode = 1;
constexpr size_t kSector = 512;


}  // namespace

// Capacity 504 gives (511/512 + 1) * 512 = 512 bytes, exactly header plus data, while 505 gives
// 1024. The result is always at least capacity + 8, so the copy at the end stays inside the
// buffer.
size_t VendorItemBufferSize(size_t capacity) { return ((capacity + 7) / kSector + 1) * kSector; }

int ReadVendorItem(CRKComm& comm, const std::string& path, uint16_t id, uint8_t area,
                   size_t capacity, std::vector<uint8_t>& data, LogFile* log) {
  data.clear();
  if (comm.RKU_TestDeviceReady(path) != kRkSuccess) {
    if (log) log->Record("ERROR:RK_ReadDeviceInfoData->RKU_TestDeviceReady fail");
    return kVendorItemNotReady;
  }
  std::array<uint8_t, 8> capability{};
  // A failed capability read is only logged: capability stays all zero, so the vendor-storage bit
  // is clear and the logical-block form is used.
  const int capResult = comm.RKU_ReadCapability(path, capability);
  if (capResult != kRkSuccess) {
    if (log) log->Record("ERROR:RK_ReadDeviceInfoData->ReadCapability failed,ret=%d!", capResult);
  }
  const bool vendorStorage = (capability[0] & kCapabilityVendorStorage) != 0;
  if (!vendorStorage && log) {
    log->Record("ERROR:RK_ReadDeviceInfoData->not support read vendor and rpmb!");
  }

  const size_t bufferSize = VendorItemBufferSize(capacity);
  // Larger sizes cannot be passed as the 16-bit buffer length.
  if (bufferSize > 0xFFFF) return kRkArgumentError;
  std::vector<uint8_t> buffer(bufferSize, 0);
  PutLe16(&buffer[0], id);
  int result;
  if (vendorStorage) {
    result = comm.RKU_ReadVendorRpmb(path, id, area, buffer, static_cast<uint16_t>(bufferSize));
    if (result != kRkSuccess && log) {
      log->Record("ERROR:RK_ReadDeviceInfoData->RKU_ReadVendorRpmb data failed,err=%d!", result);
    }
  } else {
    PutLe16(&buffer[4], static_cast<uint16_t>(bufferSize));
    // Id 1 reads LBA 0xFFF00001, and a 1024-byte buffer is requested as 2 sectors.
    result = comm.RKU_ReadLBA(path, kVendorItemLbaBase | id,
                              static_cast<uint16_t>(bufferSize / kSector), buffer,
                              kVendorItemLbaSubCode);
    if (result != kRkSuccess && log) {
      log->Record("ERROR:RK_ReadDeviceInfoData->RKU_ReadVendorRpmb data failed, err=%d!", result);
    }
  }
  if (result != kRkSuccess) return result;

  if (GetLe16(&buffer[0]) != id) {
    if (log) log->Record("ERROR:RK_ReadDeviceInfoData->id is not match!");
    return kVendorItemIdMismatch;
  }
  const size_t size = GetLe16(&buffer[4]);
  if (size > capacity) {
    if (log) {
      log->Record("ERROR:RK_ReadDeviceInfoData->buffer is not enough,data_size=%d!",
                  static_cast<int>(size));
    }
    return kVendorItemTooLarge;
  }
  data.assign(buffer.begin() + kVendorItemHeaderSize,
              buffer.begin() + kVendorItemHeaderSize + size);
  return kVendorItemOk;
}

int ReadSerialNumber(CRKComm& comm, const std::string& path, std::string& serial, LogFile* log) {
  serial.clear();
  std::vector<uint8_t> data;
  // Capacity 512 makes a 1024-byte buffer. Data without a zero byte becomes the serial in full.
  const int result = ReadVendorItem(comm, path, kSerialNumberItem, 0, 512, data, log);
  if (result != kVendorItemOk) return result;
  const auto end = std::find(data.begin(), data.end(), uint8_t{0});
  serial.assign(data.begin(), end);
  return kVendorItemOk;
}

}  // namespace tessel
