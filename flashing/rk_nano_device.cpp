// The nano family's loader framing, disk sizes, device records, erases and
// sector-3 backup (the ID block itself is in rk_nano_idblock.cpp).
#include "flashing/rk_nano_device.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "flashing/idb_layout.h"
#include "flashing/nano_idb_layout.h"
#include "image/checksums.h"
#include "image/le_bytes.h"
#include "image/update_image.h"

namespace tessel {

using namespace idb::nano;

namespace {

constexpr uint32_t kPiece = 4096;
// Codes of the writers of all records and of the custom data: reading the ID
// block, its check, the spare bytes, another write failure, a copy beyond the
// reserved blocks, the attempts used up.
constexpr RecordWriteCodes kAllInfoCodes{0, -4, -5, 0, -5, -6, -8, -7};
constexpr RecordWriteCodes kCustomCodes{0, -6, -7, 0, -8, -9, -10, -11};

}  // namespace

CRKNanoDevice::CRKNanoDevice(const DeviceDescriptor& descriptor) : CRK28Device(descriptor) {}

CRKNanoDevice::~CRKNanoDevice() = default;

bool CRKNanoDevice::ReadCapability() { return true; }

bool CRKNanoDevice::GetNewDiskSize() {
  if (!m_image) return false;
  m_firstDiskSize = m_image->Reserved().FirstDiskSizeMb();
  return true;
}

// Byte counters are 32-bit on this family: the package must end below 4 GiB.
int CRKNanoDevice::DownloadImage() { return DownloadPackageImage(uint64_t{1} << 32); }

bool CRKNanoDevice::Boot_VendorRequest(RkHandle* handle, uint32_t code, const uint8_t* data, uint32_t size) {
  if (code != kVendorRequest471Code && code != kVendorRequest472Code) {
    Error("Boot_VendorRequest-->RequestCode is invalid");
    return false;
  }
  std::vector<uint8_t> frame(size_t{size} + 2, 0);
  if (size > 0) std::copy(data, data + size, frame.begin());
  const uint16_t crc = Crc16Ccitt(frame.data(), size);
  frame[size] = static_cast<uint8_t>(crc >> 8);
  frame[size + 1] = static_cast<uint8_t>(crc);
  const auto send = [&](std::span<const uint8_t> piece, size_t sent) {
    Pause(m_timing.bootPieceMs);
    uint32_t took = 0;
    const bool ok = m_comm->RKU_VendorRequest(handle, code, piece, took);
    if (ok && took == piece.size()) return true;
    // Sended counts what the device took, of this piece too.
    Error("Boot_VendorRequest-->DeviceIoControl failed,Total(%d),Sended(%d),bRet(%d),err(%d)",
          static_cast<int>(frame.size()), static_cast<int>(sent + std::min<size_t>(took, piece.size())), ok ? 1 : 0,
          ok ? 0 : m_comm->LastError());
    return false;
  };
  for (size_t sent = 0; sent < frame.size();) {
    const size_t piece = std::min<size_t>(kPiece, frame.size() - sent);
    if (!send(std::span<const uint8_t>(frame).subspan(sent, piece), sent)) return false;
    sent += piece;
  }
  // A frame of whole pieces is ended by an empty request.
  return frame.size() % kPiece != 0 || send({}, frame.size());
}

// --- Records ---------------------------------------------------------------------------

int CRKNanoDevice::ReadWifi() { return ReadMac(); }
int CRKNanoDevice::WriteWifi() { return WriteMac(); }
int CRKNanoDevice::ReadImei() { return 0; }
int CRKNanoDevice::WriteImei() { return 0; }

int CRKNanoDevice::GetOldDiskSize() {
  const int r = CRK28Device::GetOldDiskSize();
  if (r == 0) m_secondDiskSize = 0;
  return r;
}

int CRKNanoDevice::ReadAllInfo() {
  const std::vector<uint8_t> wifi = m_wifiMac;
  const int r = CRK28Device::ReadAllInfo();
  if (r == 0) {
    m_wifiMac = wifi;  // not kept by this family
    m_imei.clear();
  }
  return r;
}

int CRKNanoDevice::WriteRecords(const char* op, const RecordWriteCodes& codes,
                                const std::function<void(uint8_t* s2, uint8_t* s3)>& change) {
  return NanoWriteRecords(op, codes, false, change);
}

// The read-modify-write of the records: the ID block of the device (its length
// from the old sectors 0 and 1), or its whole erase block, is read, checked,
// changed and written again as L sectors.
int CRKNanoDevice::NanoWriteRecords(const char* op, const RecordWriteCodes& codes, bool wholeBlock,
                                    const std::function<void(uint8_t* s2, uint8_t* s3)>& change) {
  const std::vector<uint8_t>& old0 = m_oldSector[0];
  const std::vector<uint8_t>& old1 = m_oldSector[1];
  uint64_t length = 0;
  if (!old0.empty() && !old1.empty())
    length = (uint64_t{le::Get32(&old0[kS0NandBoot2Sectors])} + le::Get16(&old1[kS1ExtInfoSectors]) + 20 + 3) / 4 * 4;
  if (length == 0 || length > m_sectorsPerBlock) {
    Error("%s-->IDB length %llu is not within one block of %u sectors", op, static_cast<unsigned long long>(length),
          m_sectorsPerBlock);
    return codes.getIdb;
  }
  const auto sectors = static_cast<uint32_t>(length);
  const uint32_t read = wholeBlock ? m_sectorsPerBlock : sectors;
  std::vector<uint8_t> units(size_t{read} * kRawSectorBytes);
  std::vector<uint8_t> block(size_t{read} * kSectorBytes, 0), spare(size_t{read} * kSpareBytes, 0xFF);
  if (!GetIDBData(m_idbCopies, units.data(), read)) {
    Error("%s-->GetIDBData failed", op);
    return codes.getIdb;
  }
  SplitPages(units.data(), read, block.data(), spare.data());
  const auto toggleRc4 = [&] {  // only sectors 0 and 2 are scrambled on this family
    Descramble(&block[0]);
    Descramble(&block[2 * kSectorBytes]);
  };
  toggleRc4();
  if (!CheckAndChange(op, block, kS1UpgradeCount, change)) return codes.check;
  return WriteRecordsBack(op, codes, block, spare, sectors, toggleRc4);
}

int CRKNanoDevice::WriteCustomData() {
  if (const int r = TakeCustomDataPlace(); r != 0) return r;
  // This family takes the custom data from the start of the buffer.
  return NanoWriteRecords("WriteCustomData", kCustomCodes, true, [this](uint8_t* s2, uint8_t* s3) {
    std::memcpy(s3 + m_customDataOffset, m_allInfo.data(), m_customDataLength);
    PutCustomDataFields(s2);
  });
}

int CRKNanoDevice::WriteAllInfo() {
  if (const int r = RecordsPresent("WriteAllInfo"); r != 0) return r;
  if (m_serialNumber.empty() && m_mac.empty() && m_btAddr.empty() && m_customData.empty()) {
    Error("WriteAllInfo-->AllData did not exist");
    return -3;
  }
  if (!SerialNumberFits("WriteAllInfo")) return -3;
  return NanoWriteRecords("WriteAllInfo", kAllInfoCodes, true,
                          [this](uint8_t*, uint8_t* s3) { PutAllRecords(s3, false); });
}

int CRKNanoDevice::ClearAllInfo() {
  if (const int r = RecordsPresent("ClearAllInfo"); r != 0) return r;
  return NanoWriteRecords("ClearAllInfo", kAllInfoCodes, true,
                          [](uint8_t*, uint8_t* s3) { std::memset(s3, 0, kSectorBytes); });
}

// --- Erasing ---------------------------------------------------------------------------

int CRKNanoDevice::EraseIDB() {
  const int count = IdbEraseCount();
  if (m_emmc) {
    if (!EraseEmmcIDB()) {
      Error("EraseIDB-->EraseEmmcIDB failed");
      return -1;
    }
    return 0;
  }
  if (!EraseMutilBlock(0, 0, static_cast<uint32_t>(count), m_usbType == Loader)) {
    Error("EraseIDB-->EraseMutilBlock failed");
    return -1;
  }
  return 0;
}

int CRKNanoDevice::EraseAllBlocks() {
  const int r = CRK28Device::EraseAllBlocks();
  // From now on every new ID block of this device starts a new history.
  if (r == 0) m_flashErased = 1;
  return r;
}

// --- Sector-3 backup ---------------------------------------------------------------------

bool CRKNanoDevice::FindBackupSector3() { return true; }

// One page unit: the two record sectors, each with its own marker, then two zero sectors.
std::vector<uint8_t> CRKNanoDevice::BackupUnits(uint16_t& sectors) {
  std::vector<uint8_t> data(kUnitSectors * kSectorBytes, 0), spare(kUnitSectors * kSpareBytes, 0xFF);
  const std::vector<uint8_t> record = BackupRecord();
  std::copy(record.begin(), record.end(), data.begin());
  MakeSpareData(&data[0], 1, &spare[0]);
  MakeSpareData(&data[kSectorBytes], 1, &spare[kSpareBytes]);
  std::vector<uint8_t> unit(kUnitSectors * kRawSectorBytes);
  JoinPages(data.data(), spare.data(), kUnitSectors, unit.data());
  sectors = kUnitSectors;
  return unit;
}

// The older nano backup ("NANO" tag) holds sector 3 shifted: its bytes 4-35
// are saved bytes 0-31, its bytes 36-509 saved bytes 38-511.
void CRKNanoDevice::ConvertNanoBackup(const uint8_t* b) {
  if (Crc16Xmodem(b, 510) != le::Get16(b + 510)) Error("FindBackupBuffer-->Check Crc Failed");
  uint8_t* s = m_savedSector3.data();
  std::memcpy(s, b + 4, 32);
  std::memset(s + 32, 0, 6);
  std::memcpy(s + 38, b + 36, 474);
  m_savedSector3Crc = Crc16Xmodem(s, kSectorBytes);
}

bool CRKNanoDevice::FindBackupBuffer() {
  std::vector<uint8_t> unit(kUnitSectors * kRawSectorBytes);
  for (int block = idb::kBackupFirstBlock; block <= idb::kBackupLastBlock; ++block) {
    std::fill(unit.begin(), unit.begin() + kUnitSectors * kSectorBytes, 0);
    std::fill(unit.begin() + kUnitSectors * kSectorBytes, unit.end(), 0xFF);
    const int rc =
        m_comm->RKU_ReadSector(Link(), static_cast<uint32_t>(block) * m_sectorsPerBlock, kUnitSectors, unit);
    if (rc != kRkSuccess) {
      Error("FindBackupBuffer-->RKU_ReadSector failed,RetCode(%d)", rc);
      return false;
    }
    const uint8_t* first = unit.data();
    if (le::HasTag(first, kNanoTag)) {
      ConvertNanoBackup(first);
      return true;
    }
    if (le::HasTag(first, "CRC")) return TakeBackupRecord(first, first + kSectorBytes, "FindBackupBuffer");
    Info("FindBackupBuffer-->No Found Tag");
  }
  return false;
}

}  // namespace tessel
