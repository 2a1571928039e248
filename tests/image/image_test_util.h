#pragma once
// Shared helpers of the image tests: sample packages made with the package
// builder and sparse images built chunk by chunk. (Temporary folders and the
// runner of `tessel` and outside tools are in testing/.)
#include <cstdint>
#include <string>
#include <vector>

#include "image/le_bytes.h"
#include "image/package_builder.h"
#include "image/sparse_image.h"
#include "testing/run_program.h"
#include "testing/sample_bytes.h"
#include "testing/temp_folder.h"

namespace tessel::test {

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

extern const char kSampleParameter[];  // GPT parameter text with a uuid line

// A loader with one 0x471, one 0x472 and two loader entries.
LoaderSpec SampleLoader();
// A package: loader, parameter, "misc" and "boot" raw, "system" made sparse
// from raw data with zero and fill runs. Inputs are in memory.
PackageSpec SamplePackage();
// SamplePackage written to dir/name; returns the path.
std::string WriteSamplePackage(const testing::TempFolder& dir, const std::string& name = "update.img");

// A sparse image written chunk by chunk.
struct SparseBuilder {
  uint32_t blockSize = 4096;
  uint32_t blocks = 0;
  std::vector<std::vector<uint8_t>> chunks;

  void Raw(const std::vector<uint8_t>& data) { Chunk(ChunkHeader::kRaw, static_cast<uint32_t>(data.size() / blockSize), data); }
  void Fill(uint32_t value, uint32_t n) {
    std::vector<uint8_t> v(4);
    le::Put32(v.data(), value);
    Chunk(ChunkHeader::kFill, n, v);
  }
  void DontCare(uint32_t n) { Chunk(ChunkHeader::kDontCare, n, {}); }
  void Crc(uint32_t value) {
    std::vector<uint8_t> v(4);
    le::Put32(v.data(), value);
    Chunk(ChunkHeader::kCrc32, 0, v);
  }
  void Chunk(uint16_t type, uint32_t n, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> c(ChunkHeader::kSize);
    ChunkHeader{type, 0, n, static_cast<uint32_t>(ChunkHeader::kSize + data.size())}.Encode(c.data());
    c.insert(c.end(), data.begin(), data.end());
    chunks.push_back(c);
    if (type != ChunkHeader::kCrc32) blocks += n;
  }
  std::vector<uint8_t> Image() const {
    SparseHeader h;
    h.blockSize = blockSize;
    h.totalBlocks = blocks;
    h.totalChunks = static_cast<uint32_t>(chunks.size());
    std::vector<uint8_t> out(SparseHeader::kSize);
    h.Encode(out.data());
    for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
  }
};

}  // namespace tessel::test
