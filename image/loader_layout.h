#pragma once
// On-disk layout of a boot loader file ("BOOT" or "LDR "): header, entry tables
// and entries; the last 4 bytes of the file are its LoaderCrc32.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "image/image_layout.h"

namespace tessel {

// List codes that select one of the loader's entry lists.
enum LoaderListCode : int {
  kList471 = 1,     // sent to a device in Maskrom mode with request 0x471
  kList472 = 2,     // then these with request 0x472
  kListLoader = 4,  // placed in the ID block (FlashData, FlashBoot, FlashHead)
};

struct LoaderListInfo {
  uint8_t count = 0;
  uint32_t offset = 0;
  uint8_t entrySize = 0;
};

struct LoaderHeader {
  static constexpr size_t kSize = 45;  // bytes that are interpreted
  static constexpr uint32_t kMaxLdrMergeVersion = 0x01000000;
  std::array<char, 4> tag{'B', 'O', 'O', 'T'};
  uint16_t headerSize = 0;
  uint32_t version = 0;
  uint32_t mergeVersion = 0;
  ReleaseTime releaseTime;
  uint32_t chip = 0;
  LoaderListInfo list471, list472, listLoader;
  uint8_t signFlag = 0;  // 'S' = signed
  uint8_t rc4Flag = 0;

  static LoaderHeader Decode(const uint8_t* p);
  void Encode(uint8_t* p) const;
  std::string Tag() const { return std::string(tag.data(), tag.size()); }
};

struct LoaderEntry {
  static constexpr size_t kSize = 57;
  static constexpr size_t kNameUnits = 20;
  uint8_t size = kSize;
  uint32_t type = 0;
  std::u16string name;
  uint32_t dataOffset = 0;
  uint32_t dataSize = 0;
  uint32_t delay = 0;

  static LoaderEntry Decode(const uint8_t* p);
  void Encode(uint8_t* p) const;
};

}  // namespace tessel
