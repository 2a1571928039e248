// Building the ID block: loader entry sizes, the four header sectors, the
// assembled block (normal and new layout), the spare bytes and the check of
// an ID block read from a device.
#include <algorithm>
#include <cstring>

#include "flashing/idb_layout.h"
#include "flashing/rk_android_device.h"
#include "flashing/spare_ecc.h"
#include "image/checksums.h"
#include "image/le_bytes.h"
#include "image/loader_layout.h"
#include "image/update_image.h"

namespace tessel {

namespace {

// Rounds a byte count up to whole 2048-byte units and counts 4 sectors per unit, so every result
// is a multiple of 4: 3000 bytes give 2 units and 8 sectors, 2048 bytes give 4 sectors, and 0
// bytes give 0.
uint32_t SectorsOf2k(uint32_t bytes) { return (bytes + 2047) / 2048 * 4; }

// A UID counts as present when its length byte equals kUidSize and the CRC16-CCITT of the 28 bytes
// from kS3Uid equals the little-endian value stored right after them. MakeSector3 writes m_uid
// only when this check fails, so a valid UID already in sector 3 is kept.
bool ValidUid(const uint8_t* sector3) {
  return sector3[idb::kS3UidLength] == kUidSize &&
         Crc16Ccitt(sector3 + idb::kS3Uid, 28) == le::Get16(sector3 + idb::kS3Uid + 28);
}

}  // namespace

// Looks the named entry up in the image's loader list and reports its byte size and its size in
// sectors, rounded to 2048-byte units. It fails without an image, for an unknown name, or when the
// entry property can't be read; bytes and sectors are then left as they were. The delay value is
// read but not used.
bool CRKAndroidDevice::EntrySize(const char* name, uint32_t& bytes, uint32_t& sectors) {
  if (!m_image) return false;
  const BootContainer& boot = m_image->Boot();
  const uint8_t index = boot.GetIndexByName(kListLoader, name);
  uint32_t size = 0, delay = 0;
  if (index == BootContainer::kNotFound || !boot.GetEntryProperty(kListLoader, index, size, delay)) return false;
  bytes = size;
  sectors = SectorsOf2k(size);
  return true;
}

bool CRKAndroidDevice::GetLoaderSize() { return EntrySize("FlashBoot", m_bootSize, m_bootSectors); }
bool CRKAndroidDevice::GetLoaderDataSize() { return EntrySize("FlashData", m_dataSize, m_dataSectors); }
bool CRKAndroidDevice::GetLoaderHeadSize() { return EntrySize("FlashHead", m_headSize, m_headSectors); }

// Length in sectors of the ID block the old sectors 0 and 1 describe, with the
// extended flash information they place.
uint32_t CRKAndroidDevice::OldIdbLength(uint16_t* extOffset, uint16_t* extSectors) const {
  // Sector 0 must already be loaded: CalcIDBCount checks this, and PrepareFoundIDB calls this only
  // after GetOldSectorData has filled all four sectors. Sector 1 may be absent, which counts as no
  // extended flash information.
  const uint8_t* s0 = m_oldSector[0].data();
  const uint8_t* s1 = m_oldSector[1].empty() ? nullptr : m_oldSector[1].data();
  const uint32_t loader = le::Get16(s0 + idb::kS0LoaderSectors);
  const uint16_t m = s1 ? le::Get16(s1 + idb::kS1ExtInfoOffset) : 0;
  const uint16_t t = s1 ? le::Get16(s1 + idb::kS1ExtInfoSectors) : 0;
  if (extOffset) *extOffset = 0;
  if (extSectors) *extSectors = 0;
  // The extended information is accepted only at a nonzero offset that is a multiple of 4, with 1
  // to 512 sectors. Otherwise the block ends after the header sectors plus the loader sectors
  // stored in sector 0, and both outputs stay 0.
  if (m == 0 || m % 4 != 0 || t < 1 || t > 512) return loader + idb::kHeaderSectors;
  if (extOffset) *extOffset = m;
  if (extSectors) *extSectors = t;
  // The block then ends after the extended information, whose size is rounded up to 4 sectors:
  // offset 68 with 5 sectors gives 68 + 8 = 76.
  return m + (t + 3u) / 4 * 4;
}

// Sets m_idbLength, the ID-block size in sectors, and m_physBlocksPerIdb, the number of physical
// blocks one copy spans. With fromLoader the piece sizes come from the image's loader entries;
// otherwise they come from the old sectors 0 and 1 read from the device.
bool CRKAndroidDevice::CalcIDBCount(bool fromLoader) {
  uint32_t length = 0;
  if (fromLoader) {
    if (!GetLoaderSize()) {
      Error("CalcIDBCount-->GetLoaderSize failed");
      return false;
    }
    if (!GetLoaderDataSize()) {
      Error("CalcIDBCount-->GetLoaderDataSize failed");
      return false;
    }
    if (!m_cap.newIdb) {
      // Old layout: the header sectors, then loader data, then loader code. For example, 8 code
      // sectors and 4 data sectors give 12 plus the header sectors.
      length = m_bootSectors + m_dataSectors + idb::kHeaderSectors;
      m_extFlashInfoOffset = 0;
      // Extended flash information follows at the current length, used as a sector offset that
      // MakeSector1 records and CopyExtFlashInfo uses. Its size is rounded up to 4 sectors, so 5
      // becomes 8. The offset is cut to 16 bits.
      if (!m_extFlashInfo.empty()) {
        m_extFlashInfoOffset = static_cast<uint16_t>(length);
        length += (m_extFlashInfoSectors + 3u) / 4 * 4;
      }
    } else {
      if (!GetLoaderHeadSize()) {
        Error("CalcIDBCount-->GetLoaderHeadSize failed");
        return false;
      }
      // The new layout has no built header sectors and no extended information: only the head,
      // data and code pieces, as MakeNewIDBlockData places them.
      length = m_headSectors + m_bootSectors + m_dataSectors;
    }
  } else {
    if (m_oldSector[0].empty()) {
      Error("CalcIDBCount-->No found old idb data");
      return false;
    }
    const uint8_t* s0 = m_oldSector[0].data();
    const uint16_t data = le::Get16(s0 + idb::kS0DataSectors);
    const uint16_t loader = le::Get16(s0 + idb::kS0LoaderSectors);
    m_dataSectors = data;
    // Sector 0 stores data plus code sectors, since MakeSector0 writes their sum. The code size is
    // therefore the difference, clamped at 0 when the stored values don't agree.
    m_bootSectors = loader >= data ? loader - data : 0;
    length = OldIdbLength(&m_extFlashInfoOffset, &m_extFlashInfoSectors);
  }
  m_idbLength = length;
  // Rounds up to whole blocks of m_validSectorsPerBlock usable sectors, with at least 1 block:
  // length 300 with 256 valid sectors gives 2 blocks. When no valid-sector count is known it falls
  // back to 1.
  m_physBlocksPerIdb = static_cast<uint16_t>(
      m_validSectorsPerBlock ? std::max<uint32_t>(1, (length + m_validSectorsPerBlock - 1) / m_validSectorsPerBlock) : 1);
  return true;
}

// Sector 0 holds the tag and the scramble flag. It also holds two boot offsets fixed at 4, which
// CheckIDBData requires when sector 2 has no VC tag. Last come the data sector count and the
// data-plus-code count, which CalcIDBCount and CheckIDBData read back.
int CRKAndroidDevice::MakeSector0(uint8_t* s) {
  std::memset(s, 0, kSectorBytes);
  le::Put32(s + idb::kS0Tag, idb::kTag);
  // MakeIDBlockData reads this flag back from the built sector 0 to decide whether to scramble the
  // data and code pieces.
  le::Put32(s + idb::kS0Rc4Flag, m_image && m_image->Boot().Rc4Flag() ? 1 : 0);
  le::Put16(s + idb::kS0BootOffset1, 4);
  le::Put16(s + idb::kS0BootOffset2, 4);
  le::Put16(s + idb::kS0DataSectors, static_cast<uint16_t>(m_dataSectors));
  le::Put16(s + idb::kS0LoaderSectors, static_cast<uint16_t>(m_dataSectors + m_bootSectors));
  return 1;
}

void CRKAndroidDevice::MakeSector1(uint8_t* s) {
  std::memset(s, 0, kSectorBytes);
  const uint8_t* old = m_oldSector[1].empty() ? nullptr : m_oldSector[1].data();
  const uint16_t backupSize = m_image ? m_image->BackupSize() : 0;
  // When the old sector's first disk size is below the image's backup size, m_idbGrowth is set.
  // DownloadIDBlock then low-formats the device after a successful NAND write.
  if (old && le::Get16(old + idb::kS1FirstDiskSize) < backupSize) m_idbGrowth = 1;
  le::PutText(s + idb::kS1Tag, 4, idb::kRk28Tag);
  // Direct-LBA devices get only the tag and a fixed reserved-block count. If an old sector exists
  // they also get its upgrade count plus one; every other field stays zero.
  if (m_cap.directLba) {
    le::Put16(s + idb::kS1ReservedBlocks, idb::kDirectLbaReservedBlocks);
    if (old) le::Put16(s + idb::kS1UpgradeCount, static_cast<uint16_t>(le::Get16(old + idb::kS1UpgradeCount) + 1));
    return;
  }
  const int last = m_idbPos[kIdbCopies - 1];
  // The reserved count is the last copy's position rounded to the next multiple of 12 above it,
  // capped at 50: a last copy at block 11 or 13 gives 24, and one at block 47 gives 60, so 50.
  // IdbEraseCount erases that many blocks.
  le::Put16(s + idb::kS1ReservedBlocks, static_cast<uint16_t>(std::min((last + 1) / 12 * 12 + 12, 50)));
  if (backupSize != 0 && m_deviceType != 0x20 && m_deviceType != 0x21)
    le::Put16(s + idb::kS1FirstDiskSize, backupSize);
  if (m_image) {
    const BootContainer& boot = m_image->Boot();
    const ReleaseTime& t = boot.GetReleaseTime();
    le::Put16(s + idb::kS1Year, idb::Bcd(t.year, 4));
    // Month goes in the high byte and day in the low byte of one 16-bit field.
    le::Put16(s + idb::kS1MonthDay, static_cast<uint16_t>(idb::Bcd(t.month, 2) << 8 | idb::Bcd(t.day, 2)));
    le::Put16(s + idb::kS1LoaderVersion, static_cast<uint16_t>(boot.Version()));
  }
  le::Put16(s + idb::kS1PreviousVersion, old ? le::Get16(old + idb::kS1LoaderVersion) : 0);
  // The previous version is the old sector's loader version. The upgrade count goes up by one, and
  // starts at 1 when there is no old sector.
  le::Put16(s + idb::kS1UpgradeCount, static_cast<uint16_t>(old ? le::Get16(old + idb::kS1UpgradeCount) + 1 : 1));
  le::Put16(s + idb::kS1ExtInfoOffset, m_extFlashInfoOffset);
  // A zero offset means no extended information, so the sector count is written as 0 too, matching
  // what OldIdbLength accepts.
  le::Put16(s + idb::kS1ExtInfoSectors, m_extFlashInfoOffset ? m_extFlashInfoSectors : 0);
  le::Put32(s + idb::kS1FlashSectors, m_flashSizeSectors);
  s[idb::kS1AccessTime] = m_accessTime;
  le::Put16(s + idb::kS1SectorsPerBlock, static_cast<uint16_t>(m_sectorsPerBlock));
  s[idb::kS1SectorsPerPage] = m_sectorsPerPage;
  s[idb::kS1EccBits] = m_eccBits;
  // Records the first block of each copy from m_idbPos. A relocation changes these values, so the
  // block has to be built again after one.
  for (int i = 0; i < kIdbCopies; ++i)
    le::Put16(s + idb::kS1Positions + 2 * i, static_cast<uint16_t>(m_idbPos[static_cast<size_t>(i)]));
}

// Sector 2 carries the chip information, a range kept from the old sector 2, the custom data
// place, and the VC and CRC tags. CheckIDBData and FindOldIDB read its CRC fields only when those
// tags are present. MakeHeaderSectors and MakeIDBlockData fill the CRC fields afterwards.
bool CRKAndroidDevice::MakeSector2(uint8_t* s) {
  std::memset(s, 0, kSectorBytes);
  // Chip information is read from the device only when it is not already cached. A failed read
  // fails the sector.
  if (m_chipInfo.empty() && !ReadChipInfo("MakeSector2")) return false;
  le::Put16(s + idb::kS2ChipInfoLength, 16);
  // The length field always says 16, and at most 16 bytes of cached chip information are copied; a
  // shorter cache leaves the rest zero.
  std::memcpy(s + idb::kS2ChipInfo, m_chipInfo.data(), std::min<size_t>(16, m_chipInfo.size()));
  const uint8_t* old = m_oldSector[2].empty() ? nullptr : m_oldSector[2].data();
  if (old) std::memcpy(s + idb::kS2KeptFirst, old + idb::kS2KeptFirst, idb::kS2KeptEnd - idb::kS2KeptFirst);
  le::PutText(s + idb::kS2VcTag, 3, std::string_view("VC\0", 3));
  // The custom data place of an existing ID block takes precedence over m_customDataOffset and
  // m_customDataLength. Those members are set by FindOldIDB, a backup record or PrepareFoundIDB.
  le::Put16(s + idb::kS2CustomOffset, old ? le::Get16(old + idb::kS2CustomOffset) : m_customDataOffset);
  le::Put16(s + idb::kS2CustomLength, old ? le::Get16(old + idb::kS2CustomLength) : m_customDataLength);
  le::PutText(s + idb::kS2CrcTag, 4, std::string_view("CRC\0", 4));
  return true;
}

// Starts from the old sector 3 if one was read, else from m_savedSector3. FindOldIDB and the
// backup readers fill that buffer, and it may be all zero. The records the device object holds are
// then written over it.
bool CRKAndroidDevice::MakeSector3(uint8_t* s) {
  if (!m_oldSector[3].empty())
    std::memcpy(s, m_oldSector[3].data(), kSectorBytes);
  else
    std::memcpy(s, m_savedSector3.data(), kSectorBytes);
  if (!m_serialNumber.empty()) {
    // A serial number longer than kSerialNumberMax fails the sector, so MakeHeaderSectors returns
    // its sector-3 code.
    if (m_serialNumberLength > kSerialNumberMax) return false;
    le::Put16(s + idb::kS3SnLength, m_serialNumberLength);
    std::memcpy(s + idb::kS3Sn, m_serialNumber.data(), kSerialNumberMax);
  }
  struct Record {
    const std::vector<uint8_t>& data;
    size_t lengthAt, dataAt, size;
  };
  // Each record is written only when its vector is non-empty, with its fixed size as the length
  // byte. An absent record leaves whatever the base sector held.
  for (const Record& r : {Record{m_btAddr, idb::kS3BtLength, idb::kS3Bt, kBtAddrSize},
                          Record{m_mac, idb::kS3MacLength, idb::kS3Mac, kMacSize},
                          Record{m_wifiMac, idb::kS3WifiLength, idb::kS3Wifi, kWifiMacSize},
                          Record{m_imei, idb::kS3ImeiLength, idb::kS3Imei, kImeiSize}}) {
    if (r.data.empty()) continue;
    s[r.lengthAt] = static_cast<uint8_t>(r.size);
    std::memcpy(s + r.dataAt, r.data.data(), r.size);
  }
  // m_uidWritten records that a UID was added; FindOldIDB resets it to 0.
  if (!m_uid.empty() && !ValidUid(s)) {
    s[idb::kS3UidLength] = kUidSize;
    std::memcpy(s + idb::kS3Uid, m_uid.data(), kUidSize);
    m_uidWritten = 1;
  }
  return true;
}

// Loads each named loader entry from the image into that piece's buffer, in order. Error codes
// step down by 2 per piece: the first piece gives -2 when not found and -3 when its data can't be
// read, the second gives -4 and -5, the third -6 and -7. No image gives -1.
int CRKAndroidDevice::FetchLoaderPieces(const char* caller, std::initializer_list<LoaderPiece> pieces) {
  if (!m_image) {
    Error("%s-->Image is invalid", caller);
    return -1;
  }
  const BootContainer& boot = m_image->Boot();
  int notFoundCode = -2;
  for (const LoaderPiece& piece : pieces) {
    const uint8_t index = boot.GetIndexByName(kListLoader, piece.name);
    if (index == BootContainer::kNotFound) {
      Error("%s-->Get %s Entry failed", caller, piece.label);
      return notFoundCode;
    }
    if (!boot.GetEntryData(kListLoader, index, piece.data)) {
      Error("%s-->Get %s Data failed", caller, piece.label);
      return notFoundCode - 1;
    }
    notFoundCode -= 2;
  }
  return 0;
}

// Writes the extended flash information at its sector offset, cut at the buffer end. It is skipped
// when the offset lies past the buffer; offset 0 means there is none.
void CRKAndroidDevice::CopyExtFlashInfo(std::span<uint8_t> out) const {
  if (m_extFlashInfo.empty() || m_extFlashInfoOffset == 0) return;
  const size_t at = size_t{m_extFlashInfoOffset} * kSectorBytes;
  if (at < out.size()) std::memcpy(&out[at], m_extFlashInfo.data(), std::min(m_extFlashInfo.size(), out.size() - at));
}

// Builds all four header sectors and copies sectors 0, 1 and 3 into out. Sector 2 stays in the
// caller's s2 because its loader CRC can only be computed once the loader pieces are in place. The
// CRCs of sectors 0, 1 and 3 are taken over their plain bytes, before any scrambling. codes gives
// the return value for each sector that fails.
int CRKAndroidDevice::MakeHeaderSectors(std::span<uint8_t> out, uint8_t* s2, const HeaderCodes& codes) {
  uint8_t s0[kSectorBytes], s1[kSectorBytes], s3[kSectorBytes];
  if (!MakeSector0(s0) && codes.sector0 != 0) {
    Error("MakeIDBlockData-->MakeSector0 failed");
    return codes.sector0;
  }
  MakeSector1(s1);
  if (!MakeSector2(s2)) {
    Error("MakeIDBlockData-->MakeSector2 failed");
    return codes.sector2;
  }
  if (!MakeSector3(s3)) {
    Error("MakeIDBlockData-->MakeSector3 failed");
    return codes.sector3;
  }
  // These fields can be set only after MakeSector2, because it clears the sector first.
  le::Put16(s2 + idb::kS2Crc0, Crc16Xmodem(s0, kSectorBytes));
  le::Put16(s2 + idb::kS2Crc1, Crc16Xmodem(s1, kSectorBytes));
  le::Put16(s2 + idb::kS2Crc3, Crc16Xmodem(s3, kSectorBytes));
  std::memcpy(&out[0], s0, kSectorBytes);
  std::memcpy(&out[kSectorBytes], s1, kSectorBytes);
  std::memcpy(&out[3 * kSectorBytes], s3, kSectorBytes);
  return 0;
}

// Builds the old-layout block in out, which callers size to m_idbLength sectors and zero-fill,
// since the loader CRC also covers the padding. The header comes first, data starts at
// kHeaderSectors, and code follows m_dataSectors later. Returns 0, a FetchLoaderPieces code, -5 or
// -3 for a piece that doesn't fit, or -6 and -7 for sectors 2 and 3.
int CRKAndroidDevice::MakeIDBlockData(std::span<uint8_t> out) {
  std::vector<uint8_t> boot, data;
  if (const int r = FetchLoaderPieces("MakeIDBlockData", {{"FlashBoot", "LoaderCode", boot},
                                                          {"FlashData", "LoaderData", data}});
      r != 0)
    return r;
  // Every piece must fit its place in the block the caller sized.
  const size_t dataAt = idb::kHeaderSectors * kSectorBytes;
  const size_t bootAt = (idb::kHeaderSectors + m_dataSectors) * kSectorBytes;
  const size_t loaderEnd = (idb::kHeaderSectors + m_dataSectors + m_bootSectors) * kSectorBytes;
  if (data.size() > size_t{m_dataSectors} * kSectorBytes || loaderEnd > out.size()) {
    Error("MakeIDBlockData-->Get LoaderData Data failed");
    return -5;
  }
  if (boot.size() > size_t{m_bootSectors} * kSectorBytes) {
    Error("MakeIDBlockData-->Get LoaderCode Data failed");
    return -3;
  }
  uint8_t s2[kSectorBytes];
  if (const int r = MakeHeaderSectors(out, s2, {0, -6, -7}); r != 0) return r;
  // Sector 0 is still plain here, so its stored flag decides. The pieces are scrambled in 512-byte
  // steps before they are copied, so the loader CRC below is computed over the scrambled bytes.
  if (le::Get32(&out[idb::kS0Rc4Flag]) != 0) {
    Rc4Blocks512(data.data(), data.size(), m_rc4Key);
    Rc4Blocks512(boot.data(), boot.size(), m_rc4Key);
  }
  std::copy(data.begin(), data.end(), out.begin() + static_cast<ptrdiff_t>(dataAt));
  std::copy(boot.begin(), boot.end(), out.begin() + static_cast<ptrdiff_t>(bootAt));
  // The CRC covers the data and code sectors, padding included, which is exactly the
  // data-plus-code count in sector 0 that CheckIDBData uses.
  le::Put32(s2 + idb::kS2LoaderCrc, LoaderCrc32(&out[dataAt], loaderEnd - dataAt));
  std::memcpy(&out[2 * kSectorBytes], s2, kSectorBytes);
  // Sectors 0, 2 and 3 are stored scrambled and sector 1 plain; PlainHeaders, GetOldIDBData and
  // TagsMatch depend on this split. Sector 2 has to be copied in first so the scrambled version
  // contains its CRCs.
  for (size_t sector : {0u, 2u, 3u}) Rc4Block(&out[sector * kSectorBytes], kSectorBytes, m_rc4Key);
  // The extended information is copied last and unscrambled. It lies outside the CRC range because
  // its offset starts where the code ends.
  CopyExtFlashInfo(out);
  return 0;
}

// New layout: head at sector 0, data after m_headSectors, code after the data, with no header
// sectors, CRCs or extended information. Every size check fails with -7, and the head piece's
// fetch codes also reach -6 and -7.
int CRKAndroidDevice::MakeNewIDBlockData(std::span<uint8_t> out) {
  std::vector<uint8_t> boot, data, head;
  if (const int r = FetchLoaderPieces("MakeNewIDBlockData", {{"FlashBoot", "LoaderCode", boot},
                                                             {"FlashData", "LoaderData", data},
                                                             {"FlashHead", "LoaderHead", head}});
      r != 0)
    return r;
  const size_t dataAt = size_t{m_headSectors} * kSectorBytes;
  const size_t bootAt = dataAt + size_t{m_dataSectors} * kSectorBytes;
  if (head.size() > dataAt || data.size() > bootAt - dataAt ||
      bootAt + size_t{m_bootSectors} * kSectorBytes > out.size() || boot.size() > size_t{m_bootSectors} * kSectorBytes) {
    Error("MakeNewIDBlockData-->Get LoaderHead Data failed");
    return -7;
  }
  // m_image is non-null here, because FetchLoaderPieces returns -1 otherwise. The image's flag is
  // used directly since no sector 0 is built.
  if (m_image->Boot().Rc4Flag()) {
    Rc4Blocks512(head.data(), head.size(), m_rc4Key);
    Rc4Blocks512(data.data(), data.size(), m_rc4Key);
    Rc4Blocks512(boot.data(), boot.size(), m_rc4Key);
  }
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(data.begin(), data.end(), out.begin() + static_cast<ptrdiff_t>(dataAt));
  std::copy(boot.begin(), boot.end(), out.begin() + static_cast<ptrdiff_t>(bootAt));
  return 0;
}

// For each sector, parity from SpareEcc over the sector data and a 3-byte tail is stored at spare
// offset 3. The tail is 0xFF, 0xFF and, for the first sector only, the first-sector marker. It
// matches the spare's first three bytes when the caller pre-fills them with 0xFF, as
// DownloadIdbToNand and BackupUnits do.
int CRKAndroidDevice::MakeSpareData(const uint8_t* data, uint32_t sectors, uint8_t* spare) {
  for (uint32_t i = 0; i < sectors; ++i) {
    const uint8_t tail[3] = {0xFF, 0xFF, i == 0 ? idb::kFirstSectorMarker : uint8_t{0xFF}};
    const SpareParity parity = SpareEcc(data + size_t{i} * kSectorBytes, tail);
    std::memcpy(spare + size_t{i} * kSpareBytes + 3, parity.data(), parity.size());
  }
  // Only the first sector's byte 2 gets the marker, so the stored spare bytes agree with the tail
  // the parity was computed over.
  if (sectors > 0) spare[2] = idb::kFirstSectorMarker;
  return 1;
}

// Logs which part failed; the computed and stored values passed in are ignored.
void CRKAndroidDevice::CheckIDBFailed(IdbCheck what, uint32_t, uint32_t) {
  switch (what) {
    case IdbCheck::kSector0: Error("CheckIDBData-->Check sector0 data failed !"); break;
    case IdbCheck::kSector1: Error("CheckIDBData-->Check sector1 data failed !"); break;
    case IdbCheck::kBootCode: Error("CheckIDBData-->Check Bootcode data failed !"); break;
    case IdbCheck::kSector3: Error("CheckIDBData-->Check sector3 data failed !"); break;
  }
}

// With the VC tag in sector 2, sector 0's CRC must match, while a sector-1 mismatch is only
// logged. With checkLoader, the data-plus-code range counted in sector 0 must also fit the buffer
// and match the loader CRC. Without the VC tag, both boot offsets must be 4. Sector 3's CRC is
// checked only under the CRC tag, so a block with neither tag and correct offsets passes.
bool CRKAndroidDevice::CheckIDBData(std::span<const uint8_t> idb, bool checkLoader) {
  if (idb.size() < idb::kHeaderSectors * kSectorBytes) return false;
  const uint8_t* s0 = &idb[0];
  const uint8_t* s1 = &idb[kSectorBytes];
  const uint8_t* s2 = &idb[2 * kSectorBytes];
  const uint8_t* s3 = &idb[3 * kSectorBytes];
  if (le::HasTag(s2 + idb::kS2VcTag, "VC")) {
    const uint16_t crc0 = Crc16Xmodem(s0, kSectorBytes);
    if (crc0 != le::Get16(s2 + idb::kS2Crc0)) {
      CheckIDBFailed(IdbCheck::kSector0, crc0, le::Get16(s2 + idb::kS2Crc0));
      return false;
    }
    const uint16_t crc1 = Crc16Xmodem(s1, kSectorBytes);
    if (crc1 != le::Get16(s2 + idb::kS2Crc1)) CheckIDBFailed(IdbCheck::kSector1, crc1, le::Get16(s2 + idb::kS2Crc1));
    if (checkLoader) {
      const size_t begin = idb::kHeaderSectors * kSectorBytes;
      const size_t length = size_t{le::Get16(s0 + idb::kS0LoaderSectors)} * kSectorBytes;
      // A range past the buffer end reports CRC 0 and fails without reading the buffer.
      const uint32_t crc = length > idb.size() - begin ? 0 : LoaderCrc32(&idb[begin], length);
      if (length > idb.size() - begin || crc != le::Get32(s2 + idb::kS2LoaderCrc)) {
        CheckIDBFailed(IdbCheck::kBootCode, crc, le::Get32(s2 + idb::kS2LoaderCrc));
        return false;
      }
    }
  } else if (le::Get16(s0 + idb::kS0BootOffset1) != 4 || le::Get16(s0 + idb::kS0BootOffset2) != 4) {
    Error("CheckIDBData-->Boot Offset is wrong !");
    return false;
  }
  const uint16_t crc3 = Crc16Xmodem(s3, kSectorBytes);
  if (le::HasTag(s2 + idb::kS2CrcTag, "CRC") && crc3 != le::Get16(s2 + idb::kS2Crc3)) {
    CheckIDBFailed(IdbCheck::kSector3, crc3, le::Get16(s2 + idb::kS2Crc3));
    return false;
  }
  return true;
}

}  // namespace tessel
