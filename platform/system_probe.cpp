/*
 * Answers questions about device access by reading files below a root folder: udev rule files and
 * udev's control socket, logind's seat0 record, and a USB device's power/control attribute. Under
 * maps each absolute path below that root. The user and group checks and FreeBytes ask the running
 * system directly, whatever the root.
 */
#include "platform/system_probe.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/linux_device_api.h"

namespace tessel::platform {

namespace {

std::string Under(const std::string& root, const std::string& path) {
  // With root "/img/", the path "/run/udev/control" becomes "/img/run/udev/control"; the root's
  // one trailing slash is dropped so no "//" appears.
  if (root.empty() || root == "/") return path;
  return (root.back() == '/' ? root.substr(0, root.size() - 1) : root) + path;
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

const std::vector<std::string>& UdevRuleFolders() {
  static const std::vector<std::string> folders = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                                   "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
                                                   "/lib/udev/rules.d"};
  return folders;
}

std::string FindUdevRule(const std::string& root, const std::string& name) {
  for (const auto& folder : UdevRuleFolders()) {
    const std::string path = Under(root, folder + "/" + name);
    // The first folder in precedence order that holds a regular file of that name wins.
    if (IsFile(path)) return path;
  }
  return {};
}

bool UdevRunning(const std::string& root) {
  struct stat st {};
  return ::stat(Under(root, "/run/udev/control").c_str(), &st) == 0;
}

long ActiveSeatUser(const std::string& root) {
  std::ifstream in(Under(root, "/run/systemd/seats/seat0"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ACTIVE_UID=", 0) != 0) continue;
    char* end = nullptr;
    const char* digits = line.c_str() + 11;
    const long uid = std::strtol(digits, &end, 10);
    // Only the first ACTIVE_UID line counts: "ACTIVE_UID=1000" gives 1000, while an empty value or
    // trailing text gives -1.
    return end != digits && *end == 0 && uid >= 0 ? uid : -1;
  }
  return -1;
}

uint32_t CurrentUser() { return static_cast<uint32_t>(::getuid()); }

bool InGroup(const std::string& group) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  // The effective group is checked on its own, since getgroups is not required to list it.
  if (::getegid() == found->gr_gid) return true;
  // A first call with size 0 returns how many supplementary groups there are; the second call
  // fills the vector, and only as many entries as it returns are scanned.
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<size_t>(i)] == found->gr_gid) return true;
  return false;
}

std::string UsbPowerControl(const std::string& root, const UsbLocation& device) {
  std::string value;
  // A failed read leaves value empty, which is the answer for a device without the attribute.
  ReadSysfsText(Under(root, "/sys/bus/usb/devices/" + SysfsDeviceName(device) + "/power/control"), value);
  return value;
}

bool FreeBytes(const std::string& path, uint64_t& bytes) {
  std::string at = path;
  while (!at.empty()) {
    struct statvfs vfs {};
    if (::statvfs(at.c_str(), &vfs) == 0) {
      bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      return true;
    }
    if (at == "/") return false;
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    const size_t slash = at.rfind('/');
    if (slash == std::string::npos) return false;  // a relative path names no parent to try
    // When statvfs fails, the search walks up one folder at a time: "/a/b/" becomes "/a", then
    // "/", and a failure at "/" gives false.
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
  return false;
}

}  // namespace tessel::platform
