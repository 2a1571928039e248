/*
 * Assembles boot loader files and whole update images. An image is written out of order to one
 * OutputFile. First comes the loader right after the 102-byte image header, then each package file
 * at a 2048-byte-aligned position after the file table. The table follows once positions and sizes
 * are known, and the image header once the firmware size is known. The file is then cut to the
 * firmware end and reopened to take an MD5 of everything before it; the MD5 text and any signature
 * bytes are appended. WriteSparseImage converts raw data into a sparse image inside the same
 * output, filling its header in last.
 */
#include "image/package_builder.h"

#include <algorithm>
#include <cstring>

#include "image/checksums.h"
#include "image/file_digest.h"
#include "image/le_bytes.h"
#include "image/loader_layout.h"
#include "image/parameter_file.h"
#include "image/sector_sink.h"
#include "image/sparse_image.h"
#include "image/update_image.h"
#include "support/random_access_file.h"
#include "support/utf.h"

namespace tessel {

namespace {

constexpr uint64_t kFileAlignment = 2048;
// 4 MiB is the buffer size for copying inputs and for the sparse reader's pieces.
constexpr size_t kCopyPiece = 4u << 20;
// The header-size field says 102 bytes although only LoaderHeader::kSize bytes are encoded; the
// rest stay zero.
constexpr uint16_t kLoaderHeaderSize = 102;
// Upper bound on a raw chunk's total size, header included.
constexpr uint64_t kMaxRawChunk = 256u << 20;

bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Sequential reader over a build input, in memory or on disk.
class InputReader {
 public:
  bool Open(const BuildInput& in, std::string* error) {
    // Only the pointer is kept, so the BuildInput must outlive the reader.
    in_ = &in;
    if (!in.FromFile()) return true;
    return file_.Open(in.path, error);
  }
  uint64_t Size() const { return in_->FromFile() ? file_.Size() : in_->bytes.size(); }
  bool Read(uint64_t offset, uint8_t* out, size_t n) const {
    if (in_->FromFile()) return file_.ReadAt(offset, out, n);
    // Two comparisons keep offset + n from wrapping. A zero-length read skips memcpy.
    if (offset > in_->bytes.size() || n > in_->bytes.size() - offset) return false;
    if (n != 0) std::memcpy(out, in_->bytes.data() + offset, n);
    return true;
  }

 private:
  const BuildInput* in_ = nullptr;
  ReadOnlyFile file_;
};

bool LoadInput(const BuildInput& in, std::vector<uint8_t>& out, std::string* error) {
  InputReader reader;
  if (!reader.Open(in, error)) return false;
  // Inputs are loaded whole, so they are capped at UpdateImage::kMaxLoaderBytes.
  if (reader.Size() > UpdateImage::kMaxLoaderBytes) return Fail(error, in.path + ": too large");
  out.resize(static_cast<size_t>(reader.Size()));
  return reader.Read(0, out.data(), out.size()) || Fail(error, "cannot read " + in.path);
}

bool IsSparseData(const InputReader& reader) {
  uint8_t magic[4];
  return reader.Size() >= SparseHeader::kSize && reader.Read(0, magic, 4) &&
         le::Get32(magic) == SparseHeader::kMagic;
}

}  // namespace

bool BuildLoader(const LoaderSpec& spec, std::vector<uint8_t>& out, std::string* error) {
  // A prebuilt loader is taken byte for byte, with no tag check and no CRC added.
  if (!spec.path.empty()) {
    BuildInput ready;
    ready.path = spec.path;
    return LoadInput(ready, out, error);
  }
  if (spec.tag != "BOOT" && spec.tag != "LDR ") return Fail(error, "loader tag must be \"BOOT\" or \"LDR \"");
  const std::vector<LoaderEntrySpec>* lists[] = {&spec.entries471, &spec.entries472, &spec.loaderEntries};
  LoaderHeader h;
  std::memcpy(h.tag.data(), spec.tag.data(), 4);
  h.headerSize = kLoaderHeaderSize;
  h.version = spec.version;
  h.mergeVersion = spec.mergeVersion;
  h.releaseTime = spec.releaseTime;
  h.chip = spec.chip;
  h.signFlag = spec.isSigned ? 'S' : 0;
  h.rc4Flag = spec.rc4 ? 1 : 0;
  LoaderListInfo* infos[] = {&h.list471, &h.list472, &h.listLoader};

  // Example: lists of 2, 1 and 3 entries get tables at 102, 216 and 273, and entry data start at
  // 444.
  uint32_t at = kLoaderHeaderSize;
  for (int i = 0; i < 3; ++i) {
    // At most 254, so the count fits the descriptor's byte.
    if (lists[i]->size() > 254) return Fail(error, "a loader list holds at most 254 entries");
    *infos[i] = {static_cast<uint8_t>(lists[i]->size()), at, static_cast<uint8_t>(LoaderEntry::kSize)};
    at += static_cast<uint32_t>(lists[i]->size() * LoaderEntry::kSize);
  }
  std::vector<uint8_t> data(at, 0);
  h.Encode(data.data());
  for (int i = 0; i < 3; ++i) {
    for (size_t k = 0; k < lists[i]->size(); ++k) {
      const LoaderEntrySpec& s = (*lists[i])[k];
      std::vector<uint8_t> bytes;
      if (!LoadInput(s.data, bytes, error)) return false;
      LoaderEntry e;
      e.type = s.type;
      e.name = Utf8ToUtf16(s.name);
      if (e.name.size() > LoaderEntry::kNameUnits)
        return Fail(error, "loader entry name \"" + s.name + "\" is longer than 20 characters");
      // Data are appended in list order, each at the buffer size before its append. The table
      // slots were zero-filled in advance.
      e.dataOffset = static_cast<uint32_t>(data.size());
      e.dataSize = static_cast<uint32_t>(bytes.size());
      e.delay = s.delay;
      e.Encode(&data[infos[i]->offset + k * LoaderEntry::kSize]);
      data.insert(data.end(), bytes.begin(), bytes.end());
      if (data.size() > UpdateImage::kMaxLoaderBytes) return Fail(error, "the loader is larger than 32 MiB");
    }
  }
  // Covers every byte before it and is stored little-endian as the final 4 bytes.
  const uint32_t crc = LoaderCrc32(data.data(), data.size());
  data.resize(data.size() + 4);
  le::Put32(&data[data.size() - 4], crc);
  out = std::move(data);
  return true;
}

bool WriteLoaderFile(const LoaderSpec& spec, const std::string& path, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!BuildLoader(spec, bytes, error)) return false;
  OutputFile out;
  if (!out.Create(path, error)) return false;
  if (!out.Append(bytes.data(), bytes.size()) || !out.Close()) return Fail(error, out.LastError());
  return true;
}

bool WriteSparseImage(const BuildInput& raw, OutputFile& out, uint64_t offset, uint64_t* written,
                      std::string* error) {
  InputReader reader;
  if (!reader.Open(raw, error)) return false;
  const uint64_t size = reader.Size();
  if (size % 512 != 0) return Fail(error, "a sparse image is made only of data whose size is a multiple of 512");
  SparseHeader header;
  // Uses 4096-byte blocks when the size allows, else 512. For example, 1 MiB + 512 bytes gives
  // 2049 blocks of 512.
  header.blockSize = size % 4096 == 0 ? 4096 : 512;
  const uint64_t blocks = size / header.blockSize;
  if (blocks > 0xFFFFFFFFull) return Fail(error, "the data are too large for a sparse image");
  header.totalBlocks = static_cast<uint32_t>(blocks);

  // Runs of blocks of one kind become one chunk. Raw data are written as they
  // are read; a chunk's header is written once its run has ended.
  const size_t bs = header.blockSize;
  const size_t blocksPerPiece = kCopyPiece / bs;
  std::vector<uint8_t> piece(blocksPerPiece * bs);
  uint64_t pos = offset + SparseHeader::kSize;
  uint32_t chunks = 0;
  ChunkHeader run;
  uint32_t runFill = 0;
  uint64_t runHeaderAt = 0;
  bool inRun = false;
  auto endRun = [&]() {
    if (!inRun) return true;
    uint8_t h[ChunkHeader::kSize];
    run.Encode(h);
    ++chunks;
    inRun = false;
    if (run.type == ChunkHeader::kFill) {
      uint8_t value[4];
      le::Put32(value, runFill);
      // Nothing is written during a fill run, so its header and value go at pos, which then moves
      // past the chunk's 16 bytes.
      return out.WriteAt(pos, h, sizeof h) && out.WriteAt(pos + sizeof h, value, 4) && (pos += 16, true);
    }
    // Raw data already sit after the reserved header slot. Writing the header there and moving pos
    // past the data closes the chunk.
    const bool ok = out.WriteAt(runHeaderAt, h, sizeof h);
    pos = runHeaderAt + run.totalSize;
    return ok;
  };
  for (uint64_t block = 0; block < blocks;) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(blocksPerPiece, blocks - block));
    if (!reader.Read(block * bs, piece.data(), count * bs)) return Fail(error, "cannot read " + raw.path);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* b = &piece[i * bs];
      const uint32_t word = le::Get32(b);
      bool fill = true;
      // A block is a fill block when each 4-byte word equals the first, so all-zero blocks become
      // fill chunks of value 0.
      for (size_t k = 4; k < bs && fill; k += 4) fill = le::Get32(b + k) == word;
      const uint16_t type = fill ? ChunkHeader::kFill : ChunkHeader::kRaw;
      // A run ends on a change of type or fill value, at the 32-bit block limit, or when one more
      // block would push a raw chunk past 256 MiB.
      if (inRun && (run.type != type || (fill && word != runFill) ||
                    run.blocks == 0xFFFFFFFF || run.totalSize + bs > kMaxRawChunk)) {
        if (!endRun()) return Fail(error, out.LastError());
      }
      if (!inRun) {
        // A fill chunk's total stays 16 bytes whatever its length. A raw chunk starts at its
        // header size and grows by one block size per block.
        run = {type, 0, 0, static_cast<uint32_t>(fill ? 16 : ChunkHeader::kSize)};
        runFill = word;
        runHeaderAt = pos;
        inRun = true;
      }
      ++run.blocks;
      if (!fill) {
        if (!WriteSkippingZeros(out, runHeaderAt + run.totalSize, b, bs)) return Fail(error, out.LastError());
        run.totalSize += static_cast<uint32_t>(bs);
      }
    }
    block += count;
  }
  if (!endRun()) return Fail(error, out.LastError());
  header.totalChunks = chunks;
  uint8_t h[SparseHeader::kSize];
  header.Encode(h);
  // Written last because the chunk count is known only now. With no blocks, the image is this
  // header alone.
  if (!out.WriteAt(offset, h, sizeof h)) return Fail(error, out.LastError());
  if (written) *written = pos - offset;
  return true;
}

namespace {

// Copies a build input into the output, zero runs left as holes.
bool CopyInput(const InputReader& reader, OutputFile& out, uint64_t offset, std::string* error) {
  // Empty input gives an empty buffer and no pass through the loop.
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(kCopyPiece, reader.Size())));
  for (uint64_t done = 0; done < reader.Size();) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), reader.Size() - done));
    if (!reader.Read(done, piece.data(), n)) return Fail(error, "cannot read partition data");
    if (!WriteSkippingZeros(out, offset + done, piece.data(), n)) return Fail(error, out.LastError());
    done += n;
  }
  return true;
}

bool PlaceFile(const PackageFileSpec& spec, const PartitionList& partitions, FileEntry& entry,
               std::string* error) {
  entry.SetName(spec.name);
  // 81 bytes is the longest name that leaves room for the terminator SetName keeps.
  if (spec.name.empty() || spec.name.size() >= FileEntry::kNameSize)
    return Fail(error, "file name \"" + spec.name + "\" must have 1 to 81 characters");
  uint32_t address = spec.flashAddress, sectors = spec.partitionSectors;
  if (!spec.partition.empty()) {
    auto it = std::find_if(partitions.begin(), partitions.end(), [&](const PartitionEntry& p) {
      // Parameter-file names may still carry flags such as ":grow", so only the part before the
      // colon is compared.
      return p.name.substr(0, p.name.find(':')) == spec.partition;
    });
    if (it == partitions.end())
      return Fail(error, "file \"" + spec.name + "\": the parameter file has no partition \"" +
                             spec.partition + "\"");
    // The partition's offset and size replace the spec's own address and sectors. The size may be
    // kRestOfFlash.
    address = it->offset;
    sectors = it->size;
  }
  entry.SetFlashAddress(address);
  entry.SetPartitionSectors(sectors);
  return true;
}

}  // namespace

bool BuildPackage(const PackageSpec& spec, const std::string& path, std::string* error) {
  std::vector<uint8_t> loader;
  if (!BuildLoader(spec.loader, loader, error)) return false;

  InputReader signature;
  if (!signature.Open(spec.signature, error)) return false;
  const uint64_t signatureSize = signature.Size();
  // Empty signature data are allowed. Otherwise the size must lie within the range set by the
  // UpdateImage constants.
  if (signatureSize != 0 &&
      (signatureSize < UpdateImage::kSignatureThreshold - UpdateImage::kMd5TextSize ||
       signatureSize > UpdateImage::kSignatureCapacity))
    return Fail(error, "signature data must hold 128 to 256 bytes");

  PartitionList partitions;
  std::vector<FileEntry> entries;
  std::vector<uint8_t> parameterFile;
  if (spec.parameterText) {
    parse_parameter(*spec.parameterText, partitions);
    parameterFile = EncodeParameterFile(*spec.parameterText);
    FileEntry e;
    e.SetName("parameter");
    e.SetFlashAddress(0);
    // The parameter entry is first, at flash address 0. Its sectors default to the first
    // partition's offset, or without partitions to the encoded file rounded up (700 bytes give 2),
    // unless parameterSectors is set.
    uint32_t sectors = static_cast<uint32_t>((parameterFile.size() + 511) / 512);
    if (!partitions.empty()) sectors = partitions.front().offset;
    e.SetPartitionSectors(spec.parameterSectors.value_or(sectors));
    entries.push_back(e);
  }
  for (const PackageFileSpec& f : spec.files) {
    FileEntry e;
    if (!PlaceFile(f, partitions, e, error)) return false;
    entries.push_back(e);
  }
  // Beyond 16 entries, the extra count is stored in 16 bits.
  if (entries.size() > PackageHeader::kBaseEntries + 0xFFFFu) return Fail(error, "too many files");

  OutputFile out;
  if (!out.Create(path, error)) return false;
  ImageHeader header;
  header.version = spec.version;
  header.mergeVersion = spec.mergeVersion;
  header.releaseTime = spec.releaseTime;
  header.chip = spec.chip;
  // The firmware package follows the loader, and every file position is relative to its start.
  header.bootOffset = ImageHeader::kSize;
  header.bootSize = static_cast<uint32_t>(loader.size());
  header.firmwareOffset = static_cast<uint32_t>(ImageHeader::kSize + loader.size());
  header.reserved.SetOsType(spec.osType);
  header.reserved.SetBackupSize(spec.backupSize);
  header.reserved.SetDiskSizesMb(spec.firstDiskSizeMb, spec.secondDiskSizeMb);
  if (!out.WriteAt(header.bootOffset, loader.data(), loader.size())) return Fail(error, out.LastError());

  const uint64_t base = header.firmwareOffset;
  // The table always has at least 16 slots. 16 entries need 140 + 1792 = 1932 bytes, so the first
  // file sits at 2048; 20 entries need 2380, giving 4096.
  const size_t tableEntries = std::max<size_t>(entries.size(), PackageHeader::kBaseEntries);
  uint64_t next = AlignUp(PackageHeader::TableBytes(tableEntries), kFileAlignment);
  for (size_t i = 0; i < entries.size(); ++i) {
    FileEntry& e = entries[i];
    uint64_t size = 0;
    if (spec.parameterText && i == 0) {
      size = parameterFile.size();
      if (!out.WriteAt(base + next, parameterFile.data(), parameterFile.size())) return Fail(error, out.LastError());
    } else {
      // Shifts the index by one when the parameter entry took slot 0.
      const PackageFileSpec& f = spec.files[i - (spec.parameterText ? 1 : 0)];
      InputReader reader;
      if (!reader.Open(f.data, error)) return false;
      // Inputs already in sparse format are copied as they are.
      if (f.makeSparse && !IsSparseData(reader)) {
        if (!WriteSparseImage(f.data, out, base + next, &size, error))
          return Fail(error, "file \"" + f.name + "\": " + (error ? *error : std::string()));
      } else {
        size = reader.Size();
        if (!CopyInput(reader, out, base + next, error)) return false;
      }
    }
    e.SetPosition(next);
    e.SetSize(size);
    // Example: a 5000-byte file at 2048 moves the next position to 8192.
    next = AlignUp(next + size, kFileAlignment);
  }
  // The package ends right after the last file's data.
  const uint64_t packageSize = entries.empty() ? next : entries.back().Position() + entries.back().Size();
  // The last file's end is not padded to 2048; the package header size is the floor.
  const uint64_t firmwareSize = std::max<uint64_t>(packageSize, PackageHeader::kSize);

  // Zero-filled, so unused slots and, for 16 or fewer entries, the extension marker stay zero.
  std::vector<uint8_t> table(static_cast<size_t>(PackageHeader::TableBytes(tableEntries)), 0);
  le::PutText(table.data(), PackageHeader::kIdSize, spec.packageId);
  PackageHeader::EncodeCounts(table.data(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    entries[i].Encode(&table[PackageHeader::kTableOffset + i * FileEntry::kSize]);
  if (!out.WriteAt(base, table.data(), table.size())) return Fail(error, out.LastError());

  header.firmwareSizeLow = static_cast<uint32_t>(firmwareSize);
  if (firmwareSize >> 32) header.reserved.SetFirmwareSizeHigh(static_cast<uint32_t>(firmwareSize >> 32));
  uint8_t raw[ImageHeader::kSize];
  header.Encode(raw);
  const uint64_t firmwareEnd = base + firmwareSize;
  // SetSize fixes the file length at firmwareEnd before the digest is read back.
  if (!out.WriteAt(0, raw, sizeof raw) || !out.SetSize(firmwareEnd)) return Fail(error, out.LastError());

  ReadOnlyFile written;
  if (!written.Open(path, error)) return false;
  // The MD5 covers every byte before firmwareEnd, image header and loader included. A result of
  // the wrong length is taken as a read failure.
  const std::string md5 = Md5OfFilePrefix(written, firmwareEnd);
  if (md5.size() != UpdateImage::kMd5TextSize) return Fail(error, "cannot read back " + path);
  // The tail is the MD5 text followed by the signature bytes, if any.
  std::vector<uint8_t> tail(md5.begin(), md5.end());
  tail.resize(tail.size() + signatureSize);
  if (signatureSize && !signature.Read(0, &tail[md5.size()], signatureSize))
    return Fail(error, "cannot read the signature data");
  if (!out.WriteAt(firmwareEnd, tail.data(), tail.size()) || !out.Close()) return Fail(error, out.LastError());
  return true;
}

}  // namespace tessel
