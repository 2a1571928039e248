// `tessel flash` and `tessel upgrade` on a production line: config.ini and
// Project.ini beside the program steer the devices as they steer the window,
// the production options win over them, and a key hash is burned only when
// the command line says so.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "checkers/device_checkers.h"
#include "flash_rig.h"
#include "image/le_bytes.h"
#include "key_fixture.h"
#include "testing/run_program.h"
#include "testing/sn_file.h"

namespace tessel::testing {
namespace {

// One eMMC device on layer 1-1, already in flash state and carrying an empty ID block object; the
// burn test expects the log to say this chip has no efuse yet.
constexpr char kBlankChip[] = R"({"layer": "1-1", "profile": "emmc", "state": "flash", "idBlock": {}})";

// A copy of the program in a folder of its own, with the configuration files
// a test gives it beside it.
class ProgramCopy {
 public:
  // Copies the built program from TESSEL_BUILD_DIR, or from the working directory when that is
  // unset, into this object's own folder, so config.ini and Project.ini written beside the copy
  // steer only this copy; std::filesystem::copy_file throws if the source is missing or the target
  // already exists.
  ProgramCopy() {
    const char* build = std::getenv("TESSEL_BUILD_DIR");
    std::filesystem::create_directories(folder / "bin");
    std::filesystem::copy_file(std::string(build ? build : ".") + "/bin/tessel", program);
  }
  // Both files are written in UTF-16 under their section header; an empty string still yields a
  // file holding just the header.
  void Config(const std::string& system) { WriteUtf16File(folder / "bin/config.ini", "[System]\n" + system); }
  void Project(const std::string& prj) { WriteUtf16File(folder / "bin/Project.ini", "[PRJ]\n" + prj); }

  // Each call builds a fresh package in the folder and rewrites scene.json, then runs the copy
  // under emulation with its log in folder/Log; the caller's options are appended after the fixed
  // arguments.
  ProgramRun Run(const char* command, const std::string& device, const std::vector<std::string>& options,
                 const PackageOptions& po = {}) {
    const TestPackage pkg = BuildTestPackage(folder.Path(), po);
    WriteBytes(folder / "scene.json", SceneText(device));
    std::vector<std::string> argv{program, command, pkg.path, "--emulate", folder / "scene.json", "--log-dir",
                                  folder / "Log"};
    argv.insert(argv.end(), options.begin(), options.end());
    return RunProgram(argv);
  }
  // Matches whole log lines exactly, across every file in Log whose name starts with "Log"; a line
  // that only contains the text does not count.
  bool Logged(const std::string& line) const {
    const auto lines = LogTexts(folder / "Log/", "Log");
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string LogText() const {
    std::string all;
    for (const auto& l : LogTexts(folder / "Log/", "Log")) all += l + "\n";
    return all;
  }

  TempFolder folder;
  // Initialised from folder, so folder must stay declared above this member: members are
  // initialised in declaration order.
  const std::string program = folder / "bin/tessel";
};

// The package carries the key's flash data, so there is a hash to burn; config.ini asks for a burn
// in both cases, and only the case with --efuse burn may exit 0 without the warning.
TEST(ProductionCli, ConfigBurnOnlyChecksAndTheOptionBurns) {
  const SigningKey key(91);
  PackageOptions po;
  po.flashData = key.FlashData();
  const struct {
    const char* name;
    std::vector<std::string> options;
    int exit;
    bool toldAboutBurn;
  } cases[] = {
      {"ConfigAlone", {}, 1, true},
      {"BurnOption", {"--efuse", "burn"}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramCopy copy;
    copy.Config("FW_BURN_EFUSE=TRUE\n");
    const auto run = copy.Run("flash", kBlankChip, c.options, po);
    EXPECT_EQ(run.exitCode, c.exit) << run.err;
    EXPECT_EQ(run.err.find("burns only with --efuse burn") != std::string::npos, c.toldAboutBurn) << run.err;
    // Either way the chip was found blank; only the option went on to burn it.
    EXPECT_TRUE(copy.Logged("Info:Chip no efuse")) << copy.LogText();
  }
}

// The reports of the device in the order `tessel upgrade --json` gives them.
std::vector<std::string> StepReports(const std::string& out) {
  // Lines that are not JSON objects, or that have no "report", are skipped; the order of the
  // output is kept.
  std::vector<std::string> names;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    rapidjson::Document event;
    event.Parse(line.c_str());
    if (!event.HasParseError() && event.IsObject() && event.HasMember("report") &&
        std::string(event["event"].GetString()) == "step")
      names.push_back(event["report"].GetString());
  }
  return names;
}

// Cases compare two slices of the step reports: everything up to and including the first
// DOWNLOAD_START, and everything after DOWNLOADIMAGE_PASS. In OptionsWin the command-line
// --subcode 9 and --read-serial-first stand against Project.ini's subcode 7.
TEST(ProductionCli, BothFilesAndTheOptionsSteerTheRun) {
  const struct {
    const char* name;
    const char* config;
    const char* project;
    std::vector<std::string> options;
    std::vector<std::string> before;  // the reports before the run starts
    std::vector<std::string> after;   // the reports after the last partition
  } cases[] = {
      {"Defaults", "", "", {}, {"DOWNLOAD_START"}, {"RESETDEVICE_START", "RESETDEVICE_PASS"}},
      {"FromTheFiles", "READSN_BEFORE_FALSH=TRUE\nNOTRESET_AFTER_UPGRADE=TRUE\n", "ADDTION_SUBCODE=7\n", {},
       {"READSN_START", "READSN_PASS", "DOWNLOAD_START"}, {"RESETDEVICE_SUBCODE_START"}},
      {"OptionsWin", "", "ADDTION_SUBCODE=7\n", {"--read-serial-first", "--subcode", "9"},
       {"READSN_START", "READSN_PASS", "DOWNLOAD_START"},
       {"RESETDEVICE_SUBCODE_START", "RESETDEVICE_START", "RESETDEVICE_PASS"}},
      {"EnforcedMaskrom", "ENFORCE_MASKROOM=TRUE\n", "", {},
       {"SWITCHMASKROM_START", "SWITCHMASKROM_PASS", "WAITMASKROM_START", "WAITMASKROM_PASS", "DOWNLOADBOOT_START",
        "DOWNLOADBOOT_PASS", "WAITMASKROM_START", "WAITMASKROM_PASS", "DOWNLOAD_START"},
       {"RESETDEVICE_START", "RESETDEVICE_PASS"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramCopy copy;
    copy.Config(c.config);
    copy.Project(c.project);
    // The lambda copies the case's const options and appends --json, because StepReports reads the
    // JSON event lines.
    const auto run = copy.Run("upgrade",
                              R"({"layer": "1-1", "profile": "emmc", "state": "flash", "idBlock": {},
                                  "serial": "TSL-77"})",
                              [&] {
                                auto o = c.options;
                                o.push_back("--json");
                                return o;
                              }());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto reports = StepReports(run.out);
    // Only the first DOWNLOAD_START counts; in EnforcedMaskrom the reports before it include two
    // rounds of WAITMASKROM.
    const auto start = std::find(reports.begin(), reports.end(), "DOWNLOAD_START");
    ASSERT_NE(start, reports.end()) << run.out;
    EXPECT_EQ(std::vector<std::string>(reports.begin(), start + 1), c.before);
    const auto written = std::find(reports.begin(), reports.end(), "DOWNLOADIMAGE_PASS");
    ASSERT_NE(written, reports.end()) << run.out;
    EXPECT_EQ(std::vector<std::string>(written + 1, reports.end()), c.after);
    // The serial number read first names the device in the summary.
    if (c.before.size() > 1 && c.before[0] == "READSN_START") {
      EXPECT_NE(run.out.find("TSL-77"), std::string::npos);
    }
  }
}

// The result events of `tessel upgrade --json`: layer -> serial.
std::map<std::string, std::string> ResultSerials(const std::string& out) {
  // A later result event for the same layer overwrites the earlier one, so each layer keeps one
  // serial.
  std::map<std::string, std::string> serials;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    rapidjson::Document event;
    event.Parse(line.c_str());
    if (event.HasParseError() || !event.IsObject() || !event.HasMember("event") ||
        std::string(event["event"].GetString()) != "result")
      continue;
    serials[event["layer"].GetString()] = event["serial"].GetString();
  }
  return serials;
}

TEST(ProductionCli, SnPoolGivesFourDevicesFourSerialsInTheirIdBlocksMarkedUsedInTheFile) {
  TempFolder folder;
  const TestPackage pkg = BuildTestPackage(folder.Path());
  const std::string pool = folder / "sn.dat";
  // The pool holds six serials; judging by the flags read back below, only the sixth starts marked
  // used, so the four devices should take serials 0 to 3.
  const std::vector<uint8_t> bytes = SnFile{{0, 0, 0, 0, 0, 1}}.Bytes();
  WriteBytes(pool, std::string(bytes.begin(), bytes.end()));
  // Each device keeps its disk in its own storage file so the disk outlives the run; only the
  // factory scene puts an ID block with serial OLD on it.
  const auto device = [&](int port, bool factory) {
    const std::string layer = "1-" + std::to_string(port);
    return R"({"layer": ")" + layer + R"(", "profile": "emmc", "state": "flash", "storageFile": ")" +
           folder / ("disk." + layer) + "\"" + (factory ? R"(, "idBlock": {"serial": "OLD"})" : "") + "}";
  };
  std::string devices, again;
  for (int port = 1; port <= 4; ++port) {
    devices += (port > 1 ? ", " : "") + device(port, true);
    // The second scene reopens the same storage files without the factory ID block, to read back
    // what the run wrote.
    again += (port > 1 ? ", " : "") + device(port, false);
  }
  WriteBytes(folder / "scene.json", SceneText(devices));
  const auto run = RunTessel({"upgrade", pkg.path, "--emulate", folder / "scene.json", "--sn-pool", pool, "--json",
                              "--log-dir", folder / "Log"});
  ASSERT_EQ(run.exitCode, 0) << run.err << run.out;

  // Four numbers handed out, each to one device, and marked used in the file.
  const auto serials = ResultSerials(run.out);
  ASSERT_EQ(serials.size(), 4u) << run.out;
  std::set<std::string> distinct;
  for (const auto& [layer, serial] : serials) distinct.insert(serial);
  EXPECT_EQ(distinct, (std::set<std::string>{SnFile::Serial(0), SnFile::Serial(1), SnFile::Serial(2),
                                              SnFile::Serial(3)}));
  const std::string after = ReadBytes(pool);
  // Bytes 24 to 29 hold one used flag per serial: the first four are now set, the fifth is still
  // free, and the sixth stays set.
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 24, after.begin() + 30), (std::vector<uint8_t>{1, 1, 1, 1, 0, 1}));

  // Each device's ID block carries the number its result names.
  std::string error;
  auto bus = emu::LoadSceneText(SceneText(again), error);
  ASSERT_TRUE(bus) << error;
  for (const auto& [layer, serial] : serials) {
    const auto device = SettledDevice(*bus, layer);
    ASSERT_TRUE(device) << layer;
    emu::check::DeviceRecords records;
    ASSERT_TRUE(emu::check::ReadDeviceRecords(*device, records, &error)) << error;
    EXPECT_EQ(records.serial, serial) << layer;
  }
}

TEST(ProductionCli, DemoDataAfterTheFirmware) {
  TempFolder folder;
  const TestPackage pkg = BuildTestPackage(folder.Path());
  // 200 KiB plus 3 bytes, so the data does not end on a 512-byte sector boundary.
  const std::vector<uint8_t> data = RandomBytes(200 * 1024 + 3, 41);
  // A demo image for "userdata": the header byte by byte, then the data.
  std::string image(256, '\0');
  std::memcpy(&image[0], "DEMO", 4);
  std::memcpy(&image[5], "userdata", 8);
  le::Put32(reinterpret_cast<uint8_t*>(&image[37]), 1);
  le::Put64(reinterpret_cast<uint8_t*>(&image[41]), data.size());
  image.append(data.begin(), data.end());
  WriteBytes(folder / "data.demo", image);
  std::filesystem::create_directory(folder / "files");
  WriteBytes(folder / "scene.json", SceneText(kBlankChip));
  const struct {
    const char* name;
    std::string demo;
    int exit;
    const char* message;
  } cases[] = {
      {"DemoImage", folder / "data.demo", 0, nullptr},
      {"FolderNeedsUpgrade", folder / "files", 1, "copying it to the user disk needs tessel upgrade"},
      {"Missing", folder / "missing.demo", 1, "do not exist"},
  };
  // Each case writes its own flash-file disk, named after the case, so cases do not see one
  // another's data.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string disk = folder / (std::string(c.name) + ".img");
    const auto run = RunTessel({"flash", pkg.path, "--emulate", folder / "scene.json", "--flash-file", disk, "--demo",
                                c.demo, "--log-dir", folder / "Log"});
    EXPECT_EQ(run.exitCode, c.exit) << run.err;
    if (c.message) {
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      continue;
    }
    // Into userdata, shifted as the eMMC device shifts partitions.
    std::ifstream in(disk, std::ios::binary);
    std::vector<uint8_t> got(data.size());
    // Sectors are 512 bytes: the userdata offset plus the eMMC shift of 8192 sectors, times 512;
    // with userdata at 0x6000 this reads from byte (0x6000 + 0x2000) * 512 = 0x1000000.
    in.seekg(static_cast<std::streamoff>((uint64_t{pkg.Offset("userdata")} + 8192) * 512));
    in.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size()));
    EXPECT_TRUE(in && got == data);
  }
}

// Two devices, one in flash state and one in Maskrom, each upgraded three rounds: six upgrades in
// all. Every upgrade should add one JSON line to the result log, and passes are counted per layer.
TEST(ProductionCli, LoopUpgradesEveryDeviceAgainOnceItIsBack) {
  TempFolder folder;
  const TestPackage pkg = BuildTestPackage(folder.Path());
  WriteBytes(folder / "scene.json",
             SceneText(R"({"layer": "1-1", "profile": "emmc", "state": "flash", "idBlock": {}},
                          {"layer": "1-2", "profile": "emmc", "state": "rom"})"));
  const std::string log = folder / "results.jsonl";
  const auto run = RunTessel({"upgrade", pkg.path, "--emulate", folder / "scene.json", "--loop", "--rounds", "3",
                              "--result-log", log, "--log-dir", folder / "Log"});
  ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
  EXPECT_NE(run.out.find("2 devices: 2 passed, 0 failed; 6 upgrades in all, 6 passed"), std::string::npos) << run.out;
  std::map<std::string, int> passes;
  std::istringstream in(ReadBytes(log));
  for (std::string line; std::getline(in, line);) {
    rapidjson::Document record;
    record.Parse(line.c_str());
    ASSERT_FALSE(record.HasParseError()) << line;
    // The records read here are expected to carry "result" and "layer"; every line must parse as
    // JSON.
    if (std::string(record["result"].GetString()) == "pass") ++passes[record["layer"].GetString()];
  }
  EXPECT_EQ(passes, (std::map<std::string, int>{{"1-1", 3}, {"1-2", 3}}));
}

TEST(ProductionCli, BadProductionOptionsAreRefused) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--efuse", "maybe"}, "--efuse takes check or burn"},
      {{"--efuse"}, "--efuse takes check or burn"},
      {{"--subcode", "0"}, "--subcode takes a reset sub code (1 to 255)"},
      {{"--subcode", "256"}, "--subcode takes a reset sub code (1 to 255)"},
  };
  // --rounds is refused unless --loop is given too; --loop with the flash command exits with code
  // 2.
  EXPECT_NE(RunTessel({"upgrade", "package.img", "--rounds", "2"}).err.find("--rounds works with --loop only"),
            std::string::npos);
  EXPECT_EQ(RunTessel({"flash", "package.img", "--loop"}).exitCode, 2);
  // Each bad option is tried with both commands; each run must exit with code 2 and print the
  // case's message on stderr.
  for (const auto& c : cases) {
    for (const char* command : {"flash", "upgrade"}) {
      std::vector<std::string> args{command, "package.img"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const auto run = RunTessel(args);
      EXPECT_EQ(run.exitCode, 2) << command << " " << run.err;
      EXPECT_NE(run.err.find(c.message), std::string::npos) << command << " " << run.err;
    }
  }
}

}  // namespace
}  // namespace tessel::testing
