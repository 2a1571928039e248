/*
 * Reads Android sparse images out of a package and expands them onto a sector sink, or reads them
 * back to compare. Each public entry point reads the 28-byte header through ReadImage, which first
 * checks that the bytes lie inside the source. Download and check both run one ChunkWalker. The
 * walker validates the header and then walks the chunks in order, tracking two things: the byte
 * position in the image and the LBA on the flash. Raw and nonzero fill chunks go through a piece
 * buffer to Transfer. Zero fills and holes only move the LBA forward. A download first erases the
 * expanded region and the partition's tail through PrepareDownload.
 */
#include "image/sparse_image.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "image/le_bytes.h"
#include "image/update_image.h"
#include "support/log_file.h"

namespace tessel {

// The fields sit at fixed little-endian offsets. `p` must hold at least kSize bytes.
SparseHeader SparseHeader::Decode(const uint8_t* p) {
  SparseHeader h;
  h.magic = le::Get32(p);
  h.majorVersion = le::Get16(p + 4);
  h.minorVersion = le::Get16(p + 6);
  h.fileHeaderSize = le::Get16(p + 8);
  h.chunkHeaderSize = le::Get16(p + 10);
  h.blockSize = le::Get32(p + 12);
  h.totalBlocks = le::Get32(p + 16);
  h.totalChunks = le::Get32(p + 20);
  h.checksum = le::Get32(p + 24);
  return h;
}

void SparseHeader::Encode(uint8_t* p) const {
  le::Put32(p, magic);
  le::Put16(p + 4, majorVersion);
  le::Put16(p + 6, minorVersion);
  le::Put16(p + 8, fileHeaderSize);
  le::Put16(p + 10, chunkHeaderSize);
  le::Put32(p + 12, blockSize);
  le::Put32(p + 16, totalBlocks);
  le::Put32(p + 20, totalChunks);
  le::Put32(p + 24, checksum);
}

ChunkHeader ChunkHeader::Decode(const uint8_t* p) {
  return {le::Get16(p), le::Get16(p + 2), le::Get32(p + 4), le::Get32(p + 8)};
}

void ChunkHeader::Encode(uint8_t* p) const {
  le::Put16(p, type);
  le::Put16(p + 2, reserved);
  le::Put32(p + 4, blocks);
  le::Put32(p + 8, totalSize);
}

SparseSource SparseSourceOf(const UpdateImage& image, const FileEntry& entry) {
  return {image, image.DataOffset(entry), entry.Size(), entry.Name()};
}

namespace {

// `size` bytes at `position` of the image; false when they are not all inside it.
bool ReadImage(const SparseSource& source, uint64_t position, uint32_t size, void* out) {
  // The position is tested before the subtraction, so `source.size - position` cannot wrap.
  return position <= source.size && size <= source.size - position &&
         source.data.GetData(source.offset + position, size, out);
}

bool ReadHeader(const SparseSource& source, SparseHeader& header) {
  uint8_t raw[SparseHeader::kSize];
  if (!ReadImage(source, 0, sizeof raw, raw)) return false;
  header = SparseHeader::Decode(raw);
  return true;
}

// Later versions of the format may carry longer headers: their extra bytes are skipped.
// Shorter ones than the fields read here cannot be walked.
bool HeaderSizesWalkable(const SparseHeader& h) {
  return h.fileHeaderSize >= SparseHeader::kSize && h.chunkHeaderSize >= ChunkHeader::kSize;
}

constexpr uint64_t kSector = 512;
// This rounds up. For example, 4097 bytes becomes 9 sectors.
uint64_t SectorsOf(uint64_t bytes) { return (bytes + kSector - 1) / kSector; }

// One walk over the chunks, shared by the download and the check: the same
// positions, LBAs and progress, only what happens to each piece differs.
class ChunkWalker {
 public:
  // `op_` only names the operation in error lines.
  ChunkWalker(const SparseSource& source, SectorSink& sink, const SparseWalk& walk, bool check)
      : source_(source), sink_(sink), walk_(walk), check_(check),
        op_(check ? "RKA_SparseFile_Check" : "RKA_SparseFile_Download") {}

  bool Run();

 private:
  template <typename... A>
  bool Error(const char* format, A... args) {
    if (walk_.log) {
      // The format is built at run time: the layer prefix, the operation name, then the caller's
      // format. The layer name fills the first %s, and `args` fill the rest.
      std::string line = "<LAYER %s> ERROR:" + std::string(op_) + "-->" + format;
      walk_.log->Record(line.c_str(), walk_.layer.c_str(), args...);
    }
    return false;
  }
  // Reads from the image. Chunk headers and small chunks come from a window
  // read ahead: a fragmented image holds hundreds of thousands of both.
  bool Read(uint64_t position, uint32_t size, void* out) {
    // Requests larger than half the window bypass it. Any other request that is not wholly inside
    // the current window reloads a window starting at `position`. For example, with a 1 MiB window
    // at 0, a 12-byte read at 1 MiB − 4 reloads the window from 1 MiB − 4.
    if (position > source_.size || size > source_.size - position) return false;
    if (size > kWindowBytes / 2) return ReadImage(source_, position, size, out);
    if (position < windowAt_ || position + size > windowAt_ + window_.size()) {
      // Near the end of the image, the window shrinks to the bytes that remain.
      const uint64_t n = std::min<uint64_t>(kWindowBytes, source_.size - position);
      window_.resize(static_cast<size_t>(n));
      if (!ReadImage(source_, position, static_cast<uint32_t>(n), window_.data())) {
        // The window is cleared on failure so that stale bytes are never served.
        window_.clear();
        return false;
      }
      windowAt_ = position;
    }
    std::memcpy(out, &window_[static_cast<size_t>(position - windowAt_)], size);
    return true;
  }
  void Advance(uint64_t bytes) {
    // Step 1 marks a download and step 2 marks a check.
    if (walk_.progress) walk_.progress->Advance(check_ ? 2 : 1, bytes);
  }
  bool PrepareDownload(uint64_t expandedSectors);
  bool RawChunk(uint32_t chunk, uint64_t bytes);
  bool FillChunk(uint32_t chunk, uint32_t value, uint64_t bytes);
  bool Compare(uint32_t chunk, uint16_t type, size_t bytes);
  bool Transfer(uint32_t chunk, uint16_t type, size_t n);

  const SparseSource& source_;
  SectorSink& sink_;
  const SparseWalk& walk_;
  const bool check_;
  const char* op_;
  SparseHeader header_;
  uint64_t position_ = 0;
  uint64_t lba_ = 0;
  std::vector<uint8_t> piece_, readBack_;
  static constexpr uint32_t kWindowBytes = 1u << 20;
  std::vector<uint8_t> window_;
  uint64_t windowAt_ = 0;
  // The piece buffer holds `filledBytes_` bytes of the fill value `filledValue_`.
  uint32_t filledValue_ = 0;
  size_t filledBytes_ = 0;
};

bool ChunkWalker::PrepareDownload(uint64_t expandedSectors) {
  uint32_t flash = 0;
  const int rc = sink_.ReadFlashSize(flash);
  if (rc != 0) return Error("RKU_ReadFlashInfo err=%d \r\n", rc);
  const uint64_t partition =
      walk_.partitionSectors == kRestOfFlash ? uint64_t{flash} - std::min<uint64_t>(flash, walk_.startLba)
                                             : walk_.partitionSectors;
  if (partition < expandedSectors)
    return Error("unsparse size is larger than partition ,partition=%s,unsparse=%d,part_size=%d",
                 source_.name.c_str(), static_cast<int>(expandedSectors), static_cast<int>(partition));
  // This sum can only pass the flash size for an explicit partition size.
  if (walk_.startLba + partition > flash)
    return Error("partition size is larger than flashsize ,partition=%s", source_.name.c_str());
  if (walk_.log)
    walk_.log->Record("<LAYER %s> INFO:Start to download %s,offset=0x%x,size=%" PRIu64,
                      walk_.layer.c_str(), source_.name.c_str(), walk_.startLba,
                      header_.ExpandedSize());
  // The erase is what lets zero fills and holes be skipped later: their sectors already read as
  // zero.
  if (!sink_.EraseSectors(walk_.startLba, static_cast<uint32_t>(expandedSectors)))
    return Error("EraseSparseRegion failed");
  // This clears the last 64 sectors of the partition, or the whole partition when it is smaller
  // than that.
  const uint64_t tail = std::min<uint64_t>(64, partition);
  if (!sink_.EraseSectors(static_cast<uint32_t>(walk_.startLba + partition - tail),
                          static_cast<uint32_t>(tail)))
    return Error("EraseSparseRegion last failed");
  return true;
}

bool ChunkWalker::Compare(uint32_t chunk, uint16_t type, size_t bytes) {
  if (std::memcmp(piece_.data(), readBack_.data(), bytes) == 0) return true;
  Error("Memcmp failed,chunk=%d,type=%d", static_cast<int>(chunk), static_cast<int>(type));
  if (walk_.dumpMismatch) walk_.dumpMismatch(piece_.data(), readBack_.data(), bytes);
  return false;
}

// Writes the piece buffer's first n bytes at the current LBA, or reads them
// back and compares; then moves on by whole sectors.
bool ChunkWalker::Transfer(uint32_t chunk, uint16_t type, size_t n) {
  const auto sectors = static_cast<uint32_t>(SectorsOf(n));
  if (check_) {
    // The read-back buffer is cleared before each read. Only the first `n` bytes are compared, so
    // the padding of the last sector is never checked.
    std::memset(readBack_.data(), 0, size_t{sectors} * kSector);
    const int rc = sink_.ReadSectors(static_cast<uint32_t>(lba_), sectors, readBack_.data());
    if (rc != 0) return Error("RKU_ReadLBA failed,RetCode(%d),chunk=%d", rc, static_cast<int>(chunk));
    if (!Compare(chunk, type, n)) return false;
  } else {
    const int rc = sink_.WriteSectors(static_cast<uint32_t>(lba_), sectors, piece_.data());
    if (rc != 0) return Error("RKU_WriteLBA failed,RetCode(%d),chunk=%d", rc, static_cast<int>(chunk));
  }
  // The LBA always moves by whole sectors. The byte count `n` is what progress receives.
  lba_ += sectors;
  Advance(n);
  return true;
}

bool ChunkWalker::RawChunk(uint32_t chunk, uint64_t bytes) {
  // Raw data overwrite the piece buffer, so the cached fill no longer holds.
  filledBytes_ = 0;
  while (bytes > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, piece_.size()));
    const auto sectors = static_cast<uint32_t>(SectorsOf(n));
    // `padded` never exceeds the buffer, because `piece_.size()` is a multiple of 512.
    const size_t padded = size_t{sectors} * kSector;
    // Only the tail of the last sector needs clearing: the rest is overwritten.
    std::memset(piece_.data() + n, 0, padded - n);
    if (!Read(position_, static_cast<uint32_t>(n), piece_.data()))
      return Error("get chunk data failed,chunk=%d", static_cast<int>(chunk));
    if (!Transfer(chunk, ChunkHeader::kRaw, n)) return false;
    position_ += n;
    bytes -= n;
  }
  return true;
}

bool ChunkWalker::FillChunk(uint32_t chunk, uint32_t value, uint64_t bytes) {
  if (value == 0) {
    // The region was erased before the walk: nothing to write or compare.
    lba_ += SectorsOf(bytes);
    Advance(bytes);
    return true;
  }
  // Fill only what the chunk needs (a fragmented image has many one-block
  // fills), and not again for a following fill of the same value.
  const size_t need = static_cast<size_t>(std::min<uint64_t>(bytes, piece_.size()));
  if (value != filledValue_ || filledBytes_ < need) {
    // `need` is a multiple of 512 here, because the block size and the piece size both are, so
    // whole 32-bit words fill it.
    for (size_t i = 0; i + 4 <= need; i += 4) le::Put32(&piece_[i], value);
    filledValue_ = value;
    filledBytes_ = need / 4 * 4;
  }
  // Each pass sends the same filled buffer, advancing one piece at a time.
  while (bytes > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, piece_.size()));
    if (!Transfer(chunk, ChunkHeader::kFill, n)) return false;
    bytes -= n;
  }
  return true;
}

bool ChunkWalker::Run() {
  // The checks run before anything touches the sink, so a malformed image neither erases nor
  // writes.
  if (!ReadHeader(source_, header_)) return Error("get sparse header failed,partition=%s", source_.name.c_str());
  if (header_.magic != SparseHeader::kMagic)
    return Error("not a sparse image,partition=%s", source_.name.c_str());
  if (header_.blockSize == 0 || header_.blockSize % kSector != 0)
    return Error("block size %u is not a multiple of 512,partition=%s", header_.blockSize,
                 source_.name.c_str());
  if (!HeaderSizesWalkable(header_))
    return Error("header sizes %u/%u are shorter than 28/12 bytes,partition=%s", header_.fileHeaderSize,
                 header_.chunkHeaderSize, source_.name.c_str());
  if (walk_.pieceBytes == 0 || walk_.pieceBytes % kSector != 0)
    return Error("piece size %u is not a multiple of 512", walk_.pieceBytes);
  // The division is exact because the block size is a nonzero multiple of 512.
  const uint64_t expandedSectors = header_.ExpandedSize() / kSector;
  const uint64_t endLba = uint64_t{walk_.startLba} + expandedSectors;
  // The sink addresses sectors with 32 bits, so the expanded image must end within that range.
  if (endLba > 0xFFFFFFFFull)
    return Error("image of %" PRIu64 " sectors at LBA 0x%x passes the 32-bit LBA range,partition=%s",
                 expandedSectors, walk_.startLba, source_.name.c_str());
  if (check_) {
    if (walk_.log)
      walk_.log->Record("<LAYER %s> INFO:Start to check %s,offset=0x%x,size=%" PRIu64,
                        walk_.layer.c_str(), source_.name.c_str(), walk_.startLba,
                        header_.ExpandedSize());
  } else if (!PrepareDownload(expandedSectors)) {
    return false;
  }
  // `readBack_` is only needed for a check. Both buffers have the same size, so Transfer can read
  // a whole piece back.
  piece_.assign(walk_.pieceBytes, 0);
  if (check_) readBack_.assign(walk_.pieceBytes, 0);

  lba_ = walk_.startLba;
  // The walk starts after the file header as the header itself sizes it. A longer header's extra
  // bytes are skipped.
  position_ = header_.fileHeaderSize;
  const uint32_t chunkHeaderSize = header_.chunkHeaderSize;
  for (uint32_t chunk = 1; chunk <= header_.totalChunks; ++chunk) {
    uint8_t raw[ChunkHeader::kSize];
    if (!Read(position_, sizeof raw, raw)) return Error("get sparse chunk failed");
    // Only 12 bytes are decoded, but the position moves by the declared chunk header size.
    position_ += chunkHeaderSize;
    const ChunkHeader c = ChunkHeader::Decode(raw);
    const uint64_t bytes = uint64_t{c.blocks} * header_.blockSize;
    // An all-ones value marks a total size that is shorter than the chunk header.
    const uint64_t dataBytes = c.totalSize >= chunkHeaderSize ? c.totalSize - chunkHeaderSize : ~0ull;
    const bool known = c.type >= ChunkHeader::kRaw && c.type <= ChunkHeader::kCrc32;
    if (known) {
      // A raw chunk carries its expanded bytes, a hole carries nothing, and a fill or CRC chunk
      // carries 4 bytes. For example, a raw chunk of 2 blocks of 4096 bytes must have a total size
      // of 12 + 8192 = 8204.
      const uint64_t expectedData = c.type == ChunkHeader::kRaw ? bytes : c.type == ChunkHeader::kDontCare ? 0 : 4;
      if (dataBytes != expectedData)
        return Error("chunk %d of type 0x%x: size %u does not match its %u blocks,partition=%s",
                     static_cast<int>(chunk), c.type, c.totalSize, c.blocks, source_.name.c_str());
      // CRC chunks are left out of this check: their blocks are not added to the LBA.
      if (c.type != ChunkHeader::kCrc32 && lba_ + SectorsOf(bytes) > endLba)
        return Error("chunk %d passes the %u blocks of the header,partition=%s",
                     static_cast<int>(chunk), header_.totalBlocks, source_.name.c_str());
    }
    switch (c.type) {
      case ChunkHeader::kRaw:
        if (!RawChunk(chunk, bytes)) return false;
        break;
      case ChunkHeader::kFill: {
        uint8_t value[4];
        if (!Read(position_, 4, value)) return Error("get fill byte failed,chunk=%d", static_cast<int>(chunk));
        position_ += 4;
        if (!FillChunk(chunk, le::Get32(value), bytes)) return false;
        break;
      }
      case ChunkHeader::kDontCare:
        // A hole is neither written nor read back; the earlier erase covers it.
        lba_ += SectorsOf(bytes);
        Advance(bytes);
        break;
      case ChunkHeader::kCrc32: {
        uint8_t ignored[4];
        // The CRC value is read only to move past it. It is not verified.
        if (!Read(position_, 4, ignored)) return Error("get sparse chunk failed");
        position_ += 4;
        break;
      }
      default:
        if (walk_.log)
          walk_.log->Record("Error:chunk type invalid,chunk=%d,value=0x%x", static_cast<int>(chunk), c.type);
        // Its data, whatever they are, must not be read as the next chunk headers.
        if (dataBytes == ~0ull)
          return Error("chunk %d of type 0x%x: size %u is shorter than its header,partition=%s",
                       static_cast<int>(chunk), c.type, c.totalSize, source_.name.c_str());
        // The recorded total size moves the walk past the chunk's data.
        position_ += dataBytes;
        break;
    }
  }
  return true;
}

}  // namespace

bool IsSparseImage(const SparseSource& source, LogFile* log) {
  // A file shorter than the header is simply not sparse; only a failed read is an error.
  if (source.size < SparseHeader::kSize) return false;
  SparseHeader h;
  if (!ReadHeader(source, h)) {
    if (log) log->Record("ERROR:IsSparseImage-->getdata failed");
    return false;
  }
  return h.magic == SparseHeader::kMagic;
}

bool IsSparseImage(const UpdateImage& image, const FileEntry& entry, LogFile* log) {
  return IsSparseImage(SparseSourceOf(image, entry), log);
}

uint64_t GetSparseSize(const SparseSource& source, LogFile* log) {
  SparseHeader h;
  if (!ReadHeader(source, h)) {
    if (log) log->Record("ERROR:IsSparseImage-->getdata failed");
    // All ones marks the failure, as the header comment promises.
    return ~uint64_t{0};
  }
  return h.ExpandedSize();
}

uint64_t GetSparseSize(const UpdateImage& image, const FileEntry& entry, LogFile* log) {
  return GetSparseSize(SparseSourceOf(image, entry), log);
}

uint64_t GetSparseDataSize(const SparseSource& source) {
  constexpr uint64_t kUnknown = ~uint64_t{0};
  SparseHeader h;
  if (!ReadHeader(source, h) || !HeaderSizesWalkable(h)) return kUnknown;
  uint64_t total = 0;
  uint64_t position = h.fileHeaderSize;
  // The walk trusts each chunk's total size to find the next chunk. It does not check that the
  // size matches the chunk's type.
  for (uint32_t chunk = 0; chunk < h.totalChunks; ++chunk) {
    uint8_t raw[ChunkHeader::kSize];
    if (!ReadImage(source, position, sizeof raw, raw)) return kUnknown;
    const ChunkHeader c = ChunkHeader::Decode(raw);
    if (c.totalSize < h.chunkHeaderSize) return kUnknown;
    if (c.type == ChunkHeader::kRaw) total += c.totalSize - h.chunkHeaderSize;
    if (c.type == ChunkHeader::kFill) {
      uint8_t value[4];
      if (!ReadImage(source, position + h.chunkHeaderSize, sizeof value, value)) return kUnknown;
      // Only nonzero fills count as written data. Zero fills stay holes, like don't-care chunks.
      if (le::Get32(value) != 0) total += uint64_t{c.blocks} * h.blockSize;
    }
    position += c.totalSize;
  }
  return total;
}

bool SparseDownload(const SparseSource& source, SectorSink& sink, const SparseWalk& walk) {
  // A new walker runs for each call, so no window or buffer carries over between calls.
  return ChunkWalker(source, sink, walk, false).Run();
}

bool SparseCheck(const SparseSource& source, SectorSink& sink, const SparseWalk& walk) {
  return ChunkWalker(source, sink, walk, true).Run();
}

}  // namespace tessel
