/*
 * Converts the update image's fixed records between bytes and fields at fixed little-endian
 * offsets. These are the 102-byte image header with its 7-byte release time and 61-byte reserved
 * area, the 112-byte file entry and the counts in the package header. Values wider than 32 bits
 * are split into a low field and a high field guarded by a marker: 'H','I' in the reserved area,
 * 'H' in a file entry. Readers use the high field only when its marker is present. FileEntry and
 * ReservedArea keep their raw bytes, so bytes no accessor touches survive a decode-encode round
 * trip.
 */
#include "image/image_layout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "image/le_bytes.h"

namespace tessel {

ReleaseTime ReleaseTime::Decode(const uint8_t* p) {
  ReleaseTime t;
  t.year = le::Get16(p);
  t.month = p[2];
  t.day = p[3];
  t.hour = p[4];
  t.minute = p[5];
  t.second = p[6];
  return t;
}

void ReleaseTime::Encode(uint8_t* p) const {
  le::Put16(p, year);
  p[2] = month;
  p[3] = day;
  p[4] = hour;
  p[5] = minute;
  p[6] = second;
}

std::string ReleaseTime::ToText() const {
  char text[40];
  // 40 bytes cover the widest output: five year digits and three digits per byte field.
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", year, month, day, hour, minute,
                second);
  return text;
}

bool ReleaseTime::FromText(const std::string& text, ReleaseTime& out) {
  unsigned y, mo, d, h = 0, mi = 0, s = 0;
  char tail = 0;
  // A date alone gives n = 3 with the time left at zero. The trailing %c turns any text after the
  // seconds into n = 7, which is rejected. Only upper bounds are checked.
  const int n = std::sscanf(text.c_str(), "%u-%u-%u %u:%u:%u%c", &y, &mo, &d, &h, &mi, &s, &tail);
  if ((n != 3 && n != 6) || y > 0xFFFF || mo > 12 || d > 31 || h > 23 || mi > 59 || s > 59)
    return false;
  out = {static_cast<uint16_t>(y), static_cast<uint8_t>(mo), static_cast<uint8_t>(d),
         static_cast<uint8_t>(h),  static_cast<uint8_t>(mi), static_cast<uint8_t>(s)};
  return true;
}

uint16_t ReservedArea::FirstDiskSizeMb() const { return le::Get16(&bytes[0]); }
uint16_t ReservedArea::SecondDiskSizeMb() const { return le::Get16(&bytes[2]); }
uint32_t ReservedArea::OsType() const { return le::Get32(&bytes[4]); }
uint16_t ReservedArea::BackupSize() const { return le::Get16(&bytes[12]); }
// Layout: disk sizes at 0 and 2, OS type at 4, backup size at 12, marker at 14-15, high firmware
// size at 16. Other bytes are not interpreted.
bool ReservedArea::HasFirmwareSizeHigh() const { return bytes[14] == 'H' && bytes[15] == 'I'; }
uint32_t ReservedArea::FirmwareSizeHigh() const { return le::Get32(&bytes[16]); }
void ReservedArea::SetDiskSizesMb(uint16_t first, uint16_t second) {
  le::Put16(&bytes[0], first);
  le::Put16(&bytes[2], second);
}
void ReservedArea::SetOsType(uint32_t osType) { le::Put32(&bytes[4], osType); }
void ReservedArea::SetBackupSize(uint16_t size) { le::Put16(&bytes[12], size); }
void ReservedArea::SetFirmwareSizeHigh(uint32_t high) {
  bytes[14] = 'H';
  bytes[15] = 'I';
  le::Put32(&bytes[16], high);
}

bool ImageHeader::HasMagic(const uint8_t* p) { return le::HasTag(p, "RKFW"); }

// Does not check the magic; HasMagic does that separately. The release time fills bytes 14-20, so
// chip starts at odd offset 21.
ImageHeader ImageHeader::Decode(const uint8_t* p) {
  ImageHeader h;
  h.headerSize = le::Get16(p + 4);
  h.version = le::Get32(p + 6);
  h.mergeVersion = le::Get32(p + 10);
  h.releaseTime = ReleaseTime::Decode(p + 14);
  h.chip = le::Get32(p + 21);
  h.bootOffset = le::Get32(p + 25);
  h.bootSize = le::Get32(p + 29);
  h.firmwareOffset = le::Get32(p + 33);
  h.firmwareSizeLow = le::Get32(p + 37);
  std::memcpy(h.reserved.bytes.data(), p + 41, ReservedArea::kSize);
  return h;
}

void ImageHeader::Encode(uint8_t* p) const {
  std::memcpy(p, "RKFW", 4);
  le::Put16(p + 4, headerSize);
  le::Put32(p + 6, version);
  le::Put32(p + 10, mergeVersion);
  releaseTime.Encode(p + 14);
  le::Put32(p + 21, chip);
  le::Put32(p + 25, bootOffset);
  le::Put32(p + 29, bootSize);
  le::Put32(p + 33, firmwareOffset);
  le::Put32(p + 37, firmwareSizeLow);
  std::memcpy(p + 41, reserved.bytes.data(), ReservedArea::kSize);
}
static_assert(41 + ReservedArea::kSize == ImageHeader::kSize);

uint64_t ImageHeader::FirmwareEnd() const {
  if (reserved.HasFirmwareSizeHigh())
    return uint64_t{firmwareOffset} +
           ((uint64_t{reserved.FirmwareSizeHigh()} << 32) | firmwareSizeLow);
  return static_cast<uint32_t>(firmwareOffset + firmwareSizeLow);
}

FileEntry FileEntry::Decode(const uint8_t* p) {
  FileEntry e;
  std::memcpy(e.raw.data(), p, kSize);
  return e;
}

std::string FileEntry::Name() const { return le::GetText(raw.data(), kNameSize); }

uint64_t FileEntry::Position() const {
  // Position low at 96 with its high half at 83 behind an 'H' at 82. Size low at 108 with its high
  // half at 88 behind an 'H' at 87.
  uint64_t pos = le::Get32(&raw[96]);
  if (raw[82] == 'H') pos |= uint64_t{le::Get32(&raw[83])} << 32;
  return pos;
}

uint64_t FileEntry::Size() const {
  uint64_t size = le::Get32(&raw[108]);
  if (raw[87] == 'H') size |= uint64_t{le::Get32(&raw[88])} << 32;
  return size;
}

uint32_t FileEntry::PartitionSectors() const { return le::Get32(&raw[92]); }
uint32_t FileEntry::FlashAddress() const { return le::Get32(&raw[100]); }

void FileEntry::SetName(const std::string& name) {
  // Clearing all 82 bytes and copying at most 81 keeps byte 81 zero, so Name always finds a
  // terminator.
  std::fill(raw.begin(), raw.begin() + kNameSize, 0);
  le::PutText(raw.data(), kNameSize - 1, name);
}

void FileEntry::SetPosition(uint64_t position) {
  le::Put32(&raw[96], static_cast<uint32_t>(position));
  const auto high = static_cast<uint32_t>(position >> 32);
  // The high field is written even when zero, which clears a stale marker and value.
  raw[82] = high ? 'H' : 0;
  le::Put32(&raw[83], high);
}

void FileEntry::SetSize(uint64_t size) {
  le::Put32(&raw[108], static_cast<uint32_t>(size));
  const auto high = static_cast<uint32_t>(size >> 32);
  raw[87] = high ? 'H' : 0;
  le::Put32(&raw[88], high);
}

void FileEntry::SetPartitionSectors(uint32_t sectors) { le::Put32(&raw[92], sectors); }
void FileEntry::SetFlashAddress(uint32_t lba) { le::Put32(&raw[100], lba); }

bool PackageHeader::IsExtended(const uint8_t* p) { return p[128] == 'U' && p[129] == 'f'; }
uint16_t PackageHeader::AdditionalCount(const uint8_t* p) { return le::Get16(p + 130); }
int32_t PackageHeader::BaseCount(const uint8_t* p) { return static_cast<int32_t>(le::Get32(p + 136)); }

void PackageHeader::EncodeCounts(uint8_t* p, size_t entryCount) {
  // Example: 20 entries write 'U','f', additional count 4 and base count 16. With 16 or fewer, the
  // marker bytes are left as the caller had them. The caller must keep entryCount - 16 within 16
  // bits.
  if (entryCount > static_cast<size_t>(kBaseEntries)) {
    p[128] = 'U';
    p[129] = 'f';
    le::Put16(p + 130, static_cast<uint16_t>(entryCount - kBaseEntries));
    le::Put32(p + 136, kBaseEntries);
  } else {
    le::Put32(p + 136, static_cast<uint32_t>(entryCount));
  }
}

}  // namespace tessel
