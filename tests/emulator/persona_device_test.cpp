// The mass-storage, debug-bridge and camera personas on the emulated bus: what
// each switch request does to the device, the switch faults, the way back from
// Rockusb mode, and the scene keys.
#include <gtest/gtest.h>

#include <filesystem>

#include "emu_test_host.h"
#include "emulator/persona_device.h"
#include "emulator/scene.h"
#include "testing/test_files.h"

namespace tessel::emu {
namespace {

using emutest::Exchange;
using emutest::MakeBus;
using emutest::PlugReady;
using platform::UsbLocation;

constexpr unsigned kWaitMs = testing::kHangGuardMs;
const UsbLocation kAt{1, {2}};

// Builds the 10-byte vendor command block: opcode 0xFF, then 0xE0, then the code big-endian in
// bytes 2 to 5, then four zero bytes. For example, 0xFFFFFFFE gives FF E0 FF FF FF FE 00 00 00 00.
std::vector<uint8_t> VendorBlock(uint32_t code) {
  return {0xFF, 0xE0, uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code), 0, 0, 0, 0};
}

// Fixture shared by every test below: each test gets a fresh bus and temporary folder, and helpers
// plug a persona device at kAt and wait for its switches.
class PersonaTest : public ::testing::Test {
 protected:
  std::unique_ptr<EmulatedBus> bus = MakeBus();
  testing::TempFolder folder;

  // Starts and powers on in the same persona, with two disk images in the temporary folder: 8 MiB
  // (8 << 20) and 4 MiB.
  PersonaProfile Profile(Persona persona) {
    PersonaProfile p;
    p.system = p.powerOn = persona;
    p.disks = {{folder / "user.img", 8 << 20, true}, {folder / "second.img", 4 << 20, true}};
    return p;
  }

  // Returns null if creation fails, after reporting the error text; callers then stop at
  // ASSERT_TRUE(d).
  std::shared_ptr<PersonaDevice> Plug(PersonaProfile p, RockusbProfile r = Emmc()) {
    std::string error;
    auto device = PersonaDevice::Create(std::move(p), std::move(r), error);
    EXPECT_TRUE(device) << error;
    if (device) {
      EXPECT_TRUE(PlugReady(*bus, kAt, device));
    }
    return device;
  }

  static RockusbProfile Emmc() {
    RockusbProfile r;
    RockusbProfile::Builtin("emmc", r);
    return r;
  }

  // The device left its port and is configured there again.
  bool CameBack(size_t detachesBefore) {
    // Polls the trace in 10 ms steps for a new detach. The absence can be brief, and a check of
    // the port could miss it while the detach count cannot. Only then does it wait for the bus to
    // settle and the port to be configured again.
    for (unsigned waited = 0; waited < kWaitMs && bus->GetTrace().Count(TraceKind::kDetach) == detachesBefore;
         waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return bus->GetTrace().Count(TraceKind::kDetach) > detachesBefore && bus->WaitQuiet(kWaitMs) &&
           bus->WaitConfigured(kAt, kWaitMs);
  }

  // Sends a vendor code and waits until the device is back from the switch.
  bool Switched(PersonaDevice& d, uint32_t code) {
    // The count must be taken before the command is sent. A detach that lands first would
    // otherwise be counted as the baseline, and CameBack would wait for a second one that never
    // comes.
    const size_t detaches = bus->GetTrace().Count(TraceKind::kDetach);
    return d.ScsiCommand(VendorBlock(code)) == 0 && CameBack(detaches);
  }

  // Gives "file MiB" per unit, so an 8 MiB user.img reads "user.img 8". A failing Luns call yields
  // {"ENODEV"}, so the comparison fails and shows why.
  std::vector<std::string> LunText(PersonaDevice& d) {
    std::vector<PersonaLun> luns;
    std::vector<std::string> out;
    if (d.Luns(luns) != 0) return {"ENODEV"};
    for (const auto& l : luns)
      out.push_back(std::filesystem::path(l.path).filename().string() + " " + std::to_string(l.sizeBytes >> 20));
    return out;
  }
};

TEST_F(PersonaTest, VendorCodesChooseWhichDiskHasAMedium) {
  auto d = Plug(Profile(Persona::kMsc));
  ASSERT_TRUE(d);
  EXPECT_EQ(LunText(*d), (std::vector<std::string>{"lun0 0"}));  // nothing shown: one unit without medium
  struct Case {
    uint32_t code;
    std::vector<std::string> luns;
  } cases[] = {
      {0xFFFFFFFB, {"user.img 8"}},
      {0xFFFFFFF6, {"second.img 4"}},
      {0xFFFFFFFD, {"lun0 0"}},  // reset: back to the power-on view
  };
  // Each code detaches and re-attaches the device, yet it stays in mass-storage mode and only the
  // medium shown changes.
  for (const auto& c : cases) {
    ASSERT_TRUE(Switched(*d, c.code)) << std::hex << c.code;
    EXPECT_EQ(d->Current(), Persona::kMsc);
    EXPECT_EQ(LunText(*d), c.luns) << std::hex << c.code;
  }
  // Other codes and other commands complete and change nothing.
  const size_t detaches = bus->GetTrace().Count(TraceKind::kDetach);
  EXPECT_EQ(d->ScsiCommand(VendorBlock(0x12345678)), 0);
  EXPECT_EQ(d->ScsiCommand(std::vector<uint8_t>{0x00, 0, 0, 0, 0, 0}), 0);
  EXPECT_TRUE(bus->WaitQuiet(kWaitMs));
  EXPECT_EQ(bus->GetTrace().Count(TraceKind::kDetach), detaches);
  // The first command in the trace is the first switch, since LunText sends none. It shows that
  // the trace keeps the raw block and decodes bytes 2 to 5 as the address.
  const auto commands = bus->GetTrace().Events(TraceKind::kCommand);
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.front().raw, VendorBlock(0xFFFFFFFB));
  EXPECT_EQ(commands.front().address, 0xFFFFFFFBu);
}

TEST_F(PersonaTest, RockusbModeAndBackToTheSystemBySetResetFlag) {
  auto p = Profile(Persona::kMsc);
  // With a kUser initial view, the return from Rockusb shows user.img rather than the medium-less
  // lun0.
  p.initialView = DiskView::kUser;
  auto d = Plug(p);
  ASSERT_TRUE(d);
  ASSERT_TRUE(Switched(*d, 0xFFFFFFFE));
  EXPECT_EQ(d->Current(), Persona::kRockusb);
  EXPECT_EQ(d->Rockusb().State(), RockusbState::kLoader);
  std::vector<PersonaLun> luns;
  EXPECT_EQ(d->Luns(luns), ENODEV);  // no disks in Rockusb mode

  platform::UsbPortInfo port;
  ASSERT_EQ(bus->QueryPort({1, {}}, 2, port), platform::UsbStatus::kOk);
  EXPECT_EQ(port.device.pid, 0x320A);
  EXPECT_EQ(port.device.bcdUsb, 0x0201);
  // Rockusb commands go through a handle on the first bulk interface; test-ready (0x00) must
  // succeed before the reset is sent.
  std::unique_ptr<platform::UsbDeviceHandle> h;
  ASSERT_EQ(bus->Open(kAt, platform::UsbHost::kFirstBulkInterface, h), platform::UsbStatus::kOk);
  auto ready = Exchange(*h, {0x00});
  ASSERT_TRUE(ready.cswValid);
  EXPECT_EQ(ready.csw.status, 0);

  // Sub code 1 (set reset flag) boots the system: mass storage in its power-on view.
  const size_t detaches = bus->GetTrace().Count(TraceKind::kDetach);
  Exchange(*h, {0xFF, 1});  // a late read may find the device gone: the status is not the point
  // The handle belongs to the departing device, so it is dropped before waiting for the new
  // arrival.
  h.reset();
  ASSERT_TRUE(CameBack(detaches));
  EXPECT_EQ(d->Current(), Persona::kMsc);
  EXPECT_EQ(LunText(*d), (std::vector<std::string>{"user.img 8"}));
}

TEST_F(PersonaTest, SwitchTargetRomAndAPowerCycleBackToTheSystem) {
  auto p = Profile(Persona::kMsc);
  // Here the switch lands in the boot ROM instead of the loader, and no reset command is sent
  // back; only the power cycle restores mass storage.
  p.mscSwitchTarget = RockusbState::kRom;
  auto d = Plug(p);
  ASSERT_TRUE(d);
  ASSERT_TRUE(Switched(*d, 0xFFFFFFFE));
  EXPECT_EQ(d->Rockusb().State(), RockusbState::kRom);
  // A power cycle starts the system again.
  ASSERT_TRUE(bus->PowerCycle(kAt));
  ASSERT_TRUE(bus->WaitConfigured(kAt, kWaitMs));
  EXPECT_EQ(d->Current(), Persona::kMsc);
}

TEST_F(PersonaTest, SwitchFaults) {
  struct Case {
    const char* name;
    SwitchFaultKind kind;
    int64_t value;
    const char* text;
    int scsiResult;
    bool leaves;
    bool returns;
    Persona after;
  } cases[] = {
      {"refuse", SwitchFaultKind::kRefuse, 0, "", EIO, false, true, Persona::kMsc},
      {"ignore", SwitchFaultKind::kIgnore, 0, "", 0, false, true, Persona::kMsc},
      {"no-reattach", SwitchFaultKind::kNoReattach, 0, "", 0, true, false, Persona::kMsc},
      {"slow-reattach", SwitchFaultKind::kSlowReattach, 20000, "", 0, true, true, Persona::kRockusb},
      {"wrong-mode", SwitchFaultKind::kWrongMode, 0, "adb", 0, true, true, Persona::kAdb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh bus, because no-reattach leaves the port empty and the next Plug
    // would not find it ready.
    bus = MakeBus();
    auto d = Plug(Profile(Persona::kMsc));
    ASSERT_TRUE(d);
    SwitchFault f;
    f.kind = c.kind;
    f.code = 0xFFFFFFFE;
    f.value = c.value;
    f.text = c.text;
    d->SwitchFaults().Add(f);
    const size_t detaches = bus->GetTrace().Count(TraceKind::kDetach);
    EXPECT_EQ(d->ScsiCommand(VendorBlock(0xFFFFFFFE)), c.scsiResult);
    // The result of the SCSI command comes back before any re-attach, so the checks wait for the
    // bus to go quiet first. Current() is only checked where the device came back.
    EXPECT_TRUE(bus->WaitQuiet(kWaitMs));  // it may have left and returned already
    EXPECT_EQ(bus->IsConfigured(kAt), c.returns);
    EXPECT_EQ(bus->GetTrace().Count(TraceKind::kDetach) > detaches, c.leaves);
    if (c.returns) {
      EXPECT_EQ(d->Current(), c.after);
    }
  }
}

TEST_F(PersonaTest, CameraSwitchesToTheDebugBridgeAndOnToLoader) {
  auto d = Plug(Profile(Persona::kUvc));
  ASSERT_TRUE(d);
  // A name that matches no camera function gives ENOENT and no switch. "UVC RGB" below is
  // accepted.
  EXPECT_EQ(d->SetCameraControl("IR", 0xFFFFFFEB), ENOENT);  // no such camera function
  std::string output;
  EXPECT_FALSE(d->RebootLoader(output));  // no debug bridge in camera mode
  size_t detaches = bus->GetTrace().Count(TraceKind::kDetach);
  ASSERT_EQ(d->SetCameraControl("UVC RGB", 0xFFFFFFEB), 0);
  ASSERT_TRUE(CameBack(detaches));
  EXPECT_EQ(d->Current(), Persona::kAdb);
  std::string serial;
  ASSERT_TRUE(d->DebugBridgeSerial(serial));
  EXPECT_EQ(serial, "TSL-SYSTEM");

  // The kAdbError fault makes the first RebootLoader report an error: the call returns true, the
  // output starts with "error:", and the device does not leave. The detach baseline is taken only
  // after it, so the second, faultless call is the one expected to switch.
  SwitchFault error;
  error.kind = SwitchFaultKind::kAdbError;
  d->SwitchFaults().Add(error);
  ASSERT_TRUE(d->RebootLoader(output));
  // rfind with start position 0 only matches at the front, which makes this a starts-with check.
  EXPECT_EQ(output.rfind("error:", 0), 0u);
  detaches = bus->GetTrace().Count(TraceKind::kDetach);
  ASSERT_TRUE(d->RebootLoader(output));
  EXPECT_EQ(output, "");
  ASSERT_TRUE(CameBack(detaches));
  EXPECT_EQ(d->Current(), Persona::kRockusb);
  EXPECT_EQ(d->Rockusb().State(), RockusbState::kLoader);
}

TEST_F(PersonaTest, SceneKeys) {
  const std::string user = folder / "scene-user.img";
  const std::string scene = R"({
    "timeScale": 0.01,
    "controllers": [{"bus": 1, "ports": 4}],
    "devices": [
      {"layer": "1-1", "type": "msc", "serial": "TSL0001",
       "persona": {"pid": "0x0000", "composite": true, "view": "user", "switchTarget": "rom",
                   "disks": [{"file": ")" + user + R"(", "sizeMiB": 2}, {"sizeMiB": 1, "removable": false}]},
       "switchFaults": [{"kind": "refuse", "code": "0xFFFFFFFE", "count": 2}]},
      {"layer": "1-2", "type": "adb", "persona": {"usbSerial": "ADB 01"}},
      {"layer": "1-3", "type": "uvc", "persona": {"cameraName": "UVC RGB Front", "powerOn": "loader"}}
    ]})";
  std::string error;
  // The scene loader plugs every listed device and creates the user disk image at its sizeMiB (2
  // MiB here). The refuse fault set in the scene makes the first switch fail with EIO. "composite"
  // gives the port two interfaces.
  auto scened = LoadSceneText(scene, error);
  ASSERT_TRUE(scened) << error;
  ASSERT_TRUE(scened->WaitQuiet(kWaitMs));
  auto msc = scened->DeviceAs<PersonaDevice>({1, {1}});
  ASSERT_TRUE(msc);
  EXPECT_EQ(msc->Profile().mscPid, 0x0000);
  EXPECT_EQ(msc->Profile().mscSwitchTarget, RockusbState::kRom);
  EXPECT_EQ(std::filesystem::file_size(user), 2u << 20);
  EXPECT_EQ(msc->ScsiCommand(VendorBlock(0xFFFFFFFE)), EIO);
  platform::UsbPortInfo port;
  ASSERT_EQ(scened->QueryPort({1, {}}, 1, port), platform::UsbStatus::kOk);
  EXPECT_EQ(port.device.interfaces.size(), 2u);
  auto adb = scened->DeviceAs<PersonaDevice>({1, {2}});
  ASSERT_TRUE(adb);
  std::string serial;
  ASSERT_TRUE(adb->DebugBridgeSerial(serial));
  EXPECT_EQ(serial, "ADB 01");
  auto uvc = scened->DeviceAs<PersonaDevice>({1, {3}});
  ASSERT_TRUE(uvc);
  // powerOn "loader" makes a camera device start in Rockusb mode rather than as a camera.
  EXPECT_EQ(uvc->Current(), Persona::kRockusb);

  const char* source = std::getenv("TESSEL_SOURCE_DIR");
  // TESSEL_SOURCE_DIR locates the shipped example scene; without it, the path is relative to the
  // working directory.
  auto example = LoadSceneFile(std::string(source ? source : ".") + "/emulator/scenes/msc-two-disks.json", error);
  ASSERT_TRUE(example) << error;
  EXPECT_EQ(example->DeviceLocations().size(), 3u);

  struct Bad {
    const char* device;
    const char* message;
  } bad[] = {
      {R"({"layer": "1-1", "type": "msc", "persona": {"view": "all"}})", "scene.devices[0].persona.view"},
      {R"({"layer": "1-1", "type": "msc", "persona": {"colour": 1}})", "unknown key \"colour\""},
      {R"({"layer": "1-1", "type": "msc", "persona": {"disks": [{}, {}, {}]}})", "at most 2 disks"},
      {R"({"layer": "1-1", "type": "msc", "switchFaults": [{"kind": "explode"}]})", "unknown fault \"explode\""},
      {R"({"layer": "1-1", "type": "uvc", "persona": {"powerOn": "off"}})", "scene.devices[0].persona.powerOn"},
      {R"({"layer": "1-1", "type": "printer"})", "unknown device type \"printer\""},
  };
  // Each bad device entry is wrapped in a minimal one-controller scene. The load must fail, and
  // the error must name the key path or the offending value.
  for (const auto& b : bad) {
    const std::string text = std::string(R"({"controllers": [{"bus": 1}], "devices": [)") + b.device + "]}";
    EXPECT_FALSE(LoadSceneText(text, error)) << b.device;
    EXPECT_NE(error.find(b.message), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace tessel::emu
