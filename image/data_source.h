#pragma once
// Random read access to a firmware file, safe from many threads at once.
#include <cstdint>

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

}  // namespace tessel
