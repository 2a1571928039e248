// The shipped udev rule grants the seat exactly the devices the tool serves: every
// VID:PID of the scanner's tables, and the disks and video nodes of the modes that
// have them; nothing else of the two vendors. The rule is read and its matches are
// evaluated here as udev does for these keys (glob patterns, "|" alternatives).
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "discovery/device_tables.h"
#include "testing/run_program.h"

namespace tessel {
namespace {

struct Device {
  std::string subsystem;  // "usb" (the device itself), "block", "scsi_generic", "video4linux"
  uint16_t vid, pid;      // of the USB device (for the others: of their parent)
};

bool Glob(const std::string& patterns, const std::string& value) {
  size_t start = 0;
  while (true) {
    const size_t bar = patterns.find('|', start);
    if (fnmatch(patterns.substr(start, bar - start).c_str(), value.c_str(), 0) == 0) return true;
    if (bar == std::string::npos) return false;
    start = bar + 1;
  }
}

// Whether a rule line that adds the uaccess tag matches the device. The section a line
// stands in (after LABEL="tessel_usb" or "tessel_functions") decides which devices reach it.
bool Granted(const std::vector<std::string>& lines, const Device& d) {
  char vid[8], pid[8];
  std::snprintf(vid, sizeof vid, "%04x", d.vid);
  std::snprintf(pid, sizeof pid, "%04x", d.pid);
  const std::regex key(R"re((\w+)(\{[^}]*\})?(==|!=)"([^"]*)")re");
  const std::regex labelLine(R"re(^LABEL="(\w+)")re");
  std::string label;
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, labelLine)) label = m[1];
    if (line.find("TAG+=\"uaccess\"") == std::string::npos) continue;
    if (label != (d.subsystem == "usb" ? "tessel_usb" : "tessel_functions")) continue;
    bool all = true;
    for (std::sregex_iterator it(line.begin(), line.end(), key), end; it != end; ++it) {
      const std::string name = (*it)[1].str() + (*it)[2].str();
      std::string value;
      if (name == "SUBSYSTEM") value = d.subsystem;
      else if (name == "ATTR{idVendor}" || name == "ATTRS{idVendor}") value = vid;
      else if (name == "ATTR{idProduct}" || name == "ATTRS{idProduct}") value = pid;
      else ADD_FAILURE() << "a key this test does not know: " << name;
      all = all && (Glob((*it)[4], value) == ((*it)[3] == "=="));
    }
    if (all) return true;
  }
  return false;
}

TEST(UdevRule, GrantsTheServedDevicesAndNothingElse) {
  std::ifstream in(testing::SourcePath("resources/udev/70-tessel.rules"));
  ASSERT_TRUE(in) << "the rule file";
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') lines.push_back(line);

  std::vector<std::pair<Device, bool>> cases;
  for (const auto& f : BuiltinRockusbFamilies()) cases.push_back({{"usb", f.vid, f.pid}, true});
  for (const auto& table : {BuiltinMscDevices(), BuiltinWpdDevices(), BuiltinAdbDevices(), BuiltinUvcDevices()})
    for (const auto& e : table) cases.push_back({{"usb", e.vid, e.pid}, true});
  for (const auto& e : BuiltinMscDevices()) {
    cases.push_back({{"block", e.vid, e.pid}, true});
    cases.push_back({{"scsi_generic", e.vid, e.pid}, true});
    cases.push_back({{"video4linux", e.vid, e.pid}, false});
  }
  for (const auto& e : BuiltinUvcDevices()) {
    cases.push_back({{"video4linux", e.vid, e.pid}, true});
    cases.push_back({{"block", e.vid, e.pid}, false});
  }
  const std::pair<Device, bool> more[] = {
      {{"usb", kRockusbRuleVid, 0x350A}, true},    // a family the vendor rule makes Rockusb
      {{"usb", kRockusbRuleVid, 0x0002}, false},   // a product the tool does not serve
      {{"usb", kRockusbRuleVid, 0x00FF}, false},
      {{"usb", 0x071B, 0x0001}, false},
      {{"usb", 0x1234, 0x350A}, false},
      {{"block", kRockusbRuleVid, 0x350A}, false},  // a disk below anything but mass storage
      {{"scsi_generic", kRockusbRuleVid, 0x0006}, false},
      {{"video4linux", kRockusbRuleVid, 0x0001}, false},
      {{"block", 0x1234, 0x0000}, false},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));
  for (const auto& [d, expected] : cases)
    EXPECT_EQ(Granted(lines, d), expected) << d.subsystem << " " << std::hex << d.vid << ":" << d.pid;
}

}  // namespace
}  // namespace tessel
