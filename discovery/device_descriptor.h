#pragma once
// What a scan reports about one device, and the kinds of device the tool can
// work with.
#include <cstdint>
#include <string>

namespace tessel {

// Bit values; the same numbers form the masks of DeviceScanner::Search and the
// mode masks of the upgrade steps.
enum UsbDeviceType : uint32_t {
  Maskrom = 1,
  Loader = 2,
  Msc = 4,
  Adb = 8,
  Wpd = 16,
  UVC = 32,
};

// "Maskrom", "Loader", "Msc", "Adb", "Wpd", "UVC"; "Unknown" for anything else.
const char* UsbDeviceTypeText(uint32_t usbType);

// Interface classes appended to a device path, by type.
inline constexpr const char* kUsbDeviceInterfaceClass = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
inline constexpr const char* kDiskInterfaceClass = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
inline constexpr const char* kAdbInterfaceClass = "{f72fe0d4-cbcb-407d-8814-9ed673d0dd6b}";
inline constexpr const char* kWpdInterfaceClass = "{6ac27878-a6fa-4155-ba85-f98f491d4f33}";
inline constexpr const char* kVideoInterfaceClass = "{65E8773D-8F56-11D0-A3B9-00A0C9223196}";
inline constexpr const char* kHostControllerInterfaceClass = "{3ABF6F2D-71C4-462A-8A92-1E6861E6AF27}";
inline constexpr const char* kHubInterfaceClass = "{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

// The interface class for a type (Maskrom and Loader share the USB device class);
// empty for an unknown type.
const char* InterfaceClassOf(uint32_t usbType);

struct DeviceDescriptor {
  uint16_t vid = 0;
  uint16_t pid = 0;
  // Msc: 0 after a scan; the storage functions store the device's drive here
  // (nonzero, with the drive's volume path in drivePath).
  // Other types: iSerialNumber of the device descriptor (0 = no serial string).
  uint16_t driveLetter = 0;
  uint16_t bcdUsb = 0;  // bit 0 tells Loader (set) from Maskrom (clear)
  // The node the path names: 0 for the USB device itself, interface number + 1
  // when the path names one interface of a composite device.
  uint32_t devInst = 0;
  std::string path;   // platform::MakeInterfacePath form, resolved by the transport
  std::string layer;  // "1-2-3": bus number and port chain
  uint32_t usbType = 0;
  uint32_t deviceType = 0;  // Rockusb chip family code; 0 for other types
  uint32_t fastHost = 0;    // 1 unless the bus's root hub is a USB 1.1 hub
  // Msc: the volume of the drive the storage functions found ("/dev/sdb1");
  // empty until then.
  std::string drivePath;
};

}  // namespace tessel
