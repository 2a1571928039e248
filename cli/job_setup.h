#pragma once
// What `tessel flash` and `tessel upgrade` set up alike before any device is
// touched: the package, the USB host, the folder of the device log and the
// engine's switches.
#include <string>

#include "cli/usb_host_option.h"
#include "flashing/flash_job.h"
#include "image/update_image.h"

namespace tessel::cli {

// Opens the package (its MD5 checked) and makes sure a device class serves its
// chip and OS type; false after saying why on standard error, as
// "tessel <command>: ...".
bool OpenPackage(const char* command, const std::string& path, UpdateImage& image);

// Opens the host the option names; false after saying why on standard error.
// A warning (a recording that could not be set up) is said too.
bool OpenHost(const char* command, const UsbHostOption& option, UsbHostSession& session);

// The --log-dir folder, else Log/ beside the program; created when missing.
// Ends with "/".
std::string DeviceLogFolder(const std::string& logDirOption);

// Over what the configuration gave (ProductionSetup), the command line's
// --no-verify and --band (0: not given) have the last word.
void ApplyEngineOptions(bool noVerify, int band, FlashJobOptions& options);

}  // namespace tessel::cli
