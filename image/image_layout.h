#pragma once
// On-disk layouts of the update image ("RKFW"): its header, the firmware
// package header and the package's file entries. Each type decodes from and
// encodes to its exact byte size with explicit little-endian fields.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tessel {

constexpr uint32_t kNoFlashAddress = 0xFFFFFFFF;  // file entry not written to flash
constexpr uint32_t kRestOfFlash = 0xFFFFFFFF;     // partition size: up to the end of the flash
constexpr uint32_t kOsTypeAndroid = 1;

struct ReleaseTime {
  static constexpr size_t kSize = 7;
  uint16_t year = 0;
  uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;

  static ReleaseTime Decode(const uint8_t* p);
  void Encode(uint8_t* p) const;
  std::string ToText() const;  // "YYYY-MM-DD hh:mm:ss"
  // Accepts the text form above; false when it does not parse.
  static bool FromText(const std::string& text, ReleaseTime& out);
  bool operator==(const ReleaseTime&) const = default;
};

// Bytes 41-101 of the image header, kept whole.
struct ReservedArea {
  static constexpr size_t kSize = 61;
  std::array<uint8_t, kSize> bytes{};

  uint16_t FirstDiskSizeMb() const;
  uint16_t SecondDiskSizeMb() const;
  uint32_t OsType() const;
  uint16_t BackupSize() const;
  bool HasFirmwareSizeHigh() const;  // the 'H','I' marker
  uint32_t FirmwareSizeHigh() const;

  void SetDiskSizesMb(uint16_t first, uint16_t second);
  void SetOsType(uint32_t osType);
  void SetBackupSize(uint16_t size);
  void SetFirmwareSizeHigh(uint32_t high);  // also sets the marker
};

struct ImageHeader {
  static constexpr size_t kSize = 102;
  static constexpr char kMagic[] = "RKFW";
  uint16_t headerSize = kSize;
  uint32_t version = 0;
  uint32_t mergeVersion = 0;
  ReleaseTime releaseTime;
  uint32_t chip = 0;
  uint32_t bootOffset = 0;
  uint32_t bootSize = 0;
  uint32_t firmwareOffset = 0;
  uint32_t firmwareSizeLow = 0;
  ReservedArea reserved;

  static bool HasMagic(const uint8_t* p);
  static ImageHeader Decode(const uint8_t* p);  // p holds kSize bytes
  void Encode(uint8_t* p) const;                // writes kSize bytes, magic included
  // Firmware end as the format defines it: 64-bit with the 'H','I' marker,
  // otherwise offset + low size computed in 32 bits.
  uint64_t FirmwareEnd() const;
};

struct FileEntry {
  static constexpr size_t kSize = 112;
  static constexpr size_t kNameSize = 82;
  std::array<uint8_t, kSize> raw{};  // the entry as stored, bytes not interpreted included

  static FileEntry Decode(const uint8_t* p);
  void Encode(uint8_t* p) const { std::copy(raw.begin(), raw.end(), p); }

  std::string Name() const;
  uint64_t Position() const;  // from the package start
  uint64_t Size() const;      // bytes
  uint32_t PartitionSectors() const;
  uint32_t FlashAddress() const;
  bool HasFlashAddress() const { return FlashAddress() != kNoFlashAddress; }

  void SetName(const std::string& name);  // at most 81 bytes are kept
  void SetPosition(uint64_t position);    // sets the 'H' marker when needed
  void SetSize(uint64_t size);
  void SetPartitionSectors(uint32_t sectors);
  void SetFlashAddress(uint32_t lba);
};

// First 1932 bytes of the firmware package: identification, counts and the
// first 16 file entries. Entries beyond 16 (the 'U','f' extension) follow
// contiguously.
struct PackageHeader {
  static constexpr size_t kSize = 1932;
  static constexpr size_t kIdSize = 128;
  static constexpr size_t kTableOffset = 140;
  static constexpr int kBaseEntries = 16;
  static_assert(kTableOffset + kBaseEntries * FileEntry::kSize == kSize);

  static bool IsExtended(const uint8_t* p);
  static uint16_t AdditionalCount(const uint8_t* p);
  static int32_t BaseCount(const uint8_t* p);
  // Bytes of the whole table for `count` entries.
  static constexpr uint64_t TableBytes(uint64_t count) { return kTableOffset + count * FileEntry::kSize; }
  // Writes identification and counts; entries are written separately.
  static void EncodeCounts(uint8_t* p, size_t entryCount);
};

}  // namespace tessel
