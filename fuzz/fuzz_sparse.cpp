// A sparse image from the fuzzer's bytes, written to and checked against a
// small flash in memory.
#include <cstdint>
#include <cstring>

#include "image/sparse_image.h"

namespace {
class Bytes : public tessel::DataSource {
 public:
  Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool GetData(uint64_t offset, uint32_t size, void* buffer) const override {
    if (offset > n_ || size > n_ - offset) return false;
    std::memcpy(buffer, d_ + offset, size);
    return true;
  }
  uint64_t GetImageSize() const override { return n_; }

 private:
  const uint8_t* d_;
  size_t n_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  Bytes bytes(data, size);
  const SparseSource source{bytes, 0, size, "fuzz"};
  MemorySectorSink sink(1u << 12);
  SparseWalk walk;
  walk.startLba = 16;
  walk.pieceBytes = 4096;
  if (SparseDownload(source, sink, walk)) SparseCheck(source, sink, walk);
  return 0;
}
