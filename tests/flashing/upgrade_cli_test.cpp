// `tessel upgrade` as a production line runs it: a summary table and an exit
// status that is 0 only when every device passed; the result log as CSV or
// JSON lines; JSON events per device; waiting for devices; refusals of bad
// arguments.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <sstream>

#include "flash_rig.h"
#include "support/md5_checksum.h"
#include "testing/run_program.h"

namespace tessel::testing {
namespace {

// Two eMMC devices in Loader mode on 1-1 and 1-2; the one on 1-2 fails to
// write its boot partition.
constexpr char kTwoDevices[] =
    R"({"layer": "1-1", "profile": "emmc", "state": "flash", "idBlock": {}, "serial": "TSL0001"},
       {"layer": "1-2", "profile": "emmc", "state": "flash", "idBlock": {}, "serial": "TSL0002",
        "faults": [{"kind": "status", "opcode": "0x15", "first": 32800, "last": 32800}]})";
// The same device as the first entry of kTwoDevices, on its own, so a run over it passes and exits
// with status 0.
constexpr char kOneGoodDevice[] =
    R"({"layer": "1-1", "profile": "emmc", "state": "flash", "idBlock": {}, "serial": "TSL0001"})";

// Splits on newlines with getline, so a trailing newline adds no empty last element and empty text
// gives an empty vector; the table and log checks count lines on this basis.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Each test gets its own temporary folder and a package built into it in SetUp, so result logs and
// scene files never carry over from one test to another.
class UpgradeCli : public ::testing::Test {
 protected:
  void SetUp() override { pkg = BuildTestPackage(folder.Path()); }

  // Rewrites the scene file on every call and puts the fixed arguments (subcommand, package,
  // emulated scene, log folder) in front, so the caller's options follow them; args is taken by
  // value, so the caller's vector is left unchanged.
  ProgramRun Run(std::vector<std::string> args, const std::string& devices) {
    const std::string scene = folder / "scene.json";
    WriteBytes(scene, SceneText(devices));
    args.insert(args.begin(), {"upgrade", pkg.path, "--emulate", scene, "--log-dir", folder / "Log"});
    return RunTessel(args);
  }

  TempFolder folder;
  TestPackage pkg;
};

TEST_F(UpgradeCli, SummaryTableAndResultLogNameEveryDevice) {
  const std::string csv = folder / "results.csv";
  const auto run = Run({"--result-log", csv}, kTwoDevices);
  // One of the two devices fails, so the exit status is 1 even though 1-1 passed.
  EXPECT_EQ(run.exitCode, 1) << run.err;
  const auto table = Lines(run.out);
  ASSERT_EQ(table.size(), 4u) << run.out;
  // rfind(prefix, 0) == 0 is a starts-with check; the TIME column is matched only up to its first
  // digits, so the run's duration does not matter.
  EXPECT_EQ(table[0].rfind("LAYER  SERIAL   RESULT       TIME   PHASE  STEP           MESSAGE", 0), 0u) << run.out;
  EXPECT_EQ(table[1].rfind("1-1    TSL0001  pass         0:0", 0), 0u) << run.out;
  EXPECT_EQ(table[2].rfind("1-2    TSL0002  fail         0:0", 0), 0u) << run.out;
  EXPECT_NE(table[2].find("write  DOWNLOADIMAGE  DownloadImage-->RKA_File_Download failed(boot)"), std::string::npos)
      << run.out;
  EXPECT_EQ(table[3], "2 devices: 1 passed, 1 failed");

  // A second run appends to the same log without a second header.
  const auto again = Run({"--result-log", csv, "--layers", "1-1"}, kTwoDevices);
  // Only 1-1 is selected, so this run passes with status 0; the log then holds the header, two
  // rows from the first run and one from this one, four lines in all.
  EXPECT_EQ(again.exitCode, 0) << again.err;
  const auto lines = Lines(ReadBytes(csv));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("time,layer,end_layer,serial,package,package_md5,package_sha256,result,flash_state,"
                            "seconds,phase,step,code,message,partition,offset,lba,switch_s,", 0), 0u);
  // Fields are split on every comma without regard to quoting; the checks below rely on the first
  // fourteen fields holding no comma.
  int passes = 0, fails = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> f;
    std::istringstream in(lines[i]);
    for (std::string field; std::getline(in, field, ',');) f.push_back(field);
    ASSERT_GE(f.size(), 14u) << lines[i];
    EXPECT_EQ(f[4], pkg.path);
    EXPECT_EQ(f[5].size(), 32u);  // the package's MD5
    EXPECT_EQ(f[6].size(), 64u);  // the file's SHA-256
    if (f[7] == "pass") {
      ++passes;
      EXPECT_EQ(f[1], "1-1");
      EXPECT_EQ(f[3], "TSL0001");
      EXPECT_EQ(f[8], "written");
    } else {
      ++fails;
      EXPECT_EQ(f[1], "1-2");
      EXPECT_EQ(f[8], "half_written");
      EXPECT_EQ(f[10], "write");
      EXPECT_EQ(f[11], "DOWNLOADIMAGE");
      EXPECT_NE(f[13].find("RKA_File_Download failed(boot)"), std::string::npos);
    }
  }
  // Two passes, one for 1-1 in each run, and one failure, for 1-2 in the first run only.
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(fails, 1);
}

// A serial number that a spreadsheet would read as a formula is kept as text in the CSV
// log; on the terminal its control characters are escaped.
TEST_F(UpgradeCli, SerialNumbersCannotActInTheCsvLogOrOnTheTerminal) {
  const std::string csv = folder / "results.csv";
  // The serial starts with '=' and carries an ESC control byte followed by a terminal control
  // sequence.
  const auto run = Run({"--result-log", csv},
                       R"({"layer": "1-1", "profile": "emmc", "state": "flash", "idBlock": {}, "serial": "=HYPERLINK(\"x\")\u001b[2J"})");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // No raw ESC byte reaches standard output; it appears there as the four characters \x1B instead.
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("=HYPERLINK(\"x\")\\x1B[2J"), std::string::npos) << run.out;
  const auto lines = Lines(ReadBytes(csv));
  ASSERT_EQ(lines.size(), 2u);
  // In the CSV the field is quoted, its inner quotes are doubled and an apostrophe goes before the
  // '=', while the ESC byte is kept as it is.
  EXPECT_NE(lines[1].find(",\"'=HYPERLINK(\"\"x\"\")\x1b[2J\","), std::string::npos) << lines[1];
}

TEST_F(UpgradeCli, JsonEventsAndJsonLinesLog) {
  const std::string jsonl = folder / "results.jsonl";
  // 1-3 is selected but the scene has no device there; it counts as a failed device, so there are
  // two devices and the exit status is 1.
  const auto run = Run({"--json", "--result-log", jsonl, "--layers", "1-1,1-3"}, kOneGoodDevice);
  EXPECT_EQ(run.exitCode, 1) << run.err;  // nothing on 1-3
  std::map<std::string, std::vector<std::string>> events;  // by layer
  std::string summary;
  // Every stdout line must parse as JSON; only phase and result events are recorded per layer, a
  // failed result by its message, and the summary line is kept whole.
  for (const auto& line : Lines(run.out)) {
    rapidjson::Document d;
    ASSERT_FALSE(d.Parse(line.c_str()).HasParseError()) << line;
    const std::string event = d["event"].GetString();
    if (event == "summary") {
      summary = line;
      continue;
    }
    const std::string layer = d["layer"].GetString();
    if (event == "result") {
      const std::string result = d["result"].GetString();
      events[layer].push_back("result:" + (result == "pass" ? result : d["message"].GetString()));
    } else if (event == "phase") {
      events[layer].push_back("phase:" + std::string(d["phase"].GetString()));
    }
  }
  EXPECT_EQ(events["1-1"], (std::vector<std::string>{"phase:check", "phase:id_block", "phase:write", "phase:verify",
                                                     "phase:restart", "result:pass"}));
  EXPECT_EQ(events["1-3"], (std::vector<std::string>{"result:no device on layer 1-3"}));
  // Only the prefix is compared because the summary ends with the elapsed time.
  EXPECT_EQ(summary.rfind(R"({"schema":1,"event":"summary","devices":2,"passed":1,"failed":1,"interrupted":0,)"
                          R"("exit_code":1,"time":)", 0), 0u) << summary;

  // The JSON-lines log has one record per selected layer, the missing 1-3 included as a failure.
  const auto lines = Lines(ReadBytes(jsonl));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    rapidjson::Document d;
    ASSERT_FALSE(d.Parse(line.c_str()).HasParseError()) << line;
    const std::string layer = d["layer"].GetString();
    EXPECT_EQ(std::string(d["result"].GetString()), layer == "1-1" ? "pass" : "fail");
    if (layer == "1-1") {
      EXPECT_EQ(std::string(d["serial"].GetString()), "TSL0001");
      EXPECT_TRUE(d["phases"].HasMember("write"));
    }
  }
}

TEST_F(UpgradeCli, ResultLogCarriesTheMd5OfPackageOrLoader) {
  // For the package the expected MD5 is the last 32 characters of the image file; for a bare
  // loader file it is computed over the loader bytes.
  const std::string image = ReadBytes(pkg.path);
  const std::string loader = folder / "loader.bin";
  WriteBytes(loader, std::string(pkg.loaderFile.begin(), pkg.loaderFile.end()));
  const struct {
    std::string path;
    std::string md5;
  } cases[] = {
      {pkg.path, image.substr(image.size() - 32)},  // the trailer (the test package is not signed)
      {loader, CMD5Checksum::GetMD5(pkg.loaderFile.data(), pkg.loaderFile.size())},
  };
  for (const auto& c : cases) {
    const std::string scene = folder / "scene.json";
    WriteBytes(scene, SceneText(kOneGoodDevice));
    const std::string jsonl = folder / "md5.jsonl";
    // The log is removed first so that it holds exactly one record, which is then parsed as a
    // single JSON document.
    std::remove(jsonl.c_str());
    const auto run = RunTessel({"upgrade", c.path, "--emulate", scene, "--log-dir", folder / "Log", "--result-log", jsonl});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    rapidjson::Document d;
    ASSERT_FALSE(d.Parse(ReadBytes(jsonl).c_str()).HasParseError()) << c.path;
    EXPECT_EQ(std::string(d["package_md5"].GetString()), c.md5) << c.path;
  }
}

// Argument mistakes end with status 2, a wait that comes up short or layers with no device end
// with 3, and a package path that does not exist ends with 1.
TEST_F(UpgradeCli, RefusalsAndWaitsEndWithTheirExitStatus) {
  const struct {
    std::vector<std::string> args;
    int exit;
    std::string says;
  } cases[] = {
      {{"--wait", "0"}, 2, "--wait takes a number of devices"},
      {{"--volume-label", "X"}, 2, "--volume-label works with --user-data only"},
      {{"--user-data", "/nonexistent/tessel"}, 2, "does not exist"},
      {{"--layers", "1-x"}, 2, "--layers takes a USB port such as 1-2-3 (see `tessel devices`), not \"1-x\""},
      {{"--layer", "1-1"}, 2, "unknown option --layer (did you mean --layers?)"},
      {{"--wait", "2", "--wait-timeout", "1"}, 3, "only 1 of 2 devices appeared within 1 seconds (found: 1-1)"},
      {{"--layers", "1-4"}, 3, "no Rockusb device is attached on the listed layers"},
  };
  for (const auto& c : cases) {
    // Every case runs against the one device on 1-1, which is why a wait for two devices finds
    // only 1-1.
    const auto run = Run(c.args, kOneGoodDevice);
    EXPECT_EQ(run.exitCode, c.exit) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // Without a package argument the command is refused as a usage error.
  const auto missing = RunTessel({"upgrade"});
  EXPECT_EQ(missing.exitCode, 2);
  const auto broken = RunTessel({"upgrade", folder / "missing.img"});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_NE(broken.err.find("cannot use"), std::string::npos) << broken.err;
}

}  // namespace
}  // namespace tessel::testing
