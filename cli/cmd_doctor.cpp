// `tessel doctor`: what stands between this user and a working setup, one
// line per finding, each with its fix.
#include <cstdio>

#include "app/app_config.h"
#include "cli/arg_reader.h"
#include "cli/command.h"
#include "cli/doctor_checks.h"
#include "cli/json_out.h"
#include "cli/usb_host_option.h"
#include "support/text_util.h"

namespace tessel::cli {

namespace {

constexpr char kDoctorUsage[] =
    "usage: tessel doctor [--json] [--root DIR] [--service URL] [--cainfo FILE] [--emulate SCENE.json]\n\n"
    "Tells what stands between you and a working setup, each finding with its fix: the udev\n"
    "rule installed and udev running; your access as the seat's user (uaccess) or through a\n"
    "group; every attached device of the vendors 2207 and 071B, whether it can be opened and\n"
    "if not why (permission, claimed by another driver or program, USB autosuspend);\n"
    "mkfs.vfat, mtools and adb; which config.ini and language files are used; the firmware\n"
    "service reachable with a trusted certificate; the free space of the download folder.\n\n"
    "  --json             one JSON object with every finding\n"
    "  --root DIR         read the system's files (udev rules, seats, sysfs) below DIR\n"
    "  --service URL      check this firmware service instead of config.ini's FW_SERVICE_URL\n"
    "  --cainfo FILE      trust this CA file for it instead of FW_SERVICE_CAINFO\n"
    "%s\n"
    "Exit status: 0 nothing stands in the way (warnings may remain), 1 something does,\n"
    "2 bad arguments.\n";

struct DoctorArgs {
  bool json = false;
  std::string root;
  std::string service;
  std::string caInfo;
  UsbHostOption usb;
};

// Takes the arguments by value so that TakeUsbHostOption works on this copy first; ArgReader then
// walks whatever is left, and the caller's vector stays as it was.
bool ParseArgs(std::vector<std::string> args, DoctorArgs& a, std::string& problem) {
  if (!TakeUsbHostOption(args, a.usb, problem)) return false;
  ArgReader r(args, problem);
  while (r.Next()) {
    bool ok = true;
    // Doctor takes no operands: any other word that starts with '-' is reported as an unknown
    // option, listing the four known names, and anything else as an extra argument.
    if (r.Is("--json")) a.json = true;
    else if (r.Is("--root")) ok = r.Value(a.root);
    else if (r.Is("--service")) ok = r.Value(a.service);
    else if (r.Is("--cainfo")) ok = r.Value(a.caInfo);
    else ok = r.Refuse(r.Arg()[0] == '-' ? UnknownOptionText(r.Arg(), {"--json", "--root", "--service", "--cainfo"})
                                         : ExtraArgumentText(r.Arg()));
    // Parsing stops at the first refusal, and `problem` carries its message to UsageError.
    if (!ok) return false;
  }
  return true;
}

// Builds the suffix for the summary line: 0 gives "", 1 gives " (1 warning)", 3 gives " (3
// warnings)".
std::string Warnings(int n) { return n ? StringPrintf(" (%d warning%s)", n, n == 1 ? "" : "s") : ""; }

void PrintText(const std::vector<CheckLine>& lines, int failed, int warned) {
  std::printf("tessel doctor: what stands between you and a working setup\n\n");
  for (const auto& l : lines) {
    std::printf("  %-4s  %-16s %s\n", CheckStateWord(l.state), l.title.c_str(), l.detail.c_str());
    // The 8 spaces plus the empty 16-wide field come to the same 25 columns as "  %-4s  %-16s ",
    // so "fix:" lines up under the detail text of the line above.
    if (!l.fix.empty()) std::printf("        %-16s fix: %s\n", "", l.fix.c_str());
  }
  // The verb agrees with the count: failed 1 prints "1 finding stands in the way", failed 2 prints
  // "2 findings stand in the way".
  if (failed == 0)
    std::printf("\nNothing stands in the way%s.\n", Warnings(warned).c_str());
  else
    std::printf("\n%d finding%s stand%s in the way%s.\n", failed, failed == 1 ? "" : "s", failed == 1 ? "s" : "",
                Warnings(warned).c_str());
}

// Prints a single JSON line with a "checks" array followed by the totals; "fix" and "layer" appear
// only for findings where they are non-empty.
void PrintJson(const std::vector<CheckLine>& lines, int failed, int warned) {
  JsonLine line;
  JsonWriter& w = line.Writer();
  w.Key("checks");
  w.StartArray();
  for (const auto& l : lines) {
    w.StartObject();
    JsonText(w, "check", l.check);
    JsonText(w, "title", l.title);
    JsonText(w, "status", CheckStateWord(l.state));
    JsonText(w, "detail", l.detail);
    if (!l.fix.empty()) JsonText(w, "fix", l.fix);
    if (!l.layer.empty()) JsonText(w, "layer", l.layer);
    w.EndObject();
  }
  w.EndArray();
  // "ok" follows the same rule as the exit status, so warnings alone leave it true.
  line.Int("failed", failed).Int("warnings", warned).Bool("ok", failed == 0);
  line.Print();
}

int RunDoctor(const std::vector<std::string>& args) {
  // Help is checked before parsing, so --help works even next to arguments that would otherwise be
  // refused.
  if (WantsHelp(args)) {
    std::printf(kDoctorUsage, kUsbHostOptionHelp);
    return kExitOk;
  }
  DoctorArgs a;
  std::string problem;
  if (!ParseArgs(args, a, problem)) return UsageError("doctor", problem);

  DoctorContext c;
  c.root = a.root;
  c.paths = ResolveAppPaths();
  AppConfig config(c.paths);
  config.LoadSystemSettings(nullptr);
  // An explicit --service or --cainfo wins; an empty value counts as not given and falls back to
  // config.ini's setting.
  c.serviceUrl = a.service.empty() ? config.Settings().fwServiceUrl : a.service;
  c.serviceCaInfo = a.caInfo.empty() ? config.Settings().fwServiceCaInfo : a.caInfo;
  c.configSource = c.paths.configFile;
  UsbHostSession usb = OpenUsbHost(a.usb);
  // Only an --emulate scene that cannot be opened ends the run; any other host failure is kept in
  // usbError so the checks can report it as a finding.
  if (!a.usb.scenePath.empty() && !usb.host) return UsageError("doctor", usb.error);
  // The raw pointer stays valid because `usb` lives until RunDoctor returns, after every check has
  // run.
  c.host = usb.host.get();
  c.usbError = usb.error;
  c.emulated = usb.emulated;

  std::vector<CheckLine> lines;
  // Each check may yield zero or more lines, and the output keeps the order of DoctorChecks().
  for (const auto& check : DoctorChecks())
    for (auto& line : check.run(c)) lines.push_back(std::move(line));
  int failed = 0, warned = 0;
  for (const auto& l : lines) {
    // The comparisons add 1 or 0, so each line counts toward at most one of the two totals.
    failed += l.state == CheckState::kFail;
    warned += l.state == CheckState::kWarn;
  }
  if (a.json) PrintJson(lines, failed, warned);
  else PrintText(lines, failed, warned);
  // Warnings never change the exit status; only kFail findings give kExitFailure.
  return failed == 0 ? kExitOk : kExitFailure;
}

const CommandRegistration kDoctor{
    {"doctor", "tell what stands between you and a working setup, each finding with its fix", RunDoctor}};

}  // namespace

}  // namespace tessel::cli
