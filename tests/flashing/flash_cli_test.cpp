// `tessel flash` as a person runs it: the emulated disk it keeps passes
// sgdisk's check and holds every partition of the package; a package of an
// older generation lands as well; JSON events tell the phases; failures end
// with a clear last line and their exit status.
#include <gtest/gtest.h>

#include <fstream>

#include "flash_rig.h"
#include "old_gen_rig.h"
#include "testing/run_program.h"

namespace tessel::testing {
namespace {

// Writes the scene built around the one device JSON to scene.json and returns its path; each call
// overwrites that same file, so every table case with a device rewrites it just before its own
// run.
std::string WriteScene(const TempFolder& folder, const std::string& device) {
  const std::string path = folder / "scene.json";
  WriteBytes(path, SceneText(device));
  return path;
}

// Flashes a package with a GPT onto an emulated eMMC device that starts in Maskrom mode, keeping
// the emulated disk in flash.img so it can be inspected once the program has ended.
TEST(FlashCli, KeptDiskPassesSgdiskAndHoldsEveryPartition) {
  TempFolder folder;
  PackageOptions po;
  po.gpt = true;
  const TestPackage pkg = BuildTestPackage(folder.Path(), po);
  const std::string scene = WriteScene(folder, R"({"layer": "1-1", "profile": "emmc", "state": "rom"})");
  const std::string disk = folder / "flash.img";
  const auto run = RunTessel({"flash", pkg.path, "--emulate", scene, "--flash-file", disk, "--wait-boot",
                              "--log-dir", folder / "Log"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("tessel flash: flashed 1.2.03 onto layer 1-1"), std::string::npos) << run.err;

  // sgdisk -v checks the GPT headers and tables of the kept image; exit status 0 means the check
  // passed.
  const auto check = RunProgram({"sgdisk", "-v", disk});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  std::ifstream in(disk, std::ios::binary);
  for (const auto& f : pkg.files) {
    std::vector<uint8_t> got(f.content.size());
    // Offset is in 512-byte sectors; widening to 64 bits before multiplying keeps the byte
    // position from wrapping at 4 GiB, e.g. sector 32768 gives byte 16777216.
    in.seekg(static_cast<std::streamoff>(uint64_t{pkg.Offset(f.name)} * 512));
    in.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size()));
    // The stream turns false when the seek or read runs past the end of the file, so a disk too
    // short for a partition fails here just like one holding other bytes.
    EXPECT_TRUE(in && got == f.content) << f.name;
  }
}

// The device factory serves the older generations too: an RK28 package lands
// whole from LBA 0, and the device boots the new ID block.
TEST(FlashCli, OlderGenerationPackageLandsFromLba0) {
  TempFolder folder;
  const OldPackage pkg = BuildOldPackage(folder.Path());
  const std::string scene =
      WriteScene(folder, R"({"layer": "1-1", "profile": "rk28", "state": "rom", "boot": "strict"})");
  const std::string disk = folder / "flash.img";
  const auto run = RunTessel({"flash", pkg.path, "--emulate", scene, "--flash-file", disk, "--wait-boot",
                              "--log-dir", folder / "Log"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("tessel flash: flashed 2.3.11 onto layer 1-1"), std::string::npos) << run.err;
  // The package lands whole from LBA 0, so its firmware is read straight from byte 0 of the disk
  // with no seek.
  const std::vector<uint8_t> firmware = pkg.Firmware();
  std::vector<uint8_t> got(firmware.size());
  std::ifstream in(disk, std::ios::binary);
  in.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size()));
  EXPECT_TRUE(in && got == firmware);
}

TEST(FlashCli, JsonEventsFollowThePhases) {
  TempFolder folder;
  const TestPackage pkg = BuildTestPackage(folder.Path());
  const std::string scene =
      WriteScene(folder, R"({"layer": "1-1", "profile": "nand", "state": "flash", "idBlock": {}})");
  const auto run = RunTessel({"flash", pkg.path, "--emulate", scene, "--json", "--log-dir", folder / "Log"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // at keeps where the previous phase was found and each search starts there, so the phases must
  // appear in this order; a missing phase leaves at unchanged, so the later ones are still looked
  // for.
  size_t at = 0;
  for (const char* phase : {"check", "id_block", "reset", "write", "verify", "restart"}) {
    const size_t next = run.out.find(std::string("\"phase\":\"") + phase + "\"", at);
    EXPECT_NE(next, std::string::npos) << phase << "\n" << run.out;
    if (next != std::string::npos) at = next;
  }
  // Matched as one exact piece of text, so the field order, the end layer and the empty serial
  // must all be as written.
  EXPECT_NE(run.out.find("\"event\":\"result\",\"layer\":\"1-1\",\"end_layer\":\"1-1\",\"serial\":\"\",\"result\":\"pass\""),
            std::string::npos)
      << run.out;
}

TEST(FlashCli, FailuresEndWithTheirExitStatusAndAReason) {
  TempFolder folder;
  const TestPackage pkg = BuildTestPackage(folder.Path());
  // Each case gives the arguments, the scene's device JSON (empty for none), the exit status and a
  // piece of the last line. In the last case boot starts at LBA 0x8000, so LBA 32800 (0x8020) lies
  // 32 sectors in: 32 × 512 = 16384 bytes, or 0x4000.
  const struct {
    std::vector<std::string> args;
    std::string device;
    int exit;
    std::string says;
  } cases[] = {
      {{"flash"}, "", 2, "PACKAGE is missing"},
      {{"flash", pkg.path, "--band", "9"}, "", 2, "--band takes 1 to 6"},
      {{"flash", folder / "missing.img"}, "", 1, "cannot use"},
      {{"flash", pkg.path, "--layer", "1-4"}, R"({"layer": "1-1", "profile": "emmc", "state": "rom"})", 3,
       "no Rockusb device on layer 1-4"},
      {{"flash", pkg.path},
       R"({"layer": "1-1", "profile": "emmc", "state": "flash", "idBlock": {},
          "faults": [{"kind": "corrupt-data", "opcode": "0x14", "first": 32800, "last": 32800, "count": 0}]})",
       1, "read-back of boot differs at byte 0x4000 (LBA 0x8020)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Only cases with a device get a scene and a log folder; the first three end on their
    // arguments or package, with 2 for a usage error and 1 for an unusable file.
    if (!c.device.empty()) {
      args.push_back("--emulate");
      args.push_back(WriteScene(folder, c.device));
      args.push_back("--log-dir");
      args.push_back(folder / "Log");
    }
    const auto run = RunTessel(args);
    EXPECT_EQ(run.exitCode, c.exit) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace tessel::testing
