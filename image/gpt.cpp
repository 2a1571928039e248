/*
 * Lays out a protective MBR, a GPT header and a 128-entry partition array in the first 34 sectors
 * of a caller's buffer, then mirrors them into the backup copy. BuildGpt must run first.
 * FinishBackupGpt reads the disk size back from the alternate-LBA field that BuildGpt wrote.
 * BuildGpt zeroes only the primary area, leaving sectors 34-66 for FinishBackupGpt to overwrite by
 * copying. Each BuildGpt call uses a fresh GuidSource for the disk GUID and for every entry's
 * GUIDs.
 */
#include "image/gpt.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "image/checksums.h"
#include "image/le_bytes.h"
#include "support/text_util.h"
#include "support/utf.h"

namespace tessel {

namespace {

constexpr size_t kHeaderAt = GptLayout::kSector;
constexpr size_t kEntriesAt = 2 * GptLayout::kSector;
constexpr size_t kEntriesBytes = GptLayout::kEntries * GptLayout::kEntrySize;
constexpr size_t kBackupEntriesAt = 34 * GptLayout::kSector;
constexpr size_t kBackupHeaderAt = 66 * GptLayout::kSector;
// The 34 sectors are the MBR, the header and 32 entry sectors. n - 34 is also the last usable LBA,
// because the 33 backup sectors start right after it.
constexpr uint64_t kFirstUsable = 34;

// Each build draws from its own generator seeded with the clock and the
// system's entropy, so that devices flashed in the same second do not share
// GUIDs and concurrent builds do not share state.
class GuidSource {
 public:
  GuidSource()
      : rng_(std::random_device{}() ^
             static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())) {}
  // Fills 16 random bytes as two 64-bit words. It then puts 4 in the top nibble of the 16-bit
  // field at byte 6 and sets the high bit of byte 8, the version and variant markers of a random
  // GUID.
  void Next(uint8_t* guid) {
    for (int i = 0; i < 16; i += 8) le::Put64(guid + i, rng_());
    le::Put16(guid + 6, static_cast<uint16_t>((le::Get16(guid + 6) & 0x0FFF) | 0x4000));
    guid[8] |= 0x80;
  }

 private:
  std::mt19937_64 rng_;
};

// The CRC field at byte 16 lies inside the 92 bytes it covers, so it is zeroed first. Otherwise
// resealing a copied header, as FinishBackupGpt does, would fold the old value in.
void SealHeader(uint8_t* header) {
  le::Put32(header + 16, 0);
  le::Put32(header + 16, Crc32(header, GptLayout::kHeaderSize));
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

}  // namespace

bool BuildGpt(uint8_t* buffer, PartitionList& list, const UuidList& uuids, uint64_t diskSectors,
              std::string* error) {
  const uint64_t n = diskSectors;
  // n = 69 is the smallest size accepted: lastUsable is 35, so sectors 34-35 are usable and the
  // backup entries start at 36.
  if (n < 2 * kFirstUsable + 1)
    return Fail(error, "a disk of " + std::to_string(n) + " sectors is too small for a GPT");
  if (list.size() > GptLayout::kEntries)
    return Fail(error, std::to_string(list.size()) + " partitions; a GPT holds at most 128");
  const uint64_t lastUsable = n - kFirstUsable;
  GuidSource guids;
  std::memset(buffer, 0, kBackupEntriesAt);

  uint8_t* mbr = buffer;
  // Protective MBR: the first partition record gets type 0xEE, start LBA 1 and the largest 32-bit
  // sector count, followed by the 0x55AA boot signature.
  mbr[450] = 0xEE;
  le::Put32(mbr + 454, 1);
  le::Put32(mbr + 458, 0xFFFFFFFF);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;

  uint8_t* header = buffer + kHeaderAt;
  std::memcpy(header, "EFI PART", 8);
  le::Put32(header + 8, 0x00010000);
  le::Put32(header + 12, GptLayout::kHeaderSize);
  le::Put64(header + 24, 1);
  le::Put64(header + 32, n - 1);
  le::Put64(header + 40, kFirstUsable);
  le::Put64(header + 48, lastUsable);
  guids.Next(header + 56);
  le::Put64(header + 72, 2);
  le::Put32(header + 80, GptLayout::kEntries);
  le::Put32(header + 84, GptLayout::kEntrySize);

  for (size_t i = 0; i < list.size(); ++i) {
    PartitionEntry& p = list[i];
    uint8_t* entry = buffer + kEntriesAt + i * GptLayout::kEntrySize;
    guids.Next(entry);
    guids.Next(entry + 16);
    uint64_t attributes = 0;
    // A size of "-" takes the rest of the disk like the grow flag: its literal
    // end (offset + 0xFFFFFFFF - 1) would lie beyond any disk.
    bool grow = p.size == kRestOfFlash;
    // Flags follow the first colon and are matched case-insensitively anywhere in the name. The
    // stored name becomes the lowered text before the colon, so "Boot:Bootable" leaves "boot" with
    // attributes 4 (bit 2).
    const size_t colon = p.name.find(':');
    if (colon != std::string::npos) {
      const std::string lower = Lower(p.name);
      if (lower.find("bootable") != std::string::npos) attributes = 4;
      if (lower.find("grow") != std::string::npos) grow = true;
      p.name = lower.substr(0, colon);
    }
    const uint64_t first = p.offset;
    const uint64_t last = grow ? lastUsable : first + p.size - 1;
    // A size of 0 is rejected even with the grow flag. last < first catches first + size - 1
    // wrapping past 2^64.
    if (p.size == 0 || first < kFirstUsable || last > lastUsable || last < first)
      return Fail(error, "partition \"" + p.name + "\" (sectors " + std::to_string(first) + " to " +
                             std::to_string(last) + ") does not fit between sectors 34 and " +
                             std::to_string(lastUsable) + " of a disk of " + std::to_string(n) +
                             " sectors");
    const std::u16string name = Utf8ToUtf16(p.name);
    if (name.size() > GptLayout::kNameUnits)
      return Fail(error, "partition name \"" + p.name + "\" is longer than 36 characters");
    le::Put64(entry + 32, first);
    le::Put64(entry + 40, last);
    le::Put64(entry + 48, attributes);
    for (size_t k = 0; k < name.size(); ++k) le::Put16(entry + 56 + 2 * k, name[k]);
    for (const UuidEntry& u : uuids) {
      if (EqualsNoCase(u.name, p.name)) {
        std::memcpy(entry + 16, u.guid.data(), 16);
        break;
      }
    }
  }
  // Covers all 128 entries, empty ones included. It must be stored before SealHeader, because byte
  // 88 lies inside the header CRC.
  le::Put32(header + 88, Crc32(buffer + kEntriesAt, kEntriesBytes));
  SealHeader(header);
  return true;
}

void FinishBackupGpt(uint8_t* buffer) {
  std::memcpy(buffer + kBackupEntriesAt, buffer + kEntriesAt, kEntriesBytes);
  uint8_t* backup = buffer + kBackupHeaderAt;
  std::memcpy(backup, buffer + kHeaderAt, GptLayout::kSector);
  // n - 1 was stored as the alternate LBA. For n = 1000 the backup entries land at LBA 967 and the
  // backup header at 999, matching buffer sectors 34 and 66; the entry CRC stays valid because the
  // array bytes are identical.
  const uint64_t n = le::Get64(buffer + kHeaderAt + 32) + 1;
  le::Put64(backup + 24, n - 1);
  le::Put64(backup + 32, 1);
  le::Put64(backup + 72, n - 33);
  SealHeader(backup);
}

}  // namespace tessel
