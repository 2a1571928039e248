#pragma once
// The few POSIX calls the Linux storage and camera backends make on device
// nodes go through this table, so that tests can put a double under them; the
// folders they read (sysfs, /dev, the mount table) are settings for the same
// reason.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/usb_host.h"

namespace tessel::platform {

struct LinuxDeviceApi {
  int (*open)(const char* path, int flags);
  int (*close)(int fd);
  // errno tells the reason when the result is negative.
  int (*ioctl)(int fd, unsigned long request, void* arg);
  int (*fstat)(int fd, struct stat* st);
};

const LinuxDeviceApi& RealLinuxDeviceApi();

struct LinuxPaths {
  std::string sysfs = "/sys";
  std::string dev = "/dev";
  std::string mounts = "/proc/self/mounts";
};

// The kernel's name of a USB device: "1-2.3" for bus 1, port 2, port 3 (the
// layer 1-2-3); "usb1" for the root hub of bus 1.
std::string SysfsDeviceName(const UsbLocation& where);

// One interface of a USB device in sysfs ("1-2.3:1.0").
struct SysfsInterface {
  int number = 0;
  std::string path;  // its folder
};

// The interface folders of the device folder, in interface-number order;
// interfaceNumber >= 0 keeps only that interface.
std::vector<SysfsInterface> SysfsInterfaces(const std::string& deviceFolder, int interfaceNumber);

// At most maxBytes of a file, as they are; false when it cannot be read.
bool ReadSysfsBytes(const std::string& path, std::string& out, size_t maxBytes);
// A small sysfs attribute without its trailing white space; false when it
// cannot be read.
bool ReadSysfsText(const std::string& path, std::string& out);

// The folders directly inside `folder` (symbolic links excluded), sorted by name.
std::vector<std::string> SubFolders(const std::string& folder);

}  // namespace tessel::platform
