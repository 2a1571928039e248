// `tessel doctor` as a new user meets it: on this machine (no rule below an
// empty root), with the rule installed below --root, on emulated devices that
// cannot be opened, and against a firmware service on the loopback.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <map>
#include <string>

#include "cli/output_schema.h"
#include "fwservice/service_rig.h"
#include "testing/run_program.h"
#include "testing/temp_folder.h"

namespace tessel::testing {
namespace {

namespace fs = std::filesystem;

struct Finding {
  std::string status, detail, fix;
};

// The findings of `tessel doctor --json ARGS` by check (device lines: "device_access <layer>").
struct Doctor {
  int exitCode = -1;
  std::map<std::string, Finding> findings;
  std::string out;
};

Doctor RunDoctor(std::vector<std::string> args) {
  args.insert(args.begin(), {"doctor", "--json"});
  const ProgramRun run = RunTessel(args);
  Doctor d;
  d.exitCode = run.exitCode;
  d.out = run.out;
  EXPECT_EQ(SchemaProblems(run.out, "doctor"), "") << run.err;
  rapidjson::Document doc;
  if (doc.Parse(run.out.c_str()).HasParseError() || !doc.IsObject() || !doc.HasMember("checks")) return d;
  for (const auto& c : doc["checks"].GetArray()) {
    std::string key = c["check"].GetString();
    if (c.HasMember("layer")) key += std::string(" ") + c["layer"].GetString();
    d.findings[key] = {c["status"].GetString(), c["detail"].GetString(), c.HasMember("fix") ? c["fix"].GetString() : ""};
  }
  return d;
}

TEST(Doctor, WithoutTheRuleSaysSoWithAFixForEveryLine) {
  TempFolder root;  // an empty system: no udev rule, no udev, no seat
  const Doctor d = RunDoctor({"--root", root.Path()});
  EXPECT_EQ(d.exitCode, 1) << d.out;
  ASSERT_TRUE(d.findings.count("udev_rule")) << d.out;
  EXPECT_EQ(d.findings.at("udev_rule").status, "fail");
  EXPECT_NE(d.findings.at("udev_rule").detail.find("70-tessel.rules is not installed"), std::string::npos);
  EXPECT_NE(d.findings.at("udev_rule").fix.find("udevadm control --reload-rules"), std::string::npos);
  // No device here: a machine without a USB stack says that instead.
  ASSERT_TRUE(d.findings.count("device_access")) << d.out;
  EXPECT_NE(d.findings.at("device_access").status, "ok");
  // The build folder is a portable copy: its own config.ini and languages.
  const std::string bin = BuildDir() + "/bin/";
  ASSERT_TRUE(d.findings.count("config") && d.findings.count("languages")) << d.out;
  EXPECT_EQ(d.findings.at("config").status, "ok");
  EXPECT_EQ(fs::path(d.findings.at("config").detail), fs::path(bin + "config.ini"));
  EXPECT_EQ(d.findings.at("languages").status, "ok");
  EXPECT_NE(d.findings.at("languages").detail.find("en.ini"), std::string::npos);
  for (const auto& [check, f] : d.findings) {
    EXPECT_TRUE(f.status == "ok" || !f.fix.empty()) << check << " has no fix";
    EXPECT_TRUE(f.status != "ok" || f.fix.empty()) << check;
  }

  // The same as text: every finding on its line, the fixes below.
  const ProgramRun text = RunTessel({"doctor", "--root", root.Path()});
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_NE(text.out.find("  fail  udev rule"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("fix: install the tessel package (or sudo make install)"), std::string::npos) << text.out;
}

TEST(Doctor, RuleBelowTheRootTurnsItsLineGreen) {
  TempFolder root;
  fs::create_directories(root / "usr/lib/udev/rules.d");
  fs::copy_file(SourcePath("resources/udev/70-tessel.rules"), root / "usr/lib/udev/rules.d/70-tessel.rules");
  Doctor d = RunDoctor({"--root", root.Path()});
  EXPECT_EQ(d.findings["udev_rule"].status, "ok") << d.out;
  EXPECT_NE(d.findings["udev_rule"].detail.find(root / "usr/lib/udev/rules.d/70-tessel.rules"), std::string::npos);

  // A rule of the same name in /etc hides it; one that grants nothing is no rule.
  fs::create_directories(root / "etc/udev/rules.d");
  WriteBytes(root / "etc/udev/rules.d/70-tessel.rules", "# emptied by hand\n");
  d = RunDoctor({"--root", root.Path()});
  EXPECT_EQ(d.findings["udev_rule"].status, "fail") << d.out;
  EXPECT_NE(d.findings["udev_rule"].detail.find("etc/udev/rules.d/70-tessel.rules"), std::string::npos);
}

TEST(Doctor, ChecksTheAccessOfEmulatedDevices) {
  TempFolder folder;
  const std::string scene = folder / "scene.json";
  WriteBytes(scene, R"({"timeScale": 0, "controllers": [{"bus": 1, "speed": "high", "ports": 4}], "devices": [
      {"layer": "1-1", "profile": "emmc"},
      {"layer": "1-2", "profile": "emmc", "faults": [{"kind": "open-no-permission", "count": 0}]},
      {"layer": "1-3", "profile": "emmc", "faults": [{"kind": "open-busy", "count": 0}]}]})");
  TempFolder root;
  fs::create_directories(root / "etc/udev/rules.d");
  fs::copy_file(SourcePath("resources/udev/70-tessel.rules"), root / "etc/udev/rules.d/70-tessel.rules");
  const Doctor d = RunDoctor({"--root", root.Path(), "--emulate", scene});
  EXPECT_EQ(d.exitCode, 1) << d.out;
  const struct {
    const char* layer;
    const char* status;
    const char* says;
  } cases[] = {
      {"1-1", "ok", "opens (emulated)"},
      {"1-2", "fail", "no permission"},
      {"1-3", "fail", "claimed by another driver or program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layer);
    const std::string key = std::string("device_access ") + c.layer;
    ASSERT_TRUE(d.findings.count(key)) << d.out;
    EXPECT_EQ(d.findings.at(key).status, c.status);
    EXPECT_NE(d.findings.at(key).detail.find(c.says), std::string::npos) << d.findings.at(key).detail;
  }
}

TEST(Doctor, FirmwareServiceNeedsATrustedCertificate) {
  ServiceRig rig;
  rig.Start();
  const std::string url = rig.Service().VersionUrl();
  TempFolder root;
  Doctor d = RunDoctor({"--root", root.Path(), "--service", url});
  EXPECT_EQ(d.findings["firmware_service"].status, "fail") << d.out;
  EXPECT_NE(d.findings["firmware_service"].fix.find("FW_SERVICE_CAINFO"), std::string::npos);

  d = RunDoctor({"--root", root.Path(), "--service", url, "--cainfo", rig.CaFile()});
  EXPECT_EQ(d.findings["firmware_service"].status, "ok") << d.out;
  EXPECT_NE(d.findings["firmware_service"].detail.find("certificate trusted"), std::string::npos);

  // The server is there, but the URL is not its version query.
  d = RunDoctor({"--root", root.Path(), "--service", rig.Service().BaseUrl() + "/nothing.do", "--cainfo", rig.CaFile()});
  EXPECT_EQ(d.findings["firmware_service"].status, "fail") << d.out;
  EXPECT_NE(d.findings["firmware_service"].fix.find("version query"), std::string::npos);
}

TEST(Doctor, BadArgumentsAreRefused) {
  EXPECT_EQ(RunTessel({"doctor", "--roots", "/"}).exitCode, 2);
  EXPECT_EQ(RunTessel({"doctor", "extra"}).exitCode, 2);
  EXPECT_EQ(RunTessel({"doctor", "--emulate", "/nonexistent/scene.json"}).exitCode, 2);
}

}  // namespace
}  // namespace tessel::testing
