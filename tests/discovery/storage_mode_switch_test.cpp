// The debug-bridge and camera personas as the scanner classifies them, and
// their switches to Loader mode through the emulator's debug bridge and camera
// switch; and a refused mass-storage switch as the storage functions log it.
#include <gtest/gtest.h>

#include "discovery/device_scanner.h"
#include "discovery/usb_storage.h"
#include "emulator/emulated_bus.h"
#include "emulator/persona_backends.h"
#include "emulator/persona_device.h"
#include "testing/test_files.h"

namespace tessel {
namespace {

using emu::Persona;
using emu::PersonaDevice;
using platform::UsbLocation;

// Passed to WaitConfigured for each plugged device.
constexpr unsigned kWaitMs = 3000;

class ModeSwitchTest : public ::testing::Test {
 protected:
  // Everything shares one bus: a single controller, bus 1, with four ports, the persona backends
  // and the scanner.
  void SetUp() override {
    bus.AddController(1, emu::UsbSpeed::kHigh, 4);
    bus.SetTimeScale(0.01);
    backends = emu::CreatePersonaBackends(bus);
    scanner.InitTables();
    // The camera test plugs its persona with product 0x0005, and this entry lets the scanner
    // classify it as UVC.
    scanner.AddDevice(UVC, 0x2207, 0x0005);
  }

  // Power-on and system persona are the same, so the device enumerates in that mode at once. A pid
  // of 0 keeps the profile's default camera product, and a creation failure records the error and
  // returns null.
  std::shared_ptr<PersonaDevice> Plug(const UsbLocation& at, Persona persona, uint16_t pid = 0) {
    emu::PersonaProfile p;
    p.system = p.powerOn = persona;
    p.serial = "TSL 0042";
    if (pid) p.uvcPid = pid;
    emu::RockusbProfile r;
    emu::RockusbProfile::Builtin("emmc", r);
    std::string error;
    auto device = PersonaDevice::Create(p, r, error);
    EXPECT_TRUE(device) << error;
    if (!device) return nullptr;
    EXPECT_EQ(bus.Plug(at, device), platform::UsbStatus::kOk);
    EXPECT_TRUE(bus.WaitConfigured(at, kWaitMs));
    return device;
  }

  // Returns the first device a search reports on the layer. When none matches, it records a
  // failure and returns an empty descriptor, so later checks fail instead of crashing.
  DeviceDescriptor Found(const std::string& layer) {
    DeviceDescriptor d;
    for (int i = 0, n = scanner.Search(63); i < n; ++i)
      if (scanner.GetDevice(i, d) && d.layer == layer) return d;
    ADD_FAILURE() << "nothing on " << layer;
    return {};
  }

  bool ComesBackAsLoader(const std::string& layer) {
    DeviceDescriptor d;
    d.layer = layer;
    // WaitForDevice fills d, so the layer and type are checked after it returns to confirm the
    // same port re-enumerated as Loader.
    return scanner.WaitForDevice(d, Loader, 0, 0) && d.layer == layer && d.usbType == Loader;
  }

  testing::TempFolder folder;
  emu::EmulatedBus bus;
  platform::DeviceBackends backends;
  DeviceScanner scanner{bus, 5, 5, true, nullptr, ScanTiming{0, 5, 0}};
};

TEST_F(ModeSwitchTest, DebugBridgeDeviceRebootsIntoLoaderOnItsLayer) {
  ASSERT_TRUE(Plug({1, {3}}, Persona::kAdb));
  const DeviceDescriptor d = Found("1-3");
  EXPECT_EQ(d.usbType, static_cast<uint32_t>(Adb));
  EXPECT_EQ(d.path, "usb:1-3:1#{f72fe0d4-cbcb-407d-8814-9ed673d0dd6b}");  // the second interface
  EXPECT_EQ(d.devInst, 2u);
  // The bridge's serial number is the device's USB serial string.
  std::string serial;
  // For a debug-bridge device the descriptor's driveLetter carries the index of the USB serial
  // string, which is read from the bus here.
  ASSERT_EQ(bus.ReadString({1, {3}}, static_cast<uint8_t>(d.driveLetter), serial), platform::UsbStatus::kOk);
  std::vector<platform::DebugBridgeDevice> listed;
  std::string output;
  ASSERT_TRUE(backends.debugBridge->ListDevices(listed, output));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].serial, serial);
  EXPECT_EQ(output, "List of devices attached\nTSL 0042\tdevice\n\n");

  // An unknown serial still returns true: the failure shows only in the bridge's output text.
  ASSERT_TRUE(backends.debugBridge->RebootLoader("TSL 0043", output));
  EXPECT_EQ(output, "error: device 'TSL 0043' not found\n");
  ASSERT_TRUE(backends.debugBridge->RebootLoader(serial, output));
  EXPECT_EQ(output, "");
  EXPECT_TRUE(ComesBackAsLoader("1-3"));
}

TEST_F(ModeSwitchTest, CameraSwitchesIntoLoaderOnItsLayer) {
  const UsbLocation at{1, {4}};
  ASSERT_TRUE(Plug(at, Persona::kUvc, 0x0005));
  const DeviceDescriptor d = Found("1-4");
  EXPECT_EQ(d.usbType, static_cast<uint32_t>(UVC));
  EXPECT_EQ(d.path, "usb:1-4:0#{65E8773D-8F56-11D0-A3B9-00A0C9223196}");  // the first interface
  // ENOENT means the device has no control of that name, and ENODEV means nothing is plugged on
  // port 1-1.
  EXPECT_EQ(backends.camera->SetSwitchControl(at, "UVC IR", platform::kCameraToLoader), ENOENT);
  EXPECT_EQ(backends.camera->SetSwitchControl({1, {1}}, "UVC RGB", platform::kCameraToLoader), ENODEV);
  ASSERT_EQ(backends.camera->SetSwitchControl(at, "UVC RGB", platform::kCameraToLoader), 0);
  EXPECT_TRUE(ComesBackAsLoader("1-4"));
}

TEST_F(ModeSwitchTest, RefusedMassStorageSwitchIsLoggedAndChangesNothing) {
  auto device = Plug({1, {2}}, Persona::kMsc);
  ASSERT_TRUE(device);
  // The test expects this fault to affect only the first switch attempt.
  emu::SwitchFault refuse;
  refuse.kind = emu::SwitchFaultKind::kRefuse;
  device->SwitchFaults().Add(refuse);
  UsbStorage storage(*backends.storage);
  LogFile log(folder.Path(), "Log", true);
  const DeviceDescriptor d = Found("1-2");
  EXPECT_FALSE(storage.SendExtCommand(d, kMscSwitchToRockusb, &log));
  const auto lines = testing::LogTexts(folder.Path(), "Log");
  // Only the refused command is logged, so the failed switch leaves no other trace.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ERROR:SendCmdToDev-->SG_IO failed code=0xfeffffff drive=emulated:1-2/lun0 err=5");
  // The retry the upgrade thread makes goes through.
  EXPECT_TRUE(storage.SendExtCommand(d, kMscSwitchToRockusb, &log));
  EXPECT_TRUE(ComesBackAsLoader("1-2"));
}

}  // namespace
}  // namespace tessel
