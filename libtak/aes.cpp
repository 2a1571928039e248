/*
 * Encrypts or decrypts a buffer with AES-256 in CBC mode through OpenSSL's EVP interface, behind
 * two C exports that turn any exception into TAK_ERR_OUT_OF_MEMORY. Aes checks the arguments,
 * copies the input into a zero-filled buffer rounded up to whole 16-byte blocks, and hands it to
 * RunCipher with a zeroed IV. RunCipher writes into a TAK_Alloc buffer that the caller owns on
 * success.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "boundary.h"
#include "tak.h"

namespace {
using tessel::tak::NoThrow;

constexpr int kBlock = 16;

// Zero-padded copy of the data that is wiped when it goes, since it may be plain text.
struct PaddedInput {
  std::vector<unsigned char> bytes;
  PaddedInput(const char* data, int length, size_t padded) : bytes(padded, 0) {
    std::memcpy(bytes.data(), data, static_cast<size_t>(length));
  }
  ~PaddedInput() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The key must point to 32 bytes, the AES-256 key size. Padding is off and the input is always
// whole blocks, so the final call adds nothing and out receives exactly input.bytes.size() bytes.
bool RunCipher(bool encrypt, const char* key, const PaddedInput& input, unsigned char* out) {
  std::unique_ptr<EVP_CIPHER_CTX, tessel::tak::FreeWith<EVP_CIPHER_CTX_free>> ctx(EVP_CIPHER_CTX_new());
  const unsigned char iv[kBlock] = {};
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                                reinterpret_cast<const unsigned char*>(key), iv, encrypt ? 1 : 0) != 1)
    return false;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int written = 0;
  int last = 0;
  return EVP_CipherUpdate(ctx.get(), out, &written, input.bytes.data(),
                          static_cast<int>(input.bytes.size())) == 1 &&
         EVP_CipherFinal_ex(ctx.get(), out + written, &last) == 1;
}

int Aes(bool encrypt, const char* key, int length, const char* data, int* outLength, char** out) {
  if (key == nullptr || data == nullptr || outLength == nullptr || out == nullptr)
    return TAK_ERR_NULL_POINTER;
  if (length <= 0) return TAK_ERR_INVALID_LENGTH;
  // For example, length 20 gives (20 + 15) / 16 * 16 = 32 cipher bytes and size 33. The long long
  // arithmetic cannot overflow even for a length near INT_MAX.
  const long long padded = (length + (kBlock - 1LL)) / kBlock * kBlock;
  if (padded >= INT_MAX) return TAK_ERR_INVALID_LENGTH;
  const PaddedInput input(data, length, static_cast<size_t>(padded));
  // One zero byte more than the cipher text, and the reported length counts it: callers
  // of the original library rely on that length.
  const int size = static_cast<int>(padded) + 1;
  auto* result = static_cast<char*>(TAK_Alloc(size));
  if (result == nullptr) return TAK_ERR_OUT_OF_MEMORY;
  // On failure the buffer is freed and *out is set to null, while *outLength keeps its old value.
  if (!RunCipher(encrypt, key, input, reinterpret_cast<unsigned char*>(result))) {
    TAK_Free(result);
    *out = nullptr;
    return encrypt ? TAK_ERR_AES_ENCRYPT_KEY : TAK_ERR_AES_DECRYPT_KEY;
  }
  *out = result;
  *outLength = size;
  return TAK_OK;
}
}  // namespace

extern "C" {

TAK_API int TAK_EncAES(const char* key, int length, const char* data, int* outLength, char** out) {
  return NoThrow<int>(TAK_ERR_OUT_OF_MEMORY, [&] { return Aes(true, key, length, data, outLength, out); });
}

TAK_API int TAK_DecAES(const char* key, int length, const char* data, int* outLength, char** out) {
  return NoThrow<int>(TAK_ERR_OUT_OF_MEMORY, [&] { return Aes(false, key, length, data, outLength, out); });
}

}  // extern "C"
