// The serial-number pool: files made byte by byte (testing/sn_file.h), with
// their CRCs from a bitwise CRC-32 of the tests' own.
#include "app/sn_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "image/le_bytes.h"
#include "support/log_file.h"
#include "testing/sn_file.h"
#include "testing/test_files.h"

namespace tessel::testing {
namespace {

// Reads the whole file as raw bytes for byte-by-byte comparison with the expected layout.
std::vector<uint8_t> FileBytes(const std::string& path) {
  const std::string s = ReadBytes(path);
  return {s.begin(), s.end()};
}
void PutFile(const std::string& path, const std::vector<uint8_t>& b) { WriteBytes(path, std::string(b.begin(), b.end())); }

// Member order matters: path is built from dir, and pool keeps a pointer to log, so dir comes
// before path and log before pool. The constructor body writes the file once all of them exist.
struct PoolRig {
  explicit PoolRig(const SnFile& file) : original(file.Bytes()) { PutFile(path, original); }
  TempFolder dir;
  std::string path = dir / "sn.dat";
  std::vector<uint8_t> original;
  LogFile log{dir.Path(), "AppLog", true};
  SnPool pool{&log};
  std::vector<std::string> Lines() const { return LogTexts(dir.Path(), "AppLog"); }
};

TEST(SnPool, HandsOutFreeNumbersInOrderAndMarksThemOnDisk) {
  // Status bytes {1,0,1,0} mark records 0 and 2 as used, so the first free record, 1, is the
  // cursor after loading, and two are free.
  PoolRig r(SnFile{{1, 0, 1, 0}});
  ASSERT_TRUE(r.pool.LoadSnRes(r.path)) << ::testing::PrintToString(r.Lines());
  EXPECT_EQ(r.pool.Cursor(), 1u);
  EXPECT_EQ(r.pool.FreeCount(), 2u);

  SnNumber n;
  ASSERT_EQ(r.pool.NextSn(n, "1-1"), SnTakeResult::kOk);
  EXPECT_EQ(n.index, 1u);
  EXPECT_EQ(std::string(n.serial.begin(), n.serial.end()), "SN-0000001");
  // On disk before it is used: exactly the header changed, its CRC valid.
  std::vector<uint8_t> expected = r.original;
  // Record 1's status byte sits at offset 24 + 1 and becomes 1 before the number is returned.
  expected[24 + 1] = 1;
  // Offset 12 holds the free count: 2 free before, 1 after this take.
  le::Put32(&expected[12], 1);
  // For four records, the header CRC sits at offset 32 and covers bytes 0 to 31, which include the
  // status bytes just changed.
  le::Put32(&expected[24 + 4 + 4], BitwiseCrc32(expected.data(), 24 + 4 + 4));
  EXPECT_EQ(FileBytes(r.path), expected);

  ASSERT_EQ(r.pool.NextSn(n, "1-2"), SnTakeResult::kOk);
  // Record 2 was already used, so the next free record is 3. After that none is left.
  EXPECT_EQ(n.index, 3u);
  EXPECT_EQ(r.pool.NextSn(n, "1-3"), SnTakeResult::kNoneLeft);
  EXPECT_EQ(r.pool.FreeCount(), 0u);
  // For this four-record file the records begin at offset 36. Taking numbers rewrites only the
  // header before that.
  EXPECT_TRUE(std::equal(r.original.begin() + 36, r.original.end(), FileBytes(r.path).begin() + 36))
      << "the records and their CRC are never rewritten";
}

TEST(SnPool, AnUnusedNumberComesBack) {
  PoolRig r(SnFile{{0, 0, 0, 0, 0}});
  ASSERT_TRUE(r.pool.LoadSnRes(r.path));
  SnNumber taken[4];
  for (auto& t : taken) ASSERT_EQ(r.pool.NextSn(t), SnTakeResult::kOk);
  EXPECT_EQ(r.pool.Cursor(), 4u);

  // Record 1 is returned to the free set, and record 2 stays used. The cursor moves back to 1, the
  // lowest free record.
  r.pool.NextSn_End(1, false);  // its ID block was not written
  r.pool.NextSn_End(2, true);
  EXPECT_EQ(r.pool.Cursor(), 1u);
  EXPECT_EQ(r.pool.FreeCount(), 2u);
  const auto disk = FileBytes(r.path);
  // Record statuses {1,0,1,1,0}: 0, 2 and 3 still used, 1 given back, 4 never taken. That is two
  // free, matching offset 12.
  EXPECT_EQ(std::vector<uint8_t>(disk.begin() + 24, disk.begin() + 29), (std::vector<uint8_t>{1, 0, 1, 1, 0}));
  EXPECT_EQ(le::Get32(&disk[12]), 2u);

  SnNumber again;
  ASSERT_EQ(r.pool.NextSn(again), SnTakeResult::kOk);
  EXPECT_EQ(again.index, 1u);
}

TEST(SnPool, ARestartNeverOffersAHandedOutNumber) {
  PoolRig r(SnFile{{0, 0, 0}});
  ASSERT_TRUE(r.pool.LoadSnRes(r.path));
  SnNumber n;
  // The take marks record 0 used on disk at once. A new pool loading the same file therefore skips
  // it and hands out 1.
  ASSERT_EQ(r.pool.NextSn(n), SnTakeResult::kOk);  // and the program ends before the run does

  SnPool restarted(&r.log);
  ASSERT_TRUE(restarted.LoadSnRes(r.path));
  ASSERT_EQ(restarted.NextSn(n), SnTakeResult::kOk);
  EXPECT_EQ(n.index, 1u);
}

TEST(SnPool, AFileThatCannotBeRewrittenStopsThePool) {
  PoolRig r(SnFile{{0, 0, 0}});
  ASSERT_TRUE(r.pool.LoadSnRes(r.path));
  std::filesystem::remove(r.path);
  SnNumber n;
  // The file is gone, so the first take reports the failed rewrite, with the missing file's errno,
  // 2, in the log. Every later take gets kStopped without touching the file, and the free count
  // stays 3.
  EXPECT_EQ(r.pool.NextSn(n, "1-4"), SnTakeResult::kFileFailed);
  EXPECT_EQ(r.pool.NextSn(n, "1-4"), SnTakeResult::kStopped);
  EXPECT_EQ(r.pool.FreeCount(), 3u) << "nothing was handed out";
  EXPECT_STREQ(SnTakePromptKey(SnTakeResult::kStopped), "IDS_ERRSNFILEFAIL");
  EXPECT_STREQ(SnTakePromptKey(SnTakeResult::kNoneLeft), "IDS_ERRGETSNFAIL");
  const auto lines = r.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ERROR:NextSn->open " + r.path + " failed,err=2!");
  EXPECT_EQ(lines[1], "ERROR:NextSn->Layer<1-4> marking sn 0 used in " + r.path +
                          " failed, no more serial numbers are handed out!");

  // A file replaced by another pool is not rewritten either.
  PoolRig other(SnFile{{0, 0, 0}});
  ASSERT_TRUE(other.pool.LoadSnRes(other.path));
  // The file now has four records, so its header no longer matches what this pool loaded. The
  // rewrite is refused before anything is written.
  PutFile(other.path, SnFile{{0, 0, 0, 0}}.Bytes());
  EXPECT_EQ(other.pool.NextSn(n), SnTakeResult::kFileFailed);
  EXPECT_EQ(other.Lines().front(), "ERROR:NextSn->checking header of " + other.path + " failed!");
}

// Each case damages a fresh valid four-record file. Loading must fail with exactly one log line
// that starts with the case's text, and must leave the pool unloaded, so NextSn answers
// kNotLoaded.
TEST(SnPool, DamagedFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string line;  // "" : the open failure
  };
  const Case cases[] = {
      {"Tag", [](auto& b) { b[0] = 'X'; }, "ERROR:LoadSnRes->checking tag is wrong in the sn.dat!"},
      {"HeaderCrc", [](auto& b) { b[26] ^= 1; }, "ERROR:LoadSnRes->checking code is wrong in the sn.dat,old=0x"},
      {"OneByteLonger", [](auto& b) { b.push_back(0); }, "ERROR:LoadSnRes->checking sn count failed!"},
      {"RecordCrc",
       [](auto& b) {
         // The last bytes hold the records' CRC. Flipping one bit breaks that CRC while the header
         // stays valid.
         b.back() ^= 1;
       },
       "ERROR:LoadSnRes->checking data of sn is wrong in the sn.dat,old=0x"},
      {"HeaderSizeBeyondTheFile",
       [](auto& b) {
         le::Put32(&b[4], 0xFFFFFFF0);
       },
       "ERROR:LoadSnRes->checking header size failed!"},
      {"HeaderSizeTooSmall",
       [](auto& b) {
         le::Put32(&b[4], 27);
       },
       "ERROR:LoadSnRes->checking header size failed!"},
      {"CountThatWrapsIn32Bits",
       [](auto& b) {
         // H + 60 x N equals the size only modulo 2^32.
         le::Put32(&b[8], le::Get32(&b[8]) + 0x40000000u);  // 60 x 2^30 = 15 x 2^32
         SnFile::Seal(b);
       },
       "ERROR:LoadSnRes->checking sn count failed!"},
      {"StatusBytesOverlapTheCrc",
       [](auto& b) {
         // Four records and a header too small for their status bytes.
         std::vector<uint8_t> c(28 + 4 * 60, 0);
         std::memcpy(&c[0], "SNDF", 4);
         le::Put32(&c[4], 28);
         le::Put32(&c[8], 4);
         le::Put32(&c[16], 10);
         SnFile::Seal(c);
         b = c;
       },
       "ERROR:LoadSnRes->checking header size failed!"},
      {"SerialLongerThanItsRecord",
       [](auto& b) {
         // Offset 16 holds the serial length. 61 does not fit in a 60-byte record.
         b[16] = 61;
         SnFile::Seal(b);
       },
       "ERROR:LoadSnRes->checking sn length failed!"},
      {"ShorterThanAHeader", [](auto& b) { b.resize(20); }, "ERROR:LoadSnRes->checking header size failed!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolRig r(SnFile{{1, 0, 1, 0}});
    std::vector<uint8_t> bytes = r.original;
    c.damage(bytes);
    PutFile(r.path, bytes);
    EXPECT_FALSE(r.pool.LoadSnRes(r.path));
    EXPECT_FALSE(r.pool.Loaded());
    const auto lines = r.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    SnNumber n;
    EXPECT_EQ(r.pool.NextSn(n), SnTakeResult::kNotLoaded);
  }
  // A missing file fails to open and logs the errno, with no other line.
  PoolRig r(SnFile{{0}});
  EXPECT_FALSE(r.pool.LoadSnRes(r.dir / "missing.dat"));
  EXPECT_EQ(r.Lines(), std::vector<std::string>{"ERROR:LoadSnRes->open " + r.dir / "missing.dat" + " failed,err=2!"});
}

// Twenty free records and sixteen concurrent takers. Each gets a distinct serial, exactly sixteen
// status bytes in 24 to 43 are set, the free count is 4, and the file still loads. The concurrent
// header rewrites must not interleave.
TEST(SnPool, SixteenThreadsTakeSixteenDistinctNumbers) {
  PoolRig r(SnFile{std::vector<uint8_t>(20, 0)});
  ASSERT_TRUE(r.pool.LoadSnRes(r.path));
  std::vector<SnNumber> taken(16);
  std::vector<SnTakeResult> results(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] { results[i] = r.pool.NextSn(taken[i], "1-" + std::to_string(i + 1)); });
  for (auto& t : threads) t.join();
  std::set<std::string> serials;
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(results[i], SnTakeResult::kOk);
    serials.insert(std::string(taken[i].serial.begin(), taken[i].serial.end()));
  }
  EXPECT_EQ(serials.size(), 16u);
  const auto disk = FileBytes(r.path);
  EXPECT_EQ(std::count(disk.begin() + 24, disk.begin() + 44, 1), 16);
  EXPECT_EQ(le::Get32(&disk[12]), 4u);
  // A pool built with no log can still load and check the file.
  SnPool reloaded;
  EXPECT_TRUE(reloaded.LoadSnRes(r.path)) << "the header CRC is valid after concurrent rewrites";
}

}  // namespace
}  // namespace tessel::testing
