#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "boundary.h"
#include "tak.h"

namespace {
using tessel::tak::NoThrow;

constexpr int kPkcs1Overhead = 11;

using tessel::tak::FreeWith;
using Pkey = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX_free>>;

// An encrypted private key is refused at once instead of prompting on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

Pkey ReadKey(const char* pem, bool isPrivate) {
  std::unique_ptr<BIO, FreeWith<BIO_free>> bio(BIO_new_mem_buf(pem, -1));
  if (!bio) return nullptr;
  Pkey key(isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr)
                     : PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassphrase, nullptr));
  if (key && (!EVP_PKEY_is_a(key.get(), "RSA") || EVP_PKEY_get_size(key.get()) <= kPkcs1Overhead))
    key.reset();
  return key;
}

// OpenSSL 3.2 and later answer a piece with a bad PKCS #1 v1.5 padding with random bytes
// instead of an error ("implicit rejection"); the library's callers are promised an error.
// The switch is asked for by name, so that a library built against an older OpenSSL still
// turns it off when it runs with a newer one; a provider without it fails bad padding anyway.
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
constexpr const char* kImplicitRejection = OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION;
#else
constexpr const char* kImplicitRejection = "implicit-rejection";
#endif

bool RejectBadPaddingExplicitly(EVP_PKEY_CTX* ctx) {
  const OSSL_PARAM* settable = EVP_PKEY_CTX_settable_params(ctx);
  if (settable == nullptr || OSSL_PARAM_locate_const(settable, kImplicitRejection) == nullptr) return true;
  unsigned int off = 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(kImplicitRejection, &off), OSSL_PARAM_construct_end()};
  return EVP_PKEY_CTX_set_params(ctx, params) == 1;
}

PkeyCtx Pkcs1Context(EVP_PKEY* key, bool encrypt) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return nullptr;
  const int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
  if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return nullptr;
  if (!encrypt && !RejectBadPaddingExplicitly(ctx.get())) return nullptr;
  return ctx;
}

// Processes data piece by piece into out (capacity bytes) and gives the total length, or
// -1 when a piece fails or would not fit. scratch holds one piece's result.
long long RunPieces(EVP_PKEY_CTX* ctx, bool encrypt, const unsigned char* data, int length,
                    std::vector<unsigned char>& scratch, unsigned char* out, size_t capacity) {
  const int k = static_cast<int>(scratch.size());
  const int piece = encrypt ? k - kPkcs1Overhead : k;
  size_t total = 0;
  for (long long offset = 0; offset < length; offset += piece) {
    const int inLength = static_cast<int>(std::min<long long>(piece, length - offset));
    if (!encrypt && inLength < k) return -1;
    size_t resultLength = scratch.size();
    const int rc = encrypt ? EVP_PKEY_encrypt(ctx, scratch.data(), &resultLength, data + offset, inLength)
                           : EVP_PKEY_decrypt(ctx, scratch.data(), &resultLength, data + offset, inLength);
    if (rc != 1 || resultLength > capacity - total) return -1;
    std::memcpy(out + total, scratch.data(), resultLength);
    total += resultLength;
  }
  return static_cast<long long>(total);
}

int Rsa(bool encrypt, const char* pem, int length, const char* data, int* outLength, char** out) {
  if (pem == nullptr || data == nullptr || outLength == nullptr || out == nullptr)
    return TAK_ERR_NULL_POINTER;
  if (length <= 0) return TAK_ERR_INVALID_LENGTH;
  const Pkey key = ReadKey(pem, !encrypt);
  if (!key) return encrypt ? TAK_ERR_READ_PUBLIC_KEY : TAK_ERR_READ_PRIVATE_KEY;
  const int failed = encrypt ? TAK_ERR_PUBLIC_ENCRYPT : TAK_ERR_PRIVATE_DECRYPT;
  const int k = EVP_PKEY_get_size(key.get());
  const long long size = (static_cast<long long>(length) / (k - kPkcs1Overhead) + 1) * k + 1;
  if (size > INT_MAX) return TAK_ERR_INVALID_LENGTH;
  const PkeyCtx ctx = Pkcs1Context(key.get(), encrypt);
  if (!ctx) return failed;
  auto* result = static_cast<char*>(TAK_Alloc(static_cast<int>(size)));
  if (result == nullptr) return TAK_ERR_OUT_OF_MEMORY;
  std::vector<unsigned char> scratch(static_cast<size_t>(k));
  const long long total = RunPieces(ctx.get(), encrypt, reinterpret_cast<const unsigned char*>(data),
                                    length, scratch, reinterpret_cast<unsigned char*>(result),
                                    static_cast<size_t>(size) - 1);
  OPENSSL_cleanse(scratch.data(), scratch.size());
  if (total < 0) {
    TAK_Free(result);
    *out = nullptr;
    return failed;
  }
  *outLength = static_cast<int>(total);
  *out = result;
  return TAK_OK;
}
}  // namespace

extern "C" {

TAK_API int TAK_EncRSA(const char* publicKeyPem, int length, const char* data, int* outLength, char** out) {
  return NoThrow<int>(TAK_ERR_OUT_OF_MEMORY,
                      [&] { return Rsa(true, publicKeyPem, length, data, outLength, out); });
}

TAK_API int TAK_DecRSA(const char* privateKeyPem, int length, const char* data, int* outLength, char** out) {
  return NoThrow<int>(TAK_ERR_OUT_OF_MEMORY,
                      [&] { return Rsa(false, privateKeyPem, length, data, outLength, out); });
}

}  // extern "C"
