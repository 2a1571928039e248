/*
 * Implements the USB host interface over libusb, with every libusb call made through a LibusbApi
 * table so that tests can substitute the library. Each host query takes a fresh device list, looks
 * for the device whose bus and port chain equal the requested location, and releases the list
 * before returning, so a location always resolves to whatever is attached there now. Open claims
 * an interface and hands the raw handle to a LibusbHandle. That handle shares ownership of the
 * libusb context with the host, so the context is torn down only after the host and every handle
 * are gone. The first Subscribe starts one event thread that pumps libusb hotplug events to the
 * subscribers until the host is destroyed.
 */
#include "platform/usb_libusb.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/usb_libusb_api.h"

namespace tessel::platform {
namespace {

// Timeout for the descriptor requests the host makes itself (hub descriptor, string descriptor),
// not for transfers on an opened handle.
constexpr unsigned kDescriptorTimeoutMs = 1000;
// Size of the port buffer in LocationOf; a longer chain makes get_port_numbers return a negative
// count, and the location then has an empty port chain.
constexpr int kMaxPortDepth = 7;

// Fallback port count read from sysfs. Example: bus 1 with ports {2, 3} reads
// /sys/bus/usb/devices/1-2.3/maxchild, and bus 1 with no ports reads usb1/maxchild; sysfs joins
// the ports with dots, unlike the dash-joined layer name. A missing file or a non-numeric value
// gives -1.
int SysfsHubPortCount(uint8_t bus, const uint8_t* ports, int portCount) {
  // Linux names a hub "usb<bus>" (root hub) or "<bus>-<p1>.<p2>..."
  std::string name;
  if (portCount == 0) {
    name = "usb" + std::to_string(bus);
  } else {
    name = std::to_string(bus) + "-";
    for (int i = 0; i < portCount; ++i) name += (i ? "." : "") + std::to_string(ports[i]);
  }
  std::ifstream in("/sys/bus/usb/devices/" + name + "/maxchild");
  int count = -1;
  if (!(in >> count)) return -1;
  return count;
}

// Aggregate initialisation assigns by position, so this list must keep the exact member order of
// LibusbApi.
const LibusbApi kRealApi = {
    libusb_init,
    libusb_exit,
    libusb_get_device_list,
    libusb_free_device_list,
    libusb_ref_device,
    libusb_unref_device,
    libusb_get_bus_number,
    libusb_get_port_numbers,
    libusb_get_device_descriptor,
    libusb_get_active_config_descriptor,
    libusb_free_config_descriptor,
    libusb_open,
    libusb_close,
    libusb_set_auto_detach_kernel_driver,
    libusb_kernel_driver_active,
    libusb_detach_kernel_driver,
    libusb_claim_interface,
    libusb_release_interface,
    libusb_bulk_transfer,
    libusb_control_transfer,
    libusb_clear_halt,
    libusb_has_capability,
    libusb_hotplug_register_callback,
    libusb_hotplug_deregister_callback,
    libusb_handle_events_timeout_completed,
    libusb_interrupt_event_handler,
    SysfsHubPortCount,
};

// UTF-16LE string descriptor body to UTF-8 (unpaired surrogates become U+FFFD).
std::string Utf16LeToUtf8(const unsigned char* p, size_t bytes) {
  std::string out;
  // Reads 16-bit little-endian units, and an odd trailing byte is ignored. A high surrogate
  // followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
  // written as F0 9F 98 80. A high surrogate followed by anything else becomes U+FFFD, and that
  // next unit is then decoded on its own. A high surrogate with nothing after it becomes U+FFFD,
  // and so does a lone low surrogate.
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    uint32_t c = p[i] | p[i + 1] << 8;
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes) {
      const uint32_t low = p[i + 2] | p[i + 3] << 8;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else {
        c = 0xFFFD;
      }
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The device list of one call, released on every path.
class DeviceList {
 public:
  // A failed enumeration (negative count) leaves an empty span and nothing to free.
  DeviceList(const LibusbApi& api, libusb_context* ctx) : api_(api) {
    const ssize_t n = api_.get_device_list(ctx, &list_);
    count_ = n > 0 ? static_cast<size_t>(n) : 0;
    if (n < 0) list_ = nullptr;
  }
  ~DeviceList() {
    // Passing 1 unreferences every listed device, so pointers from Devices() must not be used once
    // the list is gone; callers scope the list in braces for that reason.
    if (list_) api_.free_device_list(list_, 1);
  }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  std::span<libusb_device*> Devices() const { return {list_, count_}; }

 private:
  const LibusbApi& api_;
  libusb_device** list_ = nullptr;
  size_t count_ = 0;
};

// The location every request is matched against: the bus number plus the port chain from the root
// hub. A root hub reports no ports and so gets an empty chain.
UsbLocation LocationOf(const LibusbApi& api, libusb_device* dev) {
  UsbLocation loc;
  loc.bus = api.get_bus_number(dev);
  uint8_t ports[kMaxPortDepth];
  const int n = api.get_port_numbers(dev, ports, kMaxPortDepth);
  for (int i = 0; i < n; ++i) loc.ports.push_back(ports[i]);
  return loc;
}

// An open libusb device handle (closed on destruction).
class OpenDevice {
 public:
  OpenDevice(const LibusbApi& api, libusb_device_handle* h) : api_(api), h_(h) {}
  ~OpenDevice() {
    if (h_) api_.close(h_);
  }
  OpenDevice(const OpenDevice&) = delete;
  OpenDevice& operator=(const OpenDevice&) = delete;
  libusb_device_handle* get() const { return h_; }
  // Hands the handle to a new owner so that the destructor no longer closes it; Open uses this
  // once the interface is claimed.
  libusb_device_handle* release() { return std::exchange(h_, nullptr); }

 private:
  const LibusbApi& api_;
  libusb_device_handle* h_;
};

// Handle returned by Open. interface_ is the claimed interface, or -1 when nothing was claimed. An
// endpoint of 0 means the interface has no bulk endpoint in that direction. Either case makes the
// bulk calls and ClearHalt return kNotFound.
class LibusbHandle : public UsbDeviceHandle {
 public:
  LibusbHandle(const LibusbApi& api, std::shared_ptr<libusb_context> ctx, libusb_device_handle* h, int iface,
               uint8_t epIn, uint8_t epOut)
      : api_(api), ctx_(std::move(ctx)), h_(h), interface_(iface), epIn_(epIn), epOut_(epOut) {}

  ~LibusbHandle() override {
    // The interface is released before the close, because releasing needs the still-open handle.
    if (interface_ >= 0) api_.release_interface(h_, interface_);
    api_.close(h_);
  }

  UsbStatus BulkOut(std::span<const uint8_t> data, size_t& transferred, unsigned timeoutMs) override {
    // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
    return Bulk(epOut_, const_cast<uint8_t*>(data.data()), data.size(), transferred, timeoutMs);
  }

  UsbStatus BulkIn(std::span<uint8_t> data, size_t& transferred, unsigned timeoutMs) override {
    return Bulk(epIn_, data.data(), data.size(), transferred, timeoutMs);
  }

  UsbStatus ControlOut(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                       std::span<const uint8_t> data, unsigned timeoutMs) override {
    // bmRequestType bit 7 must be clear for host-to-device, and wLength is 16 bits, so one request
    // carries at most 65535 bytes.
    if ((requestType & 0x80) || data.size() > 0xFFFF) return UsbStatus::kInvalidArgument;
    const int rc = api_.control_transfer(h_, requestType, request, value, index, const_cast<uint8_t*>(data.data()),
                                         static_cast<uint16_t>(data.size()), timeoutMs);
    if (rc < 0) return UsbStatusFromLibusb(rc);
    // The piece must have gone out whole.
    return static_cast<size_t>(rc) == data.size() ? UsbStatus::kOk : UsbStatus::kIo;
  }

  UsbStatus ControlIn(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, std::span<uint8_t> data,
                      size_t& transferred, unsigned timeoutMs) override {
    // Cleared first, so that every early return reports zero bytes.
    transferred = 0;
    if (!(requestType & 0x80) || data.size() > 0xFFFF) return UsbStatus::kInvalidArgument;
    const int rc = api_.control_transfer(h_, requestType, request, value, index, data.data(),
                                         static_cast<uint16_t>(data.size()), timeoutMs);
    if (rc < 0) return UsbStatusFromLibusb(rc);
    transferred = static_cast<size_t>(rc);
    return UsbStatus::kOk;
  }

  UsbStatus ClearHalt() override {
    if (interface_ < 0) return UsbStatus::kNotFound;
    // Both endpoints are cleared even when the first fails; the first error is reported.
    const int a = epOut_ ? api_.clear_halt(h_, epOut_) : 0;
    const int b = epIn_ ? api_.clear_halt(h_, epIn_) : 0;
    // a is reported when it is negative; otherwise b is, which is 0 (kOk) when both succeed or the
    // IN endpoint is absent.
    return UsbStatusFromLibusb(a < 0 ? a : b);
  }

 private:
  // Example on a 64-bit build: 3 GiB goes out as three 1 GiB pieces. If the second piece ends
  // short at 100 bytes, transferred is 1 GiB + 100 and the call returns kOk. Bytes moved before an
  // error still count. A size of 0 still makes one zero-length transfer, because the loop body
  // runs once.
  UsbStatus Bulk(uint8_t ep, uint8_t* data, size_t size, size_t& transferred, unsigned timeoutMs) {
    transferred = 0;
    if (interface_ < 0 || ep == 0) return UsbStatus::kNotFound;
    // libusb takes an int length; longer transfers go out in pieces of whole packets.
    constexpr size_t kMaxPiece = size_t(1) << 30;
    do {
      const size_t piece = std::min(size - transferred, kMaxPiece);
      int done = 0;
      const int rc = api_.bulk_transfer(h_, ep, data + transferred, static_cast<int>(piece), &done, timeoutMs);
      transferred += done > 0 ? static_cast<size_t>(done) : 0;
      if (rc < 0) return UsbStatusFromLibusb(rc);
      if (static_cast<size_t>(done) < piece) break;  // a short packet ended the transfer
    } while (transferred < size);
    return UsbStatus::kOk;
  }

  const LibusbApi& api_;
  std::shared_ptr<libusb_context> ctx_;  // keeps the context alive while the handle lives
  libusb_device_handle* h_;
  int interface_;
  uint8_t epIn_;
  uint8_t epOut_;
};

class LibusbHost : public UsbHost {
 public:
  // The context's deleter calls the table's exit function. The host and each LibusbHandle hold
  // copies of ctx_, so exit runs when the last of them is destroyed.
  LibusbHost(const LibusbApi& api, libusb_context* ctx)
      : api_(api), ctx_(ctx, [exitFn = api.exit](libusb_context* c) { exitFn(c); }) {}

  ~LibusbHost() override {
    // The event thread is stopped before any member is destroyed, because it uses api_ and ctx_
    // and the hotplug callback points at this object.
    StopHotplug();
  }

  std::vector<UsbControllerInfo> Controllers() override {
    // Every listed device registers its bus, but only a root hub (empty port chain) supplies the
    // bcdUSB. The ordered map yields the buses in bus-number order.
    std::map<uint8_t, uint16_t> buses;  // bus -> bcdUSB of its root hub (0 when not listed)
    DeviceList list(api_, ctx_.get());
    for (libusb_device* dev : list.Devices()) {
      const UsbLocation loc = LocationOf(api_, dev);
      auto& bcd = buses[loc.bus];
      libusb_device_descriptor desc{};
      if (loc.ports.empty() && api_.get_device_descriptor(dev, &desc) == 0) bcd = desc.bcdUSB;
    }
    std::vector<UsbControllerInfo> out;
    // Examples: bcdUSB 0x0110 on bus 1 gives USB#ROOT_HUB#1, 0x0200 gives ROOT_HUB20 and 0x0310
    // gives ROOT_HUB30. A bus whose root hub was not listed (bcd 0) is named ROOT_HUB20.
    for (const auto& [bus, bcd] : buses) {
      // A USB 1.1 root hub has the plain name; the scanner treats it as a slow host.
      const char* kind = bcd == 0 ? "ROOT_HUB20" : bcd < 0x0200 ? "ROOT_HUB" : bcd < 0x0300 ? "ROOT_HUB20" : "ROOT_HUB30";
      out.push_back({bus, std::string("USB#") + kind + "#" + std::to_string(bus)});
    }
    return out;
  }

  int HubPortCount(const UsbLocation& hub) override {
    // A location with no device, or a device whose descriptor is not hub class, gives -1 without
    // the sysfs fallback. When the hub cannot be opened, or the request returns fewer than 3
    // bytes, the sysfs count is used instead.
    libusb_device_descriptor desc{};
    {
      // The list and the open hub handle end with this block, so both are released before the
      // sysfs fallback runs.
      DeviceList list(api_, ctx_.get());
      libusb_device* dev = Find(list, hub);
      if (!dev || api_.get_device_descriptor(dev, &desc) != 0 || desc.bDeviceClass != LIBUSB_CLASS_HUB) return -1;
      libusb_device_handle* raw = nullptr;
      if (api_.open(dev, &raw) == 0) {
        OpenDevice h(api_, raw);
        // Hub class GET_DESCRIPTOR: 0x29 (USB 2) or 0x2A (SuperSpeed); bNbrPorts is byte 2.
        const uint16_t type = desc.bcdUSB >= 0x0300 ? 0x2A00 : 0x2900;
        unsigned char buf[71] = {};
        constexpr uint8_t kClassIn = 0xA0;  // device to host, class, device
        const int rc = api_.control_transfer(h.get(), kClassIn, LIBUSB_REQUEST_GET_DESCRIPTOR, type, 0, buf, sizeof buf,
                                             kDescriptorTimeoutMs);
        // bNbrPorts needs only the first 3 bytes; rc >= 3 checks that they arrived.
        if (rc >= 3) return buf[2];
      }
    }
    return api_.sysfs_hub_port_count ? api_.sysfs_hub_port_count(hub.bus, hub.ports.data(), static_cast<int>(hub.ports.size())) : -1;
  }

  UsbStatus QueryPort(const UsbLocation& hub, uint8_t port, UsbPortInfo& out) override {
    // out is reset first, so any failure return reports nothing connected. Port numbers are
    // 1-based, so 0 is rejected.
    out = UsbPortInfo{};
    if (port == 0) return UsbStatus::kInvalidArgument;
    DeviceList list(api_, ctx_.get());
    libusb_device* dev = Find(list, hub.Child(port));
    if (!dev) return UsbStatus::kOk;  // nothing on that port
    libusb_device_descriptor desc{};
    const int rc = api_.get_device_descriptor(dev, &desc);
    if (rc != 0) return UsbStatusFromLibusb(rc);
    out.connected = true;
    auto& d = out.device;
    d.vid = desc.idVendor;
    d.pid = desc.idProduct;
    d.bcdUsb = desc.bcdUSB;
    d.bcdDevice = desc.bcdDevice;
    d.deviceClass = desc.bDeviceClass;
    d.iSerialNumber = desc.iSerialNumber;
    libusb_config_descriptor* config = nullptr;
    // A device without a readable active configuration is still reported connected, with
    // activeConfiguration 0 and no interfaces. Only alternate setting 0 of each interface is
    // described.
    if (api_.get_active_config_descriptor(dev, &config) == 0 && config) {
      d.activeConfiguration = config->bConfigurationValue;
      for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& itf = config->interface[i];
        if (itf.num_altsetting < 1) continue;
        const libusb_interface_descriptor& alt = itf.altsetting[0];
        UsbInterfaceInfo info;
        info.number = alt.bInterfaceNumber;
        info.interfaceClass = alt.bInterfaceClass;
        info.interfaceSubClass = alt.bInterfaceSubClass;
        info.interfaceProtocol = alt.bInterfaceProtocol;
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
          const libusb_endpoint_descriptor& ep = alt.endpoint[e];
          // bmAttributes & 3 is the transfer type, numbered as in UsbTransferType. The low 11 bits
          // of wMaxPacketSize are the packet size itself.
          info.endpoints.push_back({ep.bEndpointAddress, static_cast<UsbTransferType>(ep.bmAttributes & 3),
                                    static_cast<uint16_t>(ep.wMaxPacketSize & 0x7FF)});
        }
        d.interfaces.push_back(std::move(info));
      }
      api_.free_config_descriptor(config);
    }
    return UsbStatus::kOk;
  }

  UsbStatus ReadString(const UsbLocation& device, uint8_t index, std::string& out) override {
    out.clear();
    // Index 0 stands for no string (see UsbDeviceInfo::iSerialNumber), so it is rejected before
    // the device is opened.
    if (index == 0) return UsbStatus::kInvalidArgument;
    libusb_device_handle* raw = nullptr;
    {
      DeviceList list(api_, ctx_.get());
      libusb_device* dev = Find(list, device);
      if (!dev) return UsbStatus::kNoDevice;
      const int rc = api_.open(dev, &raw);
      if (rc != 0) return UsbStatusFromLibusb(rc);
    }
    OpenDevice h(api_, raw);
    // 255 bytes is the most a descriptor can claim, since bLength is a single byte.
    unsigned char buf[255] = {};
    const int rc = api_.control_transfer(h.get(), LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                         static_cast<uint16_t>(LIBUSB_DT_STRING << 8 | index), 0x0409, buf, sizeof buf,
                                         kDescriptorTimeoutMs);
    if (rc < 0) return UsbStatusFromLibusb(rc);
    // bLength counts the two header bytes: a smaller one would make the text length negative.
    if (rc < 2 || buf[1] != LIBUSB_DT_STRING || buf[0] < 2 || buf[0] > rc) return UsbStatus::kIo;
    // Example: rc 10 with bLength 10 leaves 8 bytes, which is four UTF-16 units. bLength, not rc,
    // bounds the text.
    out = Utf16LeToUtf8(buf + 2, static_cast<size_t>(buf[0]) - 2);
    return UsbStatus::kOk;
  }

  UsbStatus Open(const UsbLocation& device, int interfaceNumber, std::unique_ptr<UsbDeviceHandle>& out) override {
    out.reset();
    libusb_device_handle* raw = nullptr;
    int chosen = -1;
    uint8_t epIn = 0, epOut = 0;
    {
      DeviceList list(api_, ctx_.get());
      libusb_device* dev = Find(list, device);
      if (!dev) return UsbStatus::kNoDevice;
      // The interface is chosen before opening, so a device without a matching interface fails
      // without being opened. With kNoInterface, chosen stays -1 and nothing is claimed.
      if (interfaceNumber != kNoInterface) {
        const UsbStatus st = ChooseInterface(dev, interfaceNumber, chosen, epIn, epOut);
        if (st != UsbStatus::kOk) return st;
      }
      const int rc = api_.open(dev, &raw);
      if (rc != 0) return UsbStatusFromLibusb(rc);
    }
    // From here h closes the device on every failure return. release() at the end hands it to
    // LibusbHandle together with the claimed interface.
    OpenDevice h(api_, raw);
    if (chosen >= 0) {
      // Let libusb detach a kernel driver bound to the interface (and re-attach it
      // on release); where that is unsupported, detach it ourselves.
      if (api_.set_auto_detach_kernel_driver(h.get(), 1) != LIBUSB_SUCCESS &&
          api_.kernel_driver_active(h.get(), chosen) == 1) {
        const int rc = api_.detach_kernel_driver(h.get(), chosen);
        if (rc != 0) return UsbStatusFromLibusb(rc);
      }
      const int rc = api_.claim_interface(h.get(), chosen);
      if (rc != 0) return UsbStatusFromLibusb(rc);
    }
    out = std::make_unique<LibusbHandle>(api_, ctx_, h.release(), chosen, epIn, epOut);
    return UsbStatus::kOk;
  }

  uint64_t Subscribe(ChangeCallback callback) override {
    // Tokens start at 1 and are never reused. The event thread starts with the first subscription
    // and keeps running until the host is destroyed, even after every subscriber has left.
    std::lock_guard lock(subscriberMutex_);
    const uint64_t token = nextToken_++;
    subscribers_[token] = std::move(callback);
    StartHotplugLocked();
    return token;
  }

  void Unsubscribe(uint64_t token) override {
    std::lock_guard lock(subscriberMutex_);
    subscribers_.erase(token);
  }

 private:
  // Linear scan comparing computed locations; the returned pointer is valid only while list lives.
  libusb_device* Find(const DeviceList& list, const UsbLocation& where) const {
    for (libusb_device* dev : list.Devices())
      if (LocationOf(api_, dev) == where) return dev;
    return nullptr;
  }

  // Picks the interface and its bulk endpoints from the active configuration.
  UsbStatus ChooseInterface(libusb_device* dev, int wanted, int& chosen, uint8_t& epIn, uint8_t& epOut) {
    // With wanted >= 0, the interface of that number is taken even if it lacks a bulk endpoint,
    // and that endpoint stays 0. With kFirstBulkInterface, the first interface that has both a
    // bulk IN and a bulk OUT endpoint wins. Within an interface, the first bulk endpoint of each
    // direction is kept. The loop stops at the first match, and kNotFound remains when none
    // matched.
    libusb_config_descriptor* config = nullptr;
    const int rc = api_.get_active_config_descriptor(dev, &config);
    // libusb reports NOT_FOUND for an unconfigured device, which is reported here as kNoDevice.
    if (rc != 0 || !config) return rc == LIBUSB_ERROR_NOT_FOUND ? UsbStatus::kNoDevice : UsbStatusFromLibusb(rc);
    UsbStatus st = UsbStatus::kNotFound;
    for (int i = 0; i < config->bNumInterfaces && st == UsbStatus::kNotFound; ++i) {
      const libusb_interface& itf = config->interface[i];
      if (itf.num_altsetting < 1) continue;
      const libusb_interface_descriptor& alt = itf.altsetting[0];
      if (wanted >= 0 && alt.bInterfaceNumber != wanted) continue;
      uint8_t in = 0, out = 0;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        if ((ep.bmAttributes & 3) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        uint8_t& slot = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) ? in : out;
        if (slot == 0) slot = ep.bEndpointAddress;
      }
      if (wanted == kFirstBulkInterface && (in == 0 || out == 0)) continue;
      chosen = alt.bInterfaceNumber;
      epIn = in;
      epOut = out;
      st = UsbStatus::kOk;
    }
    api_.free_config_descriptor(config);
    return st;
  }

  static int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* user) {
    // Runs on the event thread. The callbacks are copied under the lock and called after it is
    // released, so a callback may call Subscribe or Unsubscribe without deadlocking on the
    // non-recursive mutex.
    auto* self = static_cast<LibusbHost*>(user);
    const UsbLocation where = LocationOf(self->api_, dev);
    const bool arrived = event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED;
    std::vector<ChangeCallback> callbacks;
    {
      std::lock_guard lock(self->subscriberMutex_);
      for (const auto& [token, cb] : self->subscribers_) callbacks.push_back(cb);
    }
    for (const auto& cb : callbacks) cb(where, arrived);
    return 0;  // stay registered
  }

  void StartHotplugLocked() {
    // Called with subscriberMutex_ held, which guards hotplugStarted_. Without hotplug capability,
    // or when registration fails, subscribers are kept but receive no events from this backend; a
    // later Subscribe tries again.
    if (hotplugStarted_ || !api_.has_capability(LIBUSB_CAP_HAS_HOTPLUG)) return;
    // With flags 0, devices already attached produce no arrival event; only later changes are
    // reported.
    const int rc = api_.hotplug_register_callback(
        ctx_.get(), LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &LibusbHost::OnHotplug, this, &hotplugHandle_);
    if (rc != LIBUSB_SUCCESS) return;
    hotplugStarted_ = true;
    eventThread_ = std::thread([this] {
      while (!stopEvents_.load()) {
        // The 200 ms timeout limits how long the loop can run without checking stopEvents_.
        timeval tv{0, 200000};
        api_.handle_events_timeout_completed(ctx_.get(), &tv, nullptr);
      }
    });
  }

  void StopHotplug() {
    {
      // hotplugStarted_ is read under the same lock that StartHotplugLocked sets it under.
      std::lock_guard lock(subscriberMutex_);
      if (!hotplugStarted_) return;
      stopEvents_.store(true);
    }
    api_.hotplug_deregister_callback(ctx_.get(), hotplugHandle_);
    // The handler may be waiting for events: woken, it sees the stop flag.
    api_.interrupt_event_handler(ctx_.get());
    // The join is required: destroying a joinable std::thread terminates the program.
    eventThread_.join();
  }

  const LibusbApi& api_;
  std::shared_ptr<libusb_context> ctx_;
  std::mutex subscriberMutex_;
  std::map<uint64_t, ChangeCallback> subscribers_;
  uint64_t nextToken_ = 1;
  bool hotplugStarted_ = false;
  libusb_hotplug_callback_handle hotplugHandle_ = 0;
  std::atomic<bool> stopEvents_{false};
  std::thread eventThread_;
};

}  // namespace

const LibusbApi& RealLibusbApi() { return kRealApi; }

UsbStatus UsbStatusFromLibusb(int e) {
  switch (e) {
    case LIBUSB_SUCCESS: return UsbStatus::kOk;
    case LIBUSB_ERROR_NO_DEVICE: return UsbStatus::kNoDevice;
    case LIBUSB_ERROR_ACCESS: return UsbStatus::kNoPermission;
    case LIBUSB_ERROR_BUSY: return UsbStatus::kBusy;
    case LIBUSB_ERROR_TIMEOUT: return UsbStatus::kTimeout;
    case LIBUSB_ERROR_PIPE: return UsbStatus::kStall;
    case LIBUSB_ERROR_OVERFLOW: return UsbStatus::kOverflow;
    case LIBUSB_ERROR_IO:
    // An interrupted call counts as an I/O failure. Codes not listed here, including positive
    // values, become kOther.
    case LIBUSB_ERROR_INTERRUPTED: return UsbStatus::kIo;
    case LIBUSB_ERROR_NOT_FOUND: return UsbStatus::kNotFound;
    case LIBUSB_ERROR_INVALID_PARAM: return UsbStatus::kInvalidArgument;
    case LIBUSB_ERROR_NOT_SUPPORTED: return UsbStatus::kNotSupported;
    default: return UsbStatus::kOther;
  }
}

std::string UsbStackProblem(const std::string& sysBusUsb) {
  // libusb starts without a USB stack and then simply finds nothing, which
  // would read as "no device attached".
  std::error_code ec;
  const std::string devices = sysBusUsb + "/devices";
  if (std::filesystem::is_directory(devices, ec)) return {};
  return "this system has no USB support: " + devices + " does not exist";
}

std::unique_ptr<UsbHost> CreateLibusbHost(std::string& error, const LibusbApi* api) {
  // The system check runs only for the real libusb; a test table skips it.
  if (!api) {
    error = UsbStackProblem();
    if (!error.empty()) return nullptr;
  }
  const LibusbApi& a = api ? *api : kRealApi;
  libusb_context* ctx = nullptr;
  const int rc = a.init(&ctx);
  if (rc != 0) {
    error = std::string("libusb initialisation failed: ") + UsbStatusText(UsbStatusFromLibusb(rc));
    return nullptr;
  }
  // LibusbHost takes ownership of ctx and later exits it through a.exit.
  return std::make_unique<LibusbHost>(a, ctx);
}

}  // namespace tessel::platform
