/*
 * Writes a random version 4 GUID as 36 uppercase hex digits with hyphens, plus a terminator, into
 * the caller's buffer, which must hold 37 wchar_t.
 */
#include <openssl/rand.h>

#include <cstdint>
#include <cwchar>

#include "tak.h"

namespace {
constexpr size_t kGuidChars = 36;
}  // namespace

// A random (version 4, RFC 4122 variant) GUID, the kind the original platform hands out.
extern "C" TAK_API void TAK_GenerateGUID(wchar_t* const out) {
  if (out == nullptr) return;
  unsigned char b[16];
  // If the random source fails, the function returns without touching out.
  if (RAND_bytes(b, sizeof b) != 1) return;
  // These two lines set the version nibble to 4 and the top two bits of byte 8 to binary 10.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // The first three groups are built big-endian, so the text lists bytes 0 to 15 in their own
  // order.
  const uint32_t data1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  const unsigned data2 = (unsigned{b[4]} << 8) | b[5];
  const unsigned data3 = (unsigned{b[6]} << 8) | b[7];
  wchar_t text[kGuidChars + 1];
  const int n = std::swprintf(text, kGuidChars + 1,
                              L"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                              static_cast<unsigned>(data1), data2, data3, b[8], b[9], b[10],
                              b[11], b[12], b[13], b[14], b[15]);
  if (n != static_cast<int>(kGuidChars)) return;
  std::wmemcpy(out, text, kGuidChars + 1);
}
