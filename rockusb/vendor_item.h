#pragma once
// Items of the device's vendor storage (the serial number is item 1), read over
// Rockusb. An item travels as {u16 id, u16 0, u16 data size, u16 0, data},
// little-endian, in a buffer of whole sectors.
#include <cstdint>
#include <string>
#include <vector>

#include "rockusb/rk_comm.h"

namespace tessel {

inline constexpr uint16_t kSerialNumberItem = 1;
inline constexpr size_t kVendorItemHeaderSize = 8;
// Capability byte 0 bit 4: the loader reads vendor storage and RPMB items.
inline constexpr uint8_t kCapabilityVendorStorage = 0x10;

enum VendorItemError : int {
  kVendorItemOk = 0,
  kVendorItemNotReady = 1,   // the readiness test failed
  kVendorItemIdMismatch = 3,
  kVendorItemTooLarge = 4,   // the item is larger than the caller's capacity
  // negative values: the Rockusb code of the failed read
};

// Bytes of the item buffer for a data capacity: whole sectors with room for the header.
size_t VendorItemBufferSize(size_t capacity);

// Tests readiness, reads the capability and then the item: with the
// vendor-storage capability through the vendor-storage command, else through
// the logical-block form (LBA 0xFFF00000 | id, sub code 1). The reply must
// carry the same id and at most `capacity` data bytes. Every failure writes one
// line to log. Returns a VendorItemError or a negative Rockusb code.
int ReadVendorItem(CRKComm& comm, const std::string& path, uint16_t id, uint8_t area,
                   size_t capacity, std::vector<uint8_t>& data, LogFile* log);

// Item 1 of area 0 as text, up to its first zero byte.
int ReadSerialNumber(CRKComm& comm, const std::string& path, std::string& serial, LogFile* log);

}  // namespace tessel
