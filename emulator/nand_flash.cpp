/*
 * Keeps flash contents in a map from a packed chip-select/block key to one heap buffer per written
 * block, so untouched blocks cost no memory and read as 0xFF. Read and Write turn a raw sector
 * number into chip, block and sector-in-block through Locate. They then walk sector by sector,
 * stepping into the next block when the in-block index reaches sectorsPerBlock. The bad-block
 * sets, the block buffers and the two host counters are shared state behind one mutex. MarkBad
 * adds grown marks, which Write and non-forced Erase then skip; Erase drops both the buffers and
 * the grown marks.
 */
#include "emulator/nand_flash.h"

#include <algorithm>
#include <cstring>

#include "emulator/spare_bch.h"

namespace tessel::emu {
namespace {

// Puts the chip select in the high 32 bits and the block in the low 32, so keys of one chip sort
// together and never collide across chips.
uint64_t Key(uint8_t cs, uint32_t block) { return uint64_t(cs) << 32 | block; }

std::set<uint64_t> Keys(const std::vector<BadBlock>& blocks) {
  std::set<uint64_t> out;
  for (const auto& b : blocks) out.insert(Key(b.chipSelect, b.block));
  return out;
}

}  // namespace

NandGeometry NandGeometry::From(const RockusbProfile& profile) {
  NandGeometry g;
  g.chipSelectMap = profile.flashInfo.chipSelectMap;
  g.blocksPerChip = profile.BlocksPerChip();
  g.sectorsPerBlock = profile.flashInfo.blockSizeSectors;
  g.pageSectors = profile.flashInfo.pageSizeSectors;
  return g;
}

NandFlash::NandFlash(NandGeometry geometry, const std::vector<BadBlock>& factoryBad, bool strictProgram)
    : geometry_(geometry), strictProgram_(strictProgram), factoryBad_(Keys(factoryBad)) {}

// Fails when the geometry is empty, the chip is absent, or the run would pass the chip's last
// sector. Example: 1024 blocks of 256 sectors give 262144 sectors per chip, so sector 262400 is
// chip 1, in-chip sector 256, which is block 1, sector 0.
bool NandFlash::Locate(uint32_t sector, uint32_t count, uint8_t& cs, uint32_t& block, uint32_t& n) const {
  const uint64_t perChip = uint64_t(geometry_.blocksPerChip) * geometry_.sectorsPerBlock;
  if (perChip == 0) return false;
  const uint64_t chip = sector / perChip;
  if (chip >= 8 || !geometry_.HasChip(static_cast<uint8_t>(chip))) return false;
  const uint64_t inChip = sector % perChip;
  if (count > perChip - inChip) return false;  // runs do not cross chips
  cs = static_cast<uint8_t>(chip);
  block = static_cast<uint32_t>(inChip / geometry_.sectorsPerBlock);
  n = static_cast<uint32_t>(inChip % geometry_.sectorsPerBlock);
  return true;
}

NandFlash::Result NandFlash::Read(uint32_t sector, uint32_t count, std::span<uint8_t> out) const {
  uint8_t cs = 0;
  uint32_t block = 0, n = 0;
  // The buffer check runs before Locate, so a short buffer also reports kOutOfRange.
  if (out.size() < size_t(count) * kSectorBytes || !Locate(sector, count, cs, block, n)) return Result::kOutOfRange;
  std::lock_guard lock(mutex_);
  const uint32_t spb = geometry_.sectorsPerBlock, valid = geometry_.ValidSectorsPerBlock();
  // Bad blocks are read like any other block; only blocks with no buffer differ, and they fill the
  // sector with 0xFF.
  for (uint32_t i = 0; i < count; ++i, ++n) {
    if (n == spb) {
      n = 0;
      ++block;
    }
    // Sectors at or past ValidSectorsPerBlock count as tail accesses; for example, 256 sectors
    // with 8-sector pages leave 128 valid.
    if (n >= valid) ++tailAccesses_;
    uint8_t* dst = out.data() + size_t(i) * kSectorBytes;
    const auto it = blocks_.find(Key(cs, block));
    if (it == blocks_.end()) std::memset(dst, 0xFF, kSectorBytes);
    else std::memcpy(dst, it->second.get() + size_t(n) * kSectorBytes, kSectorBytes);
  }
  return Result::kOk;
}

NandFlash::Result NandFlash::Write(uint32_t sector, uint32_t count, std::span<const uint8_t> in) {
  uint8_t cs = 0;
  uint32_t block = 0, n = 0;
  if (in.size() < size_t(count) * kSectorBytes || !Locate(sector, count, cs, block, n)) return Result::kOutOfRange;
  std::lock_guard lock(mutex_);
  const uint32_t spb = geometry_.sectorsPerBlock, valid = geometry_.ValidSectorsPerBlock();
  Result result = Result::kOk;
  // Each sector is handled on its own: a bad block or an unerased page sets the result and moves
  // on, so the later sectors are still written and the status of the last failing sector is
  // returned.
  for (uint32_t i = 0; i < count; ++i, ++n) {
    if (n == spb) {
      n = 0;
      ++block;
    }
    const uint64_t key = Key(cs, block);
    if (factoryBad_.count(key) || grownBad_.count(key)) {
      result = Result::kBadBlock;
      continue;
    }
    if (n >= valid) ++tailAccesses_;
    const uint8_t* src = in.data() + size_t(i) * kSectorBytes;
    // The parity check only counts; the sector is stored either way.
    if (!SpareBch::Valid(std::span<const uint8_t, kSectorBytes>(src, kSectorBytes))) ++badParityWrites_;
    auto& data = blocks_[key];
    if (!data) {
      // A block's first write allocates the whole block filled with 0xFF, matching what Read
      // returns for blocks with no buffer.
      data = std::make_unique<uint8_t[]>(size_t(spb) * kSectorBytes);
      std::memset(data.get(), 0xFF, size_t(spb) * kSectorBytes);
    }
    uint8_t* dst = data.get() + size_t(n) * kSectorBytes;
    if (strictProgram_) {
      // A program can only clear bits; a page that is not erased keeps what it had.
      if (std::any_of(dst, dst + kSectorBytes, [](uint8_t b) { return b != 0xFF; })) {
        // Models programming over old data: the stored bits become the AND of old and new, so 0x0F
        // written over 0xF0 leaves 0x00.
        for (size_t b = 0; b < kSectorBytes; ++b) dst[b] &= src[b];
        result = Result::kNotErased;
        continue;
      }
    }
    std::memcpy(dst, src, kSectorBytes);
  }
  return result;
}

NandFlash::Result NandFlash::Erase(uint8_t chipSelect, uint32_t first, uint32_t count, bool forced) {
  // first may equal blocksPerChip only when count is 0, and comparing count with the difference
  // keeps first + count from overflowing.
  if (!geometry_.HasChip(chipSelect) || first > geometry_.blocksPerChip || count > geometry_.blocksPerChip - first)
    return Result::kOutOfRange;
  std::lock_guard lock(mutex_);
  Result result = Result::kOk;
  for (uint32_t b = first; b < first + count; ++b) {
    const uint64_t key = Key(chipSelect, b);
    if (factoryBad_.count(key) || (!forced && grownBad_.count(key))) {
      result = Result::kBadBlock;
      continue;
    }
    // Removing the buffer makes the block read as 0xFF again; a forced erase also drops its
    // grown-bad mark here.
    grownBad_.erase(key);
    blocks_.erase(key);
  }
  return result;
}

bool NandFlash::BadBlockMap(uint8_t chipSelect, uint32_t first, uint32_t count, std::span<uint8_t, 64> out) const {
  std::fill(out.begin(), out.end(), 0);
  // 64 bytes hold 512 bits, so longer requests are cut to 512 blocks.
  count = std::min<uint32_t>(count, 512);
  bool any = false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t block = uint64_t(first) + i;
    const bool bad = !geometry_.HasChip(chipSelect) ||
                     (block < geometry_.blocksPerChip && IsBad(chipSelect, static_cast<uint32_t>(block)));
    if (bad) {
      // Bit i%8 of byte i/8 stands for block first+i; for example, i = 9 sets bit 1 of byte 1.
      out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      any = true;
    }
  }
  return any;
}

bool NandFlash::IsBad(uint8_t chipSelect, uint32_t block) const {
  std::lock_guard lock(mutex_);
  const uint64_t key = Key(chipSelect, block);
  return factoryBad_.count(key) || grownBad_.count(key);
}

void NandFlash::MarkBad(uint8_t chipSelect, uint32_t block) {
  std::lock_guard lock(mutex_);
  grownBad_.insert(Key(chipSelect, block));
}

bool NandFlash::IsErased(uint8_t chipSelect, uint32_t block) const {
  std::lock_guard lock(mutex_);
  const auto it = blocks_.find(Key(chipSelect, block));
  // A block that was never written counts as erased; a written block counts only if every byte is
  // 0xFF.
  if (it == blocks_.end()) return true;
  const size_t n = size_t(geometry_.sectorsPerBlock) * kSectorBytes;
  return std::all_of(it->second.get(), it->second.get() + n, [](uint8_t b) { return b == 0xFF; });
}

uint64_t NandFlash::TailAccesses() const {
  std::lock_guard lock(mutex_);
  return tailAccesses_;
}

uint64_t NandFlash::BadParityWrites() const {
  std::lock_guard lock(mutex_);
  return badParityWrites_;
}

uint64_t NandFlash::StoredBytes() const {
  std::lock_guard lock(mutex_);
  // Counts whole blocks, so a single written sector adds its full block's size.
  return blocks_.size() * size_t(geometry_.sectorsPerBlock) * kSectorBytes;
}

}  // namespace tessel::emu
