#include "cli/job_setup.h"

#include <cstdio>

#include "app/app_paths.h"
#include "cli/arg_reader.h"
#include "cli/command.h"
#include "cli/device_report.h"
#include "flashing/device_factory.h"
#include "platform/folders.h"

namespace tessel::cli {

bool OpenPackage(const std::string& path, UpdateImage& image, std::string& error) {
  if (image.Open(path, true) != UpdateImage::kOk) {
    error = "cannot use " + path + ": " + image.LastError();
    return false;
  }
  if (!CreateDevice(DeviceDescriptor{}, image.Chip(), image.OsType())) {
    char text[96];
    std::snprintf(text, sizeof text, " (chip 0x%X, OS type %u)", image.Chip(), image.OsType());
    error = "no device class serves " + path + text;
    return false;
  }
  return true;
}

bool OpenHost(const char* command, const UsbHostOption& option, UsbHostSession& session, std::string& error,
              int& exitCode) {
  session = OpenUsbHost(option);
  if (!session.warning.empty()) std::fprintf(stderr, "tessel %s: %s\n", command, session.warning.c_str());
  if (session.host) return true;
  error = session.error;
  exitCode = session.badArgument ? kExitUsage : kExitFailure;
  return false;
}

std::string DeviceLogFolder(const std::string& logDirOption) {
  const std::string folder = logDirOption.empty() ? ResolveAppPaths().logFolder : logDirOption + "/";
  platform::MakeFolders(folder);
  return folder;
}

void ApplyEngineOptions(bool noVerify, int band, FlashJobOptions& options) {
  if (noVerify) options.readBackCheckOff = true;
  if (band) options.dataBand = band;
}

int EarlyEnd::Fail(const UserPhase& phase, const std::string& message, int exitCode, const std::string& layer) const {
  std::fprintf(stderr, "tessel %s: %s\n", command_, message.c_str());
  if (json_) PrintResultEvent(EarlyFailure(phase, message, layer), exitCode, 0);
  return exitCode;
}

int EarlyEnd::Usage(const std::string& problem) const {
  UsageError(command_, problem);
  if (json_) PrintResultEvent(EarlyFailure(kSetupPhase, problem), kExitUsage, 0);
  return kExitUsage;
}

}  // namespace tessel::cli
