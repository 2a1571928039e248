#pragma once
// The chip families of the devices this tool serves, in one table: the family
// code (a package's chip, a device's type), the name people know it by, and
// the four characters its loader answers the chip-information command with.
// Every place that shows or compares a chip reads it from here.
#include <cstdint>
#include <span>
#include <string>

namespace tessel {

struct ChipFamily {
  uint32_t code;
  const char* name;      // "RK29"
  const char* chipInfo;  // the first four bytes of the chip-information reply: "X092"
};

std::span<const ChipFamily> ChipFamilies();
// nullptr for a code the table does not name.
const ChipFamily* FindChipFamily(uint32_t code);

// The family code whose chip-information text the first four bytes of `info`
// are; 0 when no family of the table answers so.
uint32_t FamilyCodeOfChipInfo(const uint8_t* info);
// The chip a device's chip information names: a family of the table, else
// the four bytes read as a little-endian code (newer chips report it so).
uint32_t ChipOfChipInfo(const uint8_t* info);

// The name of a chip for people: the table's name ("RK32"); for another code
// whose four bytes are letters and digits, "RK" and those bytes, most
// significant first (0x33323838 is RK3288); empty for any other code.
std::string ChipName(uint32_t code);
// The name with the code: "RK32 (0x80)", "RK3288 (0x33323838)"; only the
// code for one without a name: "0x350A".
std::string ChipText(uint32_t code);
// A family name of the table, "RK" and four letters or digits, or a number
// ("0x80", "128"); false for anything else.
bool ChipCodeFromName(const std::string& text, uint32_t& chip);
// "the package is for RK3288 (0x33323838), the device is RK32 (0x80)".
std::string ChipMismatchText(uint32_t packageChip, const uint8_t* chipInfo);

}  // namespace tessel
