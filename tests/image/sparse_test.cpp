#include "image/sparse_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <tuple>

#include "image/le_bytes.h"
#include "image/update_image.h"
#include "image_test_util.h"
#include "support/log_file.h"
#include "testing/test_files.h"

namespace tessel {
namespace {

using Bytes = std::vector<uint8_t>;



struct Walked {
  MemorySectorSink sink{4096};
  bool ok = false;
};

TEST(Sparse, WalkWritesWhatTheChunksDescribe) {
  test::SparseBuilder b;
  const Bytes raw1 = testing::RandomBytes(40 * 1024, 1);
  const Bytes raw2 = testing::RandomBytes(8 * 1024, 2);
  b.Raw(raw1);           // 40 KiB: three writes of 32 + 32 + 16 sectors with 16 KiB pieces
  b.DontCare(2);         // gap of 16 sectors
  b.Fill(0, 3);          // nothing written, 24 sectors skipped
  b.Crc(0x12345678);     // read and ignored
  b.Fill(0xDEADBEEF, 5); // 20 KiB: 32 + 8 sectors
  b.Raw(raw2);
  MemoryDataSource source(b.Image());
  const SparseSource sparse{source, 0, source.Bytes().size(), "system"};
  EXPECT_TRUE(IsSparseImage(sparse));
  EXPECT_EQ(GetSparseSize(sparse), uint64_t{b.blocks} * 4096);

  MemorySectorSink sink(4096);
  std::fill(sink.Flash().begin(), sink.Flash().end(), 0xEE);
  SparseWalk walk;
  walk.startLba = 100;
  walk.partitionSectors = 1000;
  DownloadProgress progress;
  progress.total = GetSparseSize(sparse);
  std::vector<uint64_t> reports;
  progress.callback = [&](int step, uint64_t, uint64_t done, int) {
    EXPECT_EQ(step, 1);
    reports.push_back(done);
  };
  walk.progress = &progress;
  ASSERT_TRUE(SparseDownload(sparse, sink, walk));

  using Op = MemorySectorSink::Op;
  std::vector<std::tuple<char, uint32_t, uint32_t>> ops;
  for (const Op& op : sink.ops) ops.emplace_back(op.kind, op.lba, op.count);
  const uint32_t expanded = b.blocks * 8;
  const std::vector<std::tuple<char, uint32_t, uint32_t>> expected = {
      {'E', 100, expanded}, {'E', 100 + 1000 - 64, 64},  // the region, then the partition's last 64 sectors
      {'W', 100, 32},       {'W', 132, 32},       {'W', 164, 16},
      {'W', 100 + 80 + 16 + 24, 32}, {'W', 100 + 80 + 16 + 24 + 32, 8},
      {'W', 100 + 80 + 16 + 24 + 40, 16},
  };
  EXPECT_EQ(ops, expected);
  EXPECT_EQ(progress.done, progress.total);
  EXPECT_EQ(reports.back(), progress.total);

  // The flash now holds the expanded image.
  Bytes image(raw1);
  image.resize(image.size() + 5 * 4096, 0);
  for (int i = 0; i < 5 * 1024; ++i) image.insert(image.end(), {0xEF, 0xBE, 0xAD, 0xDE});
  image.insert(image.end(), raw2.begin(), raw2.end());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), sink.Flash().begin() + 100 * 512));

  // The check reads only raw and non-zero fill chunks back, and passes.
  sink.ops.clear();
  progress.Reset();
  progress.callback = nullptr;
  ASSERT_TRUE(SparseCheck(sparse, sink, walk));
  for (const Op& op : sink.ops) EXPECT_EQ(op.kind, 'R');
  EXPECT_EQ(sink.ops.size(), 6u);
  EXPECT_EQ(progress.done, progress.total);
}

TEST(Sparse, CheckFindsADifferenceAndDumpsIt) {
  test::SparseBuilder b;
  b.Raw(testing::RandomBytes(8192, 3));
  b.Fill(0x01010101, 1);
  MemoryDataSource source(b.Image());
  const SparseSource sparse{source, 0, source.Bytes().size(), "boot"};
  testing::TempFolder dir;
  LogFile log(dir.Path(), "Log", true);
  SparseWalk walk;
  walk.log = &log;
  walk.layer = "1-2";
  for (size_t corrupt : {size_t{5000}, size_t{8192 + 100}}) {  // in the raw chunk, then in the fill
    MemorySectorSink sink(64);
    ASSERT_TRUE(SparseDownload(sparse, sink, walk));
    sink.Flash()[corrupt] ^= 0xFF;
    size_t dumped = 0;
    walk.dumpMismatch = [&](const uint8_t* expected, const uint8_t* actual, size_t n) {
      dumped = n;
      EXPECT_NE(std::memcmp(expected, actual, n), 0);
    };
    EXPECT_FALSE(SparseCheck(sparse, sink, walk)) << corrupt;
    EXPECT_GT(dumped, 0u);
  }
}

TEST(Sparse, PartitionChecksAndDeviceErrors) {
  test::SparseBuilder b;
  b.Raw(testing::RandomBytes(4096, 4));
  b.DontCare(7);  // 32 KiB expanded: 64 sectors
  MemoryDataSource source(b.Image());
  const SparseSource sparse{source, 0, source.Bytes().size(), "boot"};
  struct Case {
    const char* what;
    uint32_t flash, start, partition;
    int failWrite;
    bool ok;
  };
  const Case cases[] = {
      {"fits exactly", 164, 100, 64, -1, true},
      {"rest of the flash", 200, 100, kRestOfFlash, -1, true},
      {"partition smaller than the image", 1000, 100, 63, -1, false},
      {"partition past the flash", 150, 100, 64, -1, false},
      {"device write fails", 1000, 100, 64, 0, false},
  };
  for (const Case& c : cases) {
    MemorySectorSink sink(c.flash);
    sink.failWriteAt = c.failWrite;
    SparseWalk walk;
    walk.startLba = c.start;
    walk.partitionSectors = c.partition;
    EXPECT_EQ(SparseDownload(sparse, sink, walk), c.ok) << c.what;
  }
  // With the rest of the flash, the last 64 sectors before its end are erased.
  MemorySectorSink sink(1000);
  SparseWalk walk;
  walk.startLba = 100;
  ASSERT_TRUE(SparseDownload(sparse, sink, walk));
  EXPECT_EQ(sink.ops[1].lba, 1000u - 64);
}

// The unknown chunk carries a payload that reads like a don't-care chunk header: it must be
// stepped over by the chunk's size, not read as the next chunk.
TEST(Sparse, UnknownChunkTypeIsSkipped) {
  test::SparseBuilder b;
  const Bytes raw = testing::RandomBytes(4096, 5);
  b.Raw(raw);
  Bytes payload(ChunkHeader::kSize);
  ChunkHeader{ChunkHeader::kDontCare, 0, 1, ChunkHeader::kSize}.Encode(payload.data());
  b.Chunk(0xCAFF, 0, payload);
  b.Raw(raw);
  MemoryDataSource source(b.Image());
  MemorySectorSink sink(64);
  ASSERT_TRUE(SparseDownload({source, 0, source.Bytes().size(), "x"}, sink, SparseWalk{}));
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), sink.Flash().begin() + 4096));
}

// A file shorter than a sparse header is just not sparse; only a failed read is logged.
TEST(Sparse, TinyFileIsNotSparseWithoutAnErrorLine) {
  testing::TempFolder dir;
  LogFile log(dir.Path(), "Log", true);
  MemoryDataSource tiny(Bytes{1, 2, 3});
  EXPECT_FALSE(IsSparseImage({tiny, 0, 3, "tiny"}, &log));
  EXPECT_TRUE(testing::LogTexts(dir.Path(), "Log").empty());
  EXPECT_FALSE(IsSparseImage({tiny, 0, 64, "claims more than there is"}, &log));
  EXPECT_EQ(testing::LogTexts(dir.Path(), "Log"), std::vector<std::string>{"ERROR:IsSparseImage-->getdata failed"});
}

// Longer file and chunk headers than 28/12 bytes (a later format version): their extra
// bytes are skipped, as simg2img does; shorter ones are refused.
TEST(Sparse, HeaderSizesFromTheHeaderAreHonoured) {
  test::SparseBuilder b;
  b.blockSize = 512;
  const Bytes raw = testing::RandomBytes(1024, 9);
  b.Raw(raw);
  b.DontCare(1);
  b.Fill(0x01020304, 2);
  b.Crc(0);
  const Bytes narrow = b.Image();

  // The same chunks with 4 more bytes after the file header and after each chunk header.
  Bytes wide(narrow.begin(), narrow.begin() + SparseHeader::kSize);
  le::Put16(&wide[8], SparseHeader::kSize + 4);
  le::Put16(&wide[10], ChunkHeader::kSize + 4);
  wide.insert(wide.end(), {0xEE, 0xEE, 0xEE, 0xEE});
  for (size_t at = SparseHeader::kSize; at < narrow.size();) {
    ChunkHeader c = ChunkHeader::Decode(&narrow[at]);
    const size_t next = at + c.totalSize;
    c.totalSize += 4;
    Bytes header(ChunkHeader::kSize);
    c.Encode(header.data());
    wide.insert(wide.end(), header.begin(), header.end());
    wide.insert(wide.end(), {0xEE, 0xEE, 0xEE, 0xEE});
    wide.insert(wide.end(), narrow.begin() + static_cast<std::ptrdiff_t>(at + ChunkHeader::kSize),
                narrow.begin() + static_cast<std::ptrdiff_t>(next));
    at = next;
  }
  Bytes expected(raw);
  expected.resize(1024 + 512, 0);
  for (int i = 0; i < 256; ++i) expected.insert(expected.end(), {4, 3, 2, 1});

  testing::TempFolder dir;
  test::WriteFileBytes(dir / "wide.simg", wide);
  ASSERT_EQ(testing::RunProgram({"simg2img", dir / "wide.simg", dir / "wide.raw"}).exitCode, 0);
  EXPECT_EQ(test::ReadFileBytes(dir / "wide.raw"), expected);  // the fixture is what simg2img reads

  MemoryDataSource source(wide);
  const SparseSource sparse{source, 0, wide.size(), "wide"};
  MemorySectorSink sink(16);
  ASSERT_TRUE(SparseDownload(sparse, sink, SparseWalk{}));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sink.Flash().begin()));
  EXPECT_TRUE(SparseCheck(sparse, sink, SparseWalk{}));
  EXPECT_EQ(GetSparseDataSize(sparse), 1024u + 1024u);

  for (const auto& [file, chunk] : {std::pair{20, 16}, std::pair{32, 8}}) {
    Bytes shorter = wide;
    le::Put16(&shorter[8], static_cast<uint16_t>(file));
    le::Put16(&shorter[10], static_cast<uint16_t>(chunk));
    MemoryDataSource bad(shorter);
    MemorySectorSink badSink(16);
    EXPECT_FALSE(SparseDownload({bad, 0, shorter.size(), "short"}, badSink, SparseWalk{})) << file << "/" << chunk;
    EXPECT_EQ(GetSparseDataSize({bad, 0, shorter.size(), "short"}), ~uint64_t{0});
  }
}

// What an expansion writes as data: raw bytes and nonzero fills, never holes or zero fills.
TEST(Sparse, DataSizeCountsOnlyWhatTakesDiskSpace) {
  test::SparseBuilder b;
  b.Raw(testing::RandomBytes(8192, 1));
  b.Fill(0, 1000000);
  b.DontCare(1000000);
  b.Fill(0xFFFFFFFF, 3);
  b.Crc(7);
  MemoryDataSource source(b.Image());
  EXPECT_EQ(GetSparseDataSize({source, 0, source.Bytes().size(), "x"}), 8192u + 3u * 4096u);
  const Bytes whole = b.Image();
  const Bytes cut(whole.begin(), whole.end() - 20);
  MemoryDataSource truncated(cut);
  EXPECT_EQ(GetSparseDataSize({truncated, 0, cut.size(), "x"}), ~uint64_t{0});
}

// img2simg makes the sparse images; `tessel image unpack --expand-sparse` must
// give back what simg2img makes of them. img2simg writes raw and fill chunks;
// a CRC chunk and a don't-care chunk are added by hand.
TEST(Sparse, ExpandsLikeSimg2img) {
  testing::TempFolder dir;
  Bytes raw = testing::RandomBytes(300 * 1024, 6);
  raw.resize(raw.size() + 1024 * 1024, 0);                                   // zeros
  for (int i = 0; i < 64 * 1024; ++i) raw.insert(raw.end(), {1, 2, 3, 4});  // a fill pattern
  const Bytes tail = testing::RandomBytes(64 * 1024 + 4096, 7);
  raw.insert(raw.end(), tail.begin(), tail.end());
  test::WriteFileBytes(dir / "raw.img", raw);
  ASSERT_EQ(testing::RunProgram({"img2simg", dir / "raw.img", dir / "a.simg"}).exitCode, 0);

  // b: a CRC chunk after the first chunk; a don't-care run and one more raw
  // block at the end.
  Bytes simg = test::ReadFileBytes(dir / "a.simg");
  SparseHeader h = SparseHeader::Decode(simg.data());
  const ChunkHeader first = ChunkHeader::Decode(&simg[SparseHeader::kSize]);
  Bytes crc(16);
  ChunkHeader{ChunkHeader::kCrc32, 0, 0, 16}.Encode(crc.data());
  le::Put32(&crc[12], 0xA5A5A5A5);
  simg.insert(simg.begin() + SparseHeader::kSize + first.totalSize, crc.begin(), crc.end());
  Bytes skip(12);
  ChunkHeader{ChunkHeader::kDontCare, 0, 100, 12}.Encode(skip.data());
  simg.insert(simg.end(), skip.begin(), skip.end());
  Bytes last(12);
  ChunkHeader{ChunkHeader::kRaw, 0, 1, 12 + 4096}.Encode(last.data());
  const Bytes lastData = testing::RandomBytes(4096, 8);
  last.insert(last.end(), lastData.begin(), lastData.end());
  simg.insert(simg.end(), last.begin(), last.end());
  h.totalChunks += 3;
  h.totalBlocks += 101;
  h.Encode(simg.data());
  test::WriteFileBytes(dir / "b.simg", simg);

  std::set<uint16_t> types;
  for (size_t at = SparseHeader::kSize; at < simg.size();) {
    const ChunkHeader c = ChunkHeader::Decode(&simg[at]);
    types.insert(c.type);
    at += c.totalSize;
  }
  EXPECT_EQ(types, (std::set<uint16_t>{ChunkHeader::kRaw, ChunkHeader::kFill, ChunkHeader::kDontCare,
                                       ChunkHeader::kCrc32}));

  PackageSpec spec = test::SamplePackage();
  spec.files = {{"a", {{}, dir / "a.simg"}, "system", 0, 0, false},
                {"b", {{}, dir / "b.simg"}, "", 0x30000, 0x10000, false}};
  ASSERT_TRUE(BuildPackage(spec, dir / "p.img"));
  const auto unpacked = testing::RunTessel({"image", "unpack", dir / "p.img", dir / "out", "--expand-sparse"});
  ASSERT_EQ(unpacked.exitCode, 0) << unpacked.err;
  for (const char* name : {"a", "b"}) {
    const std::string ref = dir / (std::string(name) + ".ref");
    const auto r = testing::RunProgram({"simg2img", dir / (std::string(name) + ".simg"), ref});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(test::ReadFileBytes(dir / ("out/files/" + std::string(name))), test::ReadFileBytes(ref)) << name;
  }
  EXPECT_EQ(test::ReadFileBytes(dir / "a.ref"), raw);
}

}  // namespace
}  // namespace tessel
