#pragma once
// The checks of `tessel doctor`, as data: each names what it looks at and gives
// one or more lines, each with its state and, when not ok, the fix.
#include <functional>
#include <string>
#include <vector>

#include "app/app_paths.h"
#include "platform/usb_host.h"

namespace tessel::cli {

enum class CheckState { kOk, kWarn, kFail };  // kFail: it stands in the way of a working setup

struct CheckLine {
  std::string check;   // the check's key ("udev_rule")
  std::string title;   // "udev rule"
  CheckState state = CheckState::kOk;
  std::string detail;  // what was found
  std::string fix;     // what to do about it; empty when ok
  std::string layer;   // the device's layer, for the device lines
};

// What the checks look at.
struct DoctorContext {
  std::string root;            // system files below this folder ("" = this system)
  AppPaths paths;              // where the program's files are
  platform::UsbHost* host = nullptr;  // null: USB is not available (usbError says why)
  std::string usbError;
  bool emulated = false;
  std::string serviceUrl;      // empty: no service to check
  std::string serviceCaInfo;
  std::string configSource;    // where the service URL came from (for the fix)
};

struct DoctorCheck {
  const char* key;
  const char* title;
  std::function<std::vector<CheckLine>(const DoctorContext&)> run;
};

// Every check, in the order the report shows them.
const std::vector<DoctorCheck>& DoctorChecks();

const char* CheckStateWord(CheckState state);  // "ok", "warn", "fail"

}  // namespace tessel::cli
