#include "cli/job_setup.h"

#include <cstdio>

#include "app/app_paths.h"
#include "flashing/device_factory.h"
#include "platform/folders.h"

namespace tessel::cli {

bool OpenPackage(const char* command, const std::string& path, UpdateImage& image) {
  if (image.Open(path, true) != UpdateImage::kOk) {
    std::fprintf(stderr, "tessel %s: cannot use %s: %s\n", command, path.c_str(), image.LastError().c_str());
    return false;
  }
  if (!CreateDevice(DeviceDescriptor{}, image.Chip(), image.OsType())) {
    std::fprintf(stderr, "tessel %s: no device class serves %s (chip 0x%X, OS type %u)\n", command, path.c_str(),
                 image.Chip(), image.OsType());
    return false;
  }
  return true;
}

bool OpenHost(const char* command, const UsbHostOption& option, UsbHostSession& session) {
  session = OpenUsbHost(option);
  if (!session.warning.empty()) std::fprintf(stderr, "tessel %s: %s\n", command, session.warning.c_str());
  if (session.host) return true;
  std::fprintf(stderr, "tessel %s: %s\n", command, session.error.c_str());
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

}  // namespace tessel::cli
