// The device records in sector 3 of the ID block: readers take them from the
// ID block PrepareIDB found; writers change them by a read-modify-write of
// the whole ID block.
#include <cstring>
#include <functional>

#include "flashing/idb_layout.h"
#include "flashing/rk_android_device.h"
#include "image/checksums.h"
#include "image/le_bytes.h"

namespace tessel {

namespace {

// Each table gives WriteRecords the eight codes it returns at its failure points, for one kind of
// write. Values repeat, so some failure points share a code.
constexpr RecordWriteCodes kSnCodes{-4, -5, -6, -6, -7, -8, -9, -10};
constexpr RecordWriteCodes kRecordCodes{-4, -4, -5, -6, -6, -7, -8, -9};
constexpr RecordWriteCodes kCustomCodes{-4, -6, -7, -6, -8, -9, -10, -11};

}  // namespace

// Whether a record operation may go on: an ID block was found (else -1) and
// its sector 3 read (else -2); the refusal is logged.
int CRKAndroidDevice::RecordsPresent(const char* op) {
  // Checked in this order, so a missing ID block reports -1 even when sector 3 is also empty.
  if (m_idbCopies == 0) {
    Error("%s-->IDB did not exist", op);
    return -1;
  }
  if (m_oldSector[3].empty()) {
    Error("%s-->Data did not exist", op);
    return -2;
  }
  return 0;
}

// --- Readers --------------------------------------------------------------------------

// A serial number that does not fit its record is refused, as WriteSN does, never cut.
bool CRKAndroidDevice::SerialNumberFits(const char* op) {
  // Passes when no serial number is set, whatever the stored length, or when the length is 1 to
  // kSerialNumberMax.
  if (m_serialNumber.empty() || (m_serialNumberLength > 0 && m_serialNumberLength <= kSerialNumberMax)) return true;
  Error("%s-->SN Size is Wrong", op);
  return false;
}

// Takes a fixed-size record from sector 3. The one-byte length at lengthOffset must equal size
// exactly, else the result is -3 and out keeps its old contents. On a match, size bytes from
// dataOffset replace out.
int CRKAndroidDevice::ReadRecord(const char* op, size_t lengthOffset, size_t dataOffset, size_t size,
                                 std::vector<uint8_t>& out, const char* sizeMessage) {
  if (const int r = RecordsPresent(op); r != 0) return r;
  const uint8_t* s3 = m_oldSector[3].data();
  if (s3[lengthOffset] != size) {
    Error("%s", sizeMessage);
    return -3;
  }
  out.assign(s3 + dataOffset, s3 + dataOffset + size);
  return 0;
}

int CRKAndroidDevice::ReadSN() {
  if (const int r = RecordsPresent("ReadSN"); r != 0) return r;
  const uint8_t* s3 = m_oldSector[3].data();
  // The serial number has a 16-bit little-endian length, unlike the one-byte lengths of the other
  // records. A length of 0 is accepted and passed on to SetSerialNumber.
  const uint16_t length = le::Get16(s3 + idb::kS3SnLength);
  if (length > kSerialNumberMax) {
    Error("ReadSN-->SN Size is Wrong");
    return -3;
  }
  SetSerialNumber(s3 + idb::kS3Sn, length);
  return 0;
}

int CRKAndroidDevice::ReadMac() {
  return ReadRecord("ReadMac", idb::kS3MacLength, idb::kS3Mac, kMacSize, m_mac, "ReadMac-->Mac Size is Wrong");
}
int CRKAndroidDevice::ReadWifi() {
  return ReadRecord("ReadWifi", idb::kS3WifiLength, idb::kS3Wifi, kWifiMacSize, m_wifiMac,
                    "ReadWifi-->Wifi Size is Wrong");
}
int CRKAndroidDevice::ReadImei() {
  return ReadRecord("ReadImei", idb::kS3ImeiLength, idb::kS3Imei, kImeiSize, m_imei, "ReadImei-->Imei Size is Wrong");
}
int CRKAndroidDevice::ReadBTAddr() {
  return ReadRecord("ReadBTAddr", idb::kS3BtLength, idb::kS3Bt, kBtAddrSize, m_btAddr,
                    "ReadBTAddr-->BlueToothAddr Size is Wrong");
}
int CRKAndroidDevice::ReadUID() {
  return ReadRecord("ReadUID", idb::kS3UidLength, idb::kS3Uid, kUidSize, m_uid, "ReadUID-->UID Size is Wrong");
}

int CRKAndroidDevice::ReadCustomData() {
  if (const int r = RecordsPresent("ReadCustomData"); r != 0) return r;
  // The custom area's offset and length are kept in sector 2, not sector 3.
  uint16_t offset = le::Get16(&m_oldSector[2][idb::kS2CustomOffset]);
  if (offset >= kAllInfoSize) offset = 0;
  const uint16_t length = le::Get16(&m_oldSector[2][idb::kS2CustomLength]);
  m_customDataOffset = offset;
  // The length is cut so offset plus length stays within kAllInfoSize. Example: offset
  // kAllInfoSize - 10 with a stored length of 50 leaves 10 bytes.
  m_customDataLength = static_cast<uint16_t>(std::min<size_t>(length, kAllInfoSize - offset));
  // The whole sector 3 is kept, and the all-info window is set to the custom window.
  // TakeCustomDataPlace later takes that window back for WriteCustomData.
  m_allInfo.assign(m_oldSector[3].begin(), m_oldSector[3].end());
  m_allInfoOffset = m_customDataOffset;
  m_allInfoLength = m_customDataLength;
  return 0;
}

int CRKAndroidDevice::ReadAllInfo() {
  if (const int r = RecordsPresent("ReadAllInfo"); r != 0) return r;
  const uint8_t* s3 = m_oldSector[3].data();
  const uint16_t snLength = le::Get16(s3 + idb::kS3SnLength);
  // Unlike ReadSN, an oversized length is not an error here. The serial number is cleared and the
  // other records are still read.
  if (snLength <= kSerialNumberMax)
    SetSerialNumber(s3 + idb::kS3Sn, snLength);
  else
    SetSerialNumber(nullptr, 0);
  struct Record {
    std::vector<uint8_t>& field;
    size_t lengthAt, dataAt, size;
  };
  for (const Record& r : {Record{m_uid, idb::kS3UidLength, idb::kS3Uid, kUidSize},
                          Record{m_btAddr, idb::kS3BtLength, idb::kS3Bt, kBtAddrSize},
                          Record{m_mac, idb::kS3MacLength, idb::kS3Mac, kMacSize},
                          Record{m_wifiMac, idb::kS3WifiLength, idb::kS3Wifi, kWifiMacSize},
                          Record{m_imei, idb::kS3ImeiLength, idb::kS3Imei, kImeiSize}}) {
    // A record counts only when its length byte equals its fixed size. Any other value clears the
    // field, so values from an earlier read don't survive.
    if (s3[r.lengthAt] == r.size)
      r.field.assign(s3 + r.dataAt, s3 + r.dataAt + r.size);
    else
      r.field.clear();
  }
  // The custom area is taken at its full kCustomDataMax size, not by the offset and length in
  // sector 2 that ReadCustomData uses.
  SetCustomData(s3 + idb::kS3Custom, kCustomDataMax);
  return 0;
}

int CRKAndroidDevice::GetOldDiskSize() {
  // Sector 1 is checked before the ID block, so here -1 means missing data and -2 a missing ID
  // block, the reverse of RecordsPresent.
  if (m_oldSector[1].empty()) {
    Error("GetOldDiskSize-->Data did not exist");
    return -1;
  }
  if (m_idbCopies == 0) {
    Error("GetOldDiskSize-->IDB did not exist");
    return -2;
  }
  m_firstDiskSize = le::Get16(&m_oldSector[1][idb::kS1FirstDiskSize]);
  m_secondDiskSize = le::Get16(&m_oldSector[1][idb::kS1SecondDiskSize]);
  return 0;
}

// --- Writers ---------------------------------------------------------------------------

int CRKAndroidDevice::WriteRecords(const char* op, const RecordWriteCodes& codes,
                                   const std::function<void(uint8_t* s2, uint8_t* s3)>& change) {
  // A read-modify-write of the whole ID block: read it, descramble sectors 0, 2 and 3, check it
  // and apply change, then write it back. With the directLba capability, 1024 sectors are read at
  // once. Otherwise the known ID block length, or one worked out by OldIdbLength, is read in raw
  // units that each hold a sector followed by its spare bytes.
  const bool direct = m_cap.directLba;
  const uint32_t length = direct ? 1024 : (m_idbLength ? m_idbLength : OldIdbLength(nullptr, nullptr));
  std::vector<uint8_t> block(size_t{length} * kSectorBytes, 0), spare(size_t{length} * kSpareBytes, 0xFF);
  if (direct) {
    if (!GetOldIDBAll(block)) {
      Error("%s-->GetOldIDBAll failed", op);
      return codes.getAll;
    }
  } else {
    std::vector<uint8_t> units(size_t{length} * kRawSectorBytes);
    if (!GetIDBData(m_idbCopies, units.data(), length)) {
      Error("%s-->GetIDBData failed", op);
      return codes.getIdb;
    }
    // Splits each raw unit: the first kSectorBytes go to block and the next kSpareBytes to spare,
    // so sector i starts at i * kSectorBytes.
    for (size_t i = 0; i < length; ++i) {
      std::memcpy(&block[i * kSectorBytes], &units[i * kRawSectorBytes], kSectorBytes);
      std::memcpy(&spare[i * kSpareBytes], &units[i * kRawSectorBytes + kSectorBytes], kSpareBytes);
    }
  }
  uint8_t* s0 = &block[0];
  uint8_t* s1 = &block[kSectorBytes];
  uint8_t* s2 = &block[2 * kSectorBytes];
  uint8_t* s3 = &block[3 * kSectorBytes];
  // RC4 is its own inverse: the same call scrambles and descrambles.
  const auto toggleRc4 = [&] {
    for (uint8_t* s : {s0, s2, s3}) Descramble(s);
  };
  toggleRc4();
  if (!CheckAndChange(op, block, idb::kS1UpgradeCount, change)) return codes.check;

  if (direct) {
    // Sector 1 changed: its CRC too; the copies go back scrambled as they came.
    le::Put16(s2 + idb::kS2Crc1, Crc16Xmodem(s1, kSectorBytes));
    toggleRc4();
    if (WriteIDBWithDirect(block) != 0) {
      Error("%s-->WriteIDBWithDirect failed", op);
      return codes.direct;
    }
    return 0;
  }
  return WriteRecordsBack(op, codes, block, spare, length, toggleRc4);
}

bool CRKAndroidDevice::CheckAndChange(const char* op, std::vector<uint8_t>& block, size_t upgradeCountAt,
                                      const std::function<void(uint8_t* s2, uint8_t* s3)>& change) {
  // The check runs on the descrambled block before any change, so a block that fails it is never
  // written.
  if (!CheckIDBData(block, true)) {
    Error("%s-->CheckIDBData failed", op);
    return false;
  }
  uint8_t* s1 = &block[kSectorBytes];
  uint8_t* s2 = &block[2 * kSectorBytes];
  uint8_t* s3 = &block[3 * kSectorBytes];
  // The CRC of sector 3 is stored after change runs, so it covers the edited sector.
  change(s2, s3);
  le::Put16(s2 + idb::kS2Crc3, Crc16Xmodem(s3, kSectorBytes));
  // Each write raises the upgrade count in sector 1 by one, wrapping from 65535 to 0. Sector 1's
  // own CRC is stored afterwards, by the caller.
  le::Put16(s1 + upgradeCountAt, static_cast<uint16_t>(le::Get16(s1 + upgradeCountAt) + 1));
  return true;
}

int CRKAndroidDevice::WriteRecordsBack(const char* op, const RecordWriteCodes& codes, std::vector<uint8_t>& block,
                                       std::vector<uint8_t>& spare, uint32_t sectors,
                                       const std::function<void()>& toggleRc4) {
  uint8_t* s1 = &block[kSectorBytes];
  uint8_t* s2 = &block[2 * kSectorBytes];
  // Makes up to three attempts. Each one copies the positions now in m_idbPos into sector 1,
  // stores sector 1's CRC in sector 2, scrambles, builds the spare bytes and writes. A result of
  // -1 from WriteIDBlock allows another attempt; any other nonzero result ends with codes.write.
  for (int attempt = 1;; ++attempt) {
    for (int i = 0; i < kIdbCopies; ++i)
      le::Put16(s1 + idb::kS1Positions + 2 * i, static_cast<uint16_t>(m_idbPos[static_cast<size_t>(i)]));
    le::Put16(s2 + idb::kS2Crc1, Crc16Xmodem(s1, kSectorBytes));
    toggleRc4();
    if (!MakeSpareData(block.data(), 4, spare.data())) {
      Error("%s-->MakeSpareData failed", op);
      return codes.spare;
    }
    const int w = WriteIDBlock(block.data(), spare.data(), sectors, true);
    if (w == 0) return 0;
    if (w != -1) return codes.write;
    // Descrambles again so the next attempt edits plain sectors. The loop stops early once the
    // last copy's position reaches the reserved block count held in sector 1.
    toggleRc4();
    if (m_idbPos[kIdbCopies - 1] >= le::Get16(s1 + idb::kS1ReservedBlocks)) return codes.beyond;
    if (attempt >= 3) return codes.attempts;
  }
}

namespace {

// The length byte gets the fixed size and exactly size bytes are copied, so record must hold at
// least that many.
void PutRecord(uint8_t* s3, size_t lengthAt, size_t dataAt, const std::vector<uint8_t>& record, size_t size) {
  s3[lengthAt] = static_cast<uint8_t>(size);
  std::memcpy(s3 + dataAt, record.data(), size);
}

}  // namespace

int CRKAndroidDevice::WriteSN() {
  if (const int r = RecordsPresent("WriteSN"); r != 0) return r;
  // The length is checked before the data, so an empty number with length 0 gets -3, not -4.
  if (m_serialNumberLength == 0 || m_serialNumberLength > kSerialNumberMax) {
    Error("WriteSN-->SN Size is Wrong");
    return -3;
  }
  if (m_serialNumber.empty()) {
    Error("WriteSN-->SnData did not exist");
    return -4;
  }
  return WriteRecords("WriteSN", kSnCodes, [this](uint8_t*, uint8_t* s3) {
    le::Put16(s3 + idb::kS3SnLength, m_serialNumberLength);
    // The whole kSerialNumberMax-byte field is copied from m_serialNumber, whatever the stored
    // length.
    std::memcpy(s3 + idb::kS3Sn, m_serialNumber.data(), kSerialNumberMax);
  });
}

int CRKAndroidDevice::WriteFixedRecord(const char* op, const char* missing, size_t lengthAt, size_t dataAt,
                                       const std::vector<uint8_t>& field, size_t size) {
  if (const int r = RecordsPresent(op); r != 0) return r;
  if (field.empty()) {
    Error("%s-->%s did not exist", op, missing);
    return -3;
  }
  return WriteRecords(op, kRecordCodes,
                      [&](uint8_t*, uint8_t* s3) { PutRecord(s3, lengthAt, dataAt, field, size); });
}

int CRKAndroidDevice::WriteMac() {
  return WriteFixedRecord("WriteMac", "MacData", idb::kS3MacLength, idb::kS3Mac, m_mac, kMacSize);
}
int CRKAndroidDevice::WriteWifi() {
  return WriteFixedRecord("WriteWifi", "WifiData", idb::kS3WifiLength, idb::kS3Wifi, m_wifiMac, kWifiMacSize);
}
int CRKAndroidDevice::WriteImei() {
  return WriteFixedRecord("WriteImei", "ImeiData", idb::kS3ImeiLength, idb::kS3Imei, m_imei, kImeiSize);
}
int CRKAndroidDevice::WriteBTAddr() {
  return WriteFixedRecord("WriteBTAddr", "BtData", idb::kS3BtLength, idb::kS3Bt, m_btAddr, kBtAddrSize);
}

int CRKAndroidDevice::WriteAllInfo() {
  if (const int r = RecordsPresent("WriteAllInfo"); r != 0) return r;
  if (m_serialNumber.empty() && m_mac.empty() && m_wifiMac.empty() && m_btAddr.empty() && m_imei.empty() &&
      m_customData.empty()) {
    Error("WriteAllInfo-->AllData did not exist");
    return -3;
  }
  if (!SerialNumberFits("WriteAllInfo")) return -3;
  // Fields left empty keep the values the device already holds, since the block was read from the
  // device.
  return WriteRecords("WriteAllInfo", kRecordCodes, [this](uint8_t*, uint8_t* s3) { PutAllRecords(s3, true); });
}

// The UID is never written here. Passing false for wifiAndImei also leaves those two records as
// they were.
void CRKAndroidDevice::PutAllRecords(uint8_t* s3, bool wifiAndImei) const {
  if (!m_serialNumber.empty()) {
    le::Put16(s3 + idb::kS3SnLength, m_serialNumberLength);
    std::memcpy(s3 + idb::kS3Sn, m_serialNumber.data(), kSerialNumberMax);
  }
  if (!m_btAddr.empty()) PutRecord(s3, idb::kS3BtLength, idb::kS3Bt, m_btAddr, kBtAddrSize);
  if (!m_mac.empty()) PutRecord(s3, idb::kS3MacLength, idb::kS3Mac, m_mac, kMacSize);
  if (wifiAndImei && !m_wifiMac.empty()) PutRecord(s3, idb::kS3WifiLength, idb::kS3Wifi, m_wifiMac, kWifiMacSize);
  if (wifiAndImei && !m_imei.empty()) PutRecord(s3, idb::kS3ImeiLength, idb::kS3Imei, m_imei, kImeiSize);
  if (!m_customData.empty()) std::memcpy(s3 + idb::kS3Custom, m_customData.data(), m_customDataSize);
}

int CRKAndroidDevice::ClearAllInfo() {
  if (const int r = RecordsPresent("ClearAllInfo"); r != 0) return r;
  // Sector 3 is zeroed whole, and CheckAndChange then stores the CRC of the zeroed sector. Sector
  // 2's custom offset and length stay as they were.
  return WriteRecords("ClearAllInfo", kRecordCodes,
                      [](uint8_t*, uint8_t* s3) { std::memset(s3, 0, kSectorBytes); });
}

int CRKAndroidDevice::TakeCustomDataPlace() {
  // The window ReadCustomData recorded becomes the one to write. A zero length gives -4 and a
  // missing kept copy gives -5; the messages carry the WriteCustomData name.
  if (const int r = RecordsPresent("WriteCustomData"); r != 0) return r;
  if (m_allInfoLength == 0) {
    Error("WriteCustomData-->CustomData Size is Wrong");
    return -4;
  }
  if (m_allInfo.empty()) {
    Error("WriteCustomData-->CustomData did not exist");
    return -5;
  }
  m_customDataOffset = m_allInfoOffset;
  m_customDataLength = m_allInfoLength;
  return 0;
}

// Records the custom window and a four-byte tag in sector 2. WriteRecords scrambles sector 2 again
// after this.
void CRKAndroidDevice::PutCustomDataFields(uint8_t* s2) const {
  le::Put16(s2 + idb::kS2CustomOffset, m_customDataOffset);
  le::Put16(s2 + idb::kS2CustomLength, m_customDataLength);
  le::PutText(s2 + idb::kS2CrcTag, 4, std::string_view("CRC\0", 4));
}

int CRKAndroidDevice::WriteCustomData() {
  if (const int r = TakeCustomDataPlace(); r != 0) return r;
  return WriteRecords("WriteCustomData", kCustomCodes, [this](uint8_t* s2, uint8_t* s3) {
    // Only the window from offset to offset plus length is replaced from the kept copy. Bytes of
    // sector 3 outside it keep the device's current values.
    std::memcpy(s3 + m_customDataOffset, m_allInfo.data() + m_customDataOffset, m_customDataLength);
    PutCustomDataFields(s2);
  });
}

}  // namespace tessel
