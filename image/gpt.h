#pragma once
// The GUID partition table built from a parameter file's partition list for a
// disk of N 512-byte sectors: sectors 0-33 of the buffer go to the start of the
// disk, sectors 34-66 to LBA N - 33.
#include <cstddef>
#include <cstdint>
#include <string>

#include "image/parameter_file.h"

namespace tessel {

struct GptLayout {
  static constexpr size_t kSector = 512;
  static constexpr size_t kBufferSize = 0x8600;  // 67 sectors
  static constexpr uint32_t kPrimarySectors = 34;
  static constexpr uint32_t kBackupSectors = 33;
  static constexpr size_t kEntries = 128;
  static constexpr size_t kEntrySize = 128;
  static constexpr size_t kHeaderSize = 92;
  static constexpr size_t kNameUnits = 36;
  static_assert(kBufferSize == (kPrimarySectors + kBackupSectors) * kSector);
  static_assert(kEntries * kEntrySize == 32 * kSector);
};

// Fills sectors 0-33 of `buffer` (GptLayout::kBufferSize bytes). Names with
// flags ("userdata:grow", "boot:bootable") lose them, in the list too. False,
// with the reason in *error, when the list does not fit the table or the disk.
bool BuildGpt(uint8_t* buffer, PartitionList& list, const UuidList& uuids, uint64_t diskSectors,
              std::string* error = nullptr);
// Fills sectors 34-66: the entry array and the header for the end of the disk.
void FinishBackupGpt(uint8_t* buffer);

}  // namespace tessel
