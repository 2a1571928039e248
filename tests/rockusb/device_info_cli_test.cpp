// `tessel device info` as a person runs it: the built binary on emulated
// scenes and on a recorded session played back.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "testing/run_program.h"

namespace tessel {
namespace {

using testing::RunTessel;
using testing::SourcePath;

const std::string kScene = SourcePath("tests/rockusb/data/several_devices.json");

constexpr char kLoaderInfo[] =
    "Device 1-1: Loader 2207:320A, family RK32 (0x80)\n"
    "  Path:           usb:1-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}\n"
    "  Ready:          yes\n"
    "  Capability:     15 00 00 00 00 00 00 00  (DirectLBA, First4Access, VendorStorage)\n"
    "  Flash ID:       45 4D 4D 43 00  (eMMC)\n"
    "  Flash info:     15269888 sectors (7456 MiB), block 1024 sectors, page 4 sectors\n"
    "                  ECC 16 bits, access time 40, manufacturer SAMSUNG, chip selects 0x01, reply 11 bytes\n"
    "  Chip:           RK32 (0x80)  (chip information 41 30 32 33 00 00 00 00 00 00 00 00 00 00 00 00)\n"
    "  Serial number:  TSL-EMMC-0001\n";

TEST(DeviceInfoCli, AsksEveryRockusbDeviceOfTheScene) {
  const auto run = RunTessel({"device", "info", "--emulate", kScene});
  // The devices in Maskrom mode are not asked: a boot ROM answers only the
  // loader download. That is all there is to know about them, not a failure.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out.find(kLoaderInfo), 0u) << run.out;
  for (const char* line : {
           "Device 1-3-2: Maskrom 2207:320A, family RK32 (0x80)\n",
           "Device 1-4: Maskrom 2207:300A, family RK30 (0x60)\n"
           "  Path:           usb:1-4#{a5dcbf10-6530-11d2-901f-00c04fb951ed}\n"
           "  Maskrom:        needs a loader first: its boot ROM answers only the loader download\n",
           "  Flash ID:       4E 4F 52 00 00  (NOR)\n",
           "manufacturer SAMSUNG, chip selects 0x01, reply 512 bytes\n",
           "  Serial number:  TSL-NOR-0003\n",
       }) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line;
  }
}

TEST(DeviceInfoCli, JsonOfOneLayer) {
  const auto run = RunTessel({"device", "info", "2-1", "--json", "--emulate", kScene});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(run.out.c_str()).HasParseError()) << run.out;
  ASSERT_EQ(doc["devices"].Size(), 1u);
  const auto& d = doc["devices"][0];
  EXPECT_STREQ(d["layer"].GetString(), "2-1");
  EXPECT_EQ(d["ready"].GetInt(), 0);
  EXPECT_STREQ(d["storage"].GetString(), "NOR");
  EXPECT_EQ(d["flash_info"]["reply_length"].GetUint(), 512u);
  EXPECT_EQ(d["flash_info"]["size_sectors"].GetUint(), 32768u);
  ASSERT_EQ(d["capability_flags"].Size(), 2u);
  EXPECT_STREQ(d["capability_flags"][0].GetString(), "DirectLBA");
  EXPECT_STREQ(d["capability_flags"][1].GetString(), "VendorStorage");
  EXPECT_EQ(d["chip"].GetUint(), 0x80u);
  EXPECT_STREQ(d["chip_family"].GetString(), "RK32");
  EXPECT_STREQ(d["serial"].GetString(), "TSL-NOR-0003");
}

// The fixture is `tessel device info 1-1 --emulate several_devices.json`
// recorded with TESSEL_USB_RECORD=device_info_1-1.usb.jsonl. Playing it back
// runs the same scan and commands against the recorded answers; a change in
// what the tool sends shows up as a replay mismatch.
TEST(DeviceInfoCli, RecordedSessionPlaysBackToTheSameReport) {
  const auto run = RunTessel({"device", "info", "1-1"},
                                {{"TESSEL_USB_REPLAY", SourcePath("tests/rockusb/data/device_info_1-1.usb.jsonl")}});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, kLoaderInfo);
}

TEST(DeviceInfoCli, NoDeviceAndWrongLayers) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* out;
  };
  const Case cases[] = {
      {{"device", "info", "--emulate", SourcePath("tests/rockusb/data/no_devices.json")}, 3, "No device is attached.\n"},
      {{"device", "info", "1-2", "--emulate", kScene}, 3, "No device is attached on 1-2.\n"},
      {{"device", "info", "1-4", "--emulate", kScene}, 0, "Device 1-4: Maskrom 2207:300A, family RK30 (0x60)\n"},
      {{"device", "info", "one"}, 2, ""},
      {{"device", "info", "1"}, 2, ""},  // a bus, not a port
      {{"device", "status"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 2 ? c.args[2] : c.args[1]);
    const auto run = RunTessel(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(run.out.substr(0, std::string(c.out).size()), c.out);
  }
}

}  // namespace
}  // namespace tessel
