// Demo data: the demo image header, the demo configuration file, and both
// downloads on an emulated eMMC device (written, read back, progress, misc).
#include "app/demo_data.h"

#include <gtest/gtest.h>

#include <cstring>

#include "extras_rig.h"
#include "image/le_bytes.h"
#include "support/log_file.h"
#include "testing/test_files.h"

namespace tessel::testing {
namespace {

// The device sector where the user partition begins, which is its first sector plus the rig's
// shift.
constexpr uint32_t kUserLba = kUserFirst + kShift;
// With UserAreaEnd(kUserLba + kUserSectors), the device's user area is 0x10000 sectors long. The
// FAT sector count in the demo data is checked against that length.
constexpr uint32_t kUserSectors = 0x10000;  // the device's user area behind the demo start

// A demo image file: the header written byte by byte at its offsets, then data.
std::string WriteDemo(const TempFolder& dir, const std::string& name, uint8_t kind, const std::string& partition,
                      uint32_t verify, const std::vector<uint8_t>& data) {
  // The header is 256 bytes. It holds the magic at 0, the kind at 4 and the partition name from 5
  // up to 37. The verify flag is a little-endian u32 at 37 and the data size a u64 at 41; all
  // other bytes stay zero.
  std::string bytes(256, '\0');
  std::memcpy(&bytes[0], "DEMO", 4);
  bytes[4] = static_cast<char>(kind);
  std::memcpy(&bytes[5], partition.data(), partition.size());
  le::Put32(reinterpret_cast<uint8_t*>(&bytes[37]), verify);
  // The header's size is data.size(); FitsItsPartition overwrites it afterwards to declare more or
  // less than the file holds.
  le::Put64(reinterpret_cast<uint8_t*>(&bytes[41]), data.size());
  bytes.append(data.begin(), data.end());
  WriteBytes(dir / name, bytes);
  return dir / name;
}

// Data that starts like a FAT32 volume of `fatSectors` sectors.
std::vector<uint8_t> FatData(size_t size, uint32_t fatSectors) {
  // Random bytes with seed 7, then the FAT32 total-sector field at 0x20 of the boot sector and at
  // 0xC20 in its copy at sector 6. Each field is written only if the data reach that far.
  std::vector<uint8_t> data = RandomBytes(size, 7);
  if (size >= 0x24) le::Put32(&data[0x20], fatSectors);
  if (size >= 0xC24) le::Put32(&data[0xC20], fatSectors);
  return data;
}

// A JSON fragment appended to the rig's device description; it begins with a comma so that it
// follows other fields.
std::string UserAreaEnd(uint32_t end) { return R"(, "userAreaEnd": )" + std::to_string(end); }

// Bytes 41, 42 and 48 are bytes 0, 1 and 7 of the little-endian size, giving 0x8000000000000201.
// Encode must reproduce all 256 bytes, and decoding must fail once the first magic byte changes.
TEST(DemoImageHeader, FieldsAtTheirOffsets) {
  uint8_t bytes[256] = {};
  std::memcpy(bytes, "DEMO", 4);
  bytes[4] = 1;
  std::memcpy(&bytes[5], "userdata", 8);
  bytes[37] = 0;
  bytes[41] = 0x01, bytes[42] = 0x02, bytes[48] = 0x80;  // packed u64 at an odd offset
  DemoImageHeader h;
  ASSERT_TRUE(DemoImageHeader::Decode(bytes, h));
  EXPECT_EQ(h.kind, 1);
  EXPECT_EQ(h.partition, "userdata");
  EXPECT_EQ(h.verify, 0u);
  EXPECT_EQ(h.dataSize, 0x8000000000000201ull);
  uint8_t again[256];
  h.Encode(again);
  EXPECT_EQ(std::memcmp(again, bytes, 256), 0);
  bytes[0] = 'd';
  EXPECT_FALSE(DemoImageHeader::Decode(bytes, h));
}

// A 255-byte file is one byte short of a header and fails, "DEMX" fails on the magic, and a
// missing file is simply not a demo image.
TEST(DemoImage, RecognisedByAWholeHeader) {
  TempFolder dir;
  EXPECT_TRUE(IsDemoImage(WriteDemo(dir, "a.demo", 0, "user", 1, {})));
  WriteBytes(dir / "short", std::string("DEMO") + std::string(251, '\0'));
  EXPECT_FALSE(IsDemoImage(dir / "short"));
  WriteBytes(dir / "other", std::string("DEMX") + std::string(252, '\0'));
  EXPECT_FALSE(IsDemoImage(dir / "other"));
  EXPECT_FALSE(IsDemoImage(dir / "missing"));
}

// CheckDemoImageDownload looks up the header's partition in the package. It fails when the data do
// not fit, when the file holds less than the declared size, when the partition is unknown, or when
// the name contains a line break. Each failure logs one reason as the last Log line.
TEST(DemoImage, FitsItsPartition) {
  TempFolder dir;
  LogFile log(dir.Path(), "Log", true);
  const std::string pkgFolder = dir / "pkg/";
  std::filesystem::create_directory(pkgFolder);
  PackageOptions options;
  options.withUser = true;
  const TestPackage pkg = BuildTestPackage(pkgFolder, options);
  UpdateImage image;
  ASSERT_EQ(image.Open(pkg.path, false), 0);

  struct Case {
    const char* name;
    std::string partition;
    uint64_t declared;  // data size in the header
    uint64_t present;   // data bytes in the file
    bool ok;
    const char* line;
  };
  // The package's user partition is 0x10000 sectors of 512 bytes, so userBytes fits exactly and
  // one byte more does not.
  const uint64_t userBytes = uint64_t{0x10000} * 512;
  const Case cases[] = {
      {"Fits", "user", 4096, 4096, true, nullptr},
      {"ExactlyTheArea", "user", userBytes, userBytes, true, nullptr},
      {"OneByteTooLarge", "user", userBytes + 1, userBytes + 1, false,
       "Error:CheckDemoImageDownload-->Demo is larger than partition"},
      {"DataMissingFromTheFile", "user", 4096, 100, false,
       "Error:CheckDemoImageDownload-->Demo file is shorter than its data size"},
      {"RestOfTheFlash", "userdata", 1 << 20, 1 << 20, true, nullptr},
      {"UnknownPartition", "vendor", 16, 16, false, "Error:CheckDemoImageDownload-->GetPartitionInfo failed"},
      {"NameWithALineBreak", "user\n--wipe_all", 16, 16, false,
       "Error:CheckDemoImageDownload-->bad partition name in the demo header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The data are a hole of the file: large sizes cost nothing.
    const std::string path = WriteDemo(dir, "d.demo", 0, c.partition, 1, {});
    std::string bytes = ReadBytes(path);
    le::Put64(reinterpret_cast<uint8_t*>(&bytes[41]), c.declared);
    WriteBytes(path, bytes);
    // The file becomes the header plus `present` bytes, while `declared` is the size written in
    // the header. The two differ only in DataMissingFromTheFile.
    std::filesystem::resize_file(path, 256 + c.present);
    uint32_t first = 0, count = 0;
    EXPECT_EQ(CheckDemoImageDownload(path, image, first, count, &log), c.ok);
    if (c.ok) {
      // For userdata the count is 0xFFFFFFFF, the value for reaching to the end of the flash.
      EXPECT_EQ(first, c.partition == "user" ? kUserFirst : kUserdataFirst);
      EXPECT_EQ(count, c.partition == "user" ? 0x10000u : 0xFFFFFFFFu);
    } else {
      const auto lines = LogTexts(dir.Path(), "Log");
      EXPECT_FALSE(lines.empty());
      if (!lines.empty()) {
        EXPECT_EQ(lines.back(), c.line);
      }
    }
  }
}

// The data's FAT count of 0x20000 is rewritten to the device's user area of kUserSectors, at both
// 0x20 and 0xC20, before the data are written. The misc recovery command ends with --wipe_data in
// place of --wipe_all.
TEST(DemoImageDownload, UserPartitionFollowsTheDeviceUserArea) {
  ExtrasRig r(UserAreaEnd(kUserLba + kUserSectors));
  r.PutMisc("boot-recovery", "recovery\n--wipe_all");
  // 3 << 19 is 1572864 bytes, and adding 100 gives the 1572964 seen in the logged size.
  const size_t size = (3 << 19) + 100;  // 1.5 MiB and a part of a sector
  const std::vector<uint8_t> data = FatData(size, 0x20000);
  const std::string path = WriteDemo(r.rig.folder, "user.demo", 0, "user", 1, data);

  ASSERT_TRUE(DownloadDemoImage(r.Target(), *r.rig.image, path, kUserFirst)) << r.rig.LogText();

  std::vector<uint8_t> expected = data;
  le::Put32(&expected[0x20], kUserSectors);
  le::Put32(&expected[0xC20], kUserSectors);
  EXPECT_TRUE(r.Disk(uint64_t{kUserLba} * 512, size) == expected);
  // 1572964 bytes are 3072 whole sectors plus 100 bytes, so the last sector holds 100 data bytes
  // and 412 zero bytes.
  EXPECT_EQ(r.Disk(uint64_t{kUserLba} * 512 + size, 412), std::vector<uint8_t>(412, 0)) << "the last sector is padded";
  EXPECT_TRUE(r.rig.Logged("Layer<1-1> INFO:Start to download demo,offset=0x30000,size=1572964")) << r.rig.LogText();
  // Every write command (0x15) uses sub code 1, except a write at sector 32 of the misc partition.
  for (const auto& w : r.Commands(0x15)) EXPECT_TRUE(w.subcode == 1 || w.address == kMiscFirst + kShift + 32);

  // One report per MiB and a final one, for the writing and for the check.
  ASSERT_EQ(r.progress.size(), 4u);
  // Kind 9 reports the writing and kind 10 the check. State 0 comes after the first MiB and state
  // 2 at the end, and each report's total is the full data size.
  const int kinds[] = {9, 9, 10, 10}, states[] = {0, 2, 0, 2};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.progress[i].kind, kinds[i]);
    EXPECT_EQ(r.progress[i].state, states[i]);
    EXPECT_EQ(r.progress[i].total, size);
  }
  EXPECT_EQ(r.progress[0].current, 1u << 20);
  EXPECT_EQ(r.progress[3].current, size);
  // The user data survive recovery.
  EXPECT_EQ(r.MiscRecovery(), "recovery\n--wipe_data");
}

// A 1024-byte image is written in one command of two sectors. Its FAT count of 5000 becomes the
// user area of 100 sectors, and the next sector keeps its 0xEE bytes.
TEST(DemoImageDownload, OneKibImageWritesTwoSectors) {
  ExtrasRig r(UserAreaEnd(kUserLba + 100));
  r.PutDisk(uint64_t{kUserLba + 2} * 512, std::vector<uint8_t>(512, 0xEE));
  r.PutMisc("boot-recovery", "recovery");
  const std::string path = WriteDemo(r.rig.folder, "small.demo", 0, "user", 1, FatData(1024, 5000));
  ASSERT_TRUE(DownloadDemoImage(r.Target(), *r.rig.image, path, kUserFirst)) << r.rig.LogText();
  const auto writes = r.Commands(0x15);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].address, kUserLba);
  EXPECT_EQ(writes[0].count, 2);
  EXPECT_EQ(le::Get32(r.Disk(uint64_t{kUserLba} * 512 + 0x20, 4).data()), 100u);
  EXPECT_EQ(r.Disk(uint64_t{kUserLba + 2} * 512, 512), std::vector<uint8_t>(512, 0xEE));
}

// Each refusal comes before any write command. The three causes are a FAT count one below the user
// area, a user area that ends at the demo start, and a failed user-area query injected as a status
// fault on sub code 0xF9.
TEST(DemoImageDownload, RefusalsBeforeWriting) {
  struct Case {
    const char* name;
    std::string device;
    uint32_t fatSectors;
    const char* line;
  };
  const Case cases[] = {
      {"FatSmallerThanTheUserArea", UserAreaEnd(kUserLba + kUserSectors), kUserSectors - 1,
       "Layer<1-1> ERROR:DownloadDemoImage-->FAT sector count 65535 is below the user area of 65536 sectors"},
      {"UserAreaEndsBeforeTheStart", UserAreaEnd(kUserLba), 0x20000,
       "Layer<1-1> ERROR:DownloadDemoImage-->user area end 0x30000 is not past the demo start 0x30000"},
      {"UserAreaQueryFails", R"(, "faults": [{"kind": "status", "opcode": 0, "subcode": "0xF9", "count": 0}])", 0x20000,
       "<LAYER 1-1> ERROR:DownloadDemoImage-->Get user sectors failed,RetCode(-6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtrasRig r(c.device);
    const std::string path = WriteDemo(r.rig.folder, "user.demo", 0, "user", 1, FatData(8192, c.fatSectors));
    EXPECT_FALSE(DownloadDemoImage(r.Target(), *r.rig.image, path, kUserFirst));
    EXPECT_TRUE(r.rig.Logged(c.line)) << r.rig.LogText();
    EXPECT_TRUE(r.Commands(0x15).empty());
  }
}

TEST(DemoImageDownload, ReadBackThatDiffers) {
  // Only the read-back of this one sector is corrupted, so the compare fails in the second piece.
  const uint32_t second = kUserdataFirst + kShift + 16;  // the second 16-sector piece
  ExtrasRig r(R"(, "faults": [{"kind": "corrupt-data", "opcode": "0x14", "first": )" + std::to_string(second) +
              R"(, "last": )" + std::to_string(second) + "}]");
  const std::string path = WriteDemo(r.rig.folder, "ud.demo", 0, "userdata", 1, RandomBytes(40000, 3));
  EXPECT_FALSE(DownloadDemoImage(r.Target(), *r.rig.image, path, kUserdataFirst));
  EXPECT_TRUE(r.rig.Logged("Layer<1-1> ERROR:DownloadDemoImage-->memcmp failed,Checked(16K)")) << r.rig.LogText();
  // The failed compare leaves exactly two files named after layer 1-1 in the rig's folder.
  EXPECT_EQ(FilesWithPrefix(r.rig.folder.Path(), "1-1_").size(), 2u);
}

// Read-back follows the header's verify flag unless checkOff is set. The misc block gets
// --resize_partition for userdata with kind 0, dropping --wipe_all, or for any partition with kind
// 1, keeping --wipe_all. A kind 0 demo for another partition is still written, but the call fails
// and the misc block stays as it was.
TEST(DemoImageDownload, CheckAndMiscByTheHeader) {
  struct Case {
    const char* name;
    uint8_t kind;
    std::string partition;
    uint32_t first;
    uint32_t verify;
    bool checkOff;
    bool ok;
    bool readBack;
    std::string recovery;  // the misc block afterwards
  };
  const Case cases[] = {
      {"UserdataResizes", 0, "userdata", kUserdataFirst, 1, false, true, true,
       "recovery\n--resize_partition=userdata\n--locale=en"},
      {"NoVerifyFlag", 0, "userdata", kUserdataFirst, 0, false, true, false,
       "recovery\n--resize_partition=userdata\n--locale=en"},
      {"ReadBackSwitchedOff", 0, "userdata", kUserdataFirst, 1, true, true, false,
       "recovery\n--resize_partition=userdata\n--locale=en"},
      {"KindOneResizesAnyPartition", 1, "boot", 0x6000, 1, false, true, true,
       "recovery\n--resize_partition=boot\n--wipe_all\n--locale=en"},
      {"OtherPartitionHasNoMiscRewrite", 0, "boot", 0x6000, 1, false, false, true, "recovery\n--wipe_all\n--locale=en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtrasRig r;
    r.PutMisc("boot-recovery", "recovery\n--wipe_all\n--locale=en");
    const std::vector<uint8_t> data = RandomBytes(20000, 9);
    const std::string path = WriteDemo(r.rig.folder, "x.demo", c.kind, c.partition, c.verify, data);
    EXPECT_EQ(DownloadDemoImage(r.Target(c.checkOff), *r.rig.image, path, c.first), c.ok) << r.rig.LogText();
    EXPECT_TRUE(r.Disk(uint64_t{c.first + kShift} * 512, data.size()) == data);
    size_t reads = 0;
    // Counts the read commands (0x14) aimed at the first 40 sectors of the demo's place, since
    // 20000 bytes span 40 sectors.
    for (const auto& e : r.Commands(0x14)) reads += e.address >= c.first + kShift && e.address < c.first + kShift + 40;
    EXPECT_EQ(reads > 0, c.readBack);
    EXPECT_EQ(r.MiscRecovery(), c.recovery);
    if (!c.ok) {
      EXPECT_TRUE(r.rig.Logged("Layer<1-1> ERROR:DownloadDemoImage-->HandleDemoMiscUser failed"));
    }
  }
}

// File_1 uses an absolute path and the others are relative to the configuration's folder.
// NoCheck=true turns verify off, and each entry's size is taken from its file.
TEST(DemoConfigFile, LoadsTheListedFiles) {
  TempFolder dir;
  LogFile log(dir.Path(), "AppLog", true);
  WriteBytes(dir / "a.bin", std::string(1000, 'a'));
  std::filesystem::create_directory(dir / "sub");
  WriteBytes(dir / "sub/b.bin", std::string(3000, 'b'));
  WriteUtf16File(dir / "demo.dcf",
                 "[Demo]\nCount=3\nNoCheck=true\nFile_1_Path=" + dir / "a.bin" +
                     "\nFile_1_Offset=0x2000\nFile_2_Path=sub/b.bin\nFile_2_Offset=4096\n"
                     "File_3_Path=a.bin\nFile_3_Offset=010\n");
  DemoConfig config;
  ASSERT_TRUE(LoadDemoConfigFile(dir / "demo.dcf", config, &log));
  ASSERT_EQ(config.entries.size(), 3u);
  EXPECT_EQ(config.entries[0].firstSector, 0x2000u);
  EXPECT_EQ(config.entries[1].firstSector, 4096u);
  EXPECT_EQ(config.entries[2].firstSector, 8u);  // a leading 0 reads as octal
  EXPECT_EQ(config.entries[1].path, dir / "sub/b.bin") << "relative to the configuration's folder";
  EXPECT_EQ(config.entries[1].size, 3000u);
  // 1000 + 3000 + 1000: a.bin is listed twice and counted twice.
  EXPECT_EQ(config.totalSize, 5000u);
  EXPECT_FALSE(config.verify);
}

// Each case starts with one dummy entry, which shows that a failed load clears the list. Exactly
// one AppLog line states the reason.
TEST(DemoConfigFile, UnusableConfigurationsLoadEmpty) {
  struct Case {
    const char* name;
    std::string text;
    const char* line;
  };
  const Case cases[] = {
      {"CountZero", "[Demo]\nCount=0\nFile_1_Path=a.bin\n", "LoadDemoConfigFile-->GetKeyValue Count failed"},
      {"CountMissing", "[Demo]\nFile_1_Path=a.bin\n", "LoadDemoConfigFile-->GetKeyValue Count failed"},
      {"NoDemoSection", "[Other]\nCount=1\n", "LoadDemoConfigFile-->GetSection Demo failed"},
      {"OneFileMissing", "[Demo]\nCount=2\nFile_1_Path=a.bin\nFile_2_Path=gone.bin\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    LogFile log(dir.Path(), "AppLog", true);
    WriteBytes(dir / "a.bin", "a");
    WriteUtf16File(dir / "demo.dcf", c.text);
    DemoConfig config;
    config.entries.push_back({});
    EXPECT_FALSE(LoadDemoConfigFile(dir / "demo.dcf", config, &log));
    EXPECT_TRUE(config.entries.empty());
    const auto lines = LogTexts(dir.Path(), "AppLog");
    ASSERT_EQ(lines.size(), 1u);
    // A listed file that is missing is named in the log by its path resolved against the
    // configuration's folder.
    EXPECT_EQ(lines[0], c.line ? std::string(c.line) : "LoadDemoConfigFile-->PathFileExists " + dir / "gone.bin" + " failed");
  }
  // A configuration file that does not exist is logged without its path.
  TempFolder dir;
  LogFile log(dir.Path(), "AppLog", true);
  DemoConfig config;
  EXPECT_FALSE(LoadDemoConfigFile(dir / "none.dcf", config, &log));
  EXPECT_EQ(LogTexts(dir.Path(), "AppLog"), std::vector<std::string>{"LoadDemoConfigFile-->PathFileExists failed"});
}

// Two files of a configuration: written behind the shift, checked, reported.
struct DcfCase {
  DemoConfig config;
  std::vector<uint8_t> a = RandomBytes(100 * 1024 + 7, 1), b = RandomBytes(20000, 2);

  // Two random files at partition sectors 0x50000 and 0x60000, with the device address adding
  // kShift. a.bin is 102407 bytes, which is not a whole number of sectors.
  explicit DcfCase(const TempFolder& dir, bool verify = true) {
    WriteBytes(dir / "a.bin", std::string(a.begin(), a.end()));
    WriteBytes(dir / "b.bin", std::string(b.begin(), b.end()));
    config.entries = {{0x50000, a.size(), dir / "a.bin"}, {0x60000, b.size(), dir / "b.bin"}};
    config.totalSize = a.size() + b.size();
    config.verify = verify;
  }
};

// Both files land at their sectors and are read back. The first logged start line names b.bin, and
// 122407 bytes in all stay under 1 MiB, so only the two final reports appear.
TEST(DcfDownload, FilesWrittenAndChecked) {
  ExtrasRig r;
  DcfCase dcf(r.rig.folder);
  ASSERT_TRUE(DownloadDCF(r.Target(), *r.rig.image, dcf.config)) << r.rig.LogText();
  EXPECT_TRUE(r.Disk(uint64_t{0x50000 + kShift} * 512, dcf.a.size()) == dcf.a);
  EXPECT_TRUE(r.Disk(uint64_t{0x60000 + kShift} * 512, dcf.b.size()) == dcf.b);
  for (const auto& w : r.Commands(0x15)) EXPECT_EQ(w.subcode, 1) << "an OS type 1 firmware writes with sub code 1";
  EXPECT_FALSE(r.Commands(0x14).empty());
  EXPECT_TRUE(r.rig.Logged("Layer<1-1> INFO:Start to download demo=" + r.rig.folder / "b.bin" +
                           ",offset=0x60000,size=20000"));
  ASSERT_EQ(r.progress.size(), 2u);  // less than 1 MiB: only the final reports
  EXPECT_EQ(r.progress[0].kind, 9);
  EXPECT_EQ(r.progress[1].kind, 10);
  EXPECT_EQ(r.progress[1].current, dcf.config.totalSize);
  EXPECT_EQ(r.progress[1].state, 2);
}

// With verify off, no read command is sent at all.
TEST(DcfDownload, NoCheckSkipsTheReadBack) {
  ExtrasRig r;
  DcfCase dcf(r.rig.folder, false);
  ASSERT_TRUE(DownloadDCF(r.Target(), *r.rig.image, dcf.config));
  EXPECT_TRUE(r.Commands(0x14).empty());
}

TEST(DcfDownload, ReadBackThatDiffers) {
  // The first device sector of b.bin, which comes after all of a.bin has been checked.
  const uint32_t lba = 0x60000 + kShift;
  ExtrasRig r(R"(, "faults": [{"kind": "corrupt-data", "opcode": "0x14", "first": )" + std::to_string(lba) +
              R"(, "last": )" + std::to_string(lba) + "}]");
  DcfCase dcf(r.rig.folder);
  EXPECT_FALSE(DownloadDCF(r.Target(), *r.rig.image, dcf.config));
  // Counted over both files: all of a.bin and the first piece of b.bin.
  EXPECT_TRUE(r.rig.Logged("Layer<1-1> ERROR:DownloadDCF-->memcmp failed,Checked(116K)")) << r.rig.LogText();
}

}  // namespace
}  // namespace tessel::testing
