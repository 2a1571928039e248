// `tessel devices` as a person runs it: the built binary on emulated scenes.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>

#include "testing/run_program.h"

namespace tessel {
namespace {

using testing::RunTessel;
using testing::SourcePath;

// One scene shared by the tests below: four devices on two buses, one of them behind a hub.
const std::string kScene = SourcePath("tests/rockusb/data/several_devices.json");

// The table has fixed-width columns and is ordered by layer, so the bus 2 device comes last. The
// family shows its device type in hex.
TEST(DevicesCli, ListsWhatTheSceneHolds) {
  const auto run = RunTessel({"devices", "--emulate", kScene});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "LAYER     TYPE     VID:PID    FAMILY\n"
            "1-1       Loader   2207:320A  RK32 (0x80)\n"
            "1-3-2     Maskrom  2207:320A  RK32 (0x80)\n"
            "1-4       Maskrom  2207:300A  RK30 (0x60)\n"
            "2-1       Loader   2207:320A  RK32 (0x80)\n");
}

// The JSON list keeps the table's order, so index 2 is the RK30 Maskrom on 1-4 and index 3 the bus
// 2 device.
TEST(DevicesCli, JsonListsEveryDeviceWithItsPath) {
  const auto run = RunTessel({"devices", "--json", "--emulate", kScene});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(run.out.c_str()).HasParseError()) << run.out;
  EXPECT_EQ(doc["schema"].GetInt(), 1);
  const auto& list = doc["devices"];
  ASSERT_EQ(list.Size(), 4u);
  EXPECT_STREQ(list[2]["layer"].GetString(), "1-4");
  EXPECT_STREQ(list[2]["type"].GetString(), "Maskrom");
  EXPECT_STREQ(list[2]["family"].GetString(), "RK30");
  EXPECT_EQ(list[2]["device_type"].GetUint(), 0x60u);
  EXPECT_EQ(list[2]["pid"].GetUint(), 0x300Au);
  EXPECT_STREQ(list[3]["path"].GetString(), "usb:2-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
  EXPECT_FALSE(list[3]["fast_host"].GetBool());  // behind a USB 1.1 root hub
}

// Watch mode prints the devices present, each line indented by two spaces, and ends with exit code
// 0 once the 0.5 s timeout passes.
TEST(DevicesCli, WatchShowsThePresentDevicesAndStopsAtItsTimeout) {
  const auto run = RunTessel({"devices", "--watch", "--timeout", "0.5", "--emulate", kScene});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("  1-4       Maskrom  2207:300A  RK30 (0x60)\n"), std::string::npos) << run.out;
}

// An empty scene is a success, exit code 0, with a plain message instead of an empty table.
TEST(DevicesCli, SaysPlainlyWhenNoDeviceIsAttached) {
  const auto run = RunTessel({"devices", "--emulate", SourcePath("tests/rockusb/data/no_devices.json")});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "No device is attached.\n");
}

// On a system without USB support "No device is attached." would send the
// user looking for a cable.
TEST(DevicesCli, SaysSoWhenTheSystemHasNoUsb) {
  // Runs only where /sys/bus/usb/devices is absent. The run must fail with exit code 1, the reason
  // on stderr and nothing on stdout.
  if (std::filesystem::is_directory("/sys/bus/usb/devices")) GTEST_SKIP() << "this machine has USB";
  const auto run = RunTessel({"devices"});
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.err.find("tessel devices: USB is not available here (this system has no USB support"),
            std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

// Each usage error exits with 2: --emulate without a file, an extra word, --timeout without
// --watch, and a timeout that is not a number.
TEST(DevicesCli, RefusesBadArguments) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"devices", "--emulate"}, {"devices", "extra"}, {"devices", "--timeout", "1"},
           {"devices", "--watch", "--timeout", "soon"}}) {
    EXPECT_EQ(RunTessel(args).exitCode, 2) << args.back();
  }
  // A scene file that cannot be read is a usage error too, and the message names the path.
  const auto missing = RunTessel({"devices", "--emulate", "/nonexistent/scene.json"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.err.find("/nonexistent/scene.json"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace tessel
