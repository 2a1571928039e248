/*
 * Wraps an OpenSSL digest context set to MD5 behind an incremental Update/Final pair, and builds
 * the one-shot file and buffer digests and the hex text on that pair. Final leaves the context
 * ready for a new message, so one object can digest several inputs in turn.
 */
#include "support/md5_checksum.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tessel {

struct CMD5Checksum::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
  // Called at construction and after every Final, so the context always holds an MD5 computation
  // in progress.
  void Reset() { EVP_DigestInit_ex(md, EVP_md5(), nullptr); }
};

CMD5Checksum::CMD5Checksum() : ctx_(std::make_unique<Context>()) { ctx_->Reset(); }
CMD5Checksum::~CMD5Checksum() = default;

void CMD5Checksum::Update(const void* data, size_t length) {
  if (length > 0) EVP_DigestUpdate(ctx_->md, data, length);
}

Md5Digest CMD5Checksum::Final() {
  Md5Digest digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_->md, digest.data(), &size);
  ctx_->Reset();
  return digest;
}

bool CMD5Checksum::GetMD5(int fd, uint64_t length, Md5Digest& out) {
  constexpr size_t kPiece = 1 << 20;
  std::vector<uint8_t> buffer(kPiece);
  CMD5Checksum md5;
  uint64_t offset = 0;
  while (offset < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, length - offset));
    // pread leaves the descriptor's file position alone. A file shorter than length makes pread
    // return 0, which ends in false. A length of 0 gives the digest of empty input.
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    md5.Update(buffer.data(), static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
  }
  out = md5.Final();
  return true;
}

std::string CMD5Checksum::GetMD5(int fd, uint64_t length) {
  Md5Digest digest;
  return GetMD5(fd, length, digest) ? ToHex(digest) : std::string();
}

std::string CMD5Checksum::GetMD5(const void* data, size_t length) {
  CMD5Checksum md5;
  md5.Update(data, length);
  return ToHex(md5.Final());
}

std::string CMD5Checksum::ToHex(const Md5Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (uint8_t b : digest) {
    // High nibble first: the byte 0xA5 gives "a5".
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

}  // namespace tessel
