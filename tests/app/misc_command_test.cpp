// The recovery command block rewrites: as tables on blocks in memory, and on
// an emulated device (read, write, read back, dumps).
#include "app/misc_command.h"

#include <gtest/gtest.h>

#include <cstring>

#include "extras_rig.h"
#include "testing/test_files.h"

namespace tessel::testing {
namespace {

// Builds a block with the command text from byte 0 and the recovery text from byte 64; every other
// byte is zero.
MiscBlock Block(const std::string& command, const std::string& recovery) {
  MiscBlock b{};
  std::memcpy(&b[0], command.data(), command.size());
  std::memcpy(&b[64], recovery.data(), recovery.size());
  return b;
}

// Both readers stop at the first zero byte, so they rely on the zero fill after each text.
std::string Command(const MiscBlock& b) { return reinterpret_cast<const char*>(&b[0]); }
std::string Recovery(const MiscBlock& b) { return reinterpret_cast<const char*>(&b[64]); }

// Only the two texts are set; every other byte is zero.
void ExpectOnlyTexts(const MiscBlock& b) {
  const size_t commandEnd = Command(b).size(), recoveryEnd = 64 + Recovery(b).size();
  for (size_t i = 0; i < b.size(); ++i) {
    // Checks the bytes from the command's end up to 64, and from the recovery text's end to the
    // block's end.
    if (i >= recoveryEnd || (i >= commandEnd && i < 64)) {
      ASSERT_EQ(b[i], 0) << "byte " << i;
    }
  }
}

// An option line of 769 characters, long enough that the rewrite in ResultTooLong is refused.
const std::string kLongLine = "--locale=" + std::string(760, 'x');

TEST(MiscRewrite, WipeAllBecomesTheReplacement) {
  struct Case {
    const char* name;
    std::string command, recovery, replacement;
    bool ok, changed;
    std::string newRecovery;
  };
  // The command and the --wipe_all line match in any case. The command is written back as
  // boot-recovery, and empty lines are dropped.
  const Case cases[] = {
      {"DemoKeepsUserData", "boot-recovery", "recovery\n--wipe_all\n--locale=en", "--wipe_data", true, true,
       "recovery\n--wipe_data\n--locale=en"},
      {"BoardTest", "boot-recovery", "recovery\n--wipe_all\n--locale=en", "--factory_mode=whole", true, true,
       "recovery\n--factory_mode=whole\n--locale=en"},
      {"CaseAndEmptyLines", "BOOT-Recovery", "recovery\n\n--WIPE_ALL\n\n", "--wipe_data", true, true,
       "recovery\n--wipe_data"},
      {"NoWipeLine", "boot-recovery", "recovery\n--locale=en", "--wipe_data", true, false, ""},
      {"OtherCommand", "bootonce-bootloader", "recovery\n--wipe_all", "--wipe_data", true, false, ""},
      {"Blank", "", "", "--wipe_data", true, false, ""},
      {"ResultTooLong", "boot-recovery", "recovery\n--wipe_all\n" + kLongLine, "--factory_mode=whole", false, false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MiscBlock out{};
    // The garbage fill and the preset flag show that a rewrite sets every byte itself. They also
    // show that changed is cleared when nothing is rewritten.
    out.fill(0xAA);
    bool changed = true;
    ASSERT_EQ(RewriteWipeAll(Block(c.command, c.recovery), c.replacement, out, changed), c.ok);
    EXPECT_EQ(changed, c.changed);
    // When nothing changed, the output block is not examined.
    if (!c.changed) continue;
    EXPECT_EQ(Command(out), "boot-recovery");
    EXPECT_EQ(Recovery(out), c.newRecovery);
    ExpectOnlyTexts(out);
  }
}

TEST(MiscRewrite, ResizeRequest) {
  struct Case {
    const char* name;
    std::string command, recovery, partition;
    bool ok;
    std::string newCommand, newRecovery;
  };
  // The resize option goes right after the recovery line. Wipe options, in any case, are dropped
  // for userdata but kept for cache. Another command, or arguments not starting with recovery,
  // gives a fresh request; Boot-Recovery keeps its spelling.
  const Case cases[] = {
      {"KeepsOptionsDropsWipes", "boot-recovery", "recovery\n--wipe_all\n--locale=en\n--WIPE_DATA", "userdata", true,
       "boot-recovery", "recovery\n--resize_partition=userdata\n--locale=en"},
      {"OtherPartitionKeepsWipes", "boot-recovery", "recovery\n--wipe_all\n--locale=en", "cache", true,
       "boot-recovery", "recovery\n--resize_partition=cache\n--wipe_all\n--locale=en"},
      {"BlankBlock", "", "", "userdata", true, "boot-recovery", "recovery\n--resize_partition=userdata"},
      {"OtherCommand", "bootonce-bootloader", "recovery\n--wipe_all", "userdata_b", true, "boot-recovery",
       "recovery\n--resize_partition=userdata_b"},
      {"ArgumentsNotStartingWithRecovery", "Boot-Recovery", "--wipe_all", "userdata", true, "Boot-Recovery",
       "recovery\n--resize_partition=userdata"},
      {"NameWithALineBreak", "", "", "userdata\n--wipe_all", false, "", ""},
      {"NameWithABlank", "", "", "user data", false, "", ""},
      {"NameTooLong", "", "", std::string(760, 'p'), false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MiscBlock out{};
    ASSERT_EQ(RewriteForResize(Block(c.command, c.recovery), c.partition, out), c.ok);
    // A name with a line break or a blank, or a name that is too long, is refused, and out is not
    // examined.
    if (!c.ok) continue;
    EXPECT_EQ(Command(out), c.newCommand);
    EXPECT_EQ(Recovery(out), c.newRecovery);
    ExpectOnlyTexts(out);
  }
}

TEST(MiscOnDevice, RewrittenWrittenAndReadBack) {
  ExtrasRig r;
  // HandlePcbaMisc replaces --wipe_all with --factory_mode=whole.
  r.PutMisc("boot-recovery", "recovery\n--wipe_all\n--locale=en");
  ASSERT_TRUE(HandlePcbaMisc(r.Target(), *r.rig.image)) << r.rig.LogText();
  EXPECT_EQ(r.MiscCommand(), "boot-recovery");
  EXPECT_EQ(r.MiscRecovery(), "recovery\n--factory_mode=whole\n--locale=en");
  // Written once, at sector 32 of misc behind the 8192-sector shift, with sub code 0.
  const auto writes = r.Commands(0x15);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].address, kMiscFirst + kShift + 32);
  EXPECT_EQ(writes[0].count, 4);
  EXPECT_EQ(writes[0].subcode, 0);

  // The resize request is added to the block just written, so the factory option stays.
  ASSERT_TRUE(HandleDemoMiscExt4(r.Target(), *r.rig.image, "userdata"));
  EXPECT_EQ(r.MiscRecovery(), "recovery\n--resize_partition=userdata\n--factory_mode=whole\n--locale=en");
}

TEST(MiscOnDevice, NothingToChangeWritesNothing) {
  ExtrasRig r;
  r.PutMisc("bootonce-bootloader", "recovery\n--wipe_all");
  ASSERT_TRUE(HandleDemoMiscUser(r.Target(), *r.rig.image));
  // No write is sent when the rewrite reports no change.
  EXPECT_TRUE(r.Commands(0x15).empty());
  EXPECT_EQ(r.MiscRecovery(), "recovery\n--wipe_all");
}

TEST(MiscOnDevice, ReadBackThatDiffersFailsWithDumps) {
  const uint32_t lba = kMiscFirst + kShift + 32;
  // A corrupt-data fault on reads (0x14) of that one sector, so the handler's read-back differs
  // from what it wrote.
  ExtrasRig r(R"(, "faults": [{"kind": "corrupt-data", "opcode": "0x14", "first": )" + std::to_string(lba) +
              R"(, "last": )" + std::to_string(lba) + R"(, "skip": 1}])");
  r.PutMisc("boot-recovery", "recovery\n--wipe_all");
  EXPECT_FALSE(HandleDemoMiscUser(r.Target(), *r.rig.image));
  EXPECT_TRUE(r.rig.Logged("Layer<1-1> ERROR:HandleDemoMiscUser-->memcmp failed!")) << r.rig.LogText();
  EXPECT_EQ(FilesWithPrefix(r.rig.folder.Path(), "1-1_").size(), 2u) << "file.bin and flash.bin, named by the layer";
}

TEST(MiscOnDevice, FailuresSayWhere) {
  struct Case {
    const char* name;
    std::string faults;
    const char* line;
  };
  const uint32_t lba = kMiscFirst + kShift + 32;
  // A status fault on one opcode at the misc sector. The handler reports return code -8 with the
  // name of the call that failed.
  const std::string at =
      R"(, "count": 0, "first": )" + std::to_string(lba) + R"(, "last": )" + std::to_string(lba);
  const Case cases[] = {
      {"ReadFails", R"([{"kind": "status", "opcode": "0x14")" + at + "}]",
       "Layer<1-1> ERROR:HandlePcbaMisc-->RKU_ReadLBA failed,RetCode(-8)"},
      {"WriteFails", R"([{"kind": "status", "opcode": "0x15")" + at + "}]",
       "Layer<1-1> ERROR:HandlePcbaMisc-->RKU_WriteLBA failed,RetCode(-8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtrasRig r(R"(, "faults": )" + c.faults);
    r.PutMisc("boot-recovery", "recovery\n--wipe_all");
    EXPECT_FALSE(HandlePcbaMisc(r.Target(), *r.rig.image));
    EXPECT_TRUE(r.rig.Logged(c.line)) << r.rig.LogText();
  }
}

TEST(MiscOnDevice, FirmwareWithoutMiscPartition) {
  ExtrasRig r;
  PackageSpec spec;
  spec.chip = kEmuChip;
  spec.loader = TestLoader();
  // This table has only boot and userdata, so there is no misc partition to find.
  spec.parameterText = "CMDLINE:mtdparts=x:0x2000@0x2000(boot),-@0x4000(userdata)\n";
  const std::string path = r.rig.folder / "nomisc.img";
  ASSERT_TRUE(BuildPackage(spec, path));
  UpdateImage image;
  // Open returns 0 on success.
  ASSERT_EQ(image.Open(path, true), 0);
  EXPECT_FALSE(HandleDemoMiscUser(r.Target(), image));
  EXPECT_TRUE(r.rig.Logged("Layer<1-1> ERROR:HandleDemoMiscUser-->GetPartitionInfo misc failed")) << r.rig.LogText();
}

}  // namespace
}  // namespace tessel::testing
