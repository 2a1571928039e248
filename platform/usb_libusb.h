#pragma once
// The libusb-1.0 backend of the USB host interface (real hardware).
#include <memory>
#include <string>

#include "platform/usb_host.h"

namespace tessel::platform {

struct LibusbApi;

// Why this system offers no USB that the backend could use (no USB support in
// the kernel, or no sysfs to find devices in), in words; empty when it does.
// `sysBusUsb` is the kernel's USB bus folder.
std::string UsbStackProblem(const std::string& sysBusUsb = "/sys/bus/usb");

// Creates the backend on a new libusb context. nullptr (and a reason in
// `error`) when the system has no USB (UsbStackProblem; real libusb only) or
// libusb cannot be initialised. `api` replaces the libusb calls
// (tests); null means the real libusb.
std::unique_ptr<UsbHost> CreateLibusbHost(std::string& error, const LibusbApi* api = nullptr);

}  // namespace tessel::platform
