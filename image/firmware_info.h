#pragma once
// What the application shows and checks about a loaded firmware: chip family
// name, version texts, partition sizes against the file table, and the hash
// of the signing key that the loader carries.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image/checksums.h"

namespace tessel {

class BootContainer;
class LogFile;
class UpdateImage;

// The firmware information text's chip: "RK29" for 0x50 and the other codes
// of the chip table (image/chip_families.h); else "RK" and the four bytes of
// the code as characters, most significant first (RK3288).
std::string ChipFamilyName(uint32_t chip);
// "%x.%x.%02x" of major, minor, build; "%u.%u.%02u" when decimal.
std::string FirmwareVersionText(uint32_t version, bool decimal = false);
// "%x.%02x" of the loader version's two low bytes.
std::string LoaderVersionText(uint32_t loaderVersion);

// Every file with a flash address must fit its partition area. On failure
// *tooLargeName holds the offending entry's name ("" when the table could not
// be read) for the caller's message.
bool CheckPartitionSize(const UpdateImage& image, LogFile* log = nullptr,
                        std::string* tooLargeName = nullptr);

struct KeyHash {
  uint16_t keyBits = 0;             // 1024 or 2048
  std::vector<uint8_t> keyData;     // 256 or 512 bytes
  std::array<uint8_t, 32> hash{};   // SHA-1 (20 bytes used) or SHA-256
  size_t hashLength = 0;
  std::array<uint8_t, 256> efuse{}; // one byte per hash bit, least significant first
};

// Finds the signing key in the loader's "FlashBoot" or "FlashData" entry
// (descrambled with `key`), hashes it and expands the hash to the efuse image.
// With a log, the key and the hash are saved beside it as "key.bin" and
// "key_hash.bin".
bool ComputeKeyHash(const BootContainer& boot, KeyHash& out, const Rc4Key& key = kDefaultIdbRc4Key,
                    LogFile* log = nullptr);

}  // namespace tessel
