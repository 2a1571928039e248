/*
 * Lookups over one static table of chip families: by code, by the four-byte chip-information text
 * a device returns, and by name. A code the table lacks is shown and parsed as "RK" followed by
 * four digits or capital letters, packed most significant byte first. ChipText appends the
 * hexadecimal code to that name, and ChipMismatchText combines the texts for a package and a
 * device.
 */
#include "image/chip_families.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/le_bytes.h"

namespace tessel {

namespace {

constexpr ChipFamily kFamilies[] = {
    {0x10, "RK27", "72KR"},     {0x11, "RKCAYMAN", "A372"}, {0x20, "RK28", "82KR"},    {0x21, "RK281X", "X182"},
    {0x22, "RKPANDA", "B282"},  {0x30, "RKNANO", "onan"},   {0x31, "RKSMART", "C262"}, {0x40, "RKCROWN", "CRON"},
    {0x50, "RK29", "X092"},     {0x51, "RK292X", "X292"},   {0x60, "RK30", "A003"},    {0x61, "RK30B", "A013"},
    {0x70, "RK31", "B013"},     {0x80, "RK32", "A023"},
};

// Only digits and upper-case letters count, so a code containing any other byte gets no generated
// name.
bool IsNameCharacter(uint8_t c) { return std::isdigit(c) || std::isupper(c); }

}  // namespace

std::span<const ChipFamily> ChipFamilies() { return kFamilies; }

const ChipFamily* FindChipFamily(uint32_t code) {
  for (const ChipFamily& f : kFamilies)
    if (f.code == code) return &f;
  return nullptr;
}

uint32_t FamilyCodeOfChipInfo(const uint8_t* info) {
  for (const ChipFamily& f : kFamilies)
    if (std::memcmp(f.chipInfo, info, 4) == 0) return f.code;
  return 0;
}

uint32_t ChipOfChipInfo(const uint8_t* info) {
  const uint32_t family = FamilyCodeOfChipInfo(info);
  return family ? family : le::Get32(info);
}

std::string ChipName(uint32_t code) {
  if (const ChipFamily* f = FindChipFamily(code)) return f->name;
  std::string name = "RK";
  // Walks the bytes from the most significant down; a single byte outside the allowed characters
  // yields an empty name rather than a partial one.
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto c = static_cast<uint8_t>(code >> shift);
    if (!IsNameCharacter(c)) return {};
    name.push_back(static_cast<char>(c));
  }
  return name;
}

std::string ChipText(uint32_t code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", code);
  const std::string name = ChipName(code);
  return name.empty() ? hex : name + " (" + hex + ")";
}

bool ChipCodeFromName(const std::string& text, uint32_t& chip) {
  for (const ChipFamily& f : kFamilies) {
    if (text == f.name) {
      chip = f.code;
      return true;
    }
  }
  // "RK3288" packs its four trailing characters, most significant first, into 0x33323838.
  if (text.size() == 6 && text.compare(0, 2, "RK") == 0) {
    uint32_t code = 0;
    for (size_t i = 2; i < 6; ++i) {
      if (!IsNameCharacter(static_cast<uint8_t>(text[i]))) return false;
      code = (code << 8) | static_cast<uint8_t>(text[i]);
    }
    chip = code;
    return true;
  }
  // Signs are refused because strtoull would accept them and negate the value.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal; trailing characters or a value
  // above 32 bits fail.
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end != 0 || v > 0xFFFFFFFFull) return false;
  chip = static_cast<uint32_t>(v);
  return true;
}

std::string ChipMismatchText(uint32_t packageChip, const uint8_t* chipInfo) {
  return "the package is for " + ChipText(packageChip) + ", the device is " + ChipText(ChipOfChipInfo(chipInfo));
}

}  // namespace tessel
