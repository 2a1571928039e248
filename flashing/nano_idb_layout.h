#pragma once
// Byte offsets of the nano family's ID-block header sectors where they differ
// from the current chips' (idb_layout.h), and the places of its loader
// entries. Sector 2 is the common layout. All fields are little-endian.
#include <cstddef>
#include <cstdint>

namespace tessel::idb::nano {

inline constexpr char kNanoTag[] = "NANO";  // sector 1, offset 10

// Sector 0: where "NandBoot2" and the two "NandBoot1" copies lie.
inline constexpr size_t kS0NandBoot2First = 56;
inline constexpr size_t kS0NandBoot2Sectors = 60;
inline constexpr size_t kS0NandBoot1First = 64;
inline constexpr size_t kS0NandBoot1Sectors = 68;
inline constexpr size_t kS0NandBoot1Second = 72;
inline constexpr size_t kS0NandBoot1Sectors2 = 76;
inline constexpr size_t kS0NandBoot1Crcs = 80;  // eight u16, one per sector of the NandBoot1 area
inline constexpr uint32_t kNandBoot1At = 4, kNandBoot1SecondAt = 12, kNandBoot2At = 20;  // sectors

// Sector 1 (the tag, disk sizes, loader date and version and the copy
// positions are where the current chips keep them).
inline constexpr size_t kS1ImageMajor = 24;
inline constexpr size_t kS1ImageMinor = 26;
inline constexpr size_t kS1ImageBuild = 28;
inline constexpr size_t kS1PreviousVersion = 30;
inline constexpr size_t kS1UpgradeCount = 32;
inline constexpr size_t kS1ExtInfoOffset = 98;
inline constexpr size_t kS1ExtInfoSectors = 100;
inline constexpr size_t kS1SectorsPerBlock = 488;
inline constexpr size_t kS1SectorsPerPage = 490;
inline constexpr size_t kS1EccBits = 491;
inline constexpr size_t kS1AccessTime = 492;
inline constexpr size_t kS1LastCopyBlock = 498;  // block of copy 4, plus 1
inline constexpr size_t kS1ReservedLess1 = 500;

// Sectors of one page unit of the raw sector commands.
inline constexpr size_t kUnitSectors = 4;

}  // namespace tessel::idb::nano
