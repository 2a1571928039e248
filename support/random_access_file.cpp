/*
 * ReadOnlyFile owns a descriptor and the size taken when it was opened, and it bounds every
 * positioned read by that size. It can be moved but not copied, and a moved-from object is left
 * closed. OutputFile owns one created file, keeps the highest offset written as its end, and
 * latches the first error: after any failure every write and resize is refused, and LastError
 * keeps the text of that first failure. SystemError reads the current errno, so it must run before
 * any other call that may change errno.
 */
#include "support/random_access_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tessel {

namespace {
std::string SystemError(const char* what, const std::string& path) {
  // O_NOFOLLOW's refusal reads "too many levels of symbolic links": say what it is.
  if (errno == ELOOP) return std::string(what) + " " + path + ": it is a symbolic link, which is not followed";
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}
}  // namespace

ReadOnlyFile::~ReadOnlyFile() { Close(); }

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool ReadOnlyFile::Open(const std::string& path, std::string* error) {
  Close();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = SystemError("cannot open", path);
    return false;
  }
  struct stat st {};
  // The error text is built before close, which may change errno.
  if (::fstat(fd, &st) != 0) {
    if (error) *error = SystemError("cannot read the size of", path);
    ::close(fd);
    return false;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // The status does not give a block device's capacity, so the end is found by seeking. A failed
  // seek gives size 0.
  if (S_ISBLK(st.st_mode)) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    size = end > 0 ? static_cast<uint64_t>(end) : 0;
  }
  fd_ = fd;
  size_ = size;
  return true;
}

void ReadOnlyFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

bool ReadOnlyFile::ReadAt(uint64_t offset, void* buffer, size_t length) const {
  // Written so that no sum can overflow. With size 100, offset 90 and length 20, the test 20 > 100
  // - 90 refuses the read.
  if (fd_ < 0 || offset > size_ || length > size_ - offset) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const ssize_t got = ::pread(fd_, out, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // A return of 0 means the file ended early, so the read fails instead of coming back short.
    if (got <= 0) return false;
    out += got;
    offset += static_cast<uint64_t>(got);
    length -= static_cast<size_t>(got);
  }
  return true;
}

void ReadOnlyFile::AdviseSequential() const {
  if (fd_ >= 0) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool OutputFile::Create(const std::string& path, std::string* error) {
  // A file still open from an earlier Create is closed without checking the result, and all
  // failure state is cleared.
  if (fd_ >= 0) ::close(fd_);
  path_ = path;
  end_ = 0;
  failed_ = false;
  error_.clear();
  // A link in the place of an output (put there by someone else, in a shared folder)
  // would turn the truncation on whatever it points at.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    Fail("cannot create");
    if (error) *error = error_;
    return false;
  }
  return true;
}

bool OutputFile::Fail(const char* what) {
  // Only the first failure's text is kept, so LastError names the cause and not a later
  // consequence of it.
  if (!failed_) error_ = SystemError(what, path_);
  failed_ = true;
  return false;
}

bool OutputFile::WriteAt(uint64_t offset, const void* data, size_t length) {
  if (fd_ < 0 || failed_) return false;
  const auto* in = static_cast<const uint8_t*>(data);
  uint64_t at = offset;
  size_t left = length;
  while (left > 0) {
    const ssize_t put = ::pwrite(fd_, in, left, static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return Fail("cannot write");
    in += put;
    at += static_cast<uint64_t>(put);
    left -= static_cast<size_t>(put);
  }
  // Writes only ever raise end_: writing bytes 0 to 9 after bytes 100 to 199 leaves end_ at 200.
  end_ = std::max(end_, at);
  return true;
}

bool OutputFile::Append(const void* data, size_t length) { return WriteAt(end_, data, length); }

bool OutputFile::SetSize(uint64_t length) {
  if (fd_ < 0 || failed_) return false;
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return Fail("cannot set the size of");
  // Unlike WriteAt, this can lower end_, so the next Append lands at the new length.
  end_ = length;
  return true;
}

bool OutputFile::Close() {
  // When the file is already closed, the earlier outcome is reported again.
  if (fd_ < 0) return !failed_;
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) Fail("cannot close");
  return !failed_;
}

}  // namespace tessel
