// The nano ID block: its header sectors, the two "NandBoot1" copies and
// "NandBoot2", its place in one erase block per copy, the page units of the
// raw sector commands, and the preparation that finds the copies on a device.
#include <algorithm>
#include <cstring>

#include "flashing/idb_layout.h"
#include "flashing/nano_idb_layout.h"
#include "flashing/rk_nano_device.h"
#include "image/checksums.h"
#include "image/le_bytes.h"
#include "image/loader_layout.h"
#include "image/update_image.h"

namespace tessel {

using namespace idb::nano;

namespace {

// Bytes of one raw page unit: kUnitSectors sectors whose data bytes come first and whose spare
// bytes follow, as JoinPages lays them out; each raw read, write and compare here moves one unit.
constexpr size_t kUnitBytes = kUnitSectors * kRawSectorBytes;

// Rounds up to whole sectors, so zero bytes give zero sectors and one byte past a whole sector
// adds one more.
uint32_t SectorsOf(size_t bytes) { return static_cast<uint32_t>((bytes + kSectorBytes - 1) / kSectorBytes); }

}  // namespace

// Sector count of a whole ID block: the header and NandBoot1 area up to kNandBoot2At, then
// NandBoot2, then the extra flash info.
uint32_t CRKNanoDevice::IdbSectors(uint32_t nandBoot2Sectors, uint32_t extSectors) {
  const uint32_t n = kNandBoot2At + nandBoot2Sectors + extSectors;
  // Always moves up to the next multiple of four, even from one: n = 10 gives 12, while n = 12
  // gives 16. The result is therefore always a whole number of four-sector units, which
  // WriteIDBlock requires.
  return n + 4 - n % 4;
}

// Interleaves separate data and spare buffers into packed units. Each group of up to kUnitSectors
// sectors becomes its n data sectors followed by their n spare areas. A short last group keeps its
// spare right after its own data.
void CRKNanoDevice::JoinPages(const uint8_t* data, const uint8_t* spare, uint32_t sectors, uint8_t* units) {
  for (uint32_t first = 0; first < sectors; first += kUnitSectors) {
    const uint32_t n = std::min<uint32_t>(kUnitSectors, sectors - first);
    uint8_t* unit = units + size_t{first} * kRawSectorBytes;
    std::memcpy(unit, data + size_t{first} * kSectorBytes, n * kSectorBytes);
    std::memcpy(unit + n * kSectorBytes, spare + size_t{first} * kSpareBytes, n * kSpareBytes);
  }
}

// Inverse of JoinPages with the same grouping. A null spare keeps only the data bytes.
void CRKNanoDevice::SplitPages(const uint8_t* units, uint32_t sectors, uint8_t* data, uint8_t* spare) {
  for (uint32_t first = 0; first < sectors; first += kUnitSectors) {
    const uint32_t n = std::min<uint32_t>(kUnitSectors, sectors - first);
    const uint8_t* unit = units + size_t{first} * kRawSectorBytes;
    std::memcpy(data + size_t{first} * kSectorBytes, unit, n * kSectorBytes);
    if (spare) std::memcpy(spare + size_t{first} * kSpareBytes, unit + n * kSectorBytes, n * kSpareBytes);
  }
}

// Only the NandBoot2 byte size is kept in m_nandBoot2Size. MakeSector0 and DownloadIDBlock read
// it, so this must run first; the sector count is discarded.
bool CRKNanoDevice::GetLoaderSize() {
  uint32_t sectors = 0;
  return EntrySize("NandBoot2", m_nandBoot2Size, sectors);
}

// --- Header sectors ---------------------------------------------------------------------

// "NandBoot1" in its zero-padded 4096-byte area, scrambled as it is placed.
bool CRKNanoDevice::ReadNandBoot1(std::array<uint8_t, kNandBoot1Bytes>& area, size_t& size) {
  if (!m_image) return false;
  const BootContainer& boot = m_image->Boot();
  // Looked up by name in the loader list of the image's boot container.
  const uint8_t index = boot.GetIndexByName(kListLoader, "NandBoot1");
  std::vector<uint8_t> data;
  // A missing entry, an unreadable entry and one larger than the fixed area all fail alike, and
  // area is then left untouched.
  if (index == BootContainer::kNotFound || !boot.GetEntryData(kListLoader, index, data) ||
      data.size() > kNandBoot1Bytes)
    return false;
  // Clears the area so the bytes past the loader are zero, because MakeSector0 checksums the whole
  // area, padding included.
  area.fill(0);
  std::copy(data.begin(), data.end(), area.begin());
  // Scrambled only when the boot container's RC4 flag is set, the same flag that MakeSector0
  // records in sector 0.
  if (boot.Rc4Flag()) Rc4Blocks512(area.data(), data.size(), m_rc4Key);
  // The unpadded length, from which MakeSector0 counts the sectors of each NandBoot1 copy.
  size = data.size();
  return true;
}

// Returns 0 when NandBoot1 cannot be read and 1 otherwise. Both NandBoot1 copies are recorded with
// the same sector count.
int CRKNanoDevice::MakeSector0(uint8_t* s) {
  std::array<uint8_t, kNandBoot1Bytes> area{};
  size_t size = 0;
  if (!ReadNandBoot1(area, size)) return 0;
  std::memset(s, 0, kSectorBytes);
  le::Put32(s + idb::kS0Tag, idb::kTag);
  le::Put32(s + idb::kS0Rc4Flag, m_image->Boot().Rc4Flag() ? 1 : 0);
  le::Put32(s + kS0NandBoot2First, kNandBoot2At);
  le::Put32(s + kS0NandBoot2Sectors, SectorsOf(m_nandBoot2Size));
  le::Put32(s + kS0NandBoot1First, kNandBoot1At);
  le::Put32(s + kS0NandBoot1Sectors, SectorsOf(size));
  le::Put32(s + kS0NandBoot1Second, kNandBoot1SecondAt);
  le::Put32(s + kS0NandBoot1Sectors2, SectorsOf(size));
  // One CRC16 per sector of the whole padded area, taken over the bytes as they will be stored,
  // after any scrambling.
  for (size_t i = 0; i < kNandBoot1Bytes / kSectorBytes; ++i)
    le::Put16(s + kS0NandBoot1Crcs + 2 * i, Crc16Ccitt(&area[i * kSectorBytes], kSectorBytes));
  return 1;
}

void CRKNanoDevice::MakeSector1(uint8_t* s) {
  std::memset(s, 0, kSectorBytes);
  const uint8_t* old = m_oldSector[1].empty() ? nullptr : m_oldSector[1].data();
  const int last = m_idbPos[kIdbCopies - 1];
  // Reserved blocks: the block after the last copy, rounded down to a multiple of 12, plus 12,
  // capped at 50. For last = 3: 4 / 12 * 12 + 12 = 12. For last = 13: 12 + 12 = 24. For last = 47:
  // 48 + 12 = 60, capped to 50.
  const auto reserved = static_cast<uint16_t>(std::min((last + 1) / 12 * 12 + 12, 50));
  le::Put16(s + idb::kS1ReservedBlocks, reserved);
  // A system disk that already holds the firmware keeps its size; a new one
  // gets two MB more than the image asks for.
  const uint16_t oldFirst = old ? le::Get16(old + idb::kS1FirstDiskSize) : 0;
  le::Put16(s + idb::kS1FirstDiskSize,
            old && oldFirst >= FirmwareSizeMb() ? oldFirst : static_cast<uint16_t>(m_firstDiskSize + 2));
  le::Put16(s + idb::kS1SecondDiskSize, m_secondDiskSize);
  le::PutText(s + idb::kS1Tag, 4, kNanoTag);
  if (m_image) {
    const BootContainer& boot = m_image->Boot();
    const ReleaseTime& t = boot.GetReleaseTime();
    // Release date in BCD: the year as four digits, then month in the high byte and day in the low
    // byte.
    le::Put16(s + idb::kS1Year, idb::Bcd(t.year, 4));
    le::Put16(s + idb::kS1MonthDay, static_cast<uint16_t>(idb::Bcd(t.month, 2) << 8 | idb::Bcd(t.day, 2)));
    le::Put16(s + idb::kS1LoaderVersion, static_cast<uint16_t>(boot.Version()));
    const uint32_t version = m_image->Version();
    // The image version packs major, minor and build as 8, 8 and 16 bits, so 0x01020003 is stored
    // as 1, 2 and 3.
    le::Put16(s + kS1ImageMajor, static_cast<uint16_t>(version >> 24));
    le::Put16(s + kS1ImageMinor, static_cast<uint16_t>(version >> 16 & 0xFF));
    le::Put16(s + kS1ImageBuild, static_cast<uint16_t>(version & 0xFFFF));
  }
  // An erased flash starts the history afresh.
  const bool continued = old && m_flashErased == 0;
  le::Put16(s + kS1PreviousVersion, continued ? le::Get16(old + idb::kS1LoaderVersion) : 0);
  // The count goes up by one from the old sector's count, or starts again at 1.
  le::Put16(s + kS1UpgradeCount, static_cast<uint16_t>(continued ? le::Get16(old + kS1UpgradeCount) + 1 : 1));
  // Filled in only when DownloadIDBlock placed extra flash info after NandBoot2 and there is info
  // to copy.
  if (m_extFlashInfoOffset != 0 && !m_extFlashInfo.empty()) {
    le::Put16(s + kS1ExtInfoOffset, m_extFlashInfoOffset);
    le::Put16(s + kS1ExtInfoSectors, m_extFlashInfoSectors);
  }
  le::Put32(s + idb::kS1FlashSectors, m_flashSizeSectors);
  le::Put16(s + kS1SectorsPerBlock, static_cast<uint16_t>(m_sectorsPerBlock));
  s[kS1SectorsPerPage] = m_sectorsPerPage;
  s[kS1EccBits] = m_eccBits;
  s[kS1AccessTime] = m_accessTime;
  le::Put16(s + kS1LastCopyBlock, static_cast<uint16_t>(last + 1));
  le::Put16(s + kS1ReservedLess1, static_cast<uint16_t>(reserved - 1));
  // Block number of every copy, in copy order.
  for (int i = 0; i < kIdbCopies; ++i)
    le::Put16(s + idb::kS1Positions + 2 * i, static_cast<uint16_t>(m_idbPos[static_cast<size_t>(i)]));
}

bool CRKNanoDevice::MakeSector3(uint8_t* s) {
  if (!CRK28Device::MakeSector3(s)) return false;
  // The nano loader keeps no WiFi MAC or IMEI: those bytes stay as they were.
  const uint8_t* from = m_oldSector[3].empty() ? m_savedSector3.data() : m_oldSector[3].data();
  std::memcpy(s + idb::kS3WifiLength, from + idb::kS3WifiLength, idb::kS3UidLength - idb::kS3WifiLength);
  return true;
}

// Returns 0 on success. -5 means NandBoot1 is too large for its area, -3 means out cannot hold
// NandBoot2 at its place, and header failures give -6, -7 or -8.
int CRKNanoDevice::MakeIDBlockData(std::span<uint8_t> out) {
  std::vector<uint8_t> boot2, boot1;
  if (const int r = FetchLoaderPieces("MakeIDBlockData", {{"NandBoot2", "NandBoot2", boot2},
                                                          {"NandBoot1", "NandBoot1", boot1}});
      r != 0)
    return r;
  if (boot1.size() > kNandBoot1Bytes) {
    Error("MakeIDBlockData-->NandBoot1 of %zu bytes does not fit its %u-byte area", boot1.size(), kNandBoot1Bytes);
    return -5;
  }
  const uint32_t boot2Sectors = SectorsOf(boot2.size());
  if ((size_t{kNandBoot2At} + boot2Sectors) * kSectorBytes > out.size()) {
    Error("MakeIDBlockData-->Get NandBoot2 Data failed");
    return -3;
  }
  uint8_t s2[kSectorBytes];
  if (const int r = MakeHeaderSectors(out, s2, {-6, -7, -8}); r != 0) return r;
  // Sector 0 is still plain here, so its RC4 flag can be read; this must come before sector 0 is
  // scrambled below.
  if (le::Get32(&out[idb::kS0Rc4Flag]) != 0) {
    Rc4Blocks512(boot1.data(), boot1.size(), m_rc4Key);
    Rc4Blocks512(boot2.data(), boot2.size(), m_rc4Key);
  }
  // The same NandBoot1 bytes go to both copy positions.
  for (uint32_t at : {kNandBoot1At, kNandBoot1SecondAt})
    std::copy(boot1.begin(), boot1.end(), out.begin() + static_cast<ptrdiff_t>(at * kSectorBytes));
  std::copy(boot2.begin(), boot2.end(), out.begin() + static_cast<ptrdiff_t>(kNandBoot2At * kSectorBytes));
  // The loader CRC covers boot2Sectors + 16 sectors starting at the first NandBoot1 copy.
  // CheckIDBData recomputes the same span from sector 0's NandBoot2 count.
  le::Put32(s2 + idb::kS2LoaderCrc,
            LoaderCrc32(&out[kNandBoot1At * kSectorBytes], (size_t{boot2Sectors} + 16) * kSectorBytes));
  // Sector 2 is stored only once the loader CRC is in it.
  std::memcpy(&out[2 * kSectorBytes], s2, kSectorBytes);
  // Only sectors 0 and 2 are scrambled; sectors 1 and 3 stay plain, as PlainHeaders expects.
  Rc4Block(&out[0], kSectorBytes, m_rc4Key);
  Rc4Block(&out[2 * kSectorBytes], kSectorBytes, m_rc4Key);
  CopyExtFlashInfo(out);
  return 0;
}

// The data is not used. Every spare byte is 0xFF except byte 2 of the first sector, which gets the
// first-sector marker; the result is always 1.
int CRKNanoDevice::MakeSpareData(const uint8_t*, uint32_t sectors, uint8_t* spare) {
  std::memset(spare, 0xFF, size_t{sectors} * kSpareBytes);
  if (sectors > 0) spare[2] = idb::kFirstSectorMarker;
  return 1;
}

// A "VC" tag in sector 2 selects checking by CRC. Without it, only the three fixed positions in
// sector 0 are compared.
bool CRKNanoDevice::CheckIDBData(std::span<const uint8_t> idb, bool checkLoader) {
  if (idb.size() < idb::kHeaderSectors * kSectorBytes) return false;
  const uint8_t* s0 = &idb[0];
  const uint8_t* s1 = &idb[kSectorBytes];
  const uint8_t* s2 = &idb[2 * kSectorBytes];
  const uint8_t* s3 = &idb[3 * kSectorBytes];
  if (le::HasTag(s2 + idb::kS2VcTag, "VC")) {
    if (Crc16Xmodem(s0, kSectorBytes) != le::Get16(s2 + idb::kS2Crc0)) {
      Error("CheckIDBData-->Check sector0 data failed !");
      return false;
    }
    // A bad sector 1 CRC is only logged; the check goes on.
    if (Crc16Xmodem(s1, kSectorBytes) != le::Get16(s2 + idb::kS2Crc1)) Error("CheckIDBData-->Check sector1 data failed !");
    if (checkLoader) {
      const size_t begin = kNandBoot1At * kSectorBytes;
      // Computed in 64 bits and compared with the bytes after begin before the CRC runs, so a
      // large count in sector 0 fails the check instead of reading past idb.
      const uint64_t length = (uint64_t{le::Get32(s0 + kS0NandBoot2Sectors)} + 16) * kSectorBytes;
      if (length > idb.size() - begin || LoaderCrc32(&idb[begin], length) != le::Get32(s2 + idb::kS2LoaderCrc)) {
        Error("CheckIDBData-->Check Bootcode data failed !");
        return false;
      }
    }
  } else if (le::Get32(s0 + kS0NandBoot1First) != kNandBoot1At ||
             le::Get32(s0 + kS0NandBoot1Second) != kNandBoot1SecondAt ||
             le::Get32(s0 + kS0NandBoot2First) != kNandBoot2At) {
    Error("CheckIDBData-->NandBoot Offset is wrong !");
    return false;
  }
  // Sector 3 is checked only when sector 2 carries the "CRC" tag.
  if (le::HasTag(s2 + idb::kS2CrcTag, "CRC") && Crc16Xmodem(s3, kSectorBytes) != le::Get16(s2 + idb::kS2Crc3)) {
    Error("CheckIDBData-->Check sector3 data failed !");
    return false;
  }
  return true;
}

// --- Placement ---------------------------------------------------------------------------

int CRKNanoDevice::FindIDBlock(int firstEntry, int& block) {
  // Walks free blocks from firstEntry. It returns 255 when none is left, 254 on a read error, and
  // 0 with block set at the first block holding an ID block header.
  std::vector<uint8_t> unit(kUnitBytes);
  for (int entry = firstEntry;;) {
    const int b = FindFreeBlocks(entry, 1);
    if (b == 255) return 255;
    // One raw unit from the block's first sector. Its data sectors come first, so sector 0 is at
    // offset 0 and sector 1 at kSectorBytes.
    const int rc = m_comm->RKU_ReadSector(Link(), static_cast<uint32_t>(b) * m_sectorsPerBlock, kUnitSectors, unit);
    if (rc != kRkSuccess) {
      Error("FindIDBlock-->RKU_ReadSector failed,RetCode(%d)", rc);
      return 254;
    }
    uint8_t s0[kSectorBytes];
    std::memcpy(s0, unit.data(), kSectorBytes);
    // Sector 0 is scrambled on flash, so a copy is descrambled; sector 1's tag is read as stored.
    Descramble(s0);
    if (le::Get32(s0 + idb::kS0Tag) == idb::kTag && le::HasTag(unit.data() + kSectorBytes + idb::kS1Tag, kNanoTag)) {
      block = b;
      return 0;
    }
    entry = b + 1;
  }
}

// Marks the failed block in m_blockState when it is inside the table, then moves the copy to the
// next free block after it. It fails when no free block is left.
bool CRKNanoDevice::RelocateIDBlock(int copy) {
  if (copy < 0 || copy >= kIdbCopies) return false;
  auto& pos = m_idbPos;
  const int failed = pos[static_cast<size_t>(copy)];
  if (failed >= 0 && failed < kBlockStateEntries) m_blockState[static_cast<size_t>(failed)] = 1;
  const auto moveOn = [&](int c) {
    const int next = FindFreeBlocks(pos[static_cast<size_t>(c)] + 1, 1);
    if (next == 255) return false;
    pos[static_cast<size_t>(c)] = next;
    return true;
  };
  if (!moveOn(copy)) return false;
  // Copies that now share a block with the one before them move on too.
  for (int c = copy + 1; c < kIdbCopies; ++c)
    if (pos[static_cast<size_t>(c)] == pos[static_cast<size_t>(c - 1)] && !moveOn(c)) return false;
  return true;
}

// After a failed write, read or compare of a copy: erase its block (a failing
// erase gives `eraseCode`), then move the copy on; -1 when it moved.
int CRKNanoDevice::EraseForRetry(int copy, const char* message, int eraseCode, int moveCode) {
  const auto block = static_cast<uint32_t>(m_idbPos[static_cast<size_t>(copy)]);
  const int rc = m_comm->RKU_EraseBlock(Link(), 0, block, 1, kEraseNormal);
  // A block-failed code still leads to relocation; any other error stops here.
  if (rc != kRkSuccess && rc != kRkBlockFailed) {
    Error("%s,Block:%d,RetCode(%d)", message, static_cast<int>(block), rc);
    return eraseCode;
  }
  return RelocateIDBlock(copy) ? -1 : moveCode;
}

// Writes every copy unit by unit and verifies each unit by reading it back. On a failure it
// returns at once, so later copies are not written. -1 means the failed copy now sits in a new
// block; other negatives are errors.
int CRKNanoDevice::WriteIDBlock(const uint8_t* data, const uint8_t* spare, uint32_t sectors, bool eraseFirst) {
  // Each copy must fill whole units inside one erase block.
  if (m_sectorsPerBlock == 0 || sectors % kUnitSectors != 0 || sectors > m_sectorsPerBlock) {
    Error("WriteIDBlock-->ID block of %u sectors does not fit 4-sector units of one %u-sector block", sectors,
          m_sectorsPerBlock);
    return -4;
  }
  std::vector<uint8_t> unit(kUnitBytes), readBack(kUnitBytes);
  for (int copy = 0; copy < kIdbCopies; ++copy) {
    const auto block = static_cast<uint32_t>(m_idbPos[static_cast<size_t>(copy)]);
    if (eraseFirst) {
      const int rc = m_comm->RKU_EraseBlock(Link(), 0, block, 1, kEraseNormal);
      if (rc != kRkSuccess) {
        Error("WriteIDBlock-->RKU_EraseBlock failed,RetCode(%d)", rc);
        return RelocateIDBlock(copy) ? -1 : -2;
      }
    }
    for (uint32_t first = 0; first < sectors; first += kUnitSectors) {
      // Address of the unit: the block's first sector plus its offset in the ID block.
      const uint32_t address = block * m_sectorsPerBlock + first;
      JoinPages(data + size_t{first} * kSectorBytes, spare + size_t{first} * kSpareBytes, kUnitSectors, unit.data());
      int rc = m_comm->RKU_WriteSector(Link(), address, kUnitSectors, unit);
      if (rc != kRkSuccess) {
        Error("WriteIDBlock-->RKU_WriteSector failed,Sec:%d,RetCode(%d)", static_cast<int>(address), rc);
        return EraseForRetry(copy, "WriteIDBlock-->RKU_WriteSector-->RKU_EraseBlock failed", -4, -3);
      }
      // Filled first, so bytes that the read does not return compare as 0xFF.
      std::fill(readBack.begin(), readBack.end(), 0xFF);
      rc = m_comm->RKU_ReadSector(Link(), address, kUnitSectors, readBack);
      if (rc != kRkSuccess) {
        Error("WriteIDBlock-->RKU_ReadSector failed,Block:%d,RetCode(%d)", static_cast<int>(address), rc);
        return EraseForRetry(copy, "WriteIDBlock-->RKU_ReadSector-->RKU_EraseBlock failed", -6, -5);
      }
      // Only the data bytes count; the spare bytes are the flash's business.
      if (std::memcmp(unit.data(), readBack.data(), kUnitSectors * kSectorBytes) != 0) {
        const std::string prefix = DumpTimePrefix();
        SaveDump(prefix + "IDBfile.bin", unit.data(), kUnitSectors * kSectorBytes);
        SaveDump(prefix + "IDBflash.bin", readBack.data(), kUnitSectors * kSectorBytes);
        Error("WriteIDBlock-->memcmp failed");
        return EraseForRetry(copy, "WriteIDBlock-->CheckData-->RKU_EraseBlock failed", -8, -7);
      }
    }
  }
  return 0;
}

int CRKNanoDevice::DownloadIDBlock(int& writtenByLba) {
  // Never set to anything else here.
  writtenByLba = 0;
  if (!GetLoaderSize()) {
    Error("DownloadIDBlock-->GetLoaderSize failed");
    return -1;
  }
  const uint32_t boot2Sectors = SectorsOf(m_nandBoot2Size);
  // Cleared so MakeSector1 writes no ext fields when there is no extra info. Otherwise the info
  // starts right after NandBoot2: with 20 sectors of NandBoot2 it starts at kNandBoot2At + 20.
  m_extFlashInfoOffset = 0;
  uint32_t ext = 0;
  if (!m_extFlashInfo.empty()) {
    m_extFlashInfoOffset = static_cast<uint16_t>(kNandBoot2At + boot2Sectors);
    ext = m_extFlashInfoSectors;
  }
  const uint32_t length = IdbSectors(boot2Sectors, ext);
  // Each copy is one erase block: a longer ID block has no place.
  if (length > m_sectorsPerBlock) {
    Error("DownloadIDBlock-->ID block of %u sectors does not fit one %u-sector block", length, m_sectorsPerBlock);
    return -2;
  }
  // The rounded length that the ID block is built and written with.
  m_idbLength = length;
  return DownloadIdbToNand(3, nullptr);
}

// --- Preparation -------------------------------------------------------------------------

// Sectors 1 and 3 are plain on this family; all four come in one page unit.
void CRKNanoDevice::PlainHeaders(const uint8_t* units, HeaderSectors& out) const {
  // One unit holds exactly the four header sectors.
  uint8_t data[kUnitSectors * kSectorBytes];
  SplitPages(units, kUnitSectors, data, nullptr);
  for (size_t i = 0; i < kUnitSectors; ++i) std::memcpy(out[i].data(), data + i * kSectorBytes, kSectorBytes);
  Descramble(out[0].data());
  Descramble(out[2].data());
}

// Finds chip selects, the system disk and any old ID blocks in that order. A rewrite with a new
// loader on a device without copies reserves them from block 0 and sets blankDevice. With some
// copies, it reads their old sectors and reserves the missing ones after the last found copy.
// Other jobs only read the old sectors when copies exist.
int CRKNanoDevice::PrepareIDB(int& blankDevice) {
  blankDevice = 0;
  if (const int r = ListChipSelects(); r != 0) return r;
  if (const int r = CheckSystemDisk(); r != 0) return r;
  if (const int r = FindOldIDB(); r != 0) return r;
  if (IsRewriteWithNewLoader(m_jobKind)) {
    if (m_idbCopies == 0) {
      if (!ReserveIDBlock(0, 0)) {
        Error("PrepareIDB-->Loader-->ReserveIDBlock failed");
        return -9;
      }
      blankDevice = 1;
      return 0;
    }
    if (!GetOldSectorData()) {
      Error("PrepareIDB-->Maskrom-->GetOldSectorData failed");
      return -6;
    }
    if (m_idbCopies < kIdbCopies &&
        !ReserveIDBlock(m_idbPos[static_cast<size_t>(m_idbCopies - 1)] + 1, m_idbCopies)) {
      Error("PrepareIDB-->Loader-->ReserveIDBlock failed");
      return -8;
    }
    return 0;
  }
  if (m_idbCopies > 0 && !GetOldSectorData()) {
    Error("PrepareIDB-->Loader-->GetOldSectorData failed");
    return -11;
  }
  return 0;
}

}  // namespace tessel
