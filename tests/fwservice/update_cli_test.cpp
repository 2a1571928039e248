// `tessel update` as a person runs it against the firmware service on the
// loopback and an emulated device in Loader mode: the whole road from the
// serial number to the flashed partitions, the service's refusal, and a device
// that goes away while the package comes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "cli/output_schema.h"
#include "flashing/flash_rig.h"
#include "service_rig.h"
#include "testing/run_program.h"

namespace tessel::testing {
namespace {

constexpr char kSerial[] = "TSL2026000101";

std::string LoaderDevice(const std::string& serial, const std::string& faults = "") {
  return R"({"layer": "1-1", "profile": "emmc", "state": "loader", "serial": ")" + serial + "\"" +
         (faults.empty() ? "" : ", \"faults\": [" + faults + "]") + "}";
}

class UpdateCli : public ::testing::Test {
 protected:
  void SetUp() override {
    pkg_ = BuildTestPackage(rig_.CatalogueFolder());
    rig_.AddEntry("TSL2026", "1.2.3", "package.img");
    rig_.Start();
  }

  ProgramRun Update(const std::string& device, std::vector<std::string> extra = {}) {
    const std::string scene = folder_ / ("scene" + std::to_string(++scenes_) + ".json");
    WriteBytes(scene, SceneText(device));
    std::vector<std::string> args{"update",      "--service", rig_.Service().VersionUrl(), "--cainfo", rig_.CaFile(),
                                  "--emulate",   scene,       "--log-dir", folder_ / "Log", "--wait", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTessel(args, {{"XDG_DATA_HOME", folder_ / "data"}});
  }
  std::string Downloaded() const { return folder_ / "data/KvTesselFW/1.2.3.img"; }

  ServiceRig rig_;
  TempFolder folder_;
  TestPackage pkg_;
  int scenes_ = 0;
};

TEST_F(UpdateCli, ADeviceOfTheCatalogueEndsFlashedWithItsPackage) {
  const std::string disk = folder_ / "flash.img";
  const auto run = Update(LoaderDevice(kSerial), {"--flash-file", disk});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("tessel update: TSL2026000101 on layer 1-1: firmware unknown -> 1.2.3, flashed and verified"),
            std::string::npos)
      << run.err;
  // The package the service has, in the download folder under its version.
  EXPECT_TRUE(ReadBytes(Downloaded()) == ReadBytes(pkg_.path));
  EXPECT_NE(::access((Downloaded() + ".part").c_str(), F_OK), 0);
  // Every partition holds its file. The eMMC loader keeps the first 4 MiB for
  // itself: partitions without a GPT start 8192 sectors later.
  std::ifstream in(disk, std::ios::binary);
  for (const auto& f : pkg_.files) {
    std::vector<uint8_t> got(f.content.size());
    in.seekg(static_cast<std::streamoff>((uint64_t{pkg_.Offset(f.name)} + 8192) * 512));
    in.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size()));
    EXPECT_TRUE(in && got == f.content) << f.name;
  }
  // A second run finds the firmware the first one left, and the package already there.
  const uint64_t sent = rig_.Service().BytesSent("package.img");
  const auto again = Update(LoaderDevice(kSerial), {"--flash-file", disk});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.err.find("already downloaded"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("firmware 1.0.0 -> 1.2.3"), std::string::npos) << again.err;
  EXPECT_EQ(rig_.Service().BytesSent("package.img"), sent);
}

TEST_F(UpdateCli, AnUnknownSerialEndsWithTheServicesRefusal) {
  const auto run = Update(LoaderDevice("XYZ0001"));
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("XYZ0001: the firmware service refused: no firmware for the serial number XYZ0001 (code 1001)"),
            std::string::npos)
      << run.err;
  EXPECT_NE(::access(Downloaded().c_str(), F_OK), 0);
}

TEST_F(UpdateCli, ADeviceGoneDuringTheDownloadLeavesThePackageDownloaded) {
  // The device answers for its serial number, then is gone at the next command.
  const auto run = Update(LoaderDevice(kSerial, R"({"kind": "gone-before-command", "opcode": 0, "skip": 1})"));
  EXPECT_EQ(run.exitCode, 3) << run.err;
  EXPECT_NE(run.err.find("the device on layer 1-1 went away during the download; the package is downloaded and checked"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(ReadBytes(Downloaded()) == ReadBytes(pkg_.path));
}

TEST_F(UpdateCli, JsonTellsTheServicesAnswerAndEndsWithTheResult) {
  const auto run = Update(LoaderDevice(kSerial), {"--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  size_t at = 0;
  for (const std::string event :
       {"\"phase\":\"serial\"", "\"event\":\"service\",\"serial\":\"TSL2026000101\",\"version\":\"1.2.3\"",
        "\"phase\":\"download\"", "\"phase\":\"md5\"", "\"phase\":\"load\"", "\"phase\":\"write\"",
        "\"event\":\"result\",\"layer\":\"1-1\",\"end_layer\":\"1-1\",\"serial\":\"TSL2026000101\",\"result\":\"pass\""}) {
    const size_t next = run.out.find(event, at);
    EXPECT_NE(next, std::string::npos) << event << "\n" << run.out;
    if (next != std::string::npos) at = next;
  }
  for (const auto& line : Lines(run.out)) EXPECT_EQ(SchemaProblems(line, "event"), "");
  EXPECT_EQ(run.err, "");
}

TEST_F(UpdateCli, FailuresBeforeTheServiceEndWithTheirStatus) {
  const struct {
    std::string device;
    std::vector<std::string> extra;
    int exit;
    std::string says;
  } cases[] = {
      {LoaderDevice(kSerial), {"--band", "9"}, 2, "--band takes 1 to 6"},
      {LoaderDevice(kSerial), {"extra"}, 2, "unexpected argument \"extra\""},
      {R"({"layer": "1-1", "profile": "emmc", "state": "rom", "serial": "TSL2026000101"})", {}, 3,
       "the device on layer 1-1 is in Maskrom mode"},
      {LoaderDevice(kSerial), {"--layer", "1-2"}, 3, "no device in Loader mode on layer 1-2"},
      {LoaderDevice(""), {}, 1, "layer 1-1: cannot read the serial number: the device refused the command"},
  };
  for (const auto& c : cases) {
    const auto run = Update(c.device, c.extra);
    EXPECT_EQ(run.exitCode, c.exit) << c.says << "\n" << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace tessel::testing
