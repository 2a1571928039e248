// Ctrl-C on a production line: the commands under way finish, every device
// ends as "interrupted" with the phase and step it was in, the result log,
// the device log and the events say so, and the command exits with 130.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <csignal>

#include "flashing/flash_rig.h"
#include "output_schema.h"

namespace tessel::testing {
namespace {

// Sends SIGINT once, when the first write begins.
OutputLineCallback InterruptAtTheFirstWrite(bool& sent) {
  return [&sent](const std::string& line, pid_t pid) {
    if (sent || line.find("\"phase\":\"write\"") == std::string::npos) return;
    sent = true;
    ::kill(pid, SIGINT);
  };
}

// A scene of the bundled production line whose shared link is slow enough
// that no device is done before the signal.
std::string SlowLine(const TempFolder& folder) {
  std::string scene = ReadBytes(SourcePath("emulator/scenes/line16.json"));
  const std::string fast = "\"megabitsPerSecond\": 480";
  const size_t at = scene.find(fast);
  if (at == std::string::npos) return {};
  scene.replace(at, fast.size(), "\"megabitsPerSecond\": 16");
  WriteBytes(folder / "line16-slow.json", scene);
  return folder / "line16-slow.json";
}

TEST(InterruptCli, AnInterruptedLineOfSixteenEndsEveryDeviceWithItsRecord) {
  TempFolder folder;
  const TestPackage pkg = BuildTestPackage(folder.Path());
  const std::string scene = SlowLine(folder);
  ASSERT_FALSE(scene.empty());
  const std::string log = folder / "line.jsonl";
  bool sent = false;
  const auto run = RunTessel({"upgrade", pkg.path, "--emulate", scene, "--json", "--result-log", log, "--log-dir",
                              folder / "Log"},
                             {}, InterruptAtTheFirstWrite(sent));
  ASSERT_TRUE(sent) << run.out;
  // The process ended by itself, after every device thread was joined.
  EXPECT_EQ(run.exitCode, 130) << run.err;
  EXPECT_NE(run.err.find("These devices hold part of the package and must be flashed again: "), std::string::npos)
      << run.err;

  const auto events = Lines(run.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().rfind(R"({"schema":1,"event":"summary","devices":16,"passed":0,"failed":0,"interrupted":16,)"
                                R"("exit_code":130,)", 0), 0u) << events.back();
  for (const auto& e : events) EXPECT_EQ(SchemaProblems(e, "event"), "");

  const auto records = Lines(ReadBytes(log));
  ASSERT_EQ(records.size(), 16u);
  for (const auto& line : records) {
    EXPECT_EQ(SchemaProblems(line, "result_log_record"), "");
    rapidjson::Document r;
    r.Parse(line.c_str());
    EXPECT_STREQ(r["result"].GetString(), "interrupted") << line;
    EXPECT_STRNE(r["step"].GetString(), "") << line;  // the runner's step it was in
    EXPECT_STRNE(r["phase"].GetString(), "") << line;
  }
  const auto lines = LogTexts(folder / "Log", "Log");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("> ERROR:interrupted in phase ") != std::string::npos; }),
            16);
}

TEST(InterruptCli, AnInterruptedFlashLeavesALogLineAndAResultEvent) {
  TempFolder folder;
  const TestPackage pkg = BuildTestPackage(folder.Path());
  const std::string scene = folder / "scene.json";
  WriteBytes(scene, R"({"controllers": [{"bus": 1, "speed": "high", "ports": 4, "link": {"megabitsPerSecond": 8}}],
                        "devices": [{"layer": "1-1", "profile": "emmc", "state": "flash", "idBlock": {}}]})");
  bool sent = false;
  const auto run = RunTessel({"flash", pkg.path, "--emulate", scene, "--json", "--log-dir", folder / "Log"}, {},
                             InterruptAtTheFirstWrite(sent));
  ASSERT_TRUE(sent) << run.out;
  EXPECT_EQ(run.exitCode, 130) << run.err;
  const auto events = Lines(run.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(SchemaProblems(events.back(), "event"), "");
  rapidjson::Document result;
  result.Parse(events.back().c_str());
  EXPECT_STREQ(result["event"].GetString(), "result");
  EXPECT_STREQ(result["result"].GetString(), "interrupted");
  EXPECT_STREQ(result["flash_state"].GetString(), "half_written");
  EXPECT_EQ(result["exit_code"].GetInt(), 130);
  const auto lines = LogTexts(folder / "Log", "Log");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("<LAYER 1-1> ERROR:interrupted in phase ", 0) == 0;
  }));
}

}  // namespace
}  // namespace tessel::testing
