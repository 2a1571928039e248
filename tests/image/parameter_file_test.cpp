/*
 * Tests parsing of the parameter text (partition definitions, mtdparts lines, the GPT type line
 * and uuid lines) and building a GPT from it. Most tests feed strings directly, while some open
 * the sample package through UpdateImage to run the same lookups against a packaged parameter
 * file. SampleGpt joins parse_parameter, ParseUuidLines, BuildGpt and FinishBackupGpt into one
 * buffer, which the Gpt tests read at fixed byte offsets. The last test hands a disk image made by
 * tessel to sgdisk, sfdisk and du.
 */
#include "image/parameter_file.h"

#include <gtest/gtest.h>

#include "image/gpt.h"
#include "image/le_bytes.h"
#include "image/update_image.h"
#include "image_test_util.h"
#include "support/log_file.h"

namespace tessel {
namespace {

TEST(ParameterFile, ParsePartitionInfo) {
  struct Case {
    const char* definition;
    bool ok;
    uint32_t size = 0, offset = 0;
    const char* name = "";
  };
  // A size of "-" parses as 0xFFFFFFFF, spaces around numbers and names are trimmed, and a value
  // needing more than 32 bits is refused.
  const Case cases[] = {
      {"0x2000@0x4000(misc)", true, 0x2000, 0x4000, "misc"},
      {"-@0x16000(userdata:grow)", true, 0xFFFFFFFF, 0x16000, "userdata:grow"},
      {" 0x10 @ 0x20 ( boot ) ", true, 0x10, 0x20, "boot"},
      {"2000@0x4000(misc)", false},   // "0x" is required
      {"0x2000@4000(misc)", false},
      {"0x2000(misc)", false},        // no "@"
      {"0x2000@0x4000 misc", false},  // no "("
      {"0x2000@0x4000(misc", false},  // no ")"
      {"0x100000000@0x0(big)", false},
  };
  for (const Case& c : cases) {
    std::string name;
    uint32_t offset = 0, size = 0;
    ASSERT_EQ(ParsePartitionInfo(c.definition, name, offset, size), c.ok) << c.definition;
    if (!c.ok) continue;
    EXPECT_EQ(size, c.size) << c.definition;
    EXPECT_EQ(offset, c.offset) << c.definition;
    EXPECT_EQ(name, c.name) << c.definition;
  }
}

TEST(ParameterFile, ParseParameterKeepsWhatParses) {
  PartitionList list;
  // A commented-out partition line is still used; an unparsable piece is skipped.
  ASSERT_TRUE(parse_parameter("#CMDLINE: mtdparts=x:0x10@0x20(a),junk,-@0x30(b)\n"
                              "mtdparts=y:0x1@0x2(never)\n",
                              list));
  // Only the first mtdparts line is used, so "never" on the second line is not added, and "junk"
  // between a and b is dropped.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "a");
  EXPECT_EQ(list[1].size, kRestOfFlash);
  // The list is replaced, not appended to: it held two entries and is empty after this call.
  EXPECT_TRUE(parse_parameter("mtdparts=x:\n", list));  // line seen, nothing parsed
  EXPECT_TRUE(list.empty());
  // With no mtdparts line at all the parse fails.
  EXPECT_FALSE(parse_parameter("FIRMWARE_VER:1.0\nTYPE: GPT\n", list));
}

TEST(ParameterFile, GptTypeLine) {
  // Key and value match regardless of case and CRLF endings are accepted; a "#" in front makes the
  // line not count.
  EXPECT_TRUE(IsGptParameter("A:1\r\ntype: gpt\r\n"));
  EXPECT_TRUE(IsGptParameter(test::kSampleParameter));
  EXPECT_FALSE(IsGptParameter("#TYPE: GPT\nmtdparts=x:0x10@0x20(a)\n"));
  EXPECT_FALSE(IsGptParameter(""));
}

TEST(ParameterFile, ParameterAreaFromTheFirstPartition) {
  testing::TempFolder dir;
  LogFile log(dir.Path(), "Log", true);
  FileEntry entry;
  // Set to a nonzero value first, so the check below shows that GetParameterPartSize resets it to
  // 0.
  entry.SetFlashAddress(0x1234);
  ASSERT_TRUE(GetParameterPartSize("CMDLINE: mtdparts=x:0x2000@0x4000(misc),-@0x6000(rest)\n", entry));
  // The parameter area runs up to the first partition's offset, which is 0x4000 sectors here.
  EXPECT_EQ(entry.PartitionSectors(), 0x4000u);
  EXPECT_EQ(entry.FlashAddress(), 0u);
  // A single partition (no ",") and a commented line do not count.
  EXPECT_FALSE(GetParameterPartSize("mtdparts=x:0x2000@0x4000(misc)\n", entry));
  EXPECT_FALSE(GetParameterPartSize("#mtdparts=x:0x2000@0x4000(misc),-@0x6000(r)\n", entry));
  EXPECT_FALSE(GetParameterPartSize("mtdparts=x:2000@0x4000(misc),-@0x6000(r)\n", entry, &log, "1-2"));

  // Through a package: one eighth of 0x4000 sectors holds 1 MiB.
  const std::string path = test::WriteSamplePackage(dir);
  UpdateImage image;
  ASSERT_EQ(image.Open(path, false), 0);
  // Files()[0] is taken as the parameter entry of the sample package.
  FileEntry param = image.Files()[0];
  EXPECT_TRUE(IsGptParameter(image, param));
  // 0x4000 sectors / 8 = 0x800 sectors, and 0x800 × 512 = 1048576 bytes; one byte more is refused,
  // so the limit is inclusive.
  EXPECT_TRUE(CheckParamPartSize(image, param, 0x800 * 512));
  EXPECT_FALSE(CheckParamPartSize(image, param, 0x800 * 512 + 1));
}

TEST(ParameterFile, UuidLinesGiveOnDiskGuids) {
  UuidList list;
  ASSERT_TRUE(ParseUuidLines("uuid:userdata = 00112233-4455-6677-8899-aabbccddeeff\n"
                             "uuid:bad=0011\n"
                             "uuid:nohex=0011223344556677889gaabbccddeeff\n"
                             "uuid:rootfs=614E00000000 4B53 80001D28000054A9\n",
                             list));
  ASSERT_EQ(list.size(), 1u);  // the spaced one is not 32 digits after removing dashes
  EXPECT_EQ(list[0].name, "userdata");
  // The first three groups are stored byte-reversed and the last two as written: 00112233 becomes
  // 33 22 11 00, 4455 becomes 55 44 and 6677 becomes 77 66.
  const std::array<uint8_t, 16> expected = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(list[0].guid, expected);
  // Text output uses uppercase hex, so it differs from the lowercase input.
  EXPECT_EQ(GuidToText(list[0].guid.data()), "00112233-4455-6677-8899-AABBCCDDEEFF");
  // A text without any uuid line gives false.
  EXPECT_FALSE(ParseUuidLines("mtdparts=x:0x1@0x2(a)\n", list));
}

TEST(ParameterFile, PartitionLookupForTheDemo) {
  const char* text = "CMDLINE:mtdparts=x:0x2000@0x4000(uboot),0x100@0x6000(recovery_a),-@0x10000(userdata)\r\n";
  struct Case {
    const char* name;
    bool found;
    uint32_t first = 0, count = 0;
  };
  const Case cases[] = {
      {"USERDATA", true, 0x10000, 0xFFFFFFFF},  // the last entry compares ignoring case
      {"UBOOT", false},                        // the others compare case-sensitively
      {"uboot", true, 0x4000, 0x2000},
      {"recovery_b", true, 0x6000, 0x100},      // ... and only in their first 8 characters
      {"system", false},
  };
  for (const Case& c : cases) {
    uint32_t first = 0, count = 0;
    ASSERT_EQ(ParseParameterForPartInfo(text, c.name, first, count), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(std::make_pair(first, count), std::make_pair(c.first, c.count)) << c.name;
    }
  }
  testing::TempFolder dir;
  UpdateImage image;
  ASSERT_EQ(image.Open(test::WriteSamplePackage(dir), false), 0);
  uint32_t first = 0, count = 0;
  // In kSampleParameter, system sits at 0x16000 with 0x10000 sectors.
  ASSERT_TRUE(GetPartitionInfo(image, "system", first, count));
  EXPECT_EQ(first, 0x16000u);
  EXPECT_EQ(count, 0x10000u);
  EXPECT_FALSE(GetPartitionInfo(image, "nothing", first, count));
}

// Builds the GPT of the sample parameter file for a disk of n sectors.
std::vector<uint8_t> SampleGpt(uint64_t n, PartitionList& list) {
  UuidList uuids;
  EXPECT_TRUE(parse_parameter(test::kSampleParameter, list));
  ParseUuidLines(test::kSampleParameter, uuids);
  // One buffer of GptLayout::kBufferSize holds both tables; the tests read the primary entries at
  // byte 1024 and the backup copy from sector 34 on.
  std::vector<uint8_t> gpt(GptLayout::kBufferSize);
  std::string error;
  EXPECT_TRUE(BuildGpt(gpt.data(), list, uuids, n, &error)) << error;
  // Completes the backup part of the buffer, whose header the tests read at sector 66.
  FinishBackupGpt(gpt.data());
  return gpt;
}

TEST(Gpt, FlagsNamesAndGuids) {
  const uint64_t n = 1000000;
  PartitionList list;
  const std::vector<uint8_t> gpt = SampleGpt(n, list);
  // Entries are 128 bytes each; within one, offset 16 is the unique GUID, 32 the first sector, 40
  // the last sector, 48 the attributes and 56 the UTF-16 name.
  const uint8_t* entries = &gpt[1024];
  // boot:bootable becomes "boot" with attribute 4; userdata:grow ends at N - 34.
  EXPECT_EQ(list[1].name, "boot");
  EXPECT_EQ(le::Get64(entries + 128 + 48), 4u);
  EXPECT_EQ(list[3].name, "userdata");
  EXPECT_EQ(le::Get64(entries + 3 * 128 + 32), 0x26000u);
  // n - 34 is the last usable sector, leaving 33 sectors at the end for the backup entries and
  // header.
  EXPECT_EQ(le::Get64(entries + 3 * 128 + 40), n - 34);
  // misc's last sector is inclusive: 0x4000 + 0x2000 - 1 = 0x5FFF.
  EXPECT_EQ(le::Get64(entries + 40), 0x4000u + 0x2000 - 1);
  EXPECT_EQ(le::Get16(entries + 56), 'm');
  EXPECT_EQ(GuidToText(entries + 2 * 128 + 16), "614E0000-0000-4B53-8000-1D28000054A9");
  // Random GUIDs are version 4, variant 1, and differ between partitions.
  EXPECT_EQ(entries[16 + 7] >> 4, 4);
  EXPECT_EQ(entries[16 + 8] & 0x80, 0x80);
  EXPECT_NE(std::memcmp(entries + 16, entries + 128 + 16, 16), 0);
  // The backup header points back at the primary.
  const uint8_t* backup = &gpt[66 * 512];
  // Backup header fields: its own sector n - 1, the other header at sector 1, and its entries
  // starting at n - 33.
  EXPECT_EQ(le::Get64(backup + 24), n - 1);
  EXPECT_EQ(le::Get64(backup + 32), 1u);
  EXPECT_EQ(le::Get64(backup + 72), n - 33);
  // The backup entries at sector 34 of the buffer equal all 128 primary entries of 128 bytes.
  EXPECT_EQ(std::memcmp(&gpt[34 * 512], entries, 128 * 128), 0);
}

TEST(Gpt, RefusesWhatDoesNotFit) {
  std::vector<uint8_t> gpt(GptLayout::kBufferSize);
  struct Case {
    const char* what;
    PartitionList list;
    uint64_t sectors;
  };
  // 129 entries exceed the 128-entry table.
  PartitionList many(129, {"p", 0x100, 1});
  // Entries are {name, first sector, size}: 0x4000 + 0x100000 runs past 0x10000 sectors, sector 10
  // lies inside the primary table, and 60 sectors cannot hold both tables.
  const Case cases[] = {
      {"partition past the disk", {{"a", 0x4000, 0x100000}}, 0x10000},
      {"partition over the primary table", {{"a", 10, 100}}, 0x10000},
      {"empty partition", {{"a", 0x100, 0}}, 0x10000},
      {"name longer than 36", {{std::string(37, 'n'), 0x100, 1}}, 0x10000},
      {"129 partitions", many, 0x10000},
      {"disk too small", {}, 60},
  };
  for (const Case& c : cases) {
    PartitionList list = c.list;
    std::string error;
    EXPECT_FALSE(BuildGpt(gpt.data(), list, {}, c.sectors, &error)) << c.what;
    // Every refusal also fills the error text.
    EXPECT_FALSE(error.empty()) << c.what;
  }
  // A size of "-" without the grow flag also ends at the last usable sector.
  PartitionList rest = {{"rest", 0x100, kRestOfFlash}};
  ASSERT_TRUE(BuildGpt(gpt.data(), rest, {}, 0x10000));
  // 0x10000 - 34 = 0xFFDE, the last usable sector.
  EXPECT_EQ(le::Get64(&gpt[1024 + 40]), 0x10000u - 34);
}

// The disk image of `tessel image gpt`, checked by the outside tools.
TEST(Gpt, DiskImagePassesSgdiskAndSfdisk) {
  testing::TempFolder dir;
  const std::string package = test::WriteSamplePackage(dir);
  const std::string disk = dir / "disk.img";
  // 2000000 sectors gives a last usable sector of 2000000 - 34 = 1999966.
  const auto made = testing::RunTessel({"image", "gpt", package, "--disk-sectors", "2000000", disk});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const auto verify = testing::RunProgram({"sgdisk", "-v", disk});
  EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("No problems found"), std::string::npos) << verify.out;
  const auto dump = testing::RunProgram({"sfdisk", "--dump", disk});
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  // sfdisk prints decimal sectors: 16384 and 8192 are 0x4000 and 0x2000, 24576, 90112 and 155648
  // are 0x6000, 0x16000 and 0x26000, and userdata's 1844319 = 1999966 - 155648 + 1.
  for (const char* row : {"start=       16384, size=        8192", "name=\"misc\"",
                          "start=       24576, size=       65536", "name=\"boot\"", "attrs=\"LegacyBIOSBootable\"",
                          "start=       90112, size=       65536", "uuid=614E0000-0000-4B53-8000-1D28000054A9, name=\"system\"",
                          "start=      155648, size=     1844319", "name=\"userdata\"", "last-lba: 1999966"})
    EXPECT_NE(dump.out.find(row), std::string::npos) << row << "\n" << dump.out;
  // The disk image is sparse: only the two tables take space.
  const auto usage = testing::RunProgram({"du", "-k", disk});
  // 2000000 × 512 = 1024000000 bytes of disk must occupy under 200 KiB, so everything between the
  // tables has to be left as holes.
  EXPECT_LT(std::stoul(usage.out), 200u) << usage.out;
}

}  // namespace
}  // namespace tessel
