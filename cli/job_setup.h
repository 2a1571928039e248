#pragma once
// What `tessel flash` and `tessel upgrade` set up alike before any device is
// touched: the package, the USB host, the device they work on, the folder of
// the device log and the engine's switches; and how they end when that fails.
#include <functional>
#include <string>
#include <vector>

#include "cli/flash_phases.h"
#include "cli/usb_host_option.h"
#include "flashing/flash_job.h"
#include "image/update_image.h"
#include "support/stop_flag.h"

namespace tessel {
class DeviceScanner;
}

namespace tessel::cli {

// For a file that is not a package but something a person may take for one
// (a manifest, a loader file without ".bin" in its name): what it is and what
// to do; empty otherwise.
std::string WhatThisFileIs(const std::string& path);

// Opens the package (its MD5 checked) and makes sure a device class serves its
// chip and OS type; false with the reason in plain words.
bool OpenPackage(const std::string& path, UpdateImage& image, std::string& error);

// Opens the host the option names; false with the reason and the exit status
// (2 for a scene or replay that cannot be used, else 1). A warning (a
// recording that could not be set up) is printed as "tessel <command>: ...".
bool OpenHost(const char* command, const UsbHostOption& option, UsbHostSession& session, std::string& error,
              int& exitCode);

// Scans for Rockusb devices (on `layer` when not empty) until at least one of
// the types in `wanted` is there or waitSeconds have passed; the wanted ones
// of the last scan. `others` (may be null) gets the other Rockusb devices of
// that scan. A stop (may be null) ends the wait at once.
std::vector<DeviceDescriptor> WaitForDevice(DeviceScanner& scanner, uint32_t wanted, const std::string& layer,
                                            int waitSeconds, std::vector<DeviceDescriptor>* others = nullptr,
                                            const StopFlag* stop = nullptr);
// The devices of the types in `mask` that one scan finds, only those on the
// listed layers when `layers` is not empty.
std::vector<DeviceDescriptor> ScanDevices(DeviceScanner& scanner, uint32_t mask,
                                          const std::vector<std::string>& layers = {});
// "1-1, 1-2": the layers of the devices; "none" when there are none.
std::string LayerList(const std::vector<DeviceDescriptor>& devices);

// The --log-dir folder, else Log/ beside the program; created when missing.
// Ends with "/".
std::string DeviceLogFolder(const std::string& logDirOption);

// The pauses of the engine and the transport for the session: scaled like the
// emulated devices' delays, or null (real time) for real devices; with a stop
// flag they end at once when a stop is requested.
std::function<void(unsigned ms)> SessionSleep(const UsbHostSession& session, const StopFlag* stop = nullptr);

// Over what the configuration gave (ProductionSetup), the command line's
// --no-verify and --band (0: not given) have the last word.
void ApplyEngineOptions(bool noVerify, int band, FlashJobOptions& options);

// The command's way to end before any device work: "tessel <command>:
// <message>" on standard error and, with --json, a last `result` event with
// the phase ("setup" or "find") and the exit status.
class EarlyEnd {
 public:
  EarlyEnd(const char* command, bool json) : command_(command), json_(json) {}
  int Fail(const UserPhase& phase, const std::string& message, int exitCode, const std::string& layer = {}) const;
  // Bad arguments: the usage hint, and the result event when --json was among them.
  int Usage(const std::string& problem) const;

 private:
  const char* command_;
  bool json_;
};

}  // namespace tessel::cli
