/*
 * String helpers for paths that accept either separator, and thin wrappers over stat, statvfs,
 * open, read and write. The size and free-space queries store the errno of their last failure in
 * one process-wide atomic, so LastFileError reports the latest such failure from any thread.
 */
#include "support/path_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

namespace tessel {

namespace {
std::atomic<int> g_lastFileError{0};
}  // namespace

std::string PathWithForwardSlashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string PathFileName(std::string_view path) {
  const std::string p = PathWithForwardSlashes(path);
  const size_t slash = p.rfind('/');
  // Example: "a\\b/c.txt" becomes "a/b/c.txt" and yields "c.txt".
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string PathExtension(std::string_view path) {
  // Only the file name is searched, so "dir.d/file" has no extension, and "x.tar.gz" gives "gz".
  const std::string name = PathFileName(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string PathWithSlash(std::string_view path) {
  std::string p = PathWithForwardSlashes(path);
  if (!p.empty() && p.back() != '/') p.push_back('/');
  return p;
}

int PathKind(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder. An empty path counts as missing
  // without any call.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return kPathMissing;
  return S_ISDIR(st.st_mode) ? kPathFolder : kPathFile;
}

bool FileSize64(const std::string& path, uint64_t& size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    g_lastFileError = errno;
    return false;
  }
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

int LastFileError() { return g_lastFileError; }

bool FreeBytesAt(const std::string& path, uint64_t& bytes) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) {
    g_lastFileError = errno;
    return false;
  }
  // f_bavail counts the blocks free to unprivileged users, in units of f_frsize.
  bytes = uint64_t{fs.f_bavail} * fs.f_frsize;
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& content) {
  content.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  try {
    char chunk[65536];
    while (true) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      content.append(chunk, static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory while appending is reported as a failed read instead of escaping as an
    // exception.
    ok = false;
  }
  ::close(fd);
  if (!ok) content.clear();
  return ok;
}

bool WriteWholeFile(const std::string& path, std::string_view content) {
  // Never truncates what a link in the file's place points at.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const char* data = content.data();
  size_t left = content.size();
  bool ok = true;
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes is treated as a failure, because otherwise the loop could spin forever.
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  // close can report a write error that the file system deferred, so a failing close also counts.
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace tessel
