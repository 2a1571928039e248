#include <openssl/evp.h>

#include "tak.h"

namespace {
constexpr int kDigestSize = 16;
constexpr char kHex[] = "0123456789abcdef";

// Writes exactly 33 bytes: the documented minimum of the caller's buffer. (The original
// assumed 128 bytes and so could write past a 33-byte buffer.)
void Md5Hex(const char* data, int length, char* hex) {
  hex[0] = '\0';
  if (length < 0 || (data == nullptr && length != 0)) return;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data, static_cast<size_t>(length), digest, &size, EVP_md5(), nullptr) != 1 ||
      size != kDigestSize)
    return;
  for (int i = 0; i < kDigestSize; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  hex[2 * kDigestSize] = '\0';
}
}  // namespace

extern "C" TAK_API void TAK_MD5(const char* data, int length, char* const hex) {
  if (hex != nullptr) Md5Hex(data, length, hex);
}
