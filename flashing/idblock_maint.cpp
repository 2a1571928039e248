// Erasing ID blocks and the whole flash, the bad-block scan, the sector-3
// backup and the diagnostics of a device without ID block.
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "flashing/idb_layout.h"
#include "flashing/rk_android_device.h"
#include "image/checksums.h"
#include "image/le_bytes.h"

namespace tessel {

// The reserved count comes from the device. No ID block reserves more than
// the 50 blocks of the map: a larger count would erase partitions after the
// ID-block area, and 0 would leave the ID block found in place, so either
// counts as 50.
int CRKAndroidDevice::IdbEraseCount() {
  int count = kBlockStateEntries;
  // The old sector 1 is used only when an ID block was found.
  if (m_idbCopies > 0 && !m_oldSector[1].empty()) {
    const int reserved = le::Get16(&m_oldSector[1][idb::kS1ReservedBlocks]);
    if (reserved >= 1 && reserved <= kBlockStateEntries) count = reserved;
  }
  Info("EraseIDB-->Erase count=%d.", count);
  return count;
}

// Erases the first IdbEraseCount blocks in the way that suits the device. Raw NAND uses
// EraseMutilBlock, preceded by EraseEmmcIDB on direct-LBA devices. eMMC without direct LBA uses
// EraseEmmcBlock. eMMC with direct LBA gets the blocks overwritten with 0xFF and then
// EraseEmmcIDB. Returns 0 or -1.
int CRKAndroidDevice::EraseIDB() {
  const auto blocks = static_cast<uint32_t>(IdbEraseCount());
  if (!m_emmc) {
    if (m_cap.directLba && !EraseEmmcIDB()) {
      Error("EraseIDB-->EraseEmmcIDB failed 2");
      return -1;
    }
    if (!EraseMutilBlock(0, 0, blocks, false)) {
      Error("EraseIDB-->EraseMutilBlock failed");
      return -1;
    }
    return 0;
  }
  if (!m_cap.directLba) {
    if (EraseEmmcBlock(0, 0, blocks) != kRkSuccess) {
      Error("EraseIDB-->EraseEmmcBlock failed");
      return -1;
    }
    return 0;
  }
  if (EraseDirectLBABlock(0, blocks) != kRkSuccess) {
    Error("EraseIDB-->EraseDirectLBABlock failed");
    return -1;
  }
  if (!EraseEmmcIDB()) {
    Error("EraseIDB-->EraseEmmcIDB failed");
    return -1;
  }
  return 0;
}

// Overwrites whole blocks with 0xFF by LBA, in requests of up to 32 sectors; the LBA is block
// times m_sectorsPerBlock plus the sectors already done. With 40 sectors per block, each block
// takes one 32-sector write and one 8-sector write. Stops at the first failure and returns its
// code.
int CRKAndroidDevice::EraseDirectLBABlock(uint32_t firstBlock, uint32_t count) {
  constexpr uint32_t kRequest = 32;
  const std::vector<uint8_t> erased(kRequest * kSectorBytes, 0xFF);
  for (uint32_t b = firstBlock; b < firstBlock + count; ++b) {
    for (uint32_t done = 0; done < m_sectorsPerBlock;) {
      const uint32_t n = std::min(kRequest, m_sectorsPerBlock - done);
      const int rc = m_comm->RKU_WriteLBA(Link(), b * m_sectorsPerBlock + done, static_cast<uint16_t>(n), erased);
      if (rc != kRkSuccess) {
        Error("EraseDirectLBABlock-->RKU_WriteLBA failed,RetCode(%d)", rc);
        return rc;
      }
      done += n;
    }
  }
  return kRkSuccess;
}

// eMMC and direct-LBA devices are erased with one call. Raw NAND is erased on each chip select set
// in the 8-bit map, 16 blocks per forced request. A block failure is tolerated; any other error
// stops with -1. Progress counts blocks over all selected chips, is reported every 8 requests, and
// is then sent once as final.
int CRKAndroidDevice::EraseAllBlocks() {
  if (m_emmc || m_cap.directLba) {
    if (!EraseEmmc()) {
      Error("EraseAllBlocks-->EraseEmmc failed");
      return -1;
    }
    return 0;
  }
  const uint64_t total = uint64_t{m_blockCount} * static_cast<unsigned>(std::popcount(m_chipSelectMap));
  uint64_t done = 0;
  uint32_t batches = 0;
  int state = kProgressFirst;
  for (uint8_t cs = 0; cs < 8; ++cs) {
    if (!(m_chipSelectMap & (1u << cs))) continue;
    for (uint32_t b = 0; b < m_blockCount;) {
      // The last request takes the remainder: 1000 blocks give 62 requests of 16 and one request
      // of 8.
      const uint32_t n = std::min<uint32_t>(16, m_blockCount - b);
      const int rc = m_comm->RKU_EraseBlock(Link(), cs, b, static_cast<uint16_t>(n), kEraseForced);
      if (rc != kRkSuccess && rc != kRkBlockFailed) {
        Error("EraseAllBlocks-->RKU_EraseBlock failed,RetCode(%d)", rc);
        return -1;
      }
      b += n;
      done += n;
      if (++batches % 8 == 0) {
        Progress(kProgressEraseFlash, total, done, state);
        state = kProgressMore;
      }
    }
  }
  Progress(kProgressEraseFlash, total, total, kProgressFinal);
  return 0;
}

// Fills the caller-provided report with a bad-block bitmap per selected chip, one bit per block.
// Blocks are tested in windows of 512, and each window answers 64 bytes. 1000 blocks give 2
// windows and 128 bytes per chip, and chips follow one another in chip-select order. Block
// failures are tolerated; other errors return -1.
int CRKAndroidDevice::GetBlocksState() {
  if (!m_blockStateReport) {
    Error("GetBlocksState-->No buffer to save block state");
    return -1;
  }
  BlockStateReport& report = *m_blockStateReport;
  const uint32_t windows = (m_blockCount + 511) / 512;
  const auto chips = static_cast<unsigned>(std::popcount(m_chipSelectMap));
  report.chipSelectMap = m_chipSelectMap;
  report.blockCount = m_blockCount;
  report.bitmapBytesPerChip = windows * 64;
  try {
    report.bitmap.assign(size_t{report.bitmapBytesPerChip} * chips, 0);
  } catch (const std::bad_alloc&) {
    Error("GetBlocksState-->new memory failed,blocks(%u)", m_blockCount);
    return -1;
  }
  const uint64_t total = uint64_t{windows} * chips;
  uint64_t done = 0;
  int state = kProgressFirst;
  size_t chip = 0;
  for (uint8_t cs = 0; cs < 8; ++cs) {
    if (!(m_chipSelectMap & (1u << cs))) continue;
    for (uint32_t w = 0; w < windows; ++w) {
      uint8_t* bits = &report.bitmap[chip * report.bitmapBytesPerChip + size_t{w} * 64];
      const int rc = m_comm->RKU_TestBadBlock(Link(), cs, w * 512, 512, std::span<uint8_t>(bits, 64));
      if (rc != kRkSuccess && rc != kRkBlockFailed) {
        Error("GetBlocksState-->RKU_TestBadBlock failed,RetCode(%d)", rc);
        return -1;
      }
      if (++done % 8 == 0) {
        Progress(kProgressTestBlock, total, done, state);
        state = kProgressMore;
      }
    }
    ++chip;
  }
  Progress(kProgressTestBlock, total, total, kProgressFinal);
  return 0;
}

// The two sectors of the sector-3 backup: tag, CRC and custom data place, then
// the saved sector 3.
std::vector<uint8_t> CRKAndroidDevice::BackupRecord() const {
  std::vector<uint8_t> record(2 * kSectorBytes, 0);
  // FindBackupSector3 and FindBackupBuffer look for this tag at offset 0, and TakeBackupRecord
  // reads the three fields back.
  le::PutText(record.data(), 4, std::string_view("CRC\0", 4));
  le::Put16(&record[idb::kBackupCrc], m_savedSector3Crc);
  le::Put16(&record[idb::kBackupCustomOffset], m_customDataOffset);
  le::Put16(&record[idb::kBackupCustomLength], m_customDataLength);
  std::memcpy(&record[kSectorBytes], m_savedSector3.data(), kSectorBytes);
  return record;
}

// The record's two sectors, each with spare bytes of its own (both marked as a first sector).
std::vector<uint8_t> CRKAndroidDevice::BackupUnits(uint16_t& sectors) {
  const std::vector<uint8_t> record = BackupRecord();
  // Each unit is a sector followed by its spare bytes, the raw form passed to RKU_WriteSector. The
  // spare starts as 0xFF, as MakeSpareData needs.
  std::vector<uint8_t> spare(2 * kSpareBytes, 0xFF), units(2 * kRawSectorBytes);
  for (size_t i = 0; i < 2; ++i) {
    MakeSpareData(&record[i * kSectorBytes], 1, &spare[i * kSpareBytes]);
    std::memcpy(&units[i * kRawSectorBytes], &record[i * kSectorBytes], kSectorBytes);
    std::memcpy(&units[i * kRawSectorBytes + kSectorBytes], &spare[i * kSpareBytes], kSpareBytes);
  }
  sectors = 2;
  return units;
}

// Stores the saved sector 3 in the backup place when the device has no ID block, where
// FindBackupSector3 or FindBackupBuffer can read it back. Always returns 1; failures are only
// logged.
int CRKAndroidDevice::BufferWriteBack() {
  if (m_cap.directLba) {
    // Sector 3 is cleared first because GetOldIDBData leaves m_oldSector untouched when it finds
    // no copy.
    m_oldSector[3].clear();
    GetOldIDBData();
    if (m_idbCopies > 0) {
      Error("BufferWriteBack-->Found IDB");
      return 1;
    }
    const bool empty = std::all_of(m_savedSector3.begin(), m_savedSector3.end(), [](uint8_t b) { return b == 0; });
    // Nothing is written when there is no custom data place and the saved sector is all zero.
    if (m_customDataOffset == 0 && m_customDataLength == 0 && empty) return 1;
    const std::vector<uint8_t> record = BackupRecord();
    const int rc = m_comm->RKU_WriteLBA(Link(), idb::kBackupLba, 2, record);
    if (rc != kRkSuccess) Error("BufferWriteBack-->RKU_WriteLBA failed,RetCode(%d)", rc);
    return 1;
  }
  FindAllIDB();
  if (m_idbCopies > 0) {
    Error("BufferWriteBack-->Found IDB");
    return 1;
  }
  // FindOldIDB resets this CRC to 0 before it looks for a sector to save, so 0 is taken as nothing
  // saved.
  if (m_savedSector3Crc == 0) {
    Info("BufferWriteBack-->Crc is zero");
    return 1;
  }
  uint16_t sectors = 0;
  const std::vector<uint8_t> units = BackupUnits(sectors);
  // Tries each backup block in turn. An erase or write failure moves on to the next block, and the
  // first success ends the loop.
  for (int block = idb::kBackupFirstBlock; block <= idb::kBackupLastBlock; ++block) {
    int rc = m_comm->RKU_EraseBlock(Link(), 0, static_cast<uint32_t>(block), 1, kEraseNormal);
    if (rc != kRkSuccess) {
      Error("BufferWriteBack-->RKU_EraseBlock failed,Block(%d),RetCode(%d)", block, rc);
      continue;
    }
    rc = m_comm->RKU_WriteSector(Link(), static_cast<uint32_t>(block) * m_sectorsPerBlock, sectors, units);
    if (rc != kRkSuccess) {
      Error("BufferWriteBack-->RKU_WriteSector failed,RetCode(%d)", rc);
      continue;
    }
    return 1;
  }
  Error("BufferWriteBack failed");
  return 1;
}

// A backup record ("CRC" tag): the saved CRC, the custom data place and the
// saved sector 3; a CRC that does not match the sector is replaced.
bool CRKAndroidDevice::TakeBackupRecord(const uint8_t* first, const uint8_t* second, const char* op) {
  m_savedSector3Crc = le::Get16(first + idb::kBackupCrc);
  m_customDataOffset = le::Get16(first + idb::kBackupCustomOffset);
  m_customDataLength = le::Get16(first + idb::kBackupCustomLength);
  const uint16_t crc = Crc16Xmodem(second, kSectorBytes);
  if (crc != m_savedSector3Crc) {
    Error("%s-->Check Crc Failed", op);
    // The CRC is replaced by the one computed from the sector itself, so later backup records
    // carry a matching value.
    m_savedSector3Crc = crc;
  }
  std::memcpy(m_savedSector3.data(), second, kSectorBytes);
  return true;
}

// The older backup layout ("RK28" tag) holds the records at other offsets.
void CRKAndroidDevice::ConvertOldBackup(const uint8_t* b, const char* op) {
  // The old layout keeps a CRC of its first 510 bytes in its last two bytes. A mismatch is only
  // logged, and the conversion goes on.
  if (Crc16Xmodem(b, 510) != le::Get16(b + 510)) Error("%s-->Check Crc Failed", op);
  uint8_t* s = m_savedSector3.data();
  struct Move {
    size_t from, size, to;
  };
  static constexpr Move kMoves[] = {{4, 2, 0},     {6, 30, 2},    {36, 24, 38},  {60, 382, 62},
                                    {449, 1, 451}, {450, 15, 452}, {465, 1, 467}, {466, 30, 468},
                                    {496, 1, 498}, {497, 6, 499}, {503, 1, 505}, {504, 6, 506}};
  // Each move copies size bytes from offset from of the old sector to offset to of the saved
  // sector. Bytes not covered keep their value, which is zero when FindOldIDB cleared the sector
  // before calling FindBackupBuffer.
  for (const Move& m : kMoves) std::memcpy(s + m.to, b + m.from, m.size);
  std::memset(s + 32, 0, 6);
  // The CRC is recomputed over the converted sector, so it matches the sector MakeSector3 will
  // start from.
  m_savedSector3Crc = Crc16Xmodem(s, kSectorBytes);
}

// Direct-LBA form: two plain sectors at kBackupLba, without spare bytes. A missing tag is not an
// error; only a failed read returns false.
bool CRKAndroidDevice::FindBackupSector3() {
  uint8_t record[2 * kSectorBytes];
  const int rc = m_comm->RKU_ReadLBA(Link(), idb::kBackupLba, 2, record);
  if (rc != kRkSuccess) {
    Error("FindBackupSector3-->RKU_ReadLBA failed,RetCode(%d)", rc);
    return false;
  }
  if (le::HasTag(record, "CRC"))
    TakeBackupRecord(record, record + kSectorBytes, "FindBackupSector3");
  else
    Info("FindBackupSector3-->No Found");
  return true;
}

// Raw NAND form: reads the first two raw units of each backup block and takes the first tagged
// one. The older RK28 layout is converted. In the CRC layout the second sector starts one raw unit
// in, past the first sector's spare. A failed read ends the search with false, and so does a
// missing tag in every block.
bool CRKAndroidDevice::FindBackupBuffer() {
  std::vector<uint8_t> units(2 * kRawSectorBytes);
  for (int block = idb::kBackupFirstBlock; block <= idb::kBackupLastBlock; ++block) {
    const int rc = m_comm->RKU_ReadSector(Link(), static_cast<uint32_t>(block) * m_sectorsPerBlock, 2, units);
    if (rc != kRkSuccess) {
      Error("FindBackupBuffer-->RKU_ReadSector failed,RetCode(%d)", rc);
      return false;
    }
    const uint8_t* first = units.data();
    if (le::HasTag(first, idb::kRk28Tag)) {
      ConvertOldBackup(first, "FindBackupBuffer");
      return true;
    }
    if (le::HasTag(first, "CRC")) return TakeBackupRecord(first, first + kRawSectorBytes, "FindBackupBuffer");
    Info("FindBackupBuffer-->No Found Tag");
  }
  return false;
}

// With logging on, dumps the block state map and the first 4 raw sectors of the first five free
// blocks. Returns false when a read fails or fewer than five free blocks turn up; blocks found
// before that are still dumped.
bool CRKAndroidDevice::ExportNoIDBData() {
  if (!m_log) return false;
  SaveDump("BlockState.bin", m_blockState.data(), m_blockState.size());
  std::vector<uint8_t> units(4 * kRawSectorBytes);
  int saved = 0;
  for (int entry = 0; saved < 5;) {
    const int block = FindFreeBlocks(entry, 1);
    if (block == 255) {
      Error("ExportNoIDBData-->no found valid block");
      return false;
    }
    const int rc = m_comm->RKU_ReadSector(Link(), static_cast<uint32_t>(block) * m_sectorsPerBlock, 4, units);
    if (rc != kRkSuccess) {
      Error("ExportNoIDBData-->RKU_ReadSector failed,RetCode(%d)", rc);
      return false;
    }
    SaveDump("ErrIDB" + std::to_string(block) + ".bin", units.data(), units.size());
    ++saved;
    // The next search starts past the block just dumped.
    entry = block + 1;
  }
  return true;
}

}  // namespace tessel
