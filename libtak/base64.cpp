#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "boundary.h"
#include "tak.h"

namespace {
using tessel::tak::NoThrow;

int CheckArguments(const unsigned char* data, int length, unsigned char** out, int* outLength) {
  if (data == nullptr || out == nullptr || outLength == nullptr) return TAK_ERR_NULL_POINTER;
  if (length <= 0) return TAK_ERR_INVALID_LENGTH;
  return TAK_OK;
}

int Encode(const unsigned char* data, int length, unsigned char** out, int* outLength) {
  if (const int bad = CheckArguments(data, length, out, outLength)) return bad;
  const long long textLength = 4LL * ((length + 2LL) / 3);
  if (textLength >= INT_MAX) return TAK_ERR_INVALID_LENGTH;
  auto* text = static_cast<unsigned char*>(TAK_Alloc(static_cast<int>(textLength) + 1));
  if (text == nullptr) return TAK_ERR_OUT_OF_MEMORY;
  // The one-shot encoder writes no line breaks, only the text and a terminator.
  *outLength = EVP_EncodeBlock(text, data, length);
  *out = text;
  return TAK_OK;
}

// Decodes the whole text; the count is -1 when it is not valid Base64 (bad characters,
// bad padding, a length that is no multiple of four after white space is dropped).
int DecodedCount(EVP_ENCODE_CTX* ctx, const unsigned char* text, int length, unsigned char* out) {
  EVP_DecodeInit(ctx);
  int written = 0;
  if (EVP_DecodeUpdate(ctx, out, &written, text, length) < 0) return -1;
  int last = 0;
  if (EVP_DecodeFinal(ctx, out + written, &last) < 0) return -1;
  return written + last;
}

int Decode(const unsigned char* text, int length, unsigned char** out, int* outLength) {
  if (const int bad = CheckArguments(text, length, out, outLength)) return bad;
  if (length == INT_MAX) return TAK_ERR_INVALID_LENGTH;
  std::unique_ptr<EVP_ENCODE_CTX, tessel::tak::FreeWith<EVP_ENCODE_CTX_free>> ctx(EVP_ENCODE_CTX_new());
  if (!ctx) return TAK_ERR_BASE64_CONTEXT;
  auto* bytes = static_cast<unsigned char*>(TAK_Alloc(length + 1));
  if (bytes == nullptr) return TAK_ERR_OUT_OF_MEMORY;
  *outLength = DecodedCount(ctx.get(), text, length, bytes);
  *out = bytes;
  return TAK_OK;
}
}  // namespace

extern "C" {

TAK_API int TAK_EncBase64(const unsigned char* data, int length, unsigned char** out, int* outLength) {
  return NoThrow<int>(TAK_ERR_OUT_OF_MEMORY, [&] { return Encode(data, length, out, outLength); });
}

TAK_API int TAK_DecBase64(const unsigned char* text, int length, unsigned char** out, int* outLength) {
  return NoThrow<int>(TAK_ERR_OUT_OF_MEMORY, [&] { return Decode(text, length, out, outLength); });
}

}  // extern "C"
