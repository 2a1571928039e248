// A sparse image from the fuzzer's bytes, written to and checked against a
// small flash in memory.
#include <cstdint>
#include <vector>

#include "image/sparse_image.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  const MemoryDataSource bytes(std::vector<uint8_t>(data, data + size));
  const SparseSource source{bytes, 0, size, "fuzz"};
  MemorySectorSink sink(1u << 12);
  SparseWalk walk;
  walk.startLba = 16;
  walk.pieceBytes = 4096;
  if (SparseDownload(source, sink, walk)) SparseCheck(source, sink, walk);
  return 0;
}
