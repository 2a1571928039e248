#pragma once
// The USB host interface: everything above platform/ reaches USB devices only
// through these classes. Backends: libusb (real hardware), the emulator, and
// the recording and replay wrappers. Every implementation is safe to call from
// several threads at once (one upgrade thread per device).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tessel::platform {

enum class UsbStatus {
  kOk = 0,
  kNoDevice,         // not (or no longer) attached
  kNoPermission,     // attached but not accessible: the udev rule is missing
  kBusy,             // claimed by another driver or program
  kTimeout,
  kStall,            // the endpoint halted
  kOverflow,         // the device sent more than the buffer holds
  kIo,
  kNotFound,         // no such port, interface or endpoint
  kInvalidArgument,
  kNotSupported,
  kOther,
};

// A short text a person can act on ("no permission (udev rule missing)", ...).
const char* UsbStatusText(UsbStatus status);

// Where a device sits: bus number and the port numbers from the root hub
// downwards. An empty port chain names the root hub of the bus.
struct UsbLocation {
  uint8_t bus = 0;
  std::vector<uint8_t> ports;

  bool operator==(const UsbLocation&) const = default;
  // The layer name: "1-2-3" for bus 1, port 2, port 3; "1" for a root hub.
  std::string ToLayer() const;
  // Parses a layer name; false for anything that is not digits joined by "-".
  static bool FromLayer(const std::string& layer, UsbLocation& out);
  UsbLocation Child(uint8_t port) const;
};

enum class UsbTransferType : uint8_t { kControl = 0, kIsochronous = 1, kBulk = 2, kInterrupt = 3 };

struct UsbEndpointInfo {
  uint8_t address = 0;  // bit 7 set for IN
  UsbTransferType type = UsbTransferType::kBulk;
  uint16_t maxPacketSize = 512;
  bool IsIn() const { return (address & 0x80) != 0; }
};

struct UsbInterfaceInfo {
  uint8_t number = 0;
  uint8_t interfaceClass = 0;
  uint8_t interfaceSubClass = 0;
  uint8_t interfaceProtocol = 0;
  std::vector<UsbEndpointInfo> endpoints;
};

// What the device descriptor and the active configuration say.
struct UsbDeviceInfo {
  uint16_t vid = 0;
  uint16_t pid = 0;
  uint16_t bcdUsb = 0;
  uint16_t bcdDevice = 0;
  uint8_t deviceClass = 0;        // 9 = hub
  uint8_t iSerialNumber = 0;      // string index, 0 = none
  uint8_t activeConfiguration = 0;  // 0 = not configured
  std::vector<UsbInterfaceInfo> interfaces;  // of the active configuration

  bool IsHub() const { return deviceClass == 9; }
  bool IsComposite() const { return interfaces.size() > 1; }
};

struct UsbControllerInfo {
  uint8_t bus = 0;
  // Root hub name in the form the scanner's fast-host rule reads: a USB 1.1
  // root hub is "USB#ROOT_HUB#<bus>", faster ones "USB#ROOT_HUB20#<bus>" or
  // "USB#ROOT_HUB30#<bus>".
  std::string rootHubName;
};

struct UsbPortInfo {
  bool connected = false;
  UsbDeviceInfo device;  // valid when connected
};

// An opened device. For Rockusb and other bulk devices the handle has claimed
// one interface and knows its bulk IN and OUT endpoints. Closing (destroying)
// the handle releases the interface.
class UsbDeviceHandle {
 public:
  virtual ~UsbDeviceHandle() = default;

  // Sends data on the bulk OUT endpoint. transferred receives the bytes the
  // device accepted, also on failure.
  virtual UsbStatus BulkOut(std::span<const uint8_t> data, size_t& transferred,
                            unsigned timeoutMs) = 0;
  // Receives on the bulk IN endpoint. The transfer ends when data.size() bytes
  // arrived or the device ended it with a short packet; transferred receives the
  // count. A packet larger than the space left gives kOverflow.
  virtual UsbStatus BulkIn(std::span<uint8_t> data, size_t& transferred, unsigned timeoutMs) = 0;
  // Host-to-device control request (bmRequestType with bit 7 clear).
  virtual UsbStatus ControlOut(uint8_t requestType, uint8_t request, uint16_t value,
                               uint16_t index, std::span<const uint8_t> data,
                               unsigned timeoutMs) = 0;
  // Device-to-host control request (bmRequestType with bit 7 set).
  virtual UsbStatus ControlIn(uint8_t requestType, uint8_t request, uint16_t value,
                              uint16_t index, std::span<uint8_t> data, size_t& transferred,
                              unsigned timeoutMs) = 0;
  // Clears a halt on both bulk endpoints of the claimed interface.
  virtual UsbStatus ClearHalt() = 0;
};

class UsbHost {
 public:
  virtual ~UsbHost() = default;

  // The host controllers (buses), in bus-number order.
  virtual std::vector<UsbControllerInfo> Controllers() = 0;
  // Number of downstream ports of the hub at location (a root hub when the
  // port chain is empty); negative when the hub cannot be read.
  virtual int HubPortCount(const UsbLocation& hub) = 0;
  // What is attached to one port of a hub (1-based port number).
  virtual UsbStatus QueryPort(const UsbLocation& hub, uint8_t port, UsbPortInfo& out) = 0;
  // Reads a string descriptor (language 0x0409) as UTF-8.
  virtual UsbStatus ReadString(const UsbLocation& device, uint8_t index, std::string& out) = 0;

  // Opens the device at location and claims interface `interfaceNumber`
  // (kFirstBulkInterface: the first interface that has a bulk IN and a bulk OUT
  // endpoint; kNoInterface: control requests only, nothing claimed).
  static constexpr int kFirstBulkInterface = -1;
  static constexpr int kNoInterface = -2;
  virtual UsbStatus Open(const UsbLocation& device, int interfaceNumber,
                         std::unique_ptr<UsbDeviceHandle>& out) = 0;

  // Called on every attach and detach, from a thread of the backend; keep it short.
  using ChangeCallback = std::function<void(const UsbLocation& where, bool arrived)>;
  virtual uint64_t Subscribe(ChangeCallback callback) = 0;
  virtual void Unsubscribe(uint64_t token) = 0;
};

// Interface paths name a bus, a port chain and an interface class. They are
// built by the scanner and resolved again by the transport at every call:
// "usb:1-2-3#{a5dcbf10-6530-11d2-901f-00c04fb951ed}".
std::string MakeInterfacePath(const UsbLocation& where, const std::string& interfaceClass);
bool ParseInterfacePath(const std::string& path, UsbLocation& where, std::string& interfaceClass);
// The path of one interface of a composite device names it after the layer:
// "usb:1-2-3:1#{f72fe0d4-cbcb-407d-8814-9ed673d0dd6b}" is interface 1.
// interfaceNumber is -1 when the path names the device as a whole.
std::string MakeInterfacePath(const UsbLocation& where, int interfaceNumber,
                              const std::string& interfaceClass);
bool ParseInterfacePath(const std::string& path, UsbLocation& where, int& interfaceNumber,
                        std::string& interfaceClass);

}  // namespace tessel::platform
