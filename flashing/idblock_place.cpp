// Finding, reserving and writing the ID-block copies: on raw NAND sector by
// sector with spare bytes, on direct-LBA devices by LBA.
#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "flashing/idb_layout.h"
#include "flashing/rk_android_device.h"
#include "image/checksums.h"
#include "image/le_bytes.h"

namespace tessel {

namespace {

// These job kinds rewrite the ID block while keeping its loader sizes. PrepareFoundIDB treats
// them, together with the new-loader kinds, as rewrites.
bool IsRewriteKeepingLoader(uint32_t jobKind) {
  for (uint32_t k : {5u, 10u, 12u, 14u, 17u, 19u, 22u, 23u})
    if (jobKind == k) return true;
  return false;
}

}  // namespace

// For these job kinds the rewrite takes its sizes from the image's loader through
// CalcIDBCount(true). The copies may then move back to block 0 when the size changes.
bool CRKAndroidDevice::IsRewriteWithNewLoader(uint32_t jobKind) {
  return jobKind == 1 || jobKind == 2 || jobKind == 20;
}

// This is the same transform MakeIDBlockData applies to sectors 0, 2 and 3; the readers use it
// here to recover the plain bytes.
void CRKAndroidDevice::Descramble(uint8_t* sector) const { Rc4Block(sector, kSectorBytes, m_rc4Key); }

// Sector 0 must already be descrambled. Sector 1 is compared as stored, since it is written plain.
bool CRKAndroidDevice::TagsMatch(const uint8_t* sector0Plain, const uint8_t* sector1) const {
  return le::Get32(sector0Plain + idb::kS0Tag) == idb::kTag && le::HasTag(sector1 + idb::kS1Tag, idb::kRk28Tag);
}

// --- Raw NAND ----------------------------------------------------------------------

int CRKAndroidDevice::FindIDBlock(int firstEntry, int& block) {
  // Returns 0 with block set for the first free block at or after firstEntry whose first two
  // sectors carry both tags. Returns 255 when no free block is left and 254 when a read fails.
  // Only a copy of sector 0 is descrambled; sector 1 starts one raw unit in.
  std::vector<uint8_t> units(4 * kRawSectorBytes);
  for (int entry = firstEntry;;) {
    const int b = FindFreeBlocks(entry, 1);
    if (b == 255) return 255;
    const int rc = m_comm->RKU_ReadSector(Link(), static_cast<uint32_t>(b) * m_sectorsPerBlock, 4, units);
    if (rc != kRkSuccess) {
      Error("FindIDBlock-->RKU_ReadSector failed,RetCode(%d)", rc);
      return 254;
    }
    uint8_t s0[kSectorBytes];
    std::memcpy(s0, units.data(), kSectorBytes);
    Descramble(s0);
    if (TagsMatch(s0, units.data() + kRawSectorBytes)) {
      block = b;
      return 0;
    }
    entry = b + 1;
  }
}

// Fills m_idbPos with up to kIdbCopies ID blocks in block order and counts them in m_idbCopies;
// each search starts after the previous hit. Returns false only for a read failure; finding fewer
// copies is not an error.
bool CRKAndroidDevice::FindAllIDB() {
  m_idbCopies = 0;
  int entry = 0;
  for (int i = 0; i < kIdbCopies; ++i) {
    int block = 0;
    const int r = FindIDBlock(entry, block);
    if (r == 254) return false;
    if (r == 255) break;
    m_idbPos[static_cast<size_t>(m_idbCopies++)] = block;
    entry = block + 1;
  }
  return true;
}

// Gives each copy from firstCopy on the first run of m_physBlocksPerIdb free blocks after the
// previous copy's run; earlier copies keep their positions. With 2 blocks per copy and free blocks
// from 0, the copies land at 0, 2, 4 and so on. Fails when no run is found, keeping the positions
// set so far.
bool CRKAndroidDevice::ReserveIDBlock(int firstEntry, int firstCopy) {
  int entry = firstEntry;
  for (int copy = firstCopy; copy < kIdbCopies; ++copy) {
    const int b = FindFreeBlocks(entry, m_physBlocksPerIdb);
    if (b == 255) return false;
    m_idbPos[static_cast<size_t>(copy)] = b;
    entry = b + m_physBlocksPerIdb;
  }
  return true;
}

// Sets the m_blockState entry of each block of the copy to 1, staying within the map. It then
// reserves this copy and every later copy again, starting past those blocks.
bool CRKAndroidDevice::RelocateIDBlock(int copy) {
  if (copy < 0 || copy >= kIdbCopies) return false;
  const int first = m_idbPos[static_cast<size_t>(copy)];
  for (int i = 0; i < m_physBlocksPerIdb; ++i)
    if (first + i >= 0 && first + i < kBlockStateEntries) m_blockState[static_cast<size_t>(first + i)] = 1;
  return ReserveIDBlock(first + m_physBlocksPerIdb, copy);
}

// After a write, read or compare failure of a copy: erase it, then move it and
// the later copies to fresh blocks. -1 when they moved.
int CRKAndroidDevice::FailCopy(int copy, const char* eraseMessage, int eraseCode, int failCode) {
  const int rc = EraseBlockBatches(0, static_cast<uint32_t>(m_idbPos[static_cast<size_t>(copy)]), m_physBlocksPerIdb,
                                   kEraseNormal);
  // An erase error other than a block failure returns eraseCode. Otherwise the copy and the later
  // ones move, giving -1, or failCode when no free run is left.
  if (rc != kRkSuccess && rc != kRkBlockFailed) {
    Error("%s,RetCode(%d)", eraseMessage, rc);
    return eraseCode;
  }
  return RelocateIDBlock(copy) ? -1 : failCode;
}

// Writes one copy in runs that stay inside a block's valid area, reading every
// run back.
int CRKAndroidDevice::WriteCopyRuns(const uint8_t* data, const uint8_t* spare, uint32_t sectors, int copy) {
  constexpr uint32_t kRun = 16;
  std::vector<uint8_t> units(kRun * kRawSectorBytes), readBack(kRun * kRawSectorBytes);
  const uint32_t valid = m_validSectorsPerBlock;
  const uint32_t firstBlock = static_cast<uint32_t>(m_idbPos[static_cast<size_t>(copy)]);
  for (uint32_t k = 0; k < sectors;) {
    const uint32_t inBlock = k % valid;
    // A run stops at 16 sectors, at the end of the data, or at the end of the current block's
    // valid area: with 60 valid sectors, k = 50 gives a 10-sector run.
    const uint32_t run = std::min({sectors - k, kRun, valid - inBlock});
    // Sector k of the copy lies in block firstBlock + k / valid at offset k % valid, so a copy
    // uses only the first valid sectors of consecutive blocks. With 64 sectors per block and 60
    // valid, k = 60 goes to the start of block firstBlock + 1.
    const uint32_t address = (firstBlock + k / valid) * m_sectorsPerBlock + inBlock;
    for (uint32_t j = 0; j < run; ++j) {
      std::memcpy(&units[j * kRawSectorBytes], data + size_t{k + j} * kSectorBytes, kSectorBytes);
      std::memcpy(&units[j * kRawSectorBytes + kSectorBytes], spare + size_t{k + j} * kSpareBytes, kSpareBytes);
    }
    const std::span<uint8_t> runUnits(units.data(), run * kRawSectorBytes);
    int rc = m_comm->RKU_WriteSector(Link(), address, static_cast<uint16_t>(run), runUnits);
    if (rc != kRkSuccess) {
      Error("WriteIDBlock-->RKU_WriteSector failed,RetCode(%d)", rc);
      return FailCopy(copy, "WriteIDBlock-->RKU_WriteSector-->RKU_EraseBlock failed", -4, -3);
    }
    // The read buffer is reset to 0xFF for each run. Only the data part of each unit is compared,
    // not the spare bytes.
    std::fill(readBack.begin(), readBack.end(), 0xFF);
    rc = m_comm->RKU_ReadSector(Link(), address, static_cast<uint16_t>(run),
                                std::span<uint8_t>(readBack.data(), run * kRawSectorBytes));
    if (rc != kRkSuccess) {
      Error("WriteIDBlock-->RKU_ReadSector failed,RetCode(%d)", rc);
      return FailCopy(copy, "WriteIDBlock-->RKU_ReadSector-->RKU_EraseBlock failed", -6, -5);
    }
    for (uint32_t j = 0; j < run; ++j) {
      const uint8_t* expected = &units[j * kRawSectorBytes];
      const uint8_t* actual = &readBack[j * kRawSectorBytes];
      if (std::memcmp(expected, actual, kSectorBytes) == 0) continue;
      // On a mismatch, the expected and the read sector are dumped with a time prefix before the
      // copy is failed.
      const std::string prefix = DumpTimePrefix();
      SaveDump(prefix + "IDBfile.bin", expected, kSectorBytes);
      SaveDump(prefix + "IDBflash.bin", actual, kSectorBytes);
      Error("WriteIDBlock-->memcmp failed");
      return FailCopy(copy, "WriteIDBlock-->CheckData-->RKU_EraseBlock failed", -8, -7);
    }
    k += run;
  }
  return 0;
}

// Writes every copy at its m_idbPos place, erasing its blocks first when asked, and stops at the
// first failure. -1 means copies moved to new blocks; DownloadIdbToNand then rebuilds the block,
// because sector 1 records the positions, and retries. Zero block sizes return -4 before any
// division by them.
int CRKAndroidDevice::WriteIDBlock(const uint8_t* data, const uint8_t* spare, uint32_t sectors, bool eraseFirst) {
  if (m_validSectorsPerBlock == 0 || m_sectorsPerBlock == 0) return -4;
  for (int copy = 0; copy < kIdbCopies; ++copy) {
    if (eraseFirst) {
      const int rc = EraseBlockBatches(0, static_cast<uint32_t>(m_idbPos[static_cast<size_t>(copy)]),
                                       m_physBlocksPerIdb, kEraseNormal);
      if (rc != kRkSuccess) {
        Error("WriteIDBlock-->RKU_EraseBlock failed,RetCode(%d)", rc);
        // Any erase error, even a block failure, moves the copy: -1 when it moved, -2 when no room
        // is left.
        return RelocateIDBlock(copy) ? -1 : -2;
      }
    }
    const int r = WriteCopyRuns(data, spare, sectors, copy);
    if (r != 0) return r;
  }
  return 0;
}

// --- Direct LBA -------------------------------------------------------------------------

struct CRKAndroidDevice::Placement {
  // These defaults are the fixed direct-LBA layout. They are used unchanged when a ready block is
  // written or when blocks need no alignment.
  uint32_t firstLba = idb::kDirectFirstLba;
  uint32_t stride = idb::kDirectStride;
  uint32_t copies = kIdbCopies;
  uint32_t copySectors = 0;  // sectors written per copy
  bool spread = false;       // 2 KiB groups in 4 KiB slots
};

// Without block alignment, only the fit check applies to the fixed layout. With alignment, pages
// over 2 KiB spread each 4-sector group into an 8-sector slot, and the copy is rounded up to whole
// blocks. Copies then start at LBA s and follow back to back in the area AlignedCopyArea gives.
bool CRKAndroidDevice::DirectPlacement(uint32_t length, Placement& p) {
  p = Placement{};
  p.copySectors = length;
  if (!m_cap.blockAlignedIdb) {
    // Copies 1024 sectors apart: a longer block would overwrite the next copy.
    if (length > idb::kDirectStride) {
      Error("WriteIDBWithDirect-->ID block of %u sectors does not fit between copies 1024 sectors apart", length);
      return false;
    }
    return true;
  }
  // A zero sectors-per-block value counts as 1, so the rounding never divides by zero.
  const uint32_t s = m_sectorsPerBlock ? m_sectorsPerBlock : 1;
  uint32_t copyLength = length;
  if (m_pageSizeKb > 2) {
    p.spread = true;
    // For example, 10 sectors make 3 groups and take 24 sectors.
    copyLength = (length + 3) / 4 * 8;
  }
  p.copySectors = (copyLength + s - 1) / s * s;
  p.firstLba = s;
  p.stride = p.copySectors;
  const uint32_t area = AlignedCopyArea(s);
  // With 16-sector blocks and 32-sector copies the area is 2032 sectors and holds 63 copies. A
  // block of 2048 sectors or more leaves no area, so placement fails.
  p.copies = p.stride ? area / p.stride : 0;
  if (p.copies == 0) {
    Error("WriteIDBWithDirect-->no ID-block copy of %u sectors fits the %u sectors from LBA %u", p.copySectors, area,
          s);
    return false;
  }
  return true;
}

// The copies fill the first 2048 sectors after the first block.
uint32_t CRKAndroidDevice::AlignedCopyArea(uint32_t s) const { return s < 2048 ? 2048 - s : 0; }

// Writes the ID block to each copy place by LBA. With an empty ready span, the block is built at
// m_idbLength sectors and laid out per DirectPlacement. Otherwise the ready bytes are written as
// they are, with the default placement and only whole sectors. Returns -1 for allocation, -2 for a
// build failure, and -3 for a placement or write failure.
int CRKAndroidDevice::WriteIDBWithDirect(std::span<const uint8_t> ready) {
  Placement p;
  std::vector<uint8_t> built;
  std::span<const uint8_t> copy = ready;
  if (ready.empty()) {
    if (!DirectPlacement(m_idbLength, p)) return -3;
    std::vector<uint8_t> idb;
    try {
      idb.assign(size_t{m_idbLength} * kSectorBytes, 0);
      built.assign(size_t{p.copySectors} * kSectorBytes, 0);
    } catch (const std::bad_alloc&) {
      Error("WriteIDBWithDirect-->new memory failed,err(%d)", 12);
      return -1;
    }
    const int r = m_cap.newIdb ? MakeNewIDBlockData(idb) : MakeIDBlockData(idb);
    if (r != 0) {
      Error("WriteIDBWithDirect-->MakeIDBlockData,RetCode(%d)", r);
      return -2;
    }
    if (p.spread) {
      // Each 2048-byte group goes to the start of a 4096-byte slot, and the rest of the slot stays
      // zero.
      for (size_t group = 0; group * 2048 < idb.size(); ++group)
        std::memcpy(&built[group * 4096], &idb[group * 2048], std::min<size_t>(2048, idb.size() - group * 2048));
    } else {
      std::copy(idb.begin(), idb.end(), built.begin());
    }
    copy = built;
  } else {
    p.copySectors = static_cast<uint32_t>(ready.size() / kSectorBytes);
  }
  for (uint32_t c = 0; c < p.copies; ++c) {
    const uint32_t base = p.firstLba + c * p.stride;
    for (uint32_t done = 0; done < p.copySectors;) {
      // Requests carry at most 1024 sectors each.
      const uint32_t n = std::min<uint32_t>(1024, p.copySectors - done);
      const int rc = m_comm->RKU_WriteLBA(Link(), base + done, static_cast<uint16_t>(n),
                                          copy.subspan(size_t{done} * kSectorBytes, size_t{n} * kSectorBytes));
      if (rc != kRkSuccess) {
        Error("WriteIDBWithDirect-->RKU_WriteLBA failed,ret(%d),lba(%d)", rc, static_cast<int>(base + done));
        return -3;
      }
      done += n;
    }
  }
  return 0;
}

// Reads the first 1024 sectors at each fixed copy place and returns true at the first copy whose
// tags match. Buffer then holds that copy as stored, with sectors 0, 2 and 3 still scrambled. The
// buffer must hold 1024 sectors.
bool CRKAndroidDevice::GetOldIDBAll(std::span<uint8_t> buffer) {
  constexpr uint32_t kSectors = 1024;
  if (buffer.size() < kSectors * kSectorBytes) return false;
  for (int c = 0; c < kIdbCopies; ++c) {
    const uint32_t lba = idb::kDirectFirstLba + static_cast<uint32_t>(c) * idb::kDirectStride;
    const int rc = m_comm->RKU_ReadLBA(Link(), lba, kSectors, buffer.first(kSectors * kSectorBytes));
    if (rc != kRkSuccess) {
      Error("GetOldIDBAll-->RKU_ReadLBA failed,err(%d)", rc);
      return false;
    }
    uint8_t s0[kSectorBytes];
    std::memcpy(s0, buffer.data(), kSectorBytes);
    Descramble(s0);
    if (TagsMatch(s0, buffer.data() + kSectorBytes)) return true;
  }
  return false;
}

// Reads the four header sectors at each fixed copy place and counts matching copies in
// m_idbCopies. The last match is kept in m_oldSector with all sectors plain; m_idbPos is not set
// here. When nothing matches, m_oldSector stays as it was. Returns false only for a read failure.
bool CRKAndroidDevice::GetOldIDBData() {
  m_idbCopies = 0;
  std::vector<uint8_t> sectors(4 * kSectorBytes), last;
  for (int c = 0; c < kIdbCopies; ++c) {
    const uint32_t lba = idb::kDirectFirstLba + static_cast<uint32_t>(c) * idb::kDirectStride;
    const int rc = m_comm->RKU_ReadLBA(Link(), lba, 4, sectors);
    if (rc != kRkSuccess) {
      Error("GetOldIDBData-->RKU_ReadLBA failed,err(%d)", rc);
      return false;
    }
    // Sector 0 is descrambled in place for the tag check, so the kept copy needs only sectors 2
    // and 3 descrambled afterwards.
    Descramble(sectors.data());
    if (!TagsMatch(sectors.data(), sectors.data() + kSectorBytes)) continue;
    ++m_idbCopies;
    last = sectors;
  }
  if (m_idbCopies > 0) {
    for (size_t i = 0; i < 4; ++i) {
      m_oldSector[i].assign(last.begin() + static_cast<ptrdiff_t>(i * kSectorBytes),
                            last.begin() + static_cast<ptrdiff_t>((i + 1) * kSectorBytes));
    }
    Descramble(m_oldSector[2].data());
    Descramble(m_oldSector[3].data());
  }
  return true;
}

// Sectors 0, 2 and 3 are stored scrambled, each in a 528-byte unit.
void CRKAndroidDevice::PlainHeaders(const uint8_t* units, HeaderSectors& out) const {
  for (size_t i = 0; i < 4; ++i) {
    std::memcpy(out[i].data(), units + i * kRawSectorBytes, kSectorBytes);
    // Sector 1 is copied as stored.
    if (i != 1) Descramble(out[i].data());
  }
}

// Loads the header of the found NAND copies into m_oldSector as plain sectors, through
// GetWriteBackData with the found copy count. Returns false when no copy was found or the read
// fails.
bool CRKAndroidDevice::GetOldSectorData() {
  if (m_idbCopies <= 0) return false;
  std::vector<uint8_t> units(4 * kRawSectorBytes);
  if (!GetWriteBackData(m_idbCopies, units.data())) {
    Error("GetOldSectorData-->GetWriteBackData failed");
    return false;
  }
  HeaderSectors plain;
  PlainHeaders(units.data(), plain);
  for (size_t i = 0; i < 4; ++i) m_oldSector[i].assign(plain[i].begin(), plain[i].end());
  return true;
}

// --- Preparation and download ------------------------------------------------------------

int CRKAndroidDevice::FindOldIDB() {
  // Builds the block state map and finds the NAND ID blocks. It then keeps sector 3 of the found
  // block in m_savedSector3 with its CRC, or looks for a backup when none was found; the result of
  // that search is not checked. Returns -5, -20 or -1 on failure.
  if (!BuildBlockStateMap(0)) {
    Error("PrepareIDB-->BuildBlockStateMap failed");
    return -5;
  }
  m_uidWritten = 0;
  if (!FindAllIDB()) {
    Error("PrepareIDB-->FindAllIDB failed");
    return -20;
  }
  // The saved sector goes with its CRC: a CRC left from an earlier look would
  // have BufferWriteBack keep an empty sector as if it held records.
  m_savedSector3.fill(0);
  m_savedSector3Crc = 0;
  if (m_idbCopies == 0) {
    FindBackupBuffer();
    return 0;
  }
  std::vector<uint8_t> units(4 * kRawSectorBytes);
  if (!GetWriteBackData(m_idbCopies, units.data())) {
    Error("PrepareIDB-->GetWriteBackData failed");
    return -1;
  }
  HeaderSectors plain;
  PlainHeaders(units.data(), plain);
  const uint8_t* s2 = plain[2].data();
  const uint8_t* s3 = plain[3].data();
  m_sector3CrcFound = 0;
  // The stored sector-3 CRC and the custom data place are taken only when sector 2 carries the CRC
  // tag.
  if (le::HasTag(s2 + idb::kS2CrcTag, "CRC")) {
    m_sector3CrcFound = 1;
    m_sector3CrcStored = le::Get16(s2 + idb::kS2Crc3);
    m_customDataOffset = le::Get16(s2 + idb::kS2CustomOffset);
    m_customDataLength = le::Get16(s2 + idb::kS2CustomLength);
  }
  // The saved CRC is always recomputed from sector 3 itself; a mismatch with the stored CRC is
  // only logged.
  m_savedSector3Crc = Crc16Xmodem(s3, kSectorBytes);
  if (m_sector3CrcFound && m_sector3CrcStored != m_savedSector3Crc) Error("PrepareIDB-->Check sector3 crc failed");
  std::memcpy(m_savedSector3.data(), s3, kSectorBytes);
  return 0;
}

// Logs each chip select, numbered from 1. The first chip select must be present, else -2.
int CRKAndroidDevice::ListChipSelects() {
  for (int cs = 1; cs <= 8; ++cs)
    if (m_chipSelectMap & (1u << (cs - 1)))
      Info("CS(%d)\t\t(%dMB)\t\t(%s)", cs, static_cast<int>(m_flashSizeMb), m_manufacturer.c_str());
  if (!(m_chipSelectMap & 1)) {
    Error("PrepareIDB-->No Found 1st Flash CS");
    return -2;
  }
  return 0;
}

// Clears blankDevice, requires the first chip select, and resets both disk sizes on devices
// without direct LBA. It then hands over to PrepareFoundIDB.
int CRKAndroidDevice::PrepareIDB(int& blankDevice) {
  blankDevice = 0;
  if (const int r = ListChipSelects(); r != 0) return r;
  if (!m_cap.directLba) m_firstDiskSize = m_secondDiskSize = 0;
  return PrepareFoundIDB(blankDevice);
}

// Prepares the old ID-block data and, for a rewrite, the new copy positions. Direct-LBA devices
// only need the old sector 3, and a new-layout ID block needs nothing. On raw NAND the USB mode
// decides: Maskrom accepts a blank device, while Loader mode requires an ID block.
int CRKAndroidDevice::PrepareFoundIDB(int& blankDevice) {
  blankDevice = 0;
  if (m_cap.directLba) {
    if (m_cap.newIdb) return 0;
    if (!GetOldIDBData()) return -3;
    // Sector 3 and the custom data place come from the found copy. Without a copy they come from
    // the backup at kBackupLba.
    if (!m_oldSector[3].empty()) {
      m_savedSector3Crc = Crc16Xmodem(m_oldSector[3].data(), kSectorBytes);
      m_customDataOffset = le::Get16(&m_oldSector[2][idb::kS2CustomOffset]);
      m_customDataLength = le::Get16(&m_oldSector[2][idb::kS2CustomLength]);
      std::memcpy(m_savedSector3.data(), m_oldSector[3].data(), kSectorBytes);
    } else {
      FindBackupSector3();
    }
    return 0;
  }

  if (const int r = FindOldIDB(); r != 0) return r;

  const bool newLoader = IsRewriteWithNewLoader(m_jobKind);
  const bool rewrite = newLoader || IsRewriteKeepingLoader(m_jobKind);
  // In Maskrom mode, a device without an ID block sets blankDevice. For a rewrite, the existing
  // copies are erased, and new positions are reserved from block 0 with sizes from the image's
  // loader.
  if (m_usbType == Maskrom) {
    if (m_idbCopies == 0) {
      blankDevice = 1;
    } else {
      if (!GetOldSectorData()) {
        Error("PrepareIDB-->Maskrom-->GetOldSectorData failed");
        return -6;
      }
      if (!rewrite) return 0;
      // Only the first block of each found copy is erased here.
      for (int i = 0; i < m_idbCopies; ++i) {
        const int rc = m_comm->RKU_EraseBlock(Link(), 0, static_cast<uint32_t>(m_idbPos[static_cast<size_t>(i)]), 1,
                                              kEraseNormal);
        if (rc != kRkSuccess) {
          Error("PrepareIDB-->Maskrom-->RKU_EraseBlock failed,RetCode(%d)", rc);
          return -7;
        }
      }
    }
    if (rewrite) {
      if (!CalcIDBCount(true)) {
        Error("PrepareIDB-->Maskrom-->CalcIDBCount failed");
        return -14;
      }
      if (!ReserveIDBlock(0, 0)) {
        Error("PrepareIDB-->Maskrom-->ReserveIDBlock failed");
        return -8;
      }
    }
    return 0;
  }
  if (m_usbType != Loader) {
    Error("PrepareIDB-->UsbType is invalid");
    return -13;
  }
  // In Loader mode a missing ID block is an error; ExportNoIDBData first dumps diagnostics when
  // logging is on.
  if (m_idbCopies == 0) {
    ExportNoIDBData();
    Error("PrepareIDB-->Loader-->No Found IDB");
    return -12;
  }
  if (!GetOldSectorData()) {
    Error("PrepareIDB-->Loader-->GetOldSectorData failed");
    return -9;
  }
  if (!rewrite) return 0;
  // A new loader takes its sizes from the image. Otherwise the sizes come from the old sectors 0
  // and 1, so the block keeps its length.
  if (!CalcIDBCount(newLoader)) {
    Error("PrepareIDB-->Loader-->CalcIDBCount failed");
    return -16;
  }
  const uint32_t valid = m_validSectorsPerBlock ? m_validSectorsPerBlock : 1;
  // The old block count uses the same rounding as m_physBlocksPerIdb, so equal counts mean the
  // found copies can stay. With 256 valid sectors, 300 old and 400 new sectors both need 2 blocks.
  const uint32_t oldBlocks = (OldIdbLength(nullptr, nullptr) + valid - 1) / valid;
  const bool sameSize = oldBlocks == m_physBlocksPerIdb;
  // With copies missing and the same size, the found copies stay and the missing ones go after the
  // last found. With a different size, only a new loader may place all copies again from block 0.
  // With all copies found and the same size, the positions stay as found.
  if (m_idbCopies < kIdbCopies) {
    if (sameSize) {
      if (!ReserveIDBlock(m_idbPos[static_cast<size_t>(m_idbCopies - 1)] + m_physBlocksPerIdb, m_idbCopies)) {
        Error("PrepareIDB-->Loader-->ReserveIDBlock failed");
        return -11;
      }
    } else if (!newLoader) {
      Error("PrepareIDB-->Check PhyBlokcPerIDB failed");
      return -18;
    } else if (!ReserveIDBlock(0, 0)) {
      Error("PrepareIDB-->Loader-->ReserveIDBlock failed");
      return -11;
    }
  } else if (!sameSize) {
    if (!newLoader) {
      Error("PrepareIDB-->Check PhyBlokcPerIDB2 failed");
      return -19;
    }
    if (!ReserveIDBlock(0, 0)) {
      Error("PrepareIDB-->Loader-->ReserveIDBlock2 failed");
      return -15;
    }
  }
  // When the loader is kept, the last copy must lie below the old sector 1's reserved-block count,
  // the count IdbEraseCount uses when erasing.
  if (!newLoader && m_idbPos[kIdbCopies - 1] >= le::Get16(&m_oldSector[1][idb::kS1ReservedBlocks])) {
    Error("PrepareIDB-->ReserveIDBlock beyond reserved block limit");
    return -17;
  }
  return 0;
}

// Direct-LBA devices get sizes from the image and one LBA write pass, with writtenByLba set. Raw
// NAND gets up to 20 build-and-write attempts. After those comes a low format when MakeSector1
// found the backup larger than the old first disk.
int CRKAndroidDevice::DownloadIDBlock(int& writtenByLba) {
  writtenByLba = 0;
  if (m_cap.directLba) {
    if (m_cap.newIdb) Info("DownloadIDBlock-->New IDB");
    if (!CalcIDBCount(true)) {
      Error("DownloadIDBlock-->CalcIDBCount failed");
      return -1;
    }
    if (WriteIDBWithDirect() != 0) {
      Error("DownloadIDBlock-->WriteIDBWithDirect failed");
      return -2;
    }
    writtenByLba = 1;
    return 0;
  }
  return DownloadIdbToNand(20, [this] {
    int supported = 0;
    if (m_idbGrowth && !LowerFormatDevice(supported)) {
      Error("DownloadIDBlock-->LowerFormatDevice failed");
      return -6;
    }
    return 0;
  });
}

// Rebuilds the block and spare bytes on every attempt, because a relocation changes m_idbPos,
// which sector 1 records. Buffers are reset each time: zeros for the block padding, 0xFF for the
// spare bytes MakeSpareData expects. Only -1 from WriteIDBlock retries; other write failures give
// -4, a build failure -2, a spare failure -3, and running out of attempts -5.
int CRKAndroidDevice::DownloadIdbToNand(int attempts, const std::function<int()>& afterWrite) {
  std::vector<uint8_t> block(size_t{m_idbLength} * kSectorBytes), spare(size_t{m_idbLength} * kSpareBytes);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    std::fill(block.begin(), block.end(), 0);
    std::fill(spare.begin(), spare.end(), 0xFF);
    const int r = m_cap.newIdb ? MakeNewIDBlockData(block) : MakeIDBlockData(block);
    if (r != 0) {
      Error("DownloadIDBlock-->MakeIDBlockData,RetCode(%d)", r);
      return -2;
    }
    if (!MakeSpareData(block.data(), m_idbLength, spare.data())) {
      Error("DownloadIDBlock-->MakeSpareData failed");
      return -3;
    }
    const int w = WriteIDBlock(block.data(), spare.data(), m_idbLength, true);
    // After a successful write, the result of afterWrite is returned as it is.
    if (w == 0) return afterWrite ? afterWrite() : 0;
    if (w != -1) return -4;
  }
  return -5;
}

}  // namespace tessel
