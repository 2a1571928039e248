// The libusb backend against a double of the libusb calls it makes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/usb_libusb.h"
#include "platform/usb_libusb_api.h"
#include "testing/temp_folder.h"

namespace tessel::platform {
namespace {

// ActiveConfig turns this into a libusb endpoint descriptor. Bit 7 of the address is the
// direction, so 0x83 is an IN pipe and 0x04 an OUT pipe.
struct FakeEndpoint {
  uint8_t address;
  uint8_t attributes;  // transfer type in bits 0-1
};

struct FakeInterface {
  uint8_t number;
  uint8_t cls;
  std::vector<FakeEndpoint> endpoints;
};

// The device's own address serves as both the libusb_device and the libusb_device_handle that the
// backend sees, and Dev casts it back. A nonzero openError or claimError is returned by Open or
// Claim instead of succeeding.
struct FakeDevice {
  uint8_t bus = 1;
  std::vector<uint8_t> ports;
  libusb_device_descriptor desc{};
  std::vector<FakeInterface> interfaces;  // empty: not configured
  int openError = 0;
  int claimError = 0;
  std::vector<uint8_t> hubDescriptor;     // answered to the hub class GET_DESCRIPTOR
  std::vector<uint8_t> stringDescriptor;  // answered to GET_DESCRIPTOR(string)

  // Storage behind the config descriptor handed out.
  libusb_config_descriptor config{};
  // Every ActiveConfig call rebuilds these vectors, and the config's pointers lead into them. A
  // descriptor handed out therefore matches its storage only until the next call on the same
  // device.
  std::vector<libusb_interface> itfs;
  std::vector<libusb_interface_descriptor> alts;
  std::vector<std::vector<libusb_endpoint_descriptor>> eps;
};

// Records one control transfer as the backend issued it. Data is copied only for host-to-device
// requests, which are those with bit 7 of type clear.
struct ControlCall {
  uint8_t type, request;
  uint16_t value, index, length;
  std::vector<uint8_t> data;
};

struct BulkCall {
  uint8_t endpoint;
  int length;
};

// The libusb double: one instance at a time, reached by the static functions.
struct FakeUsb {
  static inline FakeUsb* current = nullptr;
  std::mutex mutex;
  std::vector<std::unique_ptr<FakeDevice>> devices;
  std::vector<std::string> log;  // "open 1-2", "claim 1", "release 1", "close", "detach-auto 1", ...
  std::vector<ControlCall> controls;
  std::vector<BulkCall> bulks;
  std::vector<uint8_t> clearedEndpoints;
  int bulkResult = 0;
  int bulkTransferred = -1;  // -1: the whole length
  std::optional<int> controlResult;  // unset: the whole length
  int clearHaltResult = 0;
  int autoDetachResult = 0;
  int sysfsPorts = -1;
  // ActiveConfig raises this count and FreeConfig lowers it, just as Open and Close do for
  // openHandles. The tests expect both back at 0, which shows every descriptor was freed and every
  // handle closed.
  int openConfigs = 0;       // config descriptors not yet freed
  int openHandles = 0;
  libusb_hotplug_callback_fn hotplug = nullptr;
  void* hotplugUser = nullptr;
  std::atomic<bool> deregistered{false};
  std::mutex eventMutex;
  std::condition_variable eventWake;
  int interrupts = 0;

  FakeUsb() { current = this; }
  ~FakeUsb() { current = nullptr; }

  // Devices are held through unique_ptr, so the reference returned stays valid when later Add
  // calls grow the vector. SetUp relies on this while configuring the hub and device it has just
  // added.
  FakeDevice& Add(uint8_t bus, std::vector<uint8_t> ports, uint16_t vid, uint16_t pid, uint8_t cls = 0,
                  uint16_t bcd = 0x0200) {
    auto d = std::make_unique<FakeDevice>();
    d->bus = bus;
    d->ports = std::move(ports);
    d->desc.idVendor = vid;
    d->desc.idProduct = pid;
    d->desc.bDeviceClass = cls;
    d->desc.bcdUSB = bcd;
    devices.push_back(std::move(d));
    return *devices.back();
  }

  static FakeDevice* Dev(libusb_device* d) { return reinterpret_cast<FakeDevice*>(d); }
  static FakeDevice* Dev(libusb_device_handle* h) { return reinterpret_cast<FakeDevice*>(h); }
  void Log(std::string s) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(s));
  }
  // Joins the bus and then the ports with dashes. For example, bus 1 with ports {2, 3} gives
  // "1-2-3", the form the open log entries use.
  static std::string Layer(const FakeDevice* d) {
    std::string s = std::to_string(d->bus);
    for (auto p : d->ports) s += "-" + std::to_string(p);
    return s;
  }

  static int Init(libusb_context** ctx) {
    *ctx = reinterpret_cast<libusb_context*>(current);
    return 0;
  }
  static void Exit(libusb_context*) { current->Log("exit"); }
  // Returns a null-terminated array of every device, with a count that leaves out the terminator.
  // FreeList deletes the array, and Ref and Unref do nothing because FakeUsb owns the devices.
  static ssize_t GetList(libusb_context*, libusb_device*** list) {
    auto* arr = new libusb_device*[current->devices.size() + 1];
    for (size_t i = 0; i < current->devices.size(); ++i) arr[i] = reinterpret_cast<libusb_device*>(current->devices[i].get());
    arr[current->devices.size()] = nullptr;
    *list = arr;
    return static_cast<ssize_t>(current->devices.size());
  }
  static void FreeList(libusb_device** list, int) { delete[] list; }
  static libusb_device* Ref(libusb_device* d) { return d; }
  static void Unref(libusb_device*) {}
  static uint8_t Bus(libusb_device* d) { return Dev(d)->bus; }
  // Returns LIBUSB_ERROR_OVERFLOW when the caller's buffer is shorter than the port chain.
  // Otherwise it copies the chain and returns its length, which is 0 for a root hub.
  static int Ports(libusb_device* d, uint8_t* out, int len) {
    const auto& p = Dev(d)->ports;
    if (static_cast<int>(p.size()) > len) return LIBUSB_ERROR_OVERFLOW;
    std::copy(p.begin(), p.end(), out);
    return static_cast<int>(p.size());
  }
  static int Descriptor(libusb_device* d, libusb_device_descriptor* out) {
    *out = Dev(d)->desc;
    return 0;
  }
  // An unconfigured device answers LIBUSB_ERROR_NOT_FOUND. Otherwise this builds configuration
  // value 1, with one alternate setting per interface and a maximum packet size of 512 on every
  // endpoint.
  static int ActiveConfig(libusb_device* dev, libusb_config_descriptor** out) {
    FakeDevice* d = Dev(dev);
    if (d->interfaces.empty()) return LIBUSB_ERROR_NOT_FOUND;
    d->alts.clear();
    d->eps.clear();
    d->itfs.clear();
    for (const auto& fi : d->interfaces) {
      std::vector<libusb_endpoint_descriptor> eps;
      for (const auto& fe : fi.endpoints) {
        libusb_endpoint_descriptor e{};
        e.bEndpointAddress = fe.address;
        e.bmAttributes = fe.attributes;
        e.wMaxPacketSize = 512;
        eps.push_back(e);
      }
      d->eps.push_back(std::move(eps));
    }
    // alts and itfs are sized once, before any address is taken from them, because growing them
    // afterwards could move the elements the descriptor points at.
    d->alts.resize(d->interfaces.size());
    d->itfs.resize(d->interfaces.size());
    for (size_t i = 0; i < d->interfaces.size(); ++i) {
      auto& a = d->alts[i];
      a = libusb_interface_descriptor{};
      a.bInterfaceNumber = d->interfaces[i].number;
      a.bInterfaceClass = d->interfaces[i].cls;
      a.bNumEndpoints = static_cast<uint8_t>(d->eps[i].size());
      a.endpoint = d->eps[i].data();
      d->itfs[i].altsetting = &a;
      d->itfs[i].num_altsetting = 1;
    }
    d->config = libusb_config_descriptor{};
    d->config.bConfigurationValue = 1;
    d->config.bNumInterfaces = static_cast<uint8_t>(d->itfs.size());
    d->config.interface = d->itfs.data();
    *out = &d->config;
    ++current->openConfigs;
    return 0;
  }
  static void FreeConfig(libusb_config_descriptor*) { --current->openConfigs; }
  // A failing open neither counts a handle nor logs, so the log shows only the opens that
  // succeeded.
  static int Open(libusb_device* d, libusb_device_handle** h) {
    if (Dev(d)->openError) return Dev(d)->openError;
    *h = reinterpret_cast<libusb_device_handle*>(d);
    ++current->openHandles;
    current->Log("open " + Layer(Dev(d)));
    return 0;
  }
  static void Close(libusb_device_handle*) {
    --current->openHandles;
    current->Log("close");
  }
  static int AutoDetach(libusb_device_handle*, int enable) {
    current->Log("auto-detach " + std::to_string(enable));
    return current->autoDetachResult;
  }
  // Always reports a kernel driver as attached, so the backend's detach path runs whenever the
  // backend asks.
  static int KernelActive(libusb_device_handle*, int) { return 1; }
  static int DetachKernel(libusb_device_handle*, int i) {
    current->Log("detach " + std::to_string(i));
    return 0;
  }
  static int Claim(libusb_device_handle* h, int i) {
    if (Dev(h)->claimError) return Dev(h)->claimError;
    current->Log("claim " + std::to_string(i));
    return 0;
  }
  static int Release(libusb_device_handle*, int i) {
    current->Log("release " + std::to_string(i));
    return 0;
  }
  // The reported count and the result are set separately. This lets a test combine an error with
  // bytes already moved, as a partial timeout does.
  static int Bulk(libusb_device_handle*, unsigned char ep, unsigned char*, int length, int* transferred, unsigned) {
    current->bulks.push_back({ep, length});
    *transferred = current->bulkTransferred < 0 ? length : current->bulkTransferred;
    return current->bulkResult;
  }
  // Answers a hub class descriptor read (type 0xA0) from hubDescriptor. It answers a standard read
  // whose value has the string type in its high byte from stringDescriptor. Each reply is cut to
  // the requested length; with SetUp's hub, {9, 0x29, 4} puts the port count 4 in byte 2. Every
  // other request returns controlResult, or the full length when controlResult is unset.
  static int Control(libusb_device_handle* h, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                     unsigned char* data, uint16_t length, unsigned) {
    ControlCall c{type, request, value, index, length, {}};
    if (!(type & 0x80)) c.data.assign(data, data + length);
    current->controls.push_back(c);
    const FakeDevice* d = Dev(h);
    if (type == 0xA0 && request == LIBUSB_REQUEST_GET_DESCRIPTOR && !d->hubDescriptor.empty()) {
      const size_t n = std::min<size_t>(length, d->hubDescriptor.size());
      std::memcpy(data, d->hubDescriptor.data(), n);
      return static_cast<int>(n);
    }
    if (type == 0x80 && (value >> 8) == LIBUSB_DT_STRING && !d->stringDescriptor.empty()) {
      const size_t n = std::min<size_t>(length, d->stringDescriptor.size());
      std::memcpy(data, d->stringDescriptor.data(), n);
      return static_cast<int>(n);
    }
    return current->controlResult.value_or(length);
  }
  static int ClearHalt(libusb_device_handle*, unsigned char ep) {
    current->clearedEndpoints.push_back(ep);
    return current->clearHaltResult;
  }
  static int HasCapability(uint32_t) { return 1; }
  // Keeps the callback and its user pointer, so a test can raise hotplug events itself as libusb
  // would.
  static int Register(libusb_context*, int, int, int, int, int, libusb_hotplug_callback_fn fn, void* user,
                      libusb_hotplug_callback_handle* handle) {
    current->hotplug = fn;
    current->hotplugUser = user;
    *handle = 7;
    return 0;
  }
  static void Deregister(libusb_context*, libusb_hotplug_callback_handle) { current->deregistered = true; }
  // Waits for events until interrupted (a real handler may wait its whole time-out).
  static int HandleEvents(libusb_context*, timeval*, int*) {
    std::unique_lock lock(current->eventMutex);
    // The counter is never reset. After one Interrupt, every later call returns at once instead of
    // waiting up to 60 seconds.
    current->eventWake.wait_for(lock, std::chrono::seconds(60), [] { return current->interrupts > 0; });
    return 0;
  }
  static void Interrupt(libusb_context*) {
    std::lock_guard lock(current->eventMutex);
    ++current->interrupts;
    current->eventWake.notify_all();
  }
  static int SysfsPorts(uint8_t, const uint8_t*, int) { return current->sysfsPorts; }

  // Aggregate initialisation is positional, so these functions must follow the order of
  // LibusbApi's fields.
  LibusbApi Api() const {
    return LibusbApi{Init, Exit, GetList, FreeList, Ref, Unref, Bus, Ports, Descriptor, ActiveConfig, FreeConfig,
                     Open, Close, AutoDetach, KernelActive, DetachKernel, Claim, Release, Bulk, Control, ClearHalt,
                     HasCapability, Register, Deregister, HandleEvents, Interrupt, SysfsPorts};
  }
};

constexpr uint8_t kBulk = LIBUSB_TRANSFER_TYPE_BULK;
constexpr uint8_t kInterrupt = LIBUSB_TRANSFER_TYPE_INTERRUPT;

class LibusbBackendTest : public ::testing::Test {
 protected:
  // Buses 1 to 3 each get a root hub, told apart by bcdUSB. Bus 1 also carries a four-port hub at
  // 1-2 with the composite device on its port 3, and an unconfigured device at 1-1.
  void SetUp() override {
    fake.Add(1, {}, 0x1D6B, 0x0002, LIBUSB_CLASS_HUB, 0x0200);  // root hubs
    fake.Add(2, {}, 0x1D6B, 0x0001, LIBUSB_CLASS_HUB, 0x0110);
    fake.Add(3, {}, 0x1D6B, 0x0003, LIBUSB_CLASS_HUB, 0x0300);
    auto& hub = fake.Add(1, {2}, 0x05E3, 0x0610, LIBUSB_CLASS_HUB);
    hub.hubDescriptor = {9, 0x29, 4};
    hub.interfaces = {{0, 9, {{0x81, kInterrupt}}}};
    // A composite device: interface 0 without bulk pipes, interface 1 with them.
    auto& dev = fake.Add(1, {2, 3}, 0x2207, 0x350A, 0, 0x0201);
    dev.desc.iSerialNumber = 3;
    dev.interfaces = {{0, 0x03, {{0x82, kInterrupt}}}, {1, 0xFF, {{0x83, kBulk}, {0x04, kBulk}}}};
    fake.Add(1, {1}, 0x1234, 0x0001);  // connected, not configured
    api = fake.Api();
    std::string error;
    host = CreateLibusbHost(error, &api);
    ASSERT_TRUE(host) << error;
  }

  // Searches only bus 1, where every device the tests change sits, and throws when nothing
  // matches.
  FakeDevice& DeviceAt(const std::vector<uint8_t>& ports) {
    for (auto& d : fake.devices)
      if (d->bus == 1 && d->ports == ports) return *d;
    throw std::runtime_error("no such fake device");
  }

  // Members are destroyed in reverse order of declaration, so host goes first. Its teardown calls
  // still find fake and current in place.
  FakeUsb fake;
  LibusbApi api{};
  std::unique_ptr<UsbHost> host;
};

// In these expectations the root hub name follows bcdUSB: 0x0200 gives ROOT_HUB20, 0x0110 gives
// plain ROOT_HUB and 0x0300 gives ROOT_HUB30. Each name ends with the bus number.
TEST_F(LibusbBackendTest, ControllersAreBusesNamedAfterTheirRootHub) {
  const auto c = host->Controllers();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].rootHubName, "USB#ROOT_HUB20#1");
  EXPECT_EQ(c[1].rootHubName, "USB#ROOT_HUB#2");  // USB 1.1 root hub
  EXPECT_EQ(c[2].rootHubName, "USB#ROOT_HUB30#3");
}

TEST_F(LibusbBackendTest, QueryPortReadsDescriptorsWithoutOpening) {
  UsbPortInfo info;
  // Port 3 of hub 1-2 is the composite device. Its fields come from the device descriptor and from
  // the fake's configuration.
  ASSERT_EQ(host->QueryPort(UsbLocation{1, {2}}, 3, info), UsbStatus::kOk);
  ASSERT_TRUE(info.connected);
  EXPECT_EQ(info.device.vid, 0x2207);
  EXPECT_EQ(info.device.bcdUsb, 0x0201);
  EXPECT_EQ(info.device.iSerialNumber, 3);
  EXPECT_EQ(info.device.activeConfiguration, 1);
  ASSERT_EQ(info.device.interfaces.size(), 2u);
  EXPECT_EQ(info.device.interfaces[1].endpoints[0].address, 0x83);
  EXPECT_EQ(info.device.interfaces[1].endpoints[0].type, UsbTransferType::kBulk);

  // An empty port list means the root hub of bus 1. Its port 1 holds the unconfigured device,
  // reported as connected with configuration 0, and its port 4 holds nothing.
  ASSERT_EQ(host->QueryPort(UsbLocation{1, {}}, 1, info), UsbStatus::kOk);
  EXPECT_TRUE(info.connected);
  EXPECT_EQ(info.device.activeConfiguration, 0);
  ASSERT_EQ(host->QueryPort(UsbLocation{1, {}}, 4, info), UsbStatus::kOk);
  EXPECT_FALSE(info.connected);
  // Both counters are at 0: nothing was opened and every descriptor taken was freed.
  EXPECT_EQ(fake.openHandles, 0);
  EXPECT_EQ(fake.openConfigs, 0);
}

TEST_F(LibusbBackendTest, HubPortCountFromTheHubDescriptorElseSysfs) {
  EXPECT_EQ(host->HubPortCount(UsbLocation{1, {2}}), 4);
  // The request is a class read with value 0x2900, which puts descriptor type 0x29 in the high
  // byte. The port count comes from byte 2 of the reply.
  EXPECT_EQ(fake.controls.back().type, 0xA0);
  EXPECT_EQ(fake.controls.back().value, 0x2900);
  // usbfs nodes of hubs are root-only: the kernel's count stands in.
  DeviceAt({2}).openError = LIBUSB_ERROR_ACCESS;
  fake.sysfsPorts = 7;
  EXPECT_EQ(host->HubPortCount(UsbLocation{1, {2}}), 7);
  EXPECT_EQ(host->HubPortCount(UsbLocation{1, {2, 3}}), -1);  // not a hub
  EXPECT_EQ(host->HubPortCount(UsbLocation{9, {}}), -1);
  EXPECT_EQ(fake.openHandles, 0);
}

TEST_F(LibusbBackendTest, OpenChoosesTheInterfaceAndItsBulkEndpoints) {
  std::unique_ptr<UsbDeviceHandle> h;
  // kFirstBulkInterface passes over interface 0, which has only an interrupt pipe, and claims
  // interface 1. Before claiming, it enables automatic kernel driver detach.
  ASSERT_EQ(host->Open(UsbLocation{1, {2, 3}}, UsbHost::kFirstBulkInterface, h), UsbStatus::kOk);
  EXPECT_EQ(fake.log, (std::vector<std::string>{"open 1-2-3", "auto-detach 1", "claim 1"}));
  const std::vector<uint8_t> out(31, 0);
  std::vector<uint8_t> in(13);
  size_t n = 0;
  EXPECT_EQ(h->BulkOut(out, n, 100), UsbStatus::kOk);
  EXPECT_EQ(n, 31u);
  EXPECT_EQ(h->BulkIn(in, n, 100), UsbStatus::kOk);
  ASSERT_EQ(fake.bulks.size(), 2u);
  // Each direction goes to the interface's matching pipe: OUT to 0x04 and IN to 0x83. ClearHalt
  // clears the OUT pipe first.
  EXPECT_EQ(fake.bulks[0].endpoint, 0x04);
  EXPECT_EQ(fake.bulks[1].endpoint, 0x83);
  EXPECT_EQ(fake.bulks[1].length, 13);
  EXPECT_EQ(h->ClearHalt(), UsbStatus::kOk);
  EXPECT_EQ(fake.clearedEndpoints, (std::vector<uint8_t>{0x04, 0x83}));
  // Dropping the handle releases the claimed interface before closing the device.
  h.reset();
  EXPECT_EQ(fake.log.back(), "close");
  EXPECT_EQ(fake.log[fake.log.size() - 2], "release 1");

  // Explicit interfaces; one that does not exist; control only.
  EXPECT_EQ(host->Open(UsbLocation{1, {2, 3}}, 0, h), UsbStatus::kOk);
  EXPECT_EQ(fake.log.back(), "claim 0");
  EXPECT_EQ(h->ClearHalt(), UsbStatus::kOk);  // no bulk pipes: endpoint 0 is skipped below
  h.reset();
  EXPECT_EQ(host->Open(UsbLocation{1, {2, 3}}, 5, h), UsbStatus::kNotFound);
  fake.log.clear();
  // kNoInterface opens the device without detaching or claiming, so bulk transfers and ClearHalt
  // have no pipe to use.
  ASSERT_EQ(host->Open(UsbLocation{1, {2, 3}}, UsbHost::kNoInterface, h), UsbStatus::kOk);
  EXPECT_EQ(fake.log, std::vector<std::string>{"open 1-2-3"});
  EXPECT_EQ(h->BulkOut(out, n, 100), UsbStatus::kNotFound);
  EXPECT_EQ(h->ClearHalt(), UsbStatus::kNotFound);
  h.reset();
  EXPECT_EQ(fake.openHandles, 0);
  EXPECT_EQ(fake.openConfigs, 0);
}

TEST_F(LibusbBackendTest, KernelDriverIsDetachedWhenAutoDetachIsUnsupported) {
  // With automatic detach refused, the backend asks whether a kernel driver is active, which the
  // fake always confirms. It then detaches that driver before claiming.
  fake.autoDetachResult = LIBUSB_ERROR_NOT_SUPPORTED;
  std::unique_ptr<UsbDeviceHandle> h;
  ASSERT_EQ(host->Open(UsbLocation{1, {2, 3}}, UsbHost::kFirstBulkInterface, h), UsbStatus::kOk);
  EXPECT_EQ(fake.log, (std::vector<std::string>{"open 1-2-3", "auto-detach 1", "detach 1", "claim 1"}));
}

TEST_F(LibusbBackendTest, OpenErrorsTellNoDevicePermissionAndBusy) {
  std::unique_ptr<UsbDeviceHandle> h;
  EXPECT_EQ(host->Open(UsbLocation{1, {4}}, UsbHost::kFirstBulkInterface, h), UsbStatus::kNoDevice);
  // The unconfigured device at 1-1 counts as no device, just like the empty port 4.
  EXPECT_EQ(host->Open(UsbLocation{1, {1}}, UsbHost::kFirstBulkInterface, h), UsbStatus::kNoDevice);  // unconfigured
  DeviceAt({2, 3}).openError = LIBUSB_ERROR_ACCESS;
  EXPECT_EQ(host->Open(UsbLocation{1, {2, 3}}, UsbHost::kFirstBulkInterface, h), UsbStatus::kNoPermission);
  DeviceAt({2, 3}).openError = 0;
  DeviceAt({2, 3}).claimError = LIBUSB_ERROR_BUSY;
  // Here the claim fails after the open succeeded. The device must then be closed again and no
  // handle handed out.
  EXPECT_EQ(host->Open(UsbLocation{1, {2, 3}}, UsbHost::kFirstBulkInterface, h), UsbStatus::kBusy);
  EXPECT_FALSE(h);
  EXPECT_EQ(fake.openHandles, 0);  // the failed claim closed the device again
}

TEST_F(LibusbBackendTest, TransferErrorsKeepTheBytesMoved) {
  std::unique_ptr<UsbDeviceHandle> h;
  ASSERT_EQ(host->Open(UsbLocation{1, {2, 3}}, UsbHost::kFirstBulkInterface, h), UsbStatus::kOk);
  std::vector<uint8_t> buf(2048);
  size_t n = 0;
  // A timeout after 1024 of 2048 bytes still reports the 1024 bytes moved.
  fake.bulkResult = LIBUSB_ERROR_TIMEOUT;
  fake.bulkTransferred = 1024;
  EXPECT_EQ(h->BulkIn(buf, n, 100), UsbStatus::kTimeout);
  EXPECT_EQ(n, 1024u);
  fake.bulkResult = LIBUSB_ERROR_PIPE;
  fake.bulkTransferred = 0;
  EXPECT_EQ(h->BulkOut(buf, n, 100), UsbStatus::kStall);
  fake.bulkResult = 0;
  fake.bulkTransferred = 11;  // a short packet ends the read
  EXPECT_EQ(h->BulkIn(buf, n, 100), UsbStatus::kOk);
  EXPECT_EQ(n, 11u);
  // ClearHalt keeps going after the first endpoint fails, tries both endpoints, and returns the
  // failure.
  fake.clearHaltResult = LIBUSB_ERROR_NO_DEVICE;
  const size_t before = fake.clearedEndpoints.size();
  EXPECT_EQ(h->ClearHalt(), UsbStatus::kNoDevice);
  EXPECT_EQ(fake.clearedEndpoints.size(), before + 2);  // both endpoints tried
}

TEST_F(LibusbBackendTest, VendorRequestFields) {
  std::unique_ptr<UsbDeviceHandle> h;
  ASSERT_EQ(host->Open(UsbLocation{1, {2, 3}}, UsbHost::kNoInterface, h), UsbStatus::kOk);
  const std::vector<uint8_t> piece(4096, 0x5A);
  ASSERT_EQ(h->ControlOut(0x40, 0x0C, 0, 0x471, piece, 100), UsbStatus::kOk);
  const auto& c = fake.controls.back();
  EXPECT_EQ(c.type, 0x40);
  EXPECT_EQ(c.request, 0x0C);
  EXPECT_EQ(c.value, 0);
  EXPECT_EQ(c.index, 0x471);
  EXPECT_EQ(c.data, piece);
  // A device that accepts 4000 of 4096 bytes has made a short write. This is reported as an I/O
  // error even though libusb returned no error.
  fake.controlResult = 4000;  // the device took part of the piece only
  EXPECT_EQ(h->ControlOut(0x40, 0x0C, 0, 0x472, piece, 100), UsbStatus::kIo);
  fake.controlResult = LIBUSB_ERROR_PIPE;
  EXPECT_EQ(h->ControlOut(0x40, 0x0C, 0, 0x472, piece, 100), UsbStatus::kStall);
  // Type 0xC0 has bit 7 set, which is the device-to-host direction, and ControlOut refuses it.
  EXPECT_EQ(h->ControlOut(0xC0, 0x0C, 0, 0x472, piece, 100), UsbStatus::kInvalidArgument);  // direction bit
}

TEST_F(LibusbBackendTest, StringDescriptorsBecomeUtf8) {
  // "Kø€" in UTF-16LE with its descriptor header.
  DeviceAt({2, 3}).stringDescriptor = {8, LIBUSB_DT_STRING, 'K', 0, 0xF8, 0, 0xAC, 0x20};
  std::string s;
  ASSERT_EQ(host->ReadString(UsbLocation{1, {2, 3}}, 3, s), UsbStatus::kOk);
  EXPECT_EQ(s, "K\xC3\xB8\xE2\x82\xAC");
  // The string read puts descriptor type 3 in the high byte of value and string index 3 in the low
  // byte, with language ID 0x0409 in index. The UTF-16 units 0x004B, 0x00F8 and 0x20AC become one,
  // two and three UTF-8 bytes.
  EXPECT_EQ(fake.controls.back().value, 0x0303);
  EXPECT_EQ(fake.controls.back().index, 0x0409);
  DeviceAt({2, 3}).openError = LIBUSB_ERROR_ACCESS;
  // Reading a string opens the device, so an open refused for access gives kNoPermission.
  EXPECT_EQ(host->ReadString(UsbLocation{1, {2, 3}}, 3, s), UsbStatus::kNoPermission);
}

TEST_F(LibusbBackendTest, MalformedStringDescriptorsAreRefused) {
  // Each of these replies is rejected with kIo, and the output string is cleared rather than left
  // holding "old".
  const std::vector<std::vector<uint8_t>> replies = {
      {0, LIBUSB_DT_STRING},             // bLength below the header
      {1, LIBUSB_DT_STRING, 'K', 0},     // the same, with text behind it
      {9, LIBUSB_DT_STRING, 'K', 0},     // claims more than came back
      {4, LIBUSB_DT_DEVICE, 'K', 0},     // not a string descriptor
  };
  for (const auto& reply : replies) {
    DeviceAt({2, 3}).stringDescriptor = reply;
    std::string s = "old";
    EXPECT_EQ(host->ReadString(UsbLocation{1, {2, 3}}, 3, s), UsbStatus::kIo) << int(reply[0]);
    EXPECT_EQ(s, "");
  }
  // A header of exactly two bytes is valid and holds no text.
  DeviceAt({2, 3}).stringDescriptor = {2, LIBUSB_DT_STRING};  // an empty text
  std::string s = "old";
  EXPECT_EQ(host->ReadString(UsbLocation{1, {2, 3}}, 3, s), UsbStatus::kOk);
  EXPECT_EQ(s, "");
}

TEST_F(LibusbBackendTest, HotplugEventsReachSubscribers) {
  std::vector<std::pair<std::string, bool>> seen;
  // Subscribe registers the hotplug callback with the fake. The test then calls that callback
  // directly, as libusb's event handling would.
  host->Subscribe([&](const UsbLocation& w, bool arrived) { seen.emplace_back(w.ToLayer(), arrived); });
  ASSERT_NE(fake.hotplug, nullptr);
  auto* dev = reinterpret_cast<libusb_device*>(&DeviceAt({2, 3}));
  fake.hotplug(nullptr, dev, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, fake.hotplugUser);
  fake.hotplug(nullptr, dev, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, fake.hotplugUser);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"1-2-3", true}, {"1-2-3", false}}));
  host.reset();  // stops the event thread: it is woken, not left to its time-out
  // Teardown deregisters the callback, interrupts the event wait once, and calls exit last.
  EXPECT_TRUE(fake.deregistered);
  EXPECT_EQ(fake.interrupts, 1);
  EXPECT_EQ(fake.log.back(), "exit");
}

TEST(LibusbErrors, MapToStatusesAPersonCanActOn) {
  // LIBUSB_ERROR_NO_MEM has no status of its own and maps to kOther.
  const std::pair<int, UsbStatus> cases[] = {
      {LIBUSB_SUCCESS, UsbStatus::kOk},
      {LIBUSB_ERROR_NO_DEVICE, UsbStatus::kNoDevice},
      {LIBUSB_ERROR_ACCESS, UsbStatus::kNoPermission},
      {LIBUSB_ERROR_BUSY, UsbStatus::kBusy},
      {LIBUSB_ERROR_TIMEOUT, UsbStatus::kTimeout},
      {LIBUSB_ERROR_PIPE, UsbStatus::kStall},
      {LIBUSB_ERROR_OVERFLOW, UsbStatus::kOverflow},
      {LIBUSB_ERROR_IO, UsbStatus::kIo},
      {LIBUSB_ERROR_NOT_FOUND, UsbStatus::kNotFound},
      {LIBUSB_ERROR_INVALID_PARAM, UsbStatus::kInvalidArgument},
      {LIBUSB_ERROR_NOT_SUPPORTED, UsbStatus::kNotSupported},
      {LIBUSB_ERROR_NO_MEM, UsbStatus::kOther},
  };
  for (const auto& [error, status] : cases) EXPECT_EQ(UsbStatusFromLibusb(error), status) << error;
}

// Without the kernel's USB bus folder libusb would start and find nothing; the
// backend says that the system has no USB instead.
TEST(LibusbStack, AMissingUsbBusIsNamed) {
  testing::TempFolder root;
  // The message names the devices subfolder of the given bus folder. Once that folder exists, the
  // problem is reported as the empty string.
  EXPECT_EQ(UsbStackProblem(root / "usb"), "this system has no USB support: " + root / "usb" + "/devices does not exist");
  std::filesystem::create_directories(root / "usb/devices");
  EXPECT_EQ(UsbStackProblem(root / "usb"), "");
}

// Real hardware: TESSEL_TEST_DEVICE=<layer> names a Rockusb device to talk to.
TEST(LibusbHardware, DeviceNamedByTheEnvironment) {
  const char* layer = std::getenv("TESSEL_TEST_DEVICE");
  if (!layer || !*layer) GTEST_SKIP() << "set TESSEL_TEST_DEVICE=<layer> to run against a device";
  UsbLocation where;
  ASSERT_TRUE(UsbLocation::FromLayer(layer, where)) << layer;
  std::string error;
  auto host = CreateLibusbHost(error);
  ASSERT_TRUE(host) << error;
  // The device's hub is its location minus the last port, and that last port is the one queried on
  // the hub.
  UsbLocation hub = where;
  hub.ports.pop_back();
  UsbPortInfo info;
  ASSERT_EQ(host->QueryPort(hub, where.ports.back(), info), UsbStatus::kOk);
  ASSERT_TRUE(info.connected) << "nothing on " << layer;
  std::unique_ptr<UsbDeviceHandle> h;
  const UsbStatus st = host->Open(where, UsbHost::kFirstBulkInterface, h);
  ASSERT_EQ(st, UsbStatus::kOk) << UsbStatusText(st);
  EXPECT_EQ(h->ClearHalt(), UsbStatus::kOk);
}

}  // namespace
}  // namespace tessel::platform
