/*
 * Maps a tak_error code to a fixed wide English description, or to null for any other value.
 */
#include <iterator>

#include "tak.h"

namespace {
// Indexed by tak_error.
constexpr const wchar_t* kTexts[] = {
    L"no error",
    L"invalid handle",
    L"null pointer",
    L"invalid data length",
    L"out of memory",
    L"convert UNICODE characters to UTF8 characters failure",
    L"failed to create BASE64 codec context",
    L"failed to allocate IO buffer",
    L"failed to create upload thread",
    L"failed to load local file",
    L"failed to get file size",
    L"failed to build multi-part formposts",
    L"failed to start a libcurl easy session",
    L"failed to perform a file transfer",
    L"failed to read RSA public key",
    L"RSA public key encryption failure",
    L"failed to read RSA private key",
    L"RSA private key decryption failure",
    L"failed to set AES encryption key",
    L"failed to set AES decryption key",
};
// The table must have one text per code, so adding an error code without its text stops the build.
static_assert(std::size(kTexts) == TAK_ERR_AES_DECRYPT_KEY + 1);
}  // namespace

extern "C" TAK_API const wchar_t* TAK_GetErrorStr(int code) {
  // Codes outside the table give null; an HTTP status such as 404 returned by an upload is one
  // such code. The texts are static and must not be freed.
  if (code < 0 || code >= static_cast<int>(std::size(kTexts))) return nullptr;
  return kTexts[code];
}
