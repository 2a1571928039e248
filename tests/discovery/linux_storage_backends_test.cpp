// The Linux backends of the block storage and the camera switch against a
// fake sysfs tree in a temporary folder and a double of the device calls
// (open, ioctl, close), and the adb debug bridge against a stand-in program.
// LinuxStorageHardware runs on a real device only when TESSEL_TEST_MSC_LAYER
// names its layer.
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <linux/fs.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <scsi/sg.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "discovery/adb_debug_bridge.h"
#include "discovery/usb_storage.h"
#include "platform/block_storage.h"
#include "platform/camera_switch.h"
#include "platform/linux_device_api.h"
#include "testing/test_files.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using platform::UsbLocation;

// The device-call double: one instance at a time, reached by the static functions.
struct FakeDevices {
  static inline FakeDevices* current = nullptr;

  struct Open {
    std::string path;
    int flags;
  };
  std::vector<Open> opens;
  std::map<std::string, int> openErrors;  // path -> errno
  std::map<int, std::string> fds;         // open descriptors
  int nextFd = 40;
  int closes = 0;

  // SG_IO: the request as it arrived, and how to answer.
  sg_io_hdr_t sg{};
  std::vector<uint8_t> sgCommand;
  int sgError = 0;
  uint16_t sgHostStatus = 0;
  uint8_t sgStatus = 0;
  // BLKGETSIZE64
  uint64_t size = 0;
  // fstat of an opened node: a block device of this number
  dev_t rdev = 0;
  // UVCIOC_CTRL_QUERY per node: errno to fail with; the queries that arrived.
  std::map<std::string, int> uvcErrors;
  struct Query {
    std::string node;
    uint8_t unit, selector, query;
    uint16_t size;
    std::vector<uint8_t> data;
  };
  std::vector<Query> queries;

  FakeDevices() { current = this; }
  ~FakeDevices() { current = nullptr; }

  static int DoOpen(const char* path, int flags) {
    auto& f = *current;
    f.opens.push_back({path, flags});
    if (f.openErrors.count(path)) {
      errno = f.openErrors[path];
      return -1;
    }
    f.fds[f.nextFd] = path;
    return f.nextFd++;
  }
  static int DoClose(int fd) {
    current->fds.erase(fd);
    ++current->closes;
    return 0;
  }
  static int DoIoctl(int fd, unsigned long request, void* arg) {
    auto& f = *current;
    if (!f.fds.count(fd)) {
      errno = EBADF;
      return -1;
    }
    if (request == SG_IO) {
      auto* h = static_cast<sg_io_hdr_t*>(arg);
      f.sg = *h;
      f.sgCommand.assign(h->cmdp, h->cmdp + h->cmd_len);
      if (f.sgError) {
        errno = f.sgError;
        return -1;
      }
      h->status = f.sgStatus;
      h->host_status = f.sgHostStatus;
      h->sb_len_wr = 2;
      h->sbp[0] = 0x70;
      h->sbp[1] = 0x00;
      return 0;
    }
    if (request == BLKGETSIZE64) {
      *static_cast<uint64_t*>(arg) = f.size;
      return 0;
    }
    if (request == UVCIOC_CTRL_QUERY) {
      auto* q = static_cast<uvc_xu_control_query*>(arg);
      f.queries.push_back({f.fds[fd], q->unit, q->selector, q->query, q->size, {q->data, q->data + q->size}});
      if (f.uvcErrors.count(f.fds[fd])) {
        errno = f.uvcErrors[f.fds[fd]];
        return -1;
      }
      return 0;
    }
    errno = ENOTTY;
    return -1;
  }
  static int DoFstat(int fd, struct stat* st) {
    if (!current->fds.count(fd)) {
      errno = EBADF;
      return -1;
    }
    *st = {};
    st->st_mode = S_IFBLK | 0660;
    st->st_rdev = current->rdev;
    return 0;
  }
  static constexpr platform::LinuxDeviceApi kApi{DoOpen, DoClose, DoIoctl, DoFstat};
};

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  testing::WriteBytes(path, text);
}

// sysfs of one mass-storage device on port 1-2: a disk with two partitions on
// logical unit 0 (mounted) and an empty card reader on unit 1, interface 1
// without disks, and a device behind a hub port that must not be taken for
// an interface.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dev = root / "sys/bus/usb/devices/1-2";
    Write(dev + "/idVendor", "2207\n");
    Write(dev + "/idProduct", "0010\n");
    const std::string host = dev + "/1-2:1.0/host6/target6:0:0";
    Write(host + "/6:0:0:0/block/sdb/size", "131072\n");
    Write(host + "/6:0:0:0/block/sdb/removable", "1\n");
    Write(host + "/6:0:0:0/block/sdb/sdb2/partition", "2\n");
    Write(host + "/6:0:0:0/block/sdb/sdb1/partition", "1\n");
    Write(host + "/6:0:0:0/block/sdb/sdb1/dev", "8:17\n");
    Write(host + "/6:0:0:0/block/sdb/dev", "8:16\n");
    fs::create_directories(host + "/6:0:0:0/block/sdb/queue");
    fs::create_directories(host + "/6:0:0:0/scsi_generic/sg2");
    Write(host + "/6:0:0:1/block/sdc/size", "0\n");
    Write(host + "/6:0:0:1/block/sdc/removable", "1\n");
    fs::create_directories(dev + "/1-2:1.1/ep_02");
    // As in sysfs, every device is also a link in bus/usb/devices.
    Write(dev + "/1-2.1/idVendor", "0bda\n");
    Write(dev + "/1-2.1/1-2.1:1.0/host7/target7:0:0/7:0:0:0/block/sdd/size", "8\n");
    fs::create_directory_symlink(dev + "/1-2.1", root / "sys/bus/usb/devices/1-2.1");
    Write(root / "mounts", "sysfs /sys sysfs rw 0 0\n/dev/sdb1 /media/user/TESSEL\\040DISK vfat rw 0 0\n");
    paths.sysfs = root / "sys";
    paths.dev = "/dev";
    paths.mounts = root / "mounts";
  }

  testing::TempFolder root;
  platform::LinuxPaths paths;
  FakeDevices fake;
};

TEST_F(FakeSysfs, ListsTheDisksOfAUsbDeviceFromSysfs) {
  auto storage = platform::CreateLinuxBlockStorage(&FakeDevices::kApi, paths);
  std::vector<platform::BlockDisk> disks;
  ASSERT_EQ(storage->ListDisks({1, {2}}, -1, disks), 0);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].path, "/dev/sdb");
  EXPECT_EQ(disks[0].CommandNode(), "/dev/sg2");  // vendor commands go through the generic node
  EXPECT_EQ(disks[0].volumePath, "/dev/sdb1");  // the lowest partition number
  EXPECT_EQ(disks[0].mountPoint, "/media/user/TESSEL DISK");
  EXPECT_EQ(disks[0].sizeBytes, 64u << 20);
  EXPECT_TRUE(disks[0].removable);
  EXPECT_EQ(disks[0].lun, 0);
  EXPECT_EQ(disks[0].volumeId, makedev(8, 17));  // the volume's number, not the disk's
  EXPECT_EQ(disks[0].usbVid, 0x2207);
  EXPECT_EQ(disks[0].usbPid, 0x0010);
  EXPECT_EQ(disks[1].volumeId, 0u);  // no "dev" attribute: unknown
  EXPECT_EQ(disks[1].path, "/dev/sdc");
  EXPECT_EQ(disks[1].volumePath, "/dev/sdc");
  EXPECT_EQ(disks[1].CommandNode(), "/dev/sdc");  // no generic node: the block node
  EXPECT_FALSE(disks[1].HasMedium());
  EXPECT_EQ(disks[1].lun, 1);
  EXPECT_EQ(storage->MountPointOf("/dev/sdb1"), "/media/user/TESSEL DISK");
  EXPECT_EQ(storage->MountPointOf("/dev/sdb2"), "");

  EXPECT_EQ(storage->ListDisks({1, {2}}, 1, disks), 0);
  EXPECT_TRUE(disks.empty());
  EXPECT_EQ(storage->ListDisks({1, {3}}, -1, disks), ENODEV);
  EXPECT_EQ(storage->ListDisks({1, {2, 1}}, -1, disks), 0);  // the device behind the hub is listed on its own
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].name, "sdd");
}

TEST_F(FakeSysfs, VendorCommandGoesOutAsAnSgIoRequest) {
  auto storage = platform::CreateLinuxBlockStorage(&FakeDevices::kApi, paths);
  UsbStorage functions(*storage);
  LogFile log(root.Path(), "Log", true);
  DeviceDescriptor d;
  d.layer = "1-2";
  d.path = "usb:1-2#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  fake.sgStatus = 0x02;  // a check condition is the device's answer, not a failure of the call
  ASSERT_TRUE(functions.SendExtCommand(d, 0xFFFFFFFB, &log));
  ASSERT_EQ(fake.opens.size(), 1u);
  EXPECT_EQ(fake.opens[0].path, "/dev/sg2");  // the first disk's generic node, not its volume
  EXPECT_EQ(fake.opens[0].flags & O_ACCMODE, O_RDWR);
  EXPECT_TRUE(fake.opens[0].flags & O_NONBLOCK);  // a disk without medium opens too
  EXPECT_EQ(fake.sg.interface_id, 'S');
  EXPECT_EQ(fake.sg.dxfer_direction, SG_DXFER_FROM_DEV);
  EXPECT_EQ(fake.sg.cmd_len, 10);
  EXPECT_EQ(fake.sg.mx_sb_len, 24);
  EXPECT_EQ(fake.sg.dxfer_len, 0u);
  EXPECT_EQ(fake.sg.timeout, 2000u);
  EXPECT_EQ(fake.sgCommand, (std::vector<uint8_t>{0xFF, 0xE0, 0xFF, 0xFF, 0xFF, 0xFB, 0, 0, 0, 0}));
  EXPECT_EQ(fake.closes, 1);

  // With a data phase the caller's buffer receives what came in.
  uint8_t block[10] = {0xFF, 0xE0, 0x00, 0x00, 0x00, 0x01};
  uint8_t buffer[16] = {};
  EXPECT_TRUE(functions.SendCmdToDev("/dev/sdb", block, 10, buffer, sizeof buffer, &log));
  EXPECT_EQ(fake.sg.dxfer_len, 16u);

  fake.sgHostStatus = 0x01;  // no connect: the device went away
  EXPECT_FALSE(functions.SendExtCommand(d, 0xFFFFFFFE, &log));
  fake.sgHostStatus = 0;
  fake.sgError = ENODEV;
  EXPECT_FALSE(functions.SendExtCommand(d, 0xFFFFFFFE, &log));
  fake.openErrors["/dev/sg2"] = EACCES;
  EXPECT_FALSE(functions.SendExtCommand(d, 0xFFFFFFFE, &log));
  EXPECT_EQ(testing::LogTexts(root.Path(), "Log"),
            (std::vector<std::string>{"ERROR:SendCmdToDev-->SG_IO failed code=0xfeffffff drive=/dev/sg2 err=5",
                                      "ERROR:SendCmdToDev-->SG_IO failed code=0xfeffffff drive=/dev/sg2 err=19",
                                      "ERROR:SendCmdToDev-->open failed code=0xfeffffff drive=/dev/sg2 err=13"}));
  EXPECT_TRUE(fake.fds.empty());  // every node closed again
}

// The volume is opened exclusively (no mount, no other exclusive holder) and known by
// its device number; a node that is now another device, or that is in use, is refused
// before any program runs.
TEST_F(FakeSysfs, UserDiskIsOpenedExclusivelyAndCheckedByItsDeviceNumber) {
  auto storage = platform::CreateLinuxBlockStorage(&FakeDevices::kApi, paths);
  std::unique_ptr<platform::OpenedVolume> volume;
  fake.rdev = makedev(8, 17);
  ASSERT_EQ(storage->OpenVolume("/dev/sdb1", true, volume), 0);
  EXPECT_EQ(fake.opens.back().flags & (O_ACCMODE | O_EXCL | O_NOFOLLOW), O_RDWR | O_EXCL | O_NOFOLLOW);
  EXPECT_EQ(volume->Id(), makedev(8, 17));
  std::unique_ptr<platform::OpenedVolume> again;
  ASSERT_EQ(volume->Reopen(again), 0);
  EXPECT_EQ(fake.opens.back().path, "/proc/self/fd/" + std::to_string(volume->Fd()));
  EXPECT_EQ(fake.opens.back().flags & O_EXCL, 0);
  again.reset();
  volume.reset();
  EXPECT_TRUE(fake.fds.empty());

  StorageSettings s;
  s.mkfsProgram = s.mcopyProgram = s.udisksctlProgram = s.umountProgram = (root / "not-installed");
  UsbStorage functions(*storage, s);
  DeviceDescriptor d;
  d.layer = "1-2";
  d.path = "usb:1-2#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  fake.size = 64 << 20;
  std::vector<DriveEntry> drives;
  ASSERT_GE(functions.GetAllDrive(d, drives, 5, nullptr), 1);
  const DriveEntry user = drives[0];
  ASSERT_EQ(user.drivePath, "/dev/sdb1");
  const struct {
    const char* what;
    std::function<void()> change;
    std::string reason;
  } cases[] = {
      {"mounted, and no program to unmount it", [] {},
       "/dev/sdb1 is mounted at /media/user/TESSEL DISK and cannot be unmounted"},
      {"another device took the name", [&] { Write(root / "mounts", ""); fake.rdev = makedev(8, 33); },
       "/dev/sdb1 on layer 1-2 is another disk now than the one found"},
      {"in use", [&] { fake.rdev = makedev(8, 17); fake.openErrors["/dev/sdb1"] = EBUSY; },
       "/dev/sdb1 is in use (mounted again, or held by another program)"},
      {"now on another device", [&] { Write(root / "sys/bus/usb/devices/1-2/idProduct", "350a\n"); },
       "the device on layer 1-2 is 2207:350A now, the disk was found on 2207:0010"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    std::string why;
    EXPECT_FALSE(functions.FormatDisk(d, user, "X", nullptr, &why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_FALSE(functions.CopyData(d, user, root / "mounts", nullptr, &why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_TRUE(fake.fds.empty());
  }
}

TEST_F(FakeSysfs, DiskSizeComesFromBlkGetSize64) {
  auto storage = platform::CreateLinuxBlockStorage(&FakeDevices::kApi, paths);
  UsbStorage functions(*storage);
  fake.size = 7844ull * 1024 * 1024 + 1000;
  EXPECT_EQ(functions.GetDiskSpace("/dev/sdb1", nullptr), 7844u);
  EXPECT_EQ(fake.opens.back().flags & O_ACCMODE, O_RDONLY);
  DeviceDescriptor d;
  d.layer = "1-2";
  d.path = "usb:1-2#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  ASSERT_TRUE(functions.GetDrive(d, nullptr));
  EXPECT_EQ(d.drivePath, "/dev/sdb1");
  EXPECT_EQ(d.driveLetter, 'D');
}

// Raw descriptors of a camera: device, configuration, the video-control
// interface with a header, an extension unit of another vendor and the switch
// unit, then the video-streaming interface.
std::string CameraDescriptors() {
  std::string d;
  auto add = [&](std::vector<uint8_t> bytes) { d.append(bytes.begin(), bytes.end()); };
  add({18, 1, 0x00, 0x02, 0xEF, 2, 1, 64, 0x07, 0x22, 0x05, 0x00, 0, 1, 1, 2, 3, 1});
  add({9, 2, 0, 0, 2, 1, 0, 0x80, 250});
  add({9, 4, 0, 0, 1, 0x0E, 0x01, 0x00, 4});
  add({13, 0x24, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 1, 1});
  std::vector<uint8_t> other = {24, 0x24, 0x06, 3};
  for (int i = 0; i < 16; ++i) other.push_back(uint8_t(i));
  other.insert(other.end(), {1, 1, 1, 0});
  add(other);
  std::vector<uint8_t> unit = {26, 0x24, 0x06, 5};
  unit.insert(unit.end(), platform::kCameraSwitchUnitGuid.begin(), platform::kCameraSwitchUnitGuid.end());
  unit.insert(unit.end(), {8, 1, 3, 1, 0x01, 0});
  add(unit);
  add({9, 4, 1, 0, 1, 0x0E, 0x02, 0x00, 0});
  return d;
}

TEST_F(FakeSysfs, CameraSwitchSetsTheExtensionUnitControl) {
  const std::string dev = root / "sys/bus/usb/devices/1-4";
  Write(dev + "/descriptors", CameraDescriptors());
  Write(dev + "/1-4:1.0/interface", "UVC RGB Camera\n");
  fs::create_directories(dev + "/1-4:1.0/video4linux/video3");
  fs::create_directories(dev + "/1-4:1.0/video4linux/video10");
  Write(dev + "/1-4:1.2/interface", "UVC IR Camera\n");
  fs::create_directories(dev + "/1-4:1.2/video4linux/video7");
  auto camera = platform::CreateV4l2CameraSwitch(&FakeDevices::kApi, paths);
  fake.uvcErrors["/dev/video3"] = ENOTTY;  // the metadata node takes no control queries

  ASSERT_EQ(camera->SetSwitchControl({1, {4}}, "UVC RGB", platform::kCameraToLoader), 0);
  ASSERT_EQ(fake.queries.size(), 2u);
  EXPECT_EQ(fake.queries[0].node, "/dev/video3");  // nodes in number order, not name order
  const auto& q = fake.queries[1];
  EXPECT_EQ(q.node, "/dev/video10");
  EXPECT_EQ(q.unit, 5);
  EXPECT_EQ(q.selector, 1);
  EXPECT_EQ(q.query, UVC_SET_CUR);
  EXPECT_EQ(q.data, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(camera->SetSwitchControl({1, {4}}, "", platform::kCameraToDebugBridge), 0);
  EXPECT_EQ(fake.queries.back().data, (std::vector<uint8_t>{0xEB, 0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(fake.fds.empty());

  // The IR function has no switch unit in its interface; no function of that name; no device.
  EXPECT_EQ(camera->SetSwitchControl({1, {4}}, "UVC IR", platform::kCameraToLoader), ENOENT);
  EXPECT_EQ(camera->SetSwitchControl({1, {4}}, "Webcam", platform::kCameraToLoader), ENOENT);
  EXPECT_EQ(camera->SetSwitchControl({1, {5}}, "UVC RGB", platform::kCameraToLoader), ENODEV);
  fake.uvcErrors["/dev/video10"] = EIO;
  EXPECT_EQ(camera->SetSwitchControl({1, {4}}, "UVC RGB", platform::kCameraToLoader), EIO);
}

TEST(UvcDescriptors, BrokenDescriptorsFindNoUnit) {
  const std::string good = CameraDescriptors();
  const std::vector<uint8_t> raw(good.begin(), good.end());
  EXPECT_EQ(platform::FindUvcExtensionUnit(raw, 0, platform::kCameraSwitchUnitGuid), 5);
  EXPECT_EQ(platform::FindUvcExtensionUnit(raw, 1, platform::kCameraSwitchUnitGuid), -1);
  auto truncated = raw;
  truncated.resize(raw.size() - 9 - 10);  // the switch unit cut in the middle
  EXPECT_EQ(platform::FindUvcExtensionUnit(truncated, -1, platform::kCameraSwitchUnitGuid), -1);
  auto zeroLength = raw;
  zeroLength[18] = 0;  // a descriptor of length 0 ends the walk
  EXPECT_EQ(platform::FindUvcExtensionUnit(zeroLength, -1, platform::kCameraSwitchUnitGuid), -1);
}

TEST(AdbDebugBridge, RunsTheProgramBesideTheApplicationWithSeparateArguments) {
  testing::TempFolder app;
  const std::string adb = app / "bin/adb";
  const std::string calls = app / "calls";
  Write(adb, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\" >> '" + calls +
                 "'; done\necho >> '" + calls +
                 "'\nif [ \"$1\" = devices ]; then printf '* daemon started successfully\\nList of devices "
                 "attached\\nTSL 0042\\tdevice\\nX9\\tunauthorized\\n\\n'; fi\n");
  fs::permissions(adb, fs::perms::owner_all);
  ASSERT_EQ(FindAdbProgram(app.Path()), adb);
  auto bridge = CreateAdbDebugBridge(FindAdbProgram(app.Path()));
  std::vector<platform::DebugBridgeDevice> devices;
  std::string output;
  ASSERT_TRUE(bridge->ListDevices(devices, output));
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].serial, "TSL 0042");
  EXPECT_EQ(devices[1].state, "unauthorized");
  ASSERT_TRUE(bridge->RebootLoader("TSL 0042\"; rm -rf x", output));
  ASSERT_TRUE(bridge->RebootLoader("", output));
  EXPECT_EQ(testing::ReadBytes(calls),
            "[devices]\n\n[-s]\n[TSL 0042\"; rm -rf x]\n[reboot]\n[loader]\n\n[reboot]\n[loader]\n\n");

  LogFile log(app.Path(), "Log", true);
  auto missing = CreateAdbDebugBridge(app / "bin/none", &log);
  EXPECT_FALSE(missing->KillServer(output));
  EXPECT_EQ(testing::LogTexts(app.Path(), "Log").size(), 1u);
}

TEST(LinuxStorageHardware, ListsTheDisksOfTheNamedDevice) {
  const char* layer = std::getenv("TESSEL_TEST_MSC_LAYER");
  if (!layer || !*layer) GTEST_SKIP() << "set TESSEL_TEST_MSC_LAYER to the layer of a device in mass-storage mode";
  UsbLocation where;
  ASSERT_TRUE(UsbLocation::FromLayer(layer, where));
  auto storage = platform::CreateLinuxBlockStorage();
  std::vector<platform::BlockDisk> disks;
  ASSERT_EQ(storage->ListDisks(where, -1, disks), 0);
  ASSERT_FALSE(disks.empty());
  UsbStorage functions(*storage);
  for (const auto& disk : disks)
    if (disk.HasMedium()) {
      EXPECT_GT(functions.GetDiskSpace(disk.volumePath, nullptr), 0u) << disk.volumePath;
    }
}

}  // namespace
}  // namespace tessel
