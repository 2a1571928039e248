// Packages, loaders and sparse images corrupted from good ones. Each must be
// refused with a clear message; none may crash or read out of bounds (this
// file also runs in the AddressSanitizer build of the image sources).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>

#include "image/checksums.h"
#include "image/firmware_info.h"
#include "image/le_bytes.h"
#include "image/parameter_file.h"
#include "image/sparse_image.h"
#include "image/update_image.h"
#include "image_test_util.h"

namespace tessel {
namespace {

using Bytes = std::vector<uint8_t>;
using Change = std::function<void(Bytes&)>;

// Shortens a buffer (erase rather than resize keeps GCC's bounds analysis quiet).
void Truncate(Bytes& b, size_t size) {
  // A size at or above the current length leaves the buffer unchanged.
  if (b.size() > size) b.erase(b.begin() + static_cast<std::ptrdiff_t>(size), b.end());
}
// Package header fields are read little-endian at fixed offsets: boot offset at 25, boot size at
// 29 and firmware offset at 33. The low part of the firmware size is at 37, and the cases below
// write these same offsets.
uint32_t FirmwareOffset(const Bytes& b) { return le::Get32(&b[33]); }
uint32_t BootOffset(const Bytes& b) { return le::Get32(&b[25]); }
uint32_t BootSize(const Bytes& b) { return le::Get32(&b[29]); }
// The file table starts 140 bytes into the firmware, with 112 bytes per entry. For example, with
// the firmware at 1000, entry 2 starts at 1000 + 140 + 224 = 1364.
size_t EntryAt(const Bytes& b, int index) { return FirmwareOffset(b) + 140 + size_t(index) * 112; }
// Writes the CRC of the first loaderSize - 4 bytes of the loader into its last 4 bytes. loaderSize
// must therefore be at least 4, and the loader must lie inside b.
void Reseal(Bytes& b, size_t loaderAt, size_t loaderSize) {
  le::Put32(&b[loaderAt + loaderSize - 4], LoaderCrc32(&b[loaderAt], loaderSize - 4));
}
// Changes a byte of the boot loader inside a package and re-seals its CRC, so
// that the change itself is what the parser meets.
Change InLoader(size_t offset, std::function<void(uint8_t*)> change) {
  // Boot offset and size are read from b each time the change runs, so the package header must
  // still be intact when InLoader's change is applied.
  return [=](Bytes& b) {
    change(&b[BootOffset(b) + offset]);
    Reseal(b, BootOffset(b), BootSize(b));
  };
}

struct Case {
  const char* what;
  Change change;
  int expected;  // Open result with the MD5 check off
};

TEST(BrokenInput, PackagesAreRefusedWithAClearMessage) {
  testing::TempFolder dir;
  const Bytes good = test::ReadFileBytes(test::WriteSamplePackage(dir));
  // Inside the loader, offset 26 holds the first list's table offset, 30 its entry size and 37 the
  // loader list's count. In each 57-byte entry, 45 holds the data offset and 49 the data size, as
  // the golden layout test writes them.
  const size_t loaderTables = 102;  // tables follow the loader header
  // Cutting 33 bytes removes the trailing 32-byte MD5 text and one byte of the package. A high
  // size part is written after the 'H','I' marker at 55. Seventeen entries exceed the 16 places of
  // the base table when the "Uf" extension marker at firmware + 128 is absent.
  const Case cases[] = {
      {"empty file", [](Bytes& b) { b.clear(); }, UpdateImage::kHeaderShort},
      {"truncated in the header", [](Bytes& b) { Truncate(b, 101); }, UpdateImage::kHeaderShort},
      {"truncated in the boot area", [](Bytes& b) { Truncate(b, BootOffset(b) + 100); }, UpdateImage::kFirmwareOutside},
      {"truncated in the package", [](Bytes& b) { Truncate(b, b.size() / 2); }, UpdateImage::kFirmwareOutside},
      {"truncated one byte into the package", [](Bytes& b) { Truncate(b, b.size() - 33); }, UpdateImage::kFirmwareOutside},
      {"bad magic", [](Bytes& b) { b[3] = 'X'; }, UpdateImage::kBadMagic},
      {"boot offset past the end", [](Bytes& b) { le::Put32(&b[25], 0xFFFFFF00); }, UpdateImage::kBootAreaOutside},
      {"boot size past the end", [](Bytes& b) { le::Put32(&b[29], 0xFFFFFFFF); }, UpdateImage::kBootAreaOutside},
      {"boot size zero", [](Bytes& b) { le::Put32(&b[29], 0); }, -1009},
      {"firmware offset past the end", [](Bytes& b) { le::Put32(&b[33], 0xFFFFFF00); }, UpdateImage::kFirmwareOutside},
      {"firmware size wraps in 32 bits", [](Bytes& b) { le::Put32(&b[37], 0xFFFFFFFF); }, UpdateImage::kFirmwareOutside},
      {"firmware size high part overflows",
       [](Bytes& b) { b[55] = 'H'; b[56] = 'I'; le::Put32(&b[57], 0xFFFFFFFF); }, UpdateImage::kFirmwareOutside},
      {"firmware shorter than its header", [](Bytes& b) { le::Put32(&b[37], 100); }, UpdateImage::kSignatureTooLong},
      {"no file entries", [](Bytes& b) { le::Put32(&b[FirmwareOffset(b) + 136], 0); }, UpdateImage::kParameterLookup},
      {"negative entry count", [](Bytes& b) { le::Put32(&b[FirmwareOffset(b) + 136], 0x80000000); }, UpdateImage::kParameterLookup},
      {"17 entries without the extension", [](Bytes& b) { le::Put32(&b[FirmwareOffset(b) + 136], 17); }, UpdateImage::kParameterLookup},
      {"extension count past the end",
       [](Bytes& b) { size_t p = FirmwareOffset(b); b[p + 128] = 'U'; b[p + 129] = 'f'; le::Put16(&b[p + 130], 0xFFFF); },
       UpdateImage::kParameterLookup},
      {"entry position past the end", [](Bytes& b) { le::Put32(&b[EntryAt(b, 2) + 96], 0xFFFFFF00); }, UpdateImage::kParameterLookup},
      {"entry size past the end", [](Bytes& b) { le::Put32(&b[EntryAt(b, 2) + 108], 0x7FFFFFFF); }, UpdateImage::kParameterLookup},
      {"entry high size", [](Bytes& b) { b[EntryAt(b, 2) + 87] = 'H'; le::Put32(&b[EntryAt(b, 2) + 88], 0xFFFFFFFF); }, UpdateImage::kParameterLookup},
      {"entry high position", [](Bytes& b) { b[EntryAt(b, 1) + 82] = 'H'; le::Put32(&b[EntryAt(b, 1) + 83], 1); }, UpdateImage::kParameterLookup},
      {"entry overlapping the package header", [](Bytes& b) { le::Put32(&b[EntryAt(b, 1) + 96], 0); }, UpdateImage::kParameterLookup},
      {"entry overlapping the file table", [](Bytes& b) { le::Put32(&b[EntryAt(b, 0) + 96], 1900); }, UpdateImage::kParameterLookup},
      {"parameter renamed", [](Bytes& b) { b[EntryAt(b, 0)] = 'P'; }, UpdateImage::kParameterLookup},
      {"parameter without mtdparts",
       [](Bytes& b) {
         // Positions in the file table are relative to the firmware offset, and the size at +108
         // covers the whole parameter file.
         const size_t at = FirmwareOffset(b) + le::Get32(&b[EntryAt(b, 0) + 96]);
         const size_t size = le::Get32(&b[EntryAt(b, 0) + 108]);
         // Scanning starts 8 bytes in, past the file's own header. Each "mtdparts" found gets an
         // upper-case first letter, so the lookup no longer matches it.
         for (size_t i = at + 8; i + 8 < at + size; ++i)
           if (std::memcmp(&b[i], "mtdparts", 8) == 0) b[i] = 'M';
       },
       UpdateImage::kParameterLookup},
      {"parameter shorter than its header", [](Bytes& b) { le::Put32(&b[EntryAt(b, 0) + 108], 5); }, UpdateImage::kParameterLookup},
      {"loader checksum", [](Bytes& b) { b[BootOffset(b) + 300] ^= 1; }, -2009},
      {"loader tag", InLoader(0, [](uint8_t* p) { p[0] = 'Z'; }), -3009},
      {"loader table past the end", InLoader(26, [](uint8_t* p) { le::Put32(p, 0x7FFFFFF0); }), -5009},
      {"loader entry count past the end", InLoader(37, [](uint8_t* p) { p[0] = 255; }), -5009},
      {"loader entry size too small", InLoader(30, [](uint8_t* p) { p[0] = 10; }), -5009},
      {"loader entry data past the end", InLoader(loaderTables + 49, [](uint8_t* p) { le::Put32(p, 0xFFFFFFF0); }), -5009},
      {"loader entry offset overflows", InLoader(loaderTables + 45, [](uint8_t* p) { le::Put32(p, 0xFFFFFFF0); }), -5009},
  };
  // One path is rewritten for each case, so each Open sees only that case's bytes.
  const std::string path = dir / "broken.img";
  for (const Case& c : cases) {
    Bytes bytes = good;
    c.change(bytes);
    test::WriteFileBytes(path, bytes);
    UpdateImage image;
    // With the MD5 check off, the code must be the specific one for the corruption.
    EXPECT_EQ(image.Open(path, false), c.expected) << c.what << ": " << image.LastError();
    EXPECT_FALSE(image.LastError().empty()) << c.what;
    UpdateImage checked;
    // With the check on, any negative result is accepted, since the MD5 no longer matches either.
    EXPECT_LT(checked.Open(path, true), 0) << c.what;
  }
}

// With the extension marker the base count still has 16 places. A package whose data are
// holes (no disk space) claims 8 GiB of firmware and 70 million base entries: a table of
// 7.8 GiB that fits in the claimed package. It must be refused, not allocated.
TEST(BrokenInput, ExtendedTableCannotAskForGigabytes) {
  testing::TempFolder dir;
  Bytes bytes = test::ReadFileBytes(test::WriteSamplePackage(dir));
  const size_t p = FirmwareOffset(bytes);
  bytes[p + 128] = 'U';
  bytes[p + 129] = 'f';
  // An extension count of 1 turns on the extended table without making the count itself large.
  le::Put16(&bytes[p + 130], 1);
  // 70,000,000 entries at 112 bytes each come to about 7.84 GB of table.
  le::Put32(&bytes[p + 136], 70000000);
  bytes[55] = 'H';
  bytes[56] = 'I';
  le::Put32(&bytes[57], 2);  // firmware size += 8 GiB; the MD5 then stands in the last 32 bytes
  // The file must end after firmware offset + low size + 8 GiB, plus 32 bytes for the MD5 text.
  const uint64_t fileSize = uint64_t{p} + le::Get32(&bytes[37]) + (8ull << 30) + 32;
  const std::string path = dir / "huge-table.img";
  test::WriteFileBytes(path, bytes);
  // Extending with truncate leaves the new range as holes, so the claimed package fits without
  // taking disk space.
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(fileSize)), 0);
  UpdateImage image;
  // The refusal must come from the entry-count check, whose message mentions "more than 16".
  EXPECT_EQ(image.Open(path, false), UpdateImage::kParameterLookup);
  EXPECT_NE(image.LastError().find("more than 16"), std::string::npos) << image.LastError();
}

TEST(BrokenInput, LoadersAreRefused) {
  testing::TempFolder dir;
  Bytes good;
  // A bare loader is opened directly as the file, with the MD5 check on.
  ASSERT_TRUE(BuildLoader(test::SampleLoader(), good));
  // In a bare loader, offset 32 is the second list's table offset, and 102 + 49 is the first
  // entry's data size. Both truncations change the CRC, so they fail with the same code as the
  // corrupted-checksum case.
  const Case cases[] = {
      {"truncated by one byte", [](Bytes& b) { b.pop_back(); }, -2009},
      {"truncated to the header", [](Bytes& b) { Truncate(b, 120); }, -2009},
      {"table past the end", [](Bytes& b) { le::Put32(&b[32], 0xFFFFFF00); Reseal(b, 0, b.size()); }, -5009},
      {"entry data past the end", [](Bytes& b) { le::Put32(&b[102 + 49], 0x10000); Reseal(b, 0, b.size()); }, -5009},
  };
  for (const Case& c : cases) {
    Bytes bytes = good;
    c.change(bytes);
    test::WriteFileBytes(dir / "loader.bin", bytes);
    UpdateImage image;
    EXPECT_EQ(image.Open(dir / "loader.bin", true), c.expected) << c.what;
    EXPECT_FALSE(image.LastError().empty()) << c.what;
  }
}


TEST(BrokenInput, SparseImagesAreRefused) {
  // 1024 random bytes make two raw blocks of 512, followed by a fill chunk of two blocks.
  const Bytes raw512 = testing::RandomBytes(1024, 3);
  test::SparseBuilder builder;
  builder.blockSize = 512;
  builder.Raw(raw512);
  builder.Fill(0x04030201, 2);
  const Bytes good = builder.Image();
  // The file header is 28 bytes and each chunk header is 12. The header holds block size at 12,
  // total blocks at 16 and chunk count at 20. A chunk holds its block count at +4 and its total
  // size at +8, so the fill chunk starts after the raw chunk's 12 + 1024 bytes.
  const struct {
    const char* what;
    Change change;
  } cases[] = {
      {"truncated header", [](Bytes& b) { Truncate(b, 20); }},
      {"truncated chunk", [](Bytes& b) { Truncate(b, b.size() - 20); }},
      {"block size zero", [](Bytes& b) { le::Put32(&b[12], 0); }},
      {"block size not a multiple of 512", [](Bytes& b) { le::Put32(&b[12], 1000); }},
      {"more chunks than there are", [](Bytes& b) { le::Put32(&b[20], 0xFFFFFFFF); }},
      {"raw chunk size below its header", [](Bytes& b) { le::Put32(&b[28 + 8], 4); }},
      {"raw chunk size against its blocks", [](Bytes& b) { le::Put32(&b[28 + 4], 3); }},
      {"fill chunk past the total blocks", [](Bytes& b) { le::Put32(&b[28 + 12 + 1024 + 4], 0x7FFFFFFF); }},
      {"expanded image past the LBA range", [](Bytes& b) { le::Put32(&b[16], 0xFFFFFFFF); le::Put32(&b[12], 0x100000); }},
  };
  for (const auto& c : cases) {
    Bytes bytes = good;
    c.change(bytes);
    MemoryDataSource source(bytes);
    MemorySectorSink sink(64);
    SparseWalk walk;
    const SparseSource sparse{source, 0, bytes.size(), "system"};
    // Both the download walk and the check walk must refuse each corruption.
    EXPECT_FALSE(SparseDownload(sparse, sink, walk)) << c.what;
    EXPECT_FALSE(SparseCheck(sparse, sink, walk)) << c.what;
  }
  // The unchanged image must download, so the failures above come from the changes themselves.
  MemoryDataSource source(good);
  MemorySectorSink sink(64);
  EXPECT_TRUE(SparseDownload({source, 0, good.size(), "system"}, sink, SparseWalk{}));
}

// Opened packages whose entries hold garbage: the readers built on the
// package must fail cleanly.
TEST(BrokenInput, ReadersOverGarbageEntries) {
  testing::TempFolder dir;
  PackageSpec spec = test::SamplePackage();
  Bytes notSparse = testing::RandomBytes(4096, 12);
  // Only the first 4 bytes carry the sparse magic, so IsSparseImage reports true while the
  // download meets garbage after it.
  le::Put32(notSparse.data(), SparseHeader::kMagic);  // magic, then garbage
  spec.files.push_back({"garbage", {notSparse, {}}, "", 0x30000, 0x100, false});
  spec.files.push_back({"tiny", {{1, 2, 3}, {}}, "", 0x30100, 0x100, false});
  ASSERT_TRUE(BuildPackage(spec, dir / "g.img"));
  UpdateImage image;
  ASSERT_EQ(image.Open(dir / "g.img", true), 0) << image.LastError();
  MemorySectorSink sink(0x40000);
  SparseWalk walk;
  // The two appended files follow the sample package's four, at indexes 4 and 5.
  EXPECT_TRUE(IsSparseImage(image, image.Files()[4]));
  EXPECT_FALSE(SparseDownload(SparseSourceOf(image, image.Files()[4]), sink, walk));
  EXPECT_FALSE(IsSparseImage(image, image.Files()[5]));  // shorter than a header
  // An entry too short for a header has no sparse size, shown as all bits set.
  EXPECT_EQ(GetSparseSize(image, image.Files()[5]), ~uint64_t{0});
  EXPECT_FALSE(SparseDownload(SparseSourceOf(image, image.Files()[5]), sink, walk));
  std::string text;
  EXPECT_FALSE(ReadParameterText(image, image.Files()[5], text));
  // Both appended files are far smaller than their 0x100 sectors, so the size check still passes.
  EXPECT_TRUE(CheckPartitionSize(image));
}

}  // namespace
}  // namespace tessel
