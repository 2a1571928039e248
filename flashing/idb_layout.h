#pragma once
// Byte offsets of the four header sectors of an ID block and of the sector-3
// backup record. All fields are little-endian.
#include <cstddef>
#include <cstdint>

namespace tessel::idb {

inline constexpr uint32_t kTag = 0x0FF0AA55;   // sector 0, offset 0
inline constexpr char kRk28Tag[] = "RK28";      // sector 1, offset 10
inline constexpr uint32_t kHeaderSectors = 4;
inline constexpr uint8_t kFirstSectorMarker = 0x69;  // spare byte 2 of sector 0

// Sector 0.
inline constexpr size_t kS0Tag = 0;
inline constexpr size_t kS0Rc4Flag = 8;
inline constexpr size_t kS0BootOffset1 = 12;
inline constexpr size_t kS0BootOffset2 = 14;
inline constexpr size_t kS0DataSectors = 506;
inline constexpr size_t kS0LoaderSectors = 508;

// Sector 1.
inline constexpr size_t kS1ReservedBlocks = 0;
inline constexpr size_t kS1FirstDiskSize = 2;
inline constexpr size_t kS1SecondDiskSize = 4;
inline constexpr size_t kS1Tag = 10;
inline constexpr size_t kS1Year = 18;
inline constexpr size_t kS1MonthDay = 20;
inline constexpr size_t kS1LoaderVersion = 22;
inline constexpr size_t kS1PreviousVersion = 24;
inline constexpr size_t kS1UpgradeCount = 26;
inline constexpr size_t kS1ExtInfoOffset = 96;
inline constexpr size_t kS1ExtInfoSectors = 98;
inline constexpr size_t kS1FlashSectors = 484;
inline constexpr size_t kS1AccessTime = 489;
inline constexpr size_t kS1SectorsPerBlock = 490;
inline constexpr size_t kS1SectorsPerPage = 492;
inline constexpr size_t kS1EccBits = 493;
inline constexpr size_t kS1Positions = 502;  // five u16
inline constexpr uint16_t kDirectLbaReservedBlocks = 12;

// Sector 2.
inline constexpr size_t kS2ChipInfoLength = 0;
inline constexpr size_t kS2ChipInfo = 2;
inline constexpr size_t kS2KeptFirst = 18;  // bytes 18-490 come from the old sector 2
inline constexpr size_t kS2KeptEnd = 491;
inline constexpr size_t kS2VcTag = 491;     // "VC" and a zero byte
inline constexpr size_t kS2Crc0 = 494;
inline constexpr size_t kS2Crc1 = 496;
inline constexpr size_t kS2LoaderCrc = 498;
inline constexpr size_t kS2CustomOffset = 502;
inline constexpr size_t kS2CustomLength = 504;
inline constexpr size_t kS2CrcTag = 506;    // "CRC" and a zero byte
inline constexpr size_t kS2Crc3 = 510;

// Sector 3: the device records.
inline constexpr size_t kS3SnLength = 0;    // u16
inline constexpr size_t kS3Sn = 2;
inline constexpr size_t kS3Custom = 62;
inline constexpr size_t kS3WifiLength = 444;
inline constexpr size_t kS3Wifi = 445;
inline constexpr size_t kS3ImeiLength = 451;
inline constexpr size_t kS3Imei = 452;
inline constexpr size_t kS3UidLength = 467;
inline constexpr size_t kS3Uid = 468;
inline constexpr size_t kS3BtLength = 498;
inline constexpr size_t kS3Bt = 499;
inline constexpr size_t kS3MacLength = 505;
inline constexpr size_t kS3Mac = 506;

// Sector-3 backup record: first sector "CRC\0", saved CRC, custom data offset
// and length; second sector the saved sector 3.
inline constexpr size_t kBackupCrc = 4;
inline constexpr size_t kBackupCustomOffset = 6;
inline constexpr size_t kBackupCustomLength = 8;
inline constexpr uint32_t kBackupLba = 60;          // direct-LBA devices
inline constexpr int kBackupFirstBlock = 5;          // NAND: blocks 5-9
inline constexpr int kBackupLastBlock = 9;

// Direct-LBA copies (default placement).
inline constexpr uint32_t kDirectFirstLba = 64;
inline constexpr uint32_t kDirectStride = 1024;

// `value` as `digits` BCD digits (sector 1 keeps the loader's release date so).
inline uint16_t Bcd(unsigned value, int digits) {
  uint16_t out = 0;
  for (int i = 0; i < digits; ++i, value /= 10) out = static_cast<uint16_t>(out | ((value % 10) << (4 * i)));
  return out;
}

}  // namespace tessel::idb
