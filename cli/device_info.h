#pragma once
// What `tessel devices` and `tessel device info` show about a device: the
// scan record in one line or one JSON object, and what a Rockusb device says
// about itself.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/json_out.h"
#include "discovery/device_descriptor.h"
#include "platform/usb_host.h"
#include "rockusb/rk_comm.h"

namespace tessel::cli {

// "RK32 (0x80)" for a family of the chip table, "0x350A" for one the vendor
// rule found, "-" for the other types.
std::string FamilyText(const DeviceDescriptor& d);
// "1-2       Loader   2207:320A  RK32 (0x80)"
std::string DeviceLine(const DeviceDescriptor& d);
inline constexpr char kDeviceLineHeader[] = "LAYER     TYPE     VID:PID    FAMILY";
// The members of one device (without the enclosing braces).
void WriteDeviceMembers(JsonWriter& w, const DeviceDescriptor& d);

struct DeviceInfoReport {
  DeviceDescriptor device;
  platform::UsbStatus access = platform::UsbStatus::kOk;  // of opening the device
  int ready = kRkSuccess;
  uint32_t total = 0, current = 0;
  int capabilityResult = kRkSuccess;
  std::array<uint8_t, 8> capability{};
  int flashIdResult = kRkSuccess;
  std::array<uint8_t, 5> flashId{};
  int flashInfoResult = kRkSuccess;
  std::vector<uint8_t> flashInfo;  // the reply, 11 to 512 bytes
  int chipInfoResult = kRkSuccess;
  std::array<uint8_t, 16> chipInfo{};
  int serialResult = 0;  // a VendorItemError or a Rockusb code
  std::string serial;

  // A device in Maskrom mode: its boot ROM answers only the loader download.
  bool NeedsLoader() const;
  // The device could be opened and answered the readiness test (busy counts).
  bool Reachable() const;
  // Everything there was to ask was answered (for a Maskrom device: nothing).
  bool Answered() const;
};

// Asks a Rockusb device everything `device info` shows. Stops after the
// readiness test when the device cannot be opened or does not answer.
DeviceInfoReport CollectDeviceInfo(platform::UsbHost& host, CRKComm& comm,
                                   const DeviceDescriptor& device);
void PrintDeviceInfo(const DeviceInfoReport& r);
void WriteDeviceInfo(JsonWriter& w, const DeviceInfoReport& r);

// Names of the capability bits that are set: "DirectLBA", "First4Access", ...
std::vector<std::string> CapabilityNames(const std::array<uint8_t, 8>& capability);

}  // namespace tessel::cli
