/*
 * Tests the scene loader, which builds an emulated USB bus from JSON read from the example files
 * under the source tree's emulator/scenes folder or from inline text. One test checks the shipped
 * scenes for device counts, port layers, a controller name and per-device profile fields. Another
 * loads one device with overridden fields, a timing override and a scripted fault, then sends it
 * commands to see each take effect. The last checks that each malformed scene is refused with a
 * message that names the JSON path of the problem.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "emu_test_host.h"
#include "emulator/scene.h"

namespace tessel::emu {
namespace {

using namespace emutest;
using platform::UsbLocation;
using platform::UsbStatus;

// When TESSEL_SOURCE_DIR is unset this falls back to the current directory, so in that case the
// scenes are found only when the tests run from the source root.
std::string SceneDir() {
  const char* src = std::getenv("TESSEL_SOURCE_DIR");
  return std::string(src ? src : ".") + "/emulator/scenes/";
}

// Turns each device location into a layer string, in the order DeviceLocations returns them. For
// example, UsbLocation{1, {2, 3}} becomes "1-2-3", as the workbench checks below pair them.
std::vector<std::string> Layers(const EmulatedBus& bus) {
  std::vector<std::string> out;
  for (const auto& l : bus.DeviceLocations()) out.push_back(l.ToLayer());
  return out;
}

TEST(Scene, ExampleScenesLoad) {
  struct Case {
    const char* file;
    size_t devices;
  };
  // Each case pairs a shipped scene with the number of devices it must plug. ASSERT stops the loop
  // at the first scene that fails to load and prints the loader's error.
  for (const Case c : {Case{"loader.json", 1}, Case{"workbench.json", 4}, Case{"line16.json", 16}}) {
    std::string error;
    auto bus = LoadSceneFile(SceneDir() + c.file, error);
    ASSERT_TRUE(bus) << error;
    EXPECT_EQ(bus->DeviceLocations().size(), c.devices) << c.file;
  }
  std::string error;
  auto bench = LoadSceneFile(SceneDir() + "workbench.json", error);
  ASSERT_TRUE(bench);
  // "1-2-4-1" is port 1 below port 4 below port 2 of bus 1, and "2-1" hangs off a second
  // controller.
  EXPECT_EQ(Layers(*bench), (std::vector<std::string>{"1-1", "1-2-3", "1-2-4-1", "2-1"}));
  // at(1) is the second controller, so the workbench scene must declare at least two controllers,
  // or at() throws.
  EXPECT_EQ(bench->Controllers().at(1).rootHubName, "USB#ROOT_HUB#2");
  auto rom = bench->DeviceAs<RockusbDevice>(UsbLocation{1, {2, 3}});
  ASSERT_TRUE(rom);
  EXPECT_EQ(rom->Profile().serialNumber, "TSL2026000002");
  auto nand = bench->DeviceAs<RockusbDevice>(UsbLocation{1, {2, 4, 1}});
  ASSERT_TRUE(nand);
  EXPECT_EQ(nand->Profile().flashInfo.flashSizeSectors, 524288u);  // from the built-in base
  EXPECT_EQ(nand->Profile().serialNumber, "TSL2026000100");        // from the scene's profile
}

TEST(Scene, DeviceFieldsFaultsAndTiming) {
  // This scene plugs one emmc-profile device at port 2 of bus 3 in its ram-loader state, with pid,
  // chipInfo, capability support, flashInfo, timing and a fault set explicitly.
  const char* scene = R"({
    "timeScale": 0.01,
    "controllers": [{"bus": 3, "speed": "high", "ports": 2}],
    "devices": [{
      "layer": "3-2", "profile": "emmc", "state": "ram-loader", "pid": "0x320A",
      "chipInfo": [56, 56, 50, 51], "capabilitySupported": false,
      "flashInfo": {"flashSizeSectors": 65536, "replyLength": 512},
      "timing": {"reattachDelayMs": 300},
      "faults": [{"kind": "bad-status-tag", "opcode": "0x1B", "skip": 1, "count": 2}]
    }]
  })";
  std::string error;
  auto bus = LoadSceneText(scene, error);
  ASSERT_TRUE(bus) << error;
  EXPECT_DOUBLE_EQ(bus->TimeScale(), 0.01);
  const UsbLocation at{3, {2}};
  // The device is waited for before lookup and open. kHangGuardMs bounds the wait, so a stuck bus
  // fails the test instead of hanging it.
  ASSERT_TRUE(bus->WaitConfigured(at, testing::kHangGuardMs));
  auto dev = bus->DeviceAs<RockusbDevice>(at);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->State(), RockusbState::kRamLoader);
  EXPECT_EQ(dev->Profile().pid, 0x320A);
  EXPECT_EQ(dev->Profile().timing.reattachDelayMs, 300u);
  std::unique_ptr<platform::UsbDeviceHandle> h;
  ASSERT_EQ(bus->Open(at, 0, h), UsbStatus::kOk);
  // The exchange allows up to 512 bytes in and gets all 512, matching the replyLength the scene
  // sets in flashInfo.
  auto info = Exchange(*h, {0x1A, 0, 0, 0, 11}, {}, 512);
  EXPECT_EQ(info.in.size(), 512u);
  auto cap = Exchange(*h, {0xAA, 0, 0, 0, 8}, {}, 13);
  EXPECT_EQ(cap.in.size(), 13u);  // unsupported: the status wrapper comes instead of data
  // The fault skips one chip-info command, then fires twice.
  const bool valid[] = {true, false, false, true};
  // The data phase is the same scene-given chipInfo bytes padded with zeros to 16 every time, so
  // the fault changes only the status wrapper. With skip 1 and count 2 the validity runs true,
  // false, false, true.
  for (bool expected : valid) {
    auto r = Exchange(*h, {0x1B, 0, 0, 0, 16}, {}, 16);
    EXPECT_EQ(r.cswValid, expected);
    EXPECT_EQ(r.in, (std::vector<uint8_t>{'8', '8', '2', '3', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
}

// Each case is a bad scene and a fragment its error must contain. The fragment names the place as
// a JSON path starting at "scene", such as scene.devices[0].faults[0].kind.
TEST(Scene, ErrorsNameThePlace) {
  // The duplicate-layer case blames the second device (index 1), since the first one plugged fine.
  // A vid of 70000 exceeds 16 bits, and a replyLength of 10 falls below the 11-to-512 range.
  const std::pair<const char*, const char*> cases[] = {
      {"{", "JSON error"},
      {R"({"controllers": []})", "scene.controllers: needs at least one controller"},
      {R"({"controllers": [{"bus": 1, "speed": "warp"}]})", "scene.controllers[0].speed: unknown speed"},
      {R"({"controllers": [{"bus": 1}], "colour": 1})", "scene: unknown key \"colour\""},
      {R"({"controllers": [{"bus": 1}], "hubs": [{"layer": "1-9"}]})", "scene.hubs[0]: no free port 1-9"},
      {R"({"controllers": [{"bus": 1}], "devices": [{"layer": "x"}]})", "scene.devices[0].layer: \"x\" is not a port"},
      {R"({"controllers": [{"bus": 1}], "devices": [{"layer": "1-1", "profile": "ssd"}]})",
       "scene.devices[0].profile: unknown profile \"ssd\""},
      {R"({"controllers": [{"bus": 1}], "devices": [{"layer": "1-1", "base": "nand"}]})",
       "scene.devices[0]: unknown key \"base\""},
      {R"({"controllers": [{"bus": 1}], "devices": [7]})", "scene.devices[0]: must be an object"},
      {R"({"controllers": [{"bus": 1}], "devices": [{"layer": "1-1", "vid": 70000}]})",
       "scene.devices[0].vid: out of range"},
      {R"({"controllers": [{"bus": 1}], "devices": [{"layer": "1-1", "faults": [{"kind": "gremlins"}]}]})",
       "scene.devices[0].faults[0].kind: unknown fault \"gremlins\""},
      {R"({"controllers": [{"bus": 1}], "devices": [{"layer": "1-1"}, {"layer": "1-1"}]})",
       "scene.devices[1].layer: cannot plug into 1-1: port occupied"},
      {R"({"controllers": [{"bus": 1}], "devices": [{"layer": "1-1", "flashInfo": {"replyLength": 10}}]})",
       "scene.devices[0].flashInfo.replyLength: must be 11 to 512"},
      {R"({"controllers": [{"bus": 1}], "devices": [{"layer": "1-1", "idBlock": {"dataBytes": 4000000000}}]})",
       "scene.devices[0].idBlock: dataBytes and bootBytes are at most"},
  };
  // Only a substring is checked, so the loader may add detail around the named place.
  for (const auto& [text, message] : cases) {
    std::string error;
    EXPECT_FALSE(LoadSceneText(text, error)) << text;
    EXPECT_NE(error.find(message), std::string::npos) << "got: " << error;
  }
  std::string error;
  // Nesting that a recursive parse could not survive is refused before parsing.
  const std::string deep = R"({"controllers": [{"bus": 1}], "devices": )" + std::string(1000000, '[') +
                           std::string(1000000, ']') + "}";
  // The text is about two million bytes and perfectly balanced, so only the depth limit can reject
  // it.
  EXPECT_FALSE(LoadSceneText(deep, error));
  EXPECT_NE(error.find("nested deeper than 128 levels"), std::string::npos) << error;
  // A missing file must be reported as a read failure, not as a JSON error.
  EXPECT_FALSE(LoadSceneFile("/nonexistent/scene.json", error));
  EXPECT_NE(error.find("cannot read scene file"), std::string::npos);
}

}  // namespace
}  // namespace tessel::emu
