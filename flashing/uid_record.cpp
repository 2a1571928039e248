/*
 * Builds the UID record: up to 8 prefix bytes padded with random bytes, the low 32 bits of the
 * time, a random version-4 GUID and a CRC16 over everything before it. Random bytes come from the
 * caller's source, or from std::random_device when none is given.
 */
#include "flashing/uid_record.h"

#include <algorithm>
#include <random>

#include "image/checksums.h"
#include "image/le_bytes.h"

namespace tessel {

namespace {

// Byte offsets in the record: prefix 0–7, time 8–11, GUID 12–27, CRC 28–29.
constexpr size_t kPrefixBytes = 8;
constexpr size_t kTimeAt = 8;
constexpr size_t kGuidAt = 12;
constexpr size_t kGuidBytes = 16;
constexpr size_t kCrcAt = 28;

}  // namespace

UidRecord CreateUidRecord(const std::string& prefix, uint64_t nowSeconds, const RandomByteSource& random) {
  std::random_device device;
  // The fallback draws from device, which lives only for this call.
  const RandomByteSource draw = random ? random : RandomByteSource([&device] { return static_cast<uint8_t>(device()); });
  UidRecord r{};
  // A longer prefix is cut to 8 bytes, and only the missing bytes of a shorter one are random.
  const size_t given = std::min(prefix.size(), kPrefixBytes);
  std::copy_n(prefix.begin(), given, r.begin());
  for (size_t i = given; i < kPrefixBytes; ++i) r[i] = draw();
  le::Put32(&r[kTimeAt], static_cast<uint32_t>(nowSeconds));
  for (size_t i = 0; i < kGuidBytes; ++i) r[kGuidAt + i] = draw();
  // A version-4 GUID: Data3's high nibble (the high byte of a little-endian
  // u16) is 4; Data4 starts with the bits 10.
  r[kGuidAt + 7] = static_cast<uint8_t>((r[kGuidAt + 7] & 0x0F) | 0x40);
  // Keeps the low six bits of Data4's first byte and sets the top two to 10.
  r[kGuidAt + 8] = static_cast<uint8_t>((r[kGuidAt + 8] & 0x3F) | 0x80);
  // Stored little-endian after the 28 bytes it covers.
  le::Put16(&r[kCrcAt], Crc16Ccitt(r.data(), kCrcAt));
  return r;
}

}  // namespace tessel
