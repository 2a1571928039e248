#pragma once
// What the fuzz targets share: a reader that hands out the fuzzer's bytes as
// numbers and pieces (zeros once they run out, so every input is a complete
// run), and a file in memory for the parsers that read from a path.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tessel::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t Left() const { return size_ - at_; }
  uint8_t Byte() {
    return at_ < size_ ? data_[at_++] : 0;
  }
  bool Bool() { return Byte() & 1; }
  // Each read in a statement of its own: the order of two reads in one
  // expression is the compiler's choice, and the fuzzing build (clang) and the
  // replaying one must take the same bytes for the same number.
  uint16_t U16() {
    const uint16_t low = Byte();
    return static_cast<uint16_t>(low | Byte() << 8);
  }
  uint32_t U32() {
    const uint32_t low = U16();
    return low | static_cast<uint32_t>(U16()) << 16;
  }
  // A number in [0, limit), limit > 0.
  uint32_t Below(uint32_t limit) { return U32() % limit; }
  // n bytes (zeros after the end of the input).
  std::vector<uint8_t> Bytes(size_t n) {
    std::vector<uint8_t> out(n, 0);
    const size_t take = std::min(n, Left());
    if (take) std::memcpy(out.data(), data_ + at_, take);
    at_ += take;
    return out;
  }
  // Fills the buffer as Bytes does.
  void Fill(uint8_t* out, size_t n) {
    const size_t take = std::min(n, Left());
    if (take) std::memcpy(out, data_ + at_, take);
    if (n > take) std::memset(out + take, 0, n - take);
    at_ += take;
  }
  // A piece whose length (below maxLength) comes first.
  std::vector<uint8_t> Piece(size_t maxLength) { return Bytes(Below(static_cast<uint32_t>(maxLength))); }
  std::vector<uint8_t> Rest() { return Bytes(Left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The bytes as a file that only this process sees, named by a path while it lives.
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size) : fd_(memfd_create("fuzz", 0)) {
    size_t done = 0;
    while (fd_ >= 0 && done < size) {
      const ssize_t n = write(fd_, data + done, size - done);
      if (n <= 0) {
        close(fd_);
        fd_ = -1;
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  ~MemoryFile() {
    if (fd_ >= 0) close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

// A folder of this process for the parsers that read files beside others; it
// goes when the process ends. Ends with "/".
inline const std::string& ScratchFolder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessel-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    static const std::string made = pattern;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    return pattern + "/";
  }();
  return folder;
}

// Writes bytes to a file, replacing it.
inline bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace tessel::fuzz
