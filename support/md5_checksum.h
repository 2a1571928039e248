#pragma once
// MD5 digests (RFC 1321) of files and buffers, over OpenSSL.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tessel {

using Md5Digest = std::array<uint8_t, 16>;

class CMD5Checksum {
 public:
  CMD5Checksum();
  virtual ~CMD5Checksum();
  CMD5Checksum(const CMD5Checksum&) = delete;
  CMD5Checksum& operator=(const CMD5Checksum&) = delete;

  // Streaming use: Update any number of times, then Final (which resets).
  void Update(const void* data, size_t length);
  Md5Digest Final();

  // Digest of the first `length` bytes of an open file, read from offset 0.
  // Empty text (or false) when the file cannot be read that far.
  static std::string GetMD5(int fd, uint64_t length);
  static bool GetMD5(int fd, uint64_t length, Md5Digest& out);
  static std::string GetMD5(const void* data, size_t length);

  // 32 lower-case hexadecimal digits.
  static std::string ToHex(const Md5Digest& digest);

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace tessel
