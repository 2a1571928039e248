// Everything `tessel` prints for scripts follows docs/output-schema.json: the
// documents of devices, device info and image info, the event lines of flash
// and upgrade (passing, failing and refused runs) and the result log.
#include <gtest/gtest.h>

#include "flashing/flash_rig.h"
#include "output_schema.h"

namespace tessel::testing {
namespace {

// A device still in boot-ROM mode on layer 1-1. The scene holds this and the next device only, so
// the flash case for layer 1-3 names a layer with no device behind it.
constexpr char kGoodDevice[] =
    R"({"layer": "1-1", "profile": "emmc", "state": "rom", "serial": "TSL0001"})";
// Reads back something else at the start of the boot partition.
constexpr char kCorruptingDevice[] =
    R"({"layer": "1-2", "profile": "emmc", "state": "flash", "idBlock": {}, "serial": "TSL0002",
        "faults": [{"kind": "corrupt-data", "opcode": "0x14", "first": 32800, "last": 32800, "count": 0}]})";

// Each case runs the real program and checks its exit code and every JSON output against one
// schema definition.
TEST(OutputSchema, EveryJsonOutputFollowsTheDocumentedSchema) {
  TempFolder folder;
  const TestPackage pkg = BuildTestPackage(folder.Path());
  // The package's loader written out on its own, so that image info is checked on a bare loader
  // file as well as on a package.
  const std::string loader = folder / "loader.bin";
  WriteBytes(loader, std::string(pkg.loaderFile.begin(), pkg.loaderFile.end()));
  const std::string scene = folder / "scene.json";
  // SceneText turns the two device entries into one scene file; both flash cases and the upgrade
  // case read it.
  WriteBytes(scene, SceneText(std::string(kGoodDevice) + "," + kCorruptingDevice));
  const std::string several = SourcePath("tests/rockusb/data/several_devices.json");
  // Only the upgrade case writes here, through --result-log. It names three layers, and the check
  // after the loop expects one record for each.
  const std::string log = folder / "results.jsonl";
  const std::string logDir = folder / "Log";

  const struct {
    std::vector<std::string> args;
    int exit;
    const char* definition;
    bool perLine;  // one JSON object per line, else one document
  } cases[] = {
      {{"devices", "--json", "--emulate", several}, 0, "devices_list", false},
      {{"devices", "--watch", "--timeout", "0.3", "--json", "--emulate", several}, 0, "devices_event", true},
      {{"device", "info", "--json", "--emulate", several}, 0, "device_info_list", false},
      {{"image", "info", "--json", pkg.path}, 0, "image_info", false},
      {{"image", "info", "--json", loader}, 0, "image_info", false},
      {{"flash", pkg.path, "--layer", "1-1", "--json", "--emulate", scene, "--log-dir", logDir}, 0, "event", true},
      {{"flash", pkg.path, "--layer", "1-2", "--json", "--emulate", scene, "--log-dir", logDir}, 1, "event", true},
      {{"flash", pkg.path, "--layer", "1-3", "--json", "--emulate", scene, "--log-dir", logDir}, 3, "event", true},
      {{"flash", pkg.path, "--bnad", "2", "--json"}, 2, "event", true},
      {{"upgrade", pkg.path, "--layers", "1-1,1-2,1-4", "--json", "--result-log", log, "--emulate", scene,
        "--log-dir", logDir},
       1, "event", true},
      {{"upgrade", folder / "missing.img", "--json"}, 1, "event", true},
  };
  // The joined arguments go to SCOPED_TRACE, so a failing check names the command that produced
  // it.
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const auto run = RunTessel(c.args);
    EXPECT_EQ(run.exitCode, c.exit) << run.err;
    // Line-per-object output is split by Lines, which drops empty lines; otherwise all of stdout
    // must parse as one document.
    const std::vector<std::string> outputs = c.perLine ? Lines(run.out) : std::vector<std::string>{run.out};
    // Without this, an empty output would pass, because the schema loop below would check nothing.
    EXPECT_FALSE(outputs.empty());
    for (const auto& output : outputs) EXPECT_EQ(SchemaProblems(output, c.definition), "");
  }
  const auto records = Lines(ReadBytes(log));
  EXPECT_EQ(records.size(), 3u);
  for (const auto& record : records) EXPECT_EQ(SchemaProblems(record, "result_log_record"), "");
}

// The schema is strict enough to catch what a script would trip over.
TEST(OutputSchema, RefusesWhatIsNotDocumented) {
  // Each case breaks a documented rule. The summary case, for example, lacks the "schema":1 field
  // that the summary line in the interrupt test carries.
  const struct {
    const char* json;
    const char* definition;
  } cases[] = {
      {R"({"schema":1,"event":"phase","layer":"1-1","phase":"id-block","text":"x","time":0.5})", "event"},
      {R"({"schema":1,"event":"result","layer":"1-1","end_layer":"1-1","serial":"","result":"FAIL",)"
       R"("flash_state":"unchanged","seconds":1.0,"phase":"check","step":"","code":0,"message":"","time":1.0})",
       "event"},
      {R"({"schema":1,"devices":[{"layer":"1-1","type":"Loader","vid":1,"pid":2,"usb_id":"0001:0002",)"
       R"("device_type":0,"family":"","bcdUsb":512,"fast_host":true,"path":"p"}]})",
       "devices_list"},
      {R"({"event":"summary","devices":1,"passed":1,"failed":0,"interrupted":0,"exit_code":0,"time":1.0})", "event"},
  };
  // A non-empty result means the validator, or parsing, found something to report.
  for (const auto& c : cases) EXPECT_NE(SchemaProblems(c.json, c.definition), "") << c.json;
}

}  // namespace
}  // namespace tessel::testing
