// A recorded USB session played back is a regression test: it never falls
// back to real USB, and a run that differs from the recording says where
// instead of blaming the device.
#include <gtest/gtest.h>

#include "flashing/flash_rig.h"
#include "output_schema.h"

namespace tessel::testing {
namespace {

TEST(ReplayCli, ARecordedFlashPlaysBackAndADifferenceIsNamed) {
  TempFolder folder;
  const TestPackage pkg = BuildTestPackage(folder.Path());
  const std::string scene = folder / "scene.json";
  WriteBytes(scene, SceneText(R"({"layer": "1-1", "profile": "emmc", "state": "flash", "idBlock": {}})"));
  const std::string recording = folder / "flash.usb.jsonl";
  const std::string logDir = folder / "Log";
  const auto recorded =
      RunTessel({"flash", pkg.path, "--emulate", scene, "--log-dir", logDir}, {{"TESSEL_USB_RECORD", recording}});
  ASSERT_EQ(recorded.exitCode, 0) << recorded.err;

  const EnvVars replay{{"TESSEL_USB_REPLAY", recording}};
  const struct {
    const char* name;
    std::vector<std::string> args;
    EnvVars env;
    int exit;
    const char* says;
  } cases[] = {
      {"SameRun", {"flash", pkg.path, "--log-dir", logDir}, replay, 0, "tessel flash: flashed 1.2.03 onto layer 1-1"},
      // Without the read-back the commands differ from the recorded ones.
      {"OtherRun", {"flash", pkg.path, "--no-verify", "--log-dir", logDir}, replay, 1,
       "tessel flash: the replay differs from the recording at call "},
      {"OtherCommand", {"device", "info", "1-1"}, replay, 1, "the replay differs from the recording at call "},
      {"MissingFile", {"flash", pkg.path, "--log-dir", logDir}, {{"TESSEL_USB_REPLAY", folder / "missing.jsonl"}}, 2,
       "cannot replay TESSEL_USB_REPLAY="},
      {"MissingFileDevices", {"devices"}, {{"TESSEL_USB_REPLAY", folder / "missing.jsonl"}}, 2, "cannot replay"},
      {"WithAScene", {"flash", pkg.path, "--emulate", scene, "--log-dir", logDir}, replay, 2,
       "--emulate cannot be given with it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = RunTessel(c.args, c.env);
    EXPECT_EQ(run.exitCode, c.exit) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // A difference is not the device's fault: no advice to power-cycle it.
    EXPECT_EQ(run.err.find("Power-cycle"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace tessel::testing
