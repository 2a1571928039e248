/*
 * Reads the sysfs entries of USB devices. It turns a bus and port chain into the kernel's device
 * name, lists a device folder's interface subfolders by interface number, and reads attribute
 * files up to a size limit. RealLinuxDeviceApi binds the call table to the real POSIX functions
 * once for the program's life. SysfsInterfaces builds on SubFolders and the interface-name parser,
 * and ReadSysfsText builds on ReadSysfsBytes.
 */
#include "platform/linux_device_api.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>

namespace tessel::platform {

namespace fs = std::filesystem;

namespace {

constexpr size_t kTextAttributeBytes = 4096;  // a sysfs attribute is at most a page

// Thin wrappers give the table functions of exactly its pointer types; open is called without a
// mode argument.
int RealOpen(const char* path, int flags) { return ::open(path, flags); }
int RealClose(int fd) { return ::close(fd); }
int RealIoctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int RealFstat(int fd, struct stat* st) { return ::fstat(fd, st); }

// Interface folders are named "<device>:<configuration>.<interface>".
bool InterfaceNumberOf(const std::string& name, const std::string& device, int& number) {
  // The name must start with the device name followed directly by ':'. So "1-2" does not claim
  // "1-2.3:1.0", whose character after "1-2" is '.'.
  if (name.size() <= device.size() + 1 || name.compare(0, device.size(), device) != 0 ||
      name[device.size()] != ':')
    return false;
  // Only the text after the first '.' that follows the ':' is read as the interface number; the
  // configuration part before it is not checked.
  const size_t dot = name.find('.', device.size() + 1);
  if (dot == std::string::npos) return false;
  const char* begin = name.data() + dot + 1;
  const char* end = name.data() + name.size();
  const auto [next, ec] = std::from_chars(begin, end, number);
  // The whole remainder must be digits in 0-255, so "1-2:1.0x", "1-2:1.300" and "1-2:1.-1" are
  // refused.
  return ec == std::errc() && next == end && number >= 0 && number < 256;
}

}  // namespace

const LinuxDeviceApi& RealLinuxDeviceApi() {
  // A function-local static is built once, on the first call, and then shared by every caller.
  static const LinuxDeviceApi api{RealOpen, RealClose, RealIoctl, RealFstat};
  return api;
}

std::string SysfsDeviceName(const UsbLocation& where) {
  // Root hubs have no ports and are named "usb<bus>".
  if (where.ports.empty()) return "usb" + std::to_string(where.bus);
  std::string name = std::to_string(where.bus) + "-" + std::to_string(where.ports[0]);
  // The first port follows the bus after '-', and later ports follow after '.': bus 1 with ports 2
  // and 3 gives "1-2.3".
  for (size_t i = 1; i < where.ports.size(); ++i) name += "." + std::to_string(where.ports[i]);
  return name;
}

std::vector<std::string> SubFolders(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // An error opening or advancing the iterator ends the listing with what was gathered so far; a
  // missing folder gives an empty list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    // Links are skipped, and an entry whose type cannot be read counts as not a folder.
    if (it->is_symlink(e) || !it->is_directory(e)) continue;
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<SysfsInterface> SysfsInterfaces(const std::string& deviceFolder, int interfaceNumber) {
  std::vector<SysfsInterface> out;
  const std::string device = fs::path(deviceFolder).filename().string();
  for (const std::string& name : SubFolders(deviceFolder)) {
    int number = -1;
    if (!InterfaceNumberOf(name, device, number)) continue;
    if (interfaceNumber >= 0 && number != interfaceNumber) continue;
    out.push_back({number, deviceFolder + "/" + name});
  }
  // As text, "x:1.10" sorts before "x:1.2", so the list is sorted again by number; stable_sort
  // keeps equal numbers in name order.
  std::stable_sort(out.begin(), out.end(),
                   [](const SysfsInterface& a, const SysfsInterface& b) { return a.number < b.number; });
  return out;
}

bool ReadSysfsBytes(const std::string& path, std::string& out, size_t maxBytes) {
  out.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // The string is grown to the limit, filled by a single read, then cut down to the bytes actually
  // read.
  out.resize(maxBytes);
  in.read(out.data(), static_cast<std::streamsize>(maxBytes));
  out.resize(static_cast<size_t>(in.gcount()));
  // A short file sets eofbit and failbit, which is normal here; only badbit counts as a read
  // error.
  return !in.bad();
}

bool ReadSysfsText(const std::string& path, std::string& out) {
  if (!ReadSysfsBytes(path, out, kTextAttributeBytes)) return false;
  // Trailing newlines, spaces, tabs and null bytes are stripped; leading white space stays.
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t' || out.back() == '\0'))
    out.pop_back();
  return true;
}

}  // namespace tessel::platform
