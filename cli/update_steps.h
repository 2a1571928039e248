#pragma once
// The steps of `tessel update` before the flash: the device in Loader mode,
// what it says about itself, the service's answer as an event, the download
// with its progress and digest check, and whether the device is still there.
#include <string>

#include "app/firmware_source.h"
#include "discovery/device_descriptor.h"

namespace tessel {
class CRKComm;
class DeviceScanner;
class FwServiceClient;
class LogFile;
class UpdateImage;
namespace platform {
class UsbHost;
}
}  // namespace tessel

namespace tessel::cli {

class ProgressRenderer;

// Waits up to waitSeconds for one device in Loader mode (on `layer` when not
// empty). False with the exit status (3 none, 2 several without a layer) and
// the reason.
bool WaitForLoader(DeviceScanner& scanner, const std::string& layer, int waitSeconds, DeviceDescriptor& out,
                   int& exitCode, std::string& why);

struct DeviceFacts {
  std::string serial;    // as read from vendor storage item 1
  std::string firmware;  // FIRMWARE_VER of the parameter file on the device; empty when it has none
  // The serial number with what cannot be printed as '?'.
  std::string SerialText() const;
  std::string FirmwareText() const { return firmware.empty() ? "unknown" : firmware; }
};

// The serial number (which must not be empty) and the firmware version the
// device carries now. False with the reason.
bool ReadDeviceFacts(CRKComm& comm, const DeviceDescriptor& device, LogFile& log, DeviceFacts& out, std::string& why);

// With --json: {"schema":1,"event":"service","serial":...,"version":...,"package_url":...,"md5":...}.
void PrintServiceEvent(bool json, const std::string& serial, const ServiceReply& reply);

struct DownloadOutcome {
  bool ok = false;
  bool fetched = false; // bytes came from the service (not a package already there)
  std::string md5;      // as computed while the package was written
  std::string message;  // not ok: what went wrong
};

// Downloads the reply's package to `path` through the client (progress as the
// phase "download" of the renderer) and checks its digest.
DownloadOutcome DownloadPackage(FwServiceClient& client, const ServiceReply& reply, const std::string& path,
                                ProgressRenderer& renderer);

// Whether the device is still on its layer in Loader mode and answers.
bool StillThere(DeviceScanner& scanner, platform::UsbHost& host, const DeviceDescriptor& device, LogFile& log);

// Whether a device class serves the package's chip and OS type; else why not.
bool CheckDeviceClass(const UpdateImage& image, std::string& why);

}  // namespace tessel::cli
