// The storage functions against an emulated mass-storage device: finding the
// user disk, formatting it FAT32 (checked by fsck.vfat), copying data onto it
// (read back with mtools), the vendor switch into Rockusb mode, and failures;
// and the debug-bridge and camera personas as the scanner classifies them,
// switched to Loader mode through the emulator's debug bridge and camera switch.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "discovery/device_scanner.h"
#include "discovery/usb_storage.h"
#include "emulator/emulated_bus.h"
#include "emulator/persona_backends.h"
#include "emulator/persona_device.h"
#include "testing/disk_tool.h"
#include "testing/hang_guard.h"
#include "testing/test_files.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using emu::PersonaDevice;
using testing::LogTexts;
using testing::ProgramRun;
using testing::RunDiskTool;
using testing::TempFolder;

constexpr unsigned kWaitMs = testing::kHangGuardMs;

bool Has(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Runs an mtools or dosfstools program on a disk file; its exit status.
int Tool(const std::string& program, const std::vector<std::string>& args, std::string* output = nullptr) {
  const ProgramRun r = RunDiskTool(program, args);
  if (output) *output = r.out + r.err;
  return r.exitCode;
}

class UsbStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus.AddController(1, emu::UsbSpeed::kHigh, 4);
    bus.SetTimeScale(0.01);
    backends = emu::CreatePersonaBackends(bus);
    scanner.InitTables();
    scanner.AddDevice(UVC, 0x2207, 0x0005);
  }

  std::shared_ptr<PersonaDevice> Plug(const platform::UsbLocation& at, const emu::PersonaProfile& p) {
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

  // A mass-storage device with a user disk and a second disk (disk flags 3
  // of a production plan), both hidden until shown.
  std::shared_ptr<PersonaDevice> PlugMsc(emu::PersonaProfile p = {}) {
    if (p.disks.empty()) p.disks = {{folder / "user.img", 64 << 20, true}, {folder / "second.img", 40 << 20, true}};
    return Plug({1, {2}}, p);
  }

  // A device of another persona, with a serial number that needs quoting in a shell.
  std::shared_ptr<PersonaDevice> PlugPersona(const platform::UsbLocation& at, emu::Persona persona, uint16_t pid = 0) {
    emu::PersonaProfile p;
    p.system = p.powerOn = persona;
    p.serial = "TSL 0042";
    if (pid) p.uvcPid = pid;
    return Plug(at, p);
  }

  // The device on `layer` as a search reports it.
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
    return scanner.WaitForDevice(d, Loader, 0, 0) && d.layer == layer && d.usbType == Loader;
  }

  // The device as the scanner reports it.
  DeviceDescriptor Scan(uint32_t type = Msc) {
    DeviceDescriptor d;
    d.layer = "1-2";
    EXPECT_TRUE(scanner.WaitForDevice(d, type, 0, 0)) << UsbDeviceTypeText(type);
    return d;
  }

  // A small mass-storage device on 1-2 with its user disk shown, as the storage
  // functions find it.
  bool ShownUserDisk(UsbStorage& storage, DeviceDescriptor& d, DriveEntry& user) {
    emu::PersonaProfile p;
    p.disks = {{folder / "user.img", 8 << 20, true}, {folder / "second.img", 4 << 20, true}};
    if (!PlugMsc(p) || !storage.SendExtCommand(Scan(), kMscShowUserDisk, &log) || !bus.WaitQuiet(kWaitMs)) return false;
    d = Scan();
    std::vector<DriveEntry> drives;
    if (storage.GetAllDrive(d, drives, 5, &log) != 1) return false;
    user = drives[0];
    return true;
  }

  static uint64_t InodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  StorageSettings Fast() {
    StorageSettings s;
    s.formatPauseMs = 10;
    return s;
  }

  TempFolder folder;
  emu::EmulatedBus bus;
  platform::DeviceBackends backends;
  DeviceScanner scanner{bus, 5, 5, true, nullptr, ScanTiming{0, 5, 0}};
  LogFile log{folder.Path(), "Log", true};
};

TEST_F(UsbStorageTest, ShowsFindsFormatsAndFillsTheUserDisk) {
  auto device = PlugMsc();
  ASSERT_TRUE(device);
  UsbStorage storage(*backends.storage, Fast());
  DeviceDescriptor d = Scan();
  std::vector<DriveEntry> drives;
  EXPECT_EQ(storage.GetAllDrive(d, drives, 5, &log), 0);  // both disks hidden

  ASSERT_TRUE(storage.SendExtCommand(d, kMscShowUserDisk, &log));
  ASSERT_TRUE(bus.WaitQuiet(kWaitMs));
  d = Scan();
  ASSERT_EQ(storage.GetAllDrive(d, drives, 5, &log), 1);
  const std::string user = device->DiskFiles()[0];
  EXPECT_EQ(drives[0].drivePath, user);
  EXPECT_EQ(drives[0].sizeMiB, 64u);
  EXPECT_EQ(drives[0].driveLetter, 'D');
  EXPECT_EQ(d.drivePath, user);

  ASSERT_TRUE(storage.FormatDisk(d, drives[0], "Tessel user data", &log));
  std::string out;
  EXPECT_EQ(Tool("fsck.vfat", {"-n", user}, &out), 0) << out;
  EXPECT_EQ(Tool("minfo", {"-i", user, "::"}, &out), 0);
  EXPECT_NE(out.find("Tessel user"), std::string::npos) << out;  // the first 11 characters
  EXPECT_NE(out.find("big size: 131072 sectors"), std::string::npos) << out;

  // A folder given with a trailing "/" copies its content, nested folders included.
  const std::string data = folder / "data/";
  fs::create_directories(data + "media/photos");
  testing::WriteBytes(data + "readme.txt", "Tessel\n");
  testing::WriteBytes(data + "media/photos/one.jpg", std::string(70000, 'x'));
  ASSERT_TRUE(storage.CopyData(d, drives[0], data, &log));
  // The same folder without the slash gives the same result: still its content.
  testing::WriteBytes(data + "readme.txt", "Tessel 2\n");
  ASSERT_TRUE(storage.CopyData(d, drives[0], folder / "data", &log));
  EXPECT_EQ(Tool("fsck.vfat", {"-n", user}, &out), 0) << out;
  const std::string back = folder / "back";
  fs::create_directories(back);
  ASSERT_EQ(Tool("mcopy", {"-i", user, "-s", "-n", "::/", back}, &out), 0) << out;
  EXPECT_EQ(testing::ReadBytes(back + "/readme.txt"), "Tessel 2\n");
  EXPECT_EQ(testing::ReadBytes(back + "/media/photos/one.jpg"), std::string(70000, 'x'));
  EXPECT_FALSE(fs::exists(back + "/data"));

  // The second disk replaces the user disk, so that one disk is found again.
  ASSERT_TRUE(storage.SendExtCommand(d, kMscShowSecondDisk, &log));
  ASSERT_TRUE(bus.WaitQuiet(kWaitMs));
  d = Scan();
  ASSERT_EQ(storage.GetAllDrive(d, drives, 5, &log), 1);
  EXPECT_EQ(drives[0].drivePath, device->DiskFiles()[1]);
  EXPECT_EQ(drives[0].sizeMiB, 40u);
}

TEST_F(UsbStorageTest, SwitchToRockusbSendsTheVendorBlockAndComesBackAsLoader) {
  ASSERT_TRUE(PlugMsc());
  UsbStorage storage(*backends.storage);
  DeviceDescriptor d = Scan();
  EXPECT_EQ(d.path, "usb:1-2#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  ASSERT_TRUE(storage.SendExtCommand(d, kMscSwitchToRockusb, &log));
  const auto commands = bus.GetTrace().Events(emu::TraceKind::kCommand);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].raw, (std::vector<uint8_t>{0xFF, 0xE0, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0}));

  DeviceDescriptor loader;
  loader.layer = d.layer;
  ASSERT_TRUE(scanner.WaitForDevice(loader, Loader, 0, 0));
  EXPECT_EQ(loader.layer, "1-2");
  EXPECT_EQ(loader.path, "usb:1-2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
  EXPECT_EQ(loader.deviceType, 0x80u);  // RK32, the built-in profiles' family
  // No disks are left to send to.
  EXPECT_FALSE(storage.SendExtCommand(d, kMscShowUserDisk, &log));
  EXPECT_TRUE(Has(LogTexts(folder.Path(), "Log"), "ERROR:SendExtCommand-->ListDisks(instance:0) failed,err=0x13"));
}

TEST_F(UsbStorageTest, DiskSpaceAndDrivesThatAreNotHandedOut) {
  emu::PersonaProfile p;
  p.initialView = emu::DiskView::kBoth;
  p.disks = {{folder / "user.img", 64 << 20, true}, {folder / "fixed.img", 8 << 20, false}};
  auto device = PlugMsc(p);
  ASSERT_TRUE(device);
  UsbStorage storage(*backends.storage);
  EXPECT_EQ(storage.GetDiskSpace(device->DiskFiles()[0], &log), 64u);
  EXPECT_EQ(storage.GetDiskSpace(folder / "nothing.img", &log), 0u);
  // A fixed disk is never handed out: the walk ends before it.
  DeviceDescriptor d = Scan();
  std::vector<DriveEntry> drives;
  EXPECT_EQ(storage.GetAllDrive(d, drives, 5, &log), 1);
  EXPECT_EQ(storage.GetAllDrive(d, drives, 0, &log), 0);  // no room
  DeviceDescriptor nowhere;
  nowhere.layer = "1-4";
  nowhere.path = "usb:1-4#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  EXPECT_FALSE(storage.GetDrive(nowhere, &log));
  const auto lines = LogTexts(folder.Path(), "Log");
  EXPECT_TRUE(Has(lines, "ERROR:GetDiskSpace-->open failed ErrCode(2) drive(" + folder / "nothing.img)"));
  EXPECT_TRUE(Has(lines, "<LAYER 1-2> ERROR:GetDemoDrive-->QueryVolume failed,disk=" + device->DiskFiles()[1]));
  EXPECT_TRUE(Has(lines, "<LAYER 1-4> ERROR:GetDrive-->ListDisks(instance:0) failed,err=0x13"));
}

TEST_F(UsbStorageTest, FormatDiskTriesThreeTimesThenLogs) {
  UsbStorage finder(*backends.storage, Fast());
  DeviceDescriptor d;
  DriveEntry user;
  ASSERT_TRUE(ShownUserDisk(finder, d, user));
  // The program gets the opened disk as /dev/fd/3, never its name: it finds the
  // disk's file there.
  const std::string counter = folder / "attempts";
  const std::string mkfs = folder / "mkfs-fails";
  testing::WriteBytes(mkfs, "#!/bin/sh\necho \"$@\" $(stat -L -c %i /dev/fd/3) >> '" + counter + "'\nexit 3\n");
  fs::permissions(mkfs, fs::perms::owner_all);
  StorageSettings s = Fast();
  s.mkfsProgram = mkfs;
  UsbStorage storage(*backends.storage, s);
  EXPECT_FALSE(storage.FormatDisk(d, user, "LONGER THAN ELEVEN", &log));
  // Three attempts, each with the label cut to 11 characters.
  const std::string once = "-F 32 -n LONGER THAN /dev/fd/3 " + std::to_string(InodeOf(user.drivePath)) + "\n";
  EXPECT_EQ(testing::ReadBytes(counter), once + once + once);
  EXPECT_TRUE(Has(LogTexts(folder.Path(), "Log"), "ERROR:FormatDisk failed, Drive:" + user.drivePath + ", ErrCode(3)"));

  s.mkfsProgram = folder / "no-such-mkfs";
  UsbStorage missing(*backends.storage, s);
  EXPECT_FALSE(missing.FormatDisk(d, user, nullptr, &log));
  EXPECT_TRUE(Has(LogTexts(folder.Path(), "Log"), "ERROR:FormatDisk-->FormatDiskProc failed"));
}

TEST_F(UsbStorageTest, CopyDataFailures) {
  UsbStorage storage(*backends.storage, Fast());
  DeviceDescriptor d;
  DriveEntry user;  // no file system on it yet
  ASSERT_TRUE(ShownUserDisk(storage, d, user));
  testing::WriteBytes(folder / "file.txt", "x");
  struct Case {
    DriveEntry drive;
    std::string source, line;
  } cases[] = {
      {DriveEntry{}, folder / "file.txt", "ERROR:CopyData-->no drive failed,drive=0"},
      {user, folder / "missing", "ERROR:Copy data to user disk failed,because of (" + folder / "missing) is not exist"},
      {user, folder / "file.txt", "ERROR:CopyData-->CopyFolder failed,ErrCode("},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(storage.CopyData(d, c.drive, c.source, &log)) << c.line;
    EXPECT_TRUE(Has(LogTexts(folder.Path(), "Log"), c.line)) << c.line;
  }
}

// Between finding the user disk and formatting or filling it, the device may have
// gone, or another device (or another disk) may have taken its place and name. The
// format and the copy then stop with the reason, and nothing is written anywhere.
TEST_F(UsbStorageTest, ADiskThatIsNoLongerTheOneFoundIsNeitherFormattedNorFilled) {
  const struct {
    const char* what;
    std::function<void(const DriveEntry&)> change;
    const char* reason;
  } cases[] = {
      {"the device is gone", [this](const DriveEntry&) { bus.Unplug({1, {2}}); },
       "the device on layer 1-2 shows no disk now"},
      {"another file took the disk's name",
       [](const DriveEntry& user) {
         testing::WriteBytes(user.drivePath + ".new", std::string(64 << 10, '\0'));
         fs::rename(user.drivePath + ".new", user.drivePath);
       },
       "is another disk now than the one found"},
      {"another device on the port, its disk under the same name",
       [this](const DriveEntry&) {
         bus.Unplug({1, {2}});
         emu::PersonaProfile p;
         p.mscPid = 0x0000;
         p.initialView = emu::DiskView::kBoth;
         p.disks = {{folder / "user.img", 8 << 20, true}};
         Plug({1, {2}}, p);
       },
       "the device on layer 1-2 is 2207:0000 now, the disk was found on 2207:0010"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder scratch;
    UsbStorage storage(*backends.storage, Fast());
    DeviceDescriptor d;
    DriveEntry user;
    ASSERT_TRUE(ShownUserDisk(storage, d, user));
    c.change(user);
    ASSERT_TRUE(bus.WaitQuiet(kWaitMs));
    const std::string before = testing::ReadBytes(user.drivePath);
    std::string why;
    EXPECT_FALSE(storage.FormatDisk(d, user, "X", &log, &why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_TRUE(Has(LogTexts(folder.Path(), "Log"), std::string("ERROR:FormatDisk-->") + why));
    testing::WriteBytes(scratch / "file.txt", "x");
    EXPECT_FALSE(storage.CopyData(d, user, scratch / "file.txt", &log, &why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_TRUE(testing::ReadBytes(user.drivePath) == before) << "written after all";
    bus.Unplug({1, {2}});
    ASSERT_TRUE(bus.WaitQuiet(kWaitMs));
    fs::remove(folder / "user.img");
    fs::remove(folder / "second.img");
  }
}

// The emulated storage with a desktop's mount: the volume counts as mounted until the
// unmount program (a stand-in) leaves its mark.
class MountedStorage : public platform::BlockStorage {
 public:
  MountedStorage(platform::BlockStorage& inner, std::string volume, std::string mark)
      : inner_(inner), volume_(std::move(volume)), mark_(std::move(mark)) {}
  int ListDisks(const platform::UsbLocation& where, int iface, std::vector<platform::BlockDisk>& out) override {
    return inner_.ListDisks(where, iface, out);
  }
  int Open(const std::string& path, bool forCommands, std::unique_ptr<platform::OpenedDisk>& out) override {
    return inner_.Open(path, forCommands, out);
  }
  int OpenVolume(const std::string& path, bool exclusive, std::unique_ptr<platform::OpenedVolume>& out) override {
    return MountPointOf(path).empty() ? inner_.OpenVolume(path, exclusive, out) : EBUSY;
  }
  std::string MountPointOf(const std::string& path) override {
    return path == volume_ && !fs::exists(mark_) ? "/media/user/TESSEL" : "";
  }

 private:
  platform::BlockStorage& inner_;
  std::string volume_, mark_;
};

// Desktops mount a removable disk as soon as it appears: it is unmounted (udisksctl,
// else umount) before the format, and a disk that stays mounted is not formatted.
TEST_F(UsbStorageTest, AMountedUserDiskIsUnmountedFirstOrNotFormatted) {
  const std::string args = folder / "unmount-args";
  const std::string mark = folder / "unmounted";
  const std::string works = folder / "unmount-works";
  const std::string busy = folder / "unmount-busy";
  testing::WriteBytes(works, "#!/bin/sh\necho \"$@\" > '" + args + "'\ntouch '" + mark + "'\n");
  testing::WriteBytes(busy, "#!/bin/sh\necho \"umount: /media/user/TESSEL: target is busy.\" >&2\nexit 32\n");
  fs::permissions(works, fs::perms::owner_all);
  fs::permissions(busy, fs::perms::owner_all);
  const std::string none = folder / "not-installed";
  struct Case {
    const char* what;
    std::string udisksctl, umount;
    bool formatted;
    std::string said;  // the unmount's arguments, or the reason of the failure
  };
  UsbStorage finder(*backends.storage, Fast());
  DeviceDescriptor d;
  DriveEntry user;
  ASSERT_TRUE(ShownUserDisk(finder, d, user));
  const Case cases[] = {
      {"udisksctl", works, busy, true, "unmount --no-user-interaction --block-device " + user.drivePath},
      {"umount without udisksctl", none, works, true, user.drivePath},
      {"neither", none, none, false,
       user.drivePath + " is mounted at /media/user/TESSEL and cannot be unmounted (neither " + none + " nor " + none +
           " is there); unmount it and try again"},
      {"a busy volume", busy, works, false,
       "cannot be unmounted (unmount-busy said: umount: /media/user/TESSEL: target is busy.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(mark);
    fs::remove(args);
    const std::string mark4k(4096, '\x5A');  // no file system yet
    std::fstream(user.drivePath, std::ios::in | std::ios::out | std::ios::binary).write(mark4k.data(), 4096);
    MountedStorage mounted(*backends.storage, user.drivePath, mark);
    StorageSettings s = Fast();
    s.udisksctlProgram = c.udisksctl;
    s.umountProgram = c.umount;
    UsbStorage storage(mounted, s);
    std::string why;
    EXPECT_EQ(storage.FormatDisk(d, user, "T", &log, &why), c.formatted) << why;
    if (c.formatted) {
      EXPECT_EQ(testing::ReadBytes(args), c.said + "\n");
    } else {
      EXPECT_NE(why.find(c.said), std::string::npos) << why;
      EXPECT_EQ(testing::ReadBytes(user.drivePath).substr(0, 4096), mark4k);
    }
  }
}

TEST_F(UsbStorageTest, DebugBridgeDeviceRebootsIntoLoaderOnItsLayer) {
  ASSERT_TRUE(PlugPersona({1, {3}}, emu::Persona::kAdb));
  const DeviceDescriptor d = Found("1-3");
  EXPECT_EQ(d.usbType, static_cast<uint32_t>(Adb));
  EXPECT_EQ(d.path, "usb:1-3:1#{f72fe0d4-cbcb-407d-8814-9ed673d0dd6b}");  // the second interface
  EXPECT_EQ(d.devInst, 2u);
  // The bridge's serial number is the device's USB serial string.
  std::string serial;
  ASSERT_EQ(bus.ReadString({1, {3}}, static_cast<uint8_t>(d.driveLetter), serial), platform::UsbStatus::kOk);
  std::vector<platform::DebugBridgeDevice> listed;
  std::string output;
  ASSERT_TRUE(backends.debugBridge->ListDevices(listed, output));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].serial, serial);
  EXPECT_EQ(output, "List of devices attached\nTSL 0042\tdevice\n\n");

  ASSERT_TRUE(backends.debugBridge->RebootLoader("TSL 0043", output));
  EXPECT_EQ(output, "error: device 'TSL 0043' not found\n");
  ASSERT_TRUE(backends.debugBridge->RebootLoader(serial, output));
  EXPECT_EQ(output, "");
  EXPECT_TRUE(ComesBackAsLoader("1-3"));
}

TEST_F(UsbStorageTest, CameraSwitchesIntoLoaderOnItsLayer) {
  const platform::UsbLocation at{1, {4}};
  ASSERT_TRUE(PlugPersona(at, emu::Persona::kUvc, 0x0005));
  const DeviceDescriptor d = Found("1-4");
  EXPECT_EQ(d.usbType, static_cast<uint32_t>(UVC));
  EXPECT_EQ(d.path, "usb:1-4:0#{65E8773D-8F56-11D0-A3B9-00A0C9223196}");  // the first interface
  EXPECT_EQ(backends.camera->SetSwitchControl(at, "UVC IR", platform::kCameraToLoader), ENOENT);
  EXPECT_EQ(backends.camera->SetSwitchControl({1, {1}}, "UVC RGB", platform::kCameraToLoader), ENODEV);
  ASSERT_EQ(backends.camera->SetSwitchControl(at, "UVC RGB", platform::kCameraToLoader), 0);
  EXPECT_TRUE(ComesBackAsLoader("1-4"));
}

TEST_F(UsbStorageTest, RefusedMassStorageSwitchIsLoggedAndChangesNothing) {
  auto device = PlugPersona({1, {2}}, emu::Persona::kMsc);
  ASSERT_TRUE(device);
  emu::SwitchFault refuse;
  refuse.kind = emu::SwitchFaultKind::kRefuse;
  device->SwitchFaults().Add(refuse);
  UsbStorage storage(*backends.storage);
  const DeviceDescriptor d = Found("1-2");
  EXPECT_FALSE(storage.SendExtCommand(d, kMscSwitchToRockusb, &log));
  const auto lines = testing::LogTexts(folder.Path(), "Log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ERROR:SendCmdToDev-->SG_IO failed code=0xfeffffff drive=emulated:1-2/lun0 err=5");
  // The retry the upgrade thread makes goes through.
  EXPECT_TRUE(storage.SendExtCommand(d, kMscSwitchToRockusb, &log));
  EXPECT_TRUE(ComesBackAsLoader("1-2"));
}

}  // namespace
}  // namespace tessel
