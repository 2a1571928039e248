#pragma once
// Checksums and the block scrambling of the loader and ID-block formats.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessel {

using Rc4Key = std::array<uint8_t, 16>;

// The ID-block key devices of this family expect; the shipped default of the
// configuration setting "IDB_RC4_KEY" (section "System").
inline constexpr Rc4Key kDefaultIdbRc4Key = {0x7C, 0x4E, 0x03, 0x04, 0x55, 0x05, 0x09, 0x07,
                                             0x2D, 0x2C, 0x7B, 0x38, 0x17, 0x0D, 0x17, 0x11};

// MSB-first CRC-32 with polynomial 0x04C10DB7, initial value 0, no final XOR.
uint32_t LoaderCrc32(const uint8_t* data, size_t length, uint32_t crc = 0);
// CRC-16/XMODEM: polynomial 0x1021, initial value 0.
uint16_t Crc16Xmodem(const uint8_t* data, size_t length);
// CRC-16/CCITT-FALSE: polynomial 0x1021, initial value 0xFFFF.
uint16_t Crc16Ccitt(const uint8_t* data, size_t length);
// Standard (zlib/UEFI) CRC-32, as the GUID partition table uses it.
uint32_t Crc32(const uint8_t* data, size_t length, uint32_t crc = 0);

// RC4 over `length` bytes in place; the key schedule restarts on every call, so
// every block is scrambled on its own. Applying it twice restores the data.
void Rc4Block(uint8_t* buffer, size_t length, const Rc4Key& key = kDefaultIdbRc4Key);
// Same with a key of any length from 1 to 256 bytes.
void Rc4Block(uint8_t* buffer, size_t length, const uint8_t* key, size_t keyLength);
// Scrambles (or descrambles) every complete 512-byte block of the buffer.
void Rc4Blocks512(uint8_t* buffer, size_t length, const Rc4Key& key);

// Reads the 32-hexadecimal-digit form of a key (spaces allowed between bytes).
bool ParseRc4Key(std::string_view text, Rc4Key& key);

}  // namespace tessel
