#pragma once
// The libusb-1.0 backend of the USB host interface (real hardware).
#include <memory>
#include <string>

#include "platform/usb_host.h"

namespace tessel::platform {

struct LibusbApi;

// Creates the backend on a new libusb context. nullptr (and a reason in
// `error`) when libusb cannot be initialised. `api` replaces the libusb calls
// (tests); null means the real libusb.
std::unique_ptr<UsbHost> CreateLibusbHost(std::string& error, const LibusbApi* api = nullptr);

}  // namespace tessel::platform
