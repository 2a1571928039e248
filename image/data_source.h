#pragma once
// Random read access to a firmware file, safe from many threads at once.
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace tessel {

class DataSource {
 public:
  virtual ~DataSource() = default;
  // True only when exactly `size` bytes were read from that absolute offset;
  // false without reading when the range passes the end.
  virtual bool GetData(uint64_t offset, uint32_t size, void* buffer) const = 0;
  // Size in bytes, or all bits set when unknown.
  virtual uint64_t GetImageSize() const = 0;
};

// Bytes in memory as a data source: sparse images and packages in tests,
// fuzz inputs.
class MemoryDataSource : public DataSource {
 public:
  explicit MemoryDataSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  bool GetData(uint64_t offset, uint32_t size, void* buffer) const override {
    if (offset > bytes_.size() || size > bytes_.size() - offset) return false;
    if (size > 0) std::memcpy(buffer, bytes_.data() + offset, size);
    return true;
  }
  uint64_t GetImageSize() const override { return bytes_.size(); }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace tessel
