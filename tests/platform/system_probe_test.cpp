// What the doctor reads about the machine, from a made-up root: the seat's
// active user, a device's USB power control, free space of a folder not made yet.
#include "platform/system_probe.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/linux_device_api.h"
#include "testing/temp_folder.h"

namespace tessel::platform {
namespace {

using tessel::testing::TempFolder;
using tessel::testing::WriteBytes;

TEST(SystemProbe, ActiveSeatUserFromLogindsSeatFile) {
  const struct {
    const char* name;
    const char* file;  // nullptr: no file
    long uid;
  } cases[] = {
      {"active user", "# This is private data.\nIS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1000\n", 1000},
      {"nobody active", "IS_SEAT0=1\n", -1},
      {"not a number", "ACTIVE_UID=10x\n", -1},
      {"no logind", nullptr, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    if (c.file) {
      std::filesystem::create_directories(root / "run/systemd/seats");
      WriteBytes(root / "run/systemd/seats/seat0", c.file);
    }
    EXPECT_EQ(ActiveSeatUser(root.Path()), c.uid);
  }
}

TEST(SystemProbe, UsbPowerControlOfTheDevicesSysfsNode) {
  TempFolder root;
  UsbLocation device{1, {2, 3}};
  EXPECT_EQ(SysfsDeviceName(device), "1-2.3");
  EXPECT_EQ(UsbPowerControl(root.Path(), device), "");
  std::filesystem::create_directories(root / "sys/bus/usb/devices/1-2.3/power");
  WriteBytes(root / "sys/bus/usb/devices/1-2.3/power/control", "auto\n");
  EXPECT_EQ(UsbPowerControl(root.Path(), device), "auto");
}

TEST(SystemProbe, FreeBytesOfAFolderNotMadeYetAreThoseOfItsParent) {
  TempFolder folder;
  uint64_t parent = 0, missing = 0;
  ASSERT_TRUE(FreeBytes(folder.Path(), parent));
  ASSERT_TRUE(FreeBytes(folder / "not/made/yet/", missing));
  EXPECT_GT(missing, 0u);
  // The same file system; other writers may change the figure a little meanwhile.
  EXPECT_LT(missing > parent ? missing - parent : parent - missing, 64u * 1024 * 1024);
  EXPECT_FALSE(FreeBytes("relative/path", missing));
}

}  // namespace
}  // namespace tessel::platform
