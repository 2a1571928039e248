// Erasing, the bad-block map and reads of NAND ID-block areas.
#include <algorithm>
#include <cstring>
#include <vector>

#include "flashing/rk_device.h"

namespace tessel {

// Erases the whole flash through LBA commands in chunks of 1024 sectors on NOR or 0x8000
// otherwise. The flash size in MB times 2048 gives its sector count; for example, 8 MB on NOR is
// 16384 sectors, or 16 chunks. Progress is reported after every eighth chunk (First, then More),
// and a closing Final report follows.
bool CRKDevice::EraseEmmc() {
  const uint64_t total = uint64_t{m_flashSizeMb} * 2048;
  const uint32_t chunk = m_nor ? 1024 : 0x8000;
  uint64_t offset = 0;
  uint32_t chunks = 0;
  int state = kProgressFirst;
  while (offset < total) {
    // The last chunk takes only what remains, so the erase never runs past the flash size.
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(chunk, total - offset));
    const int rc = m_comm->RKU_EraseLBA(Link(), static_cast<uint32_t>(offset), static_cast<uint16_t>(count));
    if (rc != kRkSuccess) {
      Error("EraseEmmc-->RKU_EraseLBA failed,RetCode(%d),offset=0x%x,count=0x%x", rc,
            static_cast<uint32_t>(offset), count);
      return false;
    }
    offset += count;
    if (++chunks % 8 == 0) {
      Progress(kProgressEraseFlash, total, offset, state);
      state = kProgressMore;
    }
  }
  // The Final report is sent even when the flash is shorter than eight chunks and no intermediate
  // report went out.
  Progress(kProgressEraseFlash, total, total, kProgressFinal);
  return true;
}

// Erases LBAs 0 to 8191, where the ID blocks lie: one call of 8192 sectors, or eight calls of 1024
// on NOR. The first failure ends the loop.
bool CRKDevice::EraseEmmcIDB() {
  const uint32_t chunk = m_nor ? 1024 : 8192;
  for (uint32_t lba = 0; lba < 8192; lba += chunk) {
    const int rc = m_comm->RKU_EraseLBA(Link(), lba, static_cast<uint16_t>(chunk));
    if (rc != kRkSuccess) {
      BareError("ERROR:EraseEmmcIDB-->RKU_EraseLBA failed,err=%d", rc);
      return false;
    }
  }
  return true;
}

int CRKDevice::EraseEmmcBlock(uint8_t chipSelect, uint32_t firstBlock, uint32_t count) {
  // Four sectors of 0xFF, written at the start of each block to mark it erased.
  std::vector<uint8_t> erased(4 * kRawSectorBytes, 0xFF);
  for (uint32_t i = 0; i < count; ++i) {
    // The chip select offsets the block by whole chips. For example, chip 1, m_blockCount 1024,
    // firstBlock 2 and 256 sectors per block give (2+1024)*256 = 262656.
    const uint64_t sector = (uint64_t{firstBlock} + i + uint64_t{chipSelect} * m_blockCount) * m_sectorsPerBlock;
    const int rc = m_comm->RKU_WriteSector(Link(), static_cast<uint32_t>(sector), 4, erased);
    if (rc != kRkSuccess) {
      Error("EraseEmmcBlock-->RKU_WriteSector failed,RetCode(%d)", rc);
      return rc;
    }
  }
  return kRkSuccess;
}

// Erases in batches of at most 16 blocks: 40 blocks go as 16, 16 and 8. A batch with a bad block
// (kRkBlockFailed) does not stop the rest, but that code is returned at the end. Any other error
// returns at once.
int CRKDevice::EraseBlockBatches(uint8_t chipSelect, uint32_t firstBlock, uint32_t count, uint8_t type) {
  int result = kRkSuccess;
  while (count > 0) {
    const uint32_t batch = std::min<uint32_t>(16, count);
    const int rc = m_comm->RKU_EraseBlock(Link(), chipSelect, firstBlock, static_cast<uint16_t>(batch), type);
    if (rc != kRkSuccess && rc != kRkBlockFailed) return rc;
    if (rc == kRkBlockFailed) result = rc;
    firstBlock += batch;
    count -= batch;
  }
  return result;
}

bool CRKDevice::EraseMutilBlock(uint8_t chipSelect, uint32_t firstBlock, uint32_t count, bool force) {
  const int rc = EraseBlockBatches(chipSelect, firstBlock, count, force ? kEraseForced : kEraseNormal);
  // Bad blocks met while erasing still count as success.
  if (rc == kRkSuccess || rc == kRkBlockFailed) return true;
  Error("EraseMutilBlock-->RKU_EraseBlock failed,RetCode(%d)", rc);
  return false;
}

bool CRKDevice::BuildBlockStateMap(uint8_t chipSelect) {
  uint8_t bitmap[64] = {};
  // Asks for 512 blocks of chip `chipSelect`. A full success means no bad block, so the state map
  // is left unchanged.
  const int rc = m_comm->RKU_TestBadBlock(Link(), chipSelect, 0, 512, bitmap);
  if (rc == kRkSuccess) return true;
  if (rc != kRkBlockFailed) {
    Error("BuildBlockStateMap-->RKU_TestBadBlock failed,RetCode(%d)", rc);
    return false;
  }
  // Bit b%8 of byte b/8 marks block b as bad; blocks already marked stay marked.
  for (int block = 0; block < kBlockStateEntries; ++block)
    if (bitmap[block / 8] & (1u << (block % 8))) m_blockState[static_cast<size_t>(block)] = 1;
  return true;
}

int CRKDevice::FindFreeBlocks(int firstEntry, int runLength) const {
  // 255 is the "no run found" answer, both for bad arguments and for a search that finds nothing.
  if (runLength <= 0 || firstEntry < 0) return 255;
  // A run must end at entry 48 or earlier.
  for (int start = firstEntry; start + runLength - 1 <= kBlockStateEntries - 2; ++start) {
    bool free = true;
    // A run is free only if every entry in it is 0; the inner loop stops at the first used entry.
    for (int i = 0; i < runLength && free; ++i) free = m_blockState[static_cast<size_t>(start + i)] == 0;
    if (free) return start;
  }
  return 255;
}

// Reads only the first m_validSectorsPerBlock sectors of each block and skips the rest, so `count`
// sectors can span several blocks. The buffer takes kRawSectorBytes per sector.
int CRKDevice::ReadMutilSector(uint32_t firstSector, uint32_t count, uint8_t* buffer) {
  if (m_sectorsPerBlock == 0 || m_validSectorsPerBlock == 0) return kRkArgumentError;
  uint32_t block = firstSector / m_sectorsPerBlock;
  const uint32_t inBlock = firstSector % m_sectorsPerBlock;
  // A start inside a block's skipped tail is refused.
  if (inBlock >= m_validSectorsPerBlock) return kRkArgumentError;
  uint32_t left = m_validSectorsPerBlock - inBlock;
  const uint32_t request = IsNanoFamily() ? 4 : 16;
  while (count > 0) {
    const uint32_t n = std::min({count, request, left});
    // For example, 256 sectors per block, 128 valid, and start 300 give block 1 and left = 84. The
    // first read is then at 256 + (128-84) = 300, and after 84 sectors the read moves on to sector
    // 512.
    const uint32_t sector = block * m_sectorsPerBlock + (m_validSectorsPerBlock - left);
    const int rc = m_comm->RKU_ReadSector(Link(), sector, static_cast<uint16_t>(n),
                                          std::span<uint8_t>(buffer, n * kRawSectorBytes));
    if (rc != kRkSuccess) {
      Error("ReadMutilSector-->RKU_ReadSector failed,RetCode(%d)", rc);
      return rc;
    }
    buffer += n * kRawSectorBytes;
    count -= n;
    left -= n;
    if (left == 0) {
      ++block;
      left = m_validSectorsPerBlock;
    }
  }
  return kRkSuccess;
}

namespace {

// Whether the data of two ID-block reads agree: the 512 data bytes of every
// sector, or on the nano family 2048 consecutive bytes of every group of four
// 528-byte units (sectors x 512 bytes for a last, shorter group).
bool SameIdbData(const uint8_t* a, const uint8_t* b, uint32_t sectors, bool nano) {
  if (!nano) {
    for (uint32_t i = 0; i < sectors; ++i)
      if (std::memcmp(a + i * kRawSectorBytes, b + i * kRawSectorBytes, kSectorBytes) != 0) return false;
    return true;
  }
  for (uint32_t i = 0; i < sectors; i += 4) {
    // For example, 10 sectors are compared as groups of 4, 4 and 2, that is 2048, 2048 and 1024
    // bytes.
    const uint32_t n = std::min<uint32_t>(4, sectors - i);
    if (std::memcmp(a + i * kRawSectorBytes, b + i * kRawSectorBytes, n * kSectorBytes) != 0) return false;
  }
  return true;
}

}  // namespace

// Reads up to kIdbCopies ID-block copies until two consecutive good reads agree. The first good
// read lands in `buffer` as the reference; later reads go to `work`. Failed reads are skipped.
bool CRKDevice::GetIDBData(int copies, uint8_t* buffer, uint32_t sectors) {
  std::vector<uint8_t> work(size_t{sectors} * kRawSectorBytes);
  int reference = -1;
  copies = std::clamp(copies, 0, kIdbCopies);
  for (int i = 0; i < copies; ++i) {
    uint8_t* target = reference < 0 ? buffer : work.data();
    const int rc = ReadMutilSector(static_cast<uint32_t>(m_idbPos[static_cast<size_t>(i)]) * m_sectorsPerBlock,
                                   sectors, target);
    if (rc != kRkSuccess) {
      Error("GetIDBData-->RKU_ReadSector failed,RetCode(%d)", rc);
      continue;
    }
    if (reference < 0) {
      reference = i;
      continue;
    }
    // Agreement with the reference ends the search with that data in `buffer`.
    if (SameIdbData(buffer, work.data(), sectors, IsNanoFamily())) return true;
    Error("GetIDBData-->memcmp failed,src(%d),Dst(%d)", reference, i);
    // On a mismatch the newer copy becomes the reference, so each copy is compared with the one
    // read before it.
    std::memcpy(buffer, work.data(), work.size());
    reference = i;
  }
  // True whenever at least one copy was read, even if no two copies agreed.
  return reference >= 0;
}

}  // namespace tessel
