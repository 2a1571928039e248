#pragma once
// Device storage behind small interfaces, so that raw NAND, eMMC or NOR models
// can replace the plain ones without touching the command handling.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tessel::emu {

constexpr uint32_t kSectorSize = 512;

// A linear byte space (a logical disk, or raw sectors with their spare bytes).
// Offsets are in bytes; every access must lie inside Size(). Thread-safe.
class LbaStorage {
 public:
  virtual ~LbaStorage() = default;
  virtual uint64_t Size() const = 0;
  virtual bool Read(uint64_t offset, std::span<uint8_t> out) = 0;
  virtual bool Write(uint64_t offset, std::span<const uint8_t> data) = 0;
  // Sets the range back to the never-written fill value.
  virtual bool Erase(uint64_t offset, uint64_t length) = 0;
  // Bytes that hold written data (memory use of sparse stores).
  virtual uint64_t StoredBytes() const = 0;

  bool Contains(uint64_t offset, uint64_t length) const {
    return offset <= Size() && length <= Size() - offset;
  }
};

// Sparse, in memory: only written chunks take memory; the rest reads as `fill`.
// Writing the fill value where nothing was written takes no memory either.
std::unique_ptr<LbaStorage> CreateMemoryStorage(uint64_t size, uint8_t fill = 0);
// Sparse, in memory, with identical 16 KiB chunks (aligned to 16 KiB) stored
// once: a disk written with patterned data (benchmarks) costs the memory of its
// distinct chunks only.
std::unique_ptr<LbaStorage> CreateDedupStorage(uint64_t size, uint8_t fill = 0);
// Backed by a file (created sparse when missing, extended to `size`). Unwritten
// parts of a new file read as zero, and zero blocks written stay holes, so the
// file can be examined with outside tools (sgdisk, sfdisk) and costs only the
// disk space of its data. nullptr with a reason in `error`.
std::unique_ptr<LbaStorage> CreateFileStorage(const std::string& path, uint64_t size, std::string& error);

// Vendor storage items, keyed by (area, id). Thread-safe.
class VendorStore {
 public:
  void Put(uint16_t area, uint16_t id, std::vector<uint8_t> data);
  bool Get(uint16_t area, uint16_t id, std::vector<uint8_t>& out) const;
  void Remove(uint16_t area, uint16_t id);

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<uint16_t, uint16_t>, std::vector<uint8_t>> items_;
};

}  // namespace tessel::emu
