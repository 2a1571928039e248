#pragma once
// The UID record a device gets with its ID block (30 bytes): the first 8 bytes
// of the configured prefix (random bytes where it is shorter), the time in
// seconds (low 32 bits), a new random GUID as laid out in memory, and the
// CRC16 (CCITT) of the 28 bytes before it, all little-endian.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "flashing/rk_device.h"

namespace tessel {

using UidRecord = std::array<uint8_t, kUidSize>;

// A random byte; the default draws from the system's random source.
using RandomByteSource = std::function<uint8_t()>;

UidRecord CreateUidRecord(const std::string& prefix, uint64_t nowSeconds, const RandomByteSource& random = {});

}  // namespace tessel
