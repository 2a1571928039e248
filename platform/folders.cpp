/*
 * Works out the program's folders on Linux. The executable's folder comes from /proc/self/exe. The
 * XDG data, config, state and runtime folders each come from their variable when it holds an
 * absolute path, and are otherwise built under the home folder or the temporary folder. HomeFolder
 * tries $HOME, then the password database, then /tmp. PrepareRuntimeFolder makes RuntimeFolder
 * ready for lock files, and MakeFolders creates a folder together with any missing parents.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tessel::platform {

namespace {

// The XDG base-directory rules ignore a variable that is unset, empty or not an
// absolute path.
std::string XdgVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  std::string path(value);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  // A HOME that is unset or relative is passed over in favour of the password database entry for
  // the real user id.
  if (home != nullptr && home[0] == '/') return home;
  // The buffer has a fixed size; if getpwuid_r fails or finds no entry with a home folder, /tmp is
  // returned.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
      result->pw_dir) {
    return result->pw_dir;
  }
  return "/tmp";
}

}  // namespace

std::string AppFolder() {
  std::vector<char> buffer(4096);
  // readlink adds no terminating null, so its length n is used; a result that fills the whole
  // buffer may be cut short and is refused.
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
  std::string path(buffer.data(), static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  // The trailing slash is kept: "/opt/tessel/bin/tessel" gives "/opt/tessel/bin/".
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string DataFolder() {
  const std::string xdg = XdgVariable("XDG_DATA_HOME");
  return xdg.empty() ? HomeFolder() + "/.local/share" : xdg;
}

std::string ConfigHomeFolder() {
  const std::string xdg = XdgVariable("XDG_CONFIG_HOME");
  return xdg.empty() ? HomeFolder() + "/.config" : xdg;
}

std::string SettingsFolder() { return ConfigHomeFolder() + "/TesselUpgrade"; }

std::string StateFolder() {
  const std::string xdg = XdgVariable("XDG_STATE_HOME");
  return xdg.empty() ? HomeFolder() + "/.local/state" : xdg;
}

bool FolderWritable(const std::string& path) {
  // W_OK allows creating entries and X_OK allows reaching them; an empty path is refused before
  // access is called.
  return !path.empty() && ::access(path.c_str(), W_OK | X_OK) == 0;
}

std::string RuntimeFolder() {
  const std::string xdg = XdgVariable("XDG_RUNTIME_DIR");
  if (!xdg.empty()) return xdg;
  // A shared temporary folder lets any user create the lock files first; a folder of
  // this user's own does not.
  std::string temp = XdgVariable("TMPDIR");
  if (temp.empty()) temp = "/tmp";
  // With effective uid 1000 and no usable TMPDIR this is "/tmp/tessel-1000"; it is the same
  // effective uid that PrepareRuntimeFolder checks as owner.
  return temp + "/tessel-" + std::to_string(::geteuid());
}

bool PrepareRuntimeFolder(std::string* why) {
  const std::string folder = RuntimeFolder();
  auto fail = [&](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  // A folder named by XDG_RUNTIME_DIR is only checked to exist and be a folder; its owner and mode
  // are left alone.
  if (!XdgVariable("XDG_RUNTIME_DIR").empty()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail("the runtime folder " + folder + " (XDG_RUNTIME_DIR) is not a folder");
    return true;
  }
  // EEXIST is accepted because the folder may already exist; the checks below decide whether it
  // can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create the lock folder " + folder + ": " + std::strerror(errno));
  struct stat st {};
  // lstat rather than stat, so a symbolic link in the folder's place is seen as a non-folder and
  // refused.
  if (::lstat(folder.c_str(), &st) != 0) return fail("cannot read the lock folder " + folder + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail("the lock folder " + folder + " is not a folder");
  if (st.st_uid != ::geteuid()) return fail("the lock folder " + folder + " belongs to another user");
  // Only the group and other bits are tested; a folder of this user's with mode 0755 is narrowed
  // to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return fail("cannot keep others out of the lock folder " + folder + ": " + std::strerror(errno));
  return true;
}

bool MakeFolders(const std::string& path, int* error) {
  if (path.empty()) {
    if (error) *error = ENOENT;
    return false;
  }
  // Each prefix that ends just before a '/' is created, and then the whole path once pos reaches
  // the size. Starting at 1 skips the empty prefix of an absolute path, so "/x/y" makes "/x" and
  // then "/x/y".
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    // An existing part passes here even if it is a file; a file in the middle makes the next mkdir
    // fail with ENOTDIR.
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      if (error) *error = errno;
      return false;
    }
  }
  struct stat st {};
  // EEXIST from the loop does not prove the last part is a folder, so it is checked here, and
  // anything else reports ENOTDIR.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (error) *error = ENOTDIR;
    return false;
  }
  return true;
}

}  // namespace tessel::platform
