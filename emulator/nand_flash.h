#pragma once
// Raw flash as the loader's sector and block commands see it: chip selects of
// erase blocks, each of `sectorsPerBlock` sectors of 512 data and 16 spare
// bytes. Erased content reads as 0xFF. Factory bad blocks come from the
// profile; grown ones from failed programs and erases. Only blocks that were
// written take memory. Thread-safe.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "emulator/device_profile.h"

namespace tessel::emu {

struct NandGeometry {
  uint8_t chipSelectMap = 0x01;   // bit n: chip select n populated (at most 8)
  uint32_t blocksPerChip = 0;
  uint32_t sectorsPerBlock = 0;
  uint32_t pageSectors = 4;

  // Sectors at the start of each block that carry ID-block data; the rest of
  // a block (its tail, with pages above 2 KiB) is never addressed by the host.
  uint32_t ValidSectorsPerBlock() const { return pageSectors ? sectorsPerBlock / pageSectors * 4 : 0; }
  bool HasChip(uint8_t cs) const { return cs < 8 && (chipSelectMap >> cs & 1); }
  static NandGeometry From(const RockusbProfile& profile);
};

class NandFlash {
 public:
  static constexpr size_t kDataBytes = 512;
  static constexpr size_t kSpareBytes = 16;
  static constexpr size_t kSectorBytes = kDataBytes + kSpareBytes;

  enum class Result {
    kOk,
    kOutOfRange,  // beyond the chip, or an unpopulated chip select
    kBadBlock,    // the range touches a bad block (erase: the others were erased)
    kNotErased,   // strict programming: the page was not erased first
  };

  NandFlash(NandGeometry geometry, const std::vector<BadBlock>& factoryBad, bool strictProgram = false);

  const NandGeometry& Geometry() const { return geometry_; }

  // Raw sector numbers run across chip selects: sector = (cs x blocksPerChip +
  // block) x sectorsPerBlock + n. Buffers hold 528 bytes per sector.
  Result Read(uint32_t sector, uint32_t count, std::span<uint8_t> out) const;
  Result Write(uint32_t sector, uint32_t count, std::span<const uint8_t> in);
  // Erases blocks first..first+count-1 of one chip select. Bad blocks are left
  // alone and reported (kBadBlock); `forced` also erases blocks marked bad by
  // software (grown), which then count as good again.
  Result Erase(uint8_t chipSelect, uint32_t first, uint32_t count, bool forced);
  // Bit j of byte i = block first + 8i + j is bad (64 bytes, up to 512 blocks).
  // Blocks beyond the chip read as good; an unpopulated chip select as all bad.
  // True when any bit is set.
  bool BadBlockMap(uint8_t chipSelect, uint32_t first, uint32_t count, std::span<uint8_t, 64> out) const;

  bool IsBad(uint8_t chipSelect, uint32_t block) const;
  // A grown bad block (a failed program or erase); Erase(forced) clears it.
  void MarkBad(uint8_t chipSelect, uint32_t block);
  // Whether a block holds anything but erased content.
  bool IsErased(uint8_t chipSelect, uint32_t block) const;

  // Host-behaviour counters for checkers: accesses to the unused tail of a
  // block, and writes whose spare bytes do not carry valid parity.
  uint64_t TailAccesses() const;
  uint64_t BadParityWrites() const;
  uint64_t StoredBytes() const;

 private:
  using BlockKey = uint64_t;  // cs << 32 | block
  bool Locate(uint32_t sector, uint32_t count, uint8_t& cs, uint32_t& block, uint32_t& n) const;

  const NandGeometry geometry_;
  const bool strictProgram_;
  const std::set<BlockKey> factoryBad_;
  mutable std::mutex mutex_;
  std::set<BlockKey> grownBad_;
  std::map<BlockKey, std::unique_ptr<uint8_t[]>> blocks_;  // written blocks only
  mutable uint64_t tailAccesses_ = 0;
  uint64_t badParityWrites_ = 0;
};

}  // namespace tessel::emu
