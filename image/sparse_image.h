#pragma once
// Android sparse images inside a package: a 28-byte file header, then chunks
// of raw data, a repeated 32-bit fill value, a hole ("don't care") or a CRC.
// The walk writes only what the chunks describe and reads it back to check.
#include <cstdint>
#include <functional>
#include <string>

#include "image/data_source.h"
#include "image/image_layout.h"
#include "image/sector_sink.h"

namespace tessel {

class LogFile;
class UpdateImage;

struct SparseHeader {
  static constexpr size_t kSize = 28;
  static constexpr uint32_t kMagic = 0xED26FF3A;
  uint32_t magic = kMagic;
  uint16_t majorVersion = 1, minorVersion = 0;
  uint16_t fileHeaderSize = kSize, chunkHeaderSize = 12;
  uint32_t blockSize = 4096;
  uint32_t totalBlocks = 0;
  uint32_t totalChunks = 0;
  uint32_t checksum = 0;

  static SparseHeader Decode(const uint8_t* p);
  void Encode(uint8_t* p) const;
  uint64_t ExpandedSize() const { return uint64_t{blockSize} * totalBlocks; }
};

struct ChunkHeader {
  static constexpr size_t kSize = 12;
  enum : uint16_t { kRaw = 0xCAC1, kFill = 0xCAC2, kDontCare = 0xCAC3, kCrc32 = 0xCAC4 };
  uint16_t type = kRaw;
  uint16_t reserved = 0;
  uint32_t blocks = 0;     // of the expanded image
  uint32_t totalSize = 0;  // header and data, bytes

  static ChunkHeader Decode(const uint8_t* p);
  void Encode(uint8_t* p) const;
};

// A sparse image lying at `offset` of a data source, `size` bytes long.
struct SparseSource {
  const DataSource& data;
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string name;  // for log lines
};
SparseSource SparseSourceOf(const UpdateImage& image, const FileEntry& entry);

bool IsSparseImage(const SparseSource& source, LogFile* log = nullptr);
bool IsSparseImage(const UpdateImage& image, const FileEntry& entry, LogFile* log = nullptr);
// Expanded size in bytes; all ones after a read failure.
uint64_t GetSparseSize(const SparseSource& source, LogFile* log = nullptr);
uint64_t GetSparseSize(const UpdateImage& image, const FileEntry& entry, LogFile* log = nullptr);

// Bytes an expansion into a file writes as data: the raw chunks and the fills of a nonzero
// value (zero fills and holes stay holes). All ones when the headers cannot be read or
// the header sizes are shorter than the format's.
uint64_t GetSparseDataSize(const SparseSource& source);

struct SparseWalk {
  uint32_t startLba = 0;
  uint32_t partitionSectors = kRestOfFlash;  // kRestOfFlash = up to the end of the flash
  uint32_t pieceBytes = 16 * 1024;           // multiple of 512
  std::string layer;                         // layer name for log lines
  LogFile* log = nullptr;
  DownloadProgress* progress = nullptr;
  // Called with the expected and the read piece after a failed comparison.
  std::function<void(const uint8_t* expected, const uint8_t* actual, size_t length)> dumpMismatch;
};

// Erases the expanded region and the partition's last 64 sectors, then writes
// raw and non-zero fill chunks. Progress step 1.
bool SparseDownload(const SparseSource& source, SectorSink& sink, const SparseWalk& walk);
// Reads back raw and non-zero fill chunks and compares. Progress step 2.
bool SparseCheck(const SparseSource& source, SectorSink& sink, const SparseWalk& walk);

}  // namespace tessel
