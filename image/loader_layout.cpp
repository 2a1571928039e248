/*
 * Reads and writes the loader header and its 57-byte entries at fixed little-endian offsets. The
 * header holds three 6-byte list descriptors at 25, 31 and 37, each a count byte, a 32-bit offset
 * and an entry-size byte. The sign and RC4 flag bytes follow at 43 and 44.
 */
#include "image/loader_layout.h"

#include <cstring>

#include "image/le_bytes.h"

namespace tessel {

namespace {
LoaderListInfo DecodeList(const uint8_t* p) { return {p[0], le::Get32(p + 1), p[5]}; }
void EncodeList(uint8_t* p, const LoaderListInfo& l) {
  p[0] = l.count;
  le::Put32(p + 1, l.offset);
  p[5] = l.entrySize;
}
}  // namespace

LoaderHeader LoaderHeader::Decode(const uint8_t* p) {
  LoaderHeader h;
  std::memcpy(h.tag.data(), p, 4);
  h.headerSize = le::Get16(p + 4);
  h.version = le::Get32(p + 6);
  h.mergeVersion = le::Get32(p + 10);
  h.releaseTime = ReleaseTime::Decode(p + 14);
  h.chip = le::Get32(p + 21);
  h.list471 = DecodeList(p + 25);
  h.list472 = DecodeList(p + 31);
  h.listLoader = DecodeList(p + 37);
  h.signFlag = p[43];
  h.rc4Flag = p[44];
  return h;
}

void LoaderHeader::Encode(uint8_t* p) const {
  std::memcpy(p, tag.data(), 4);
  le::Put16(p + 4, headerSize);
  le::Put32(p + 6, version);
  le::Put32(p + 10, mergeVersion);
  releaseTime.Encode(p + 14);
  le::Put32(p + 21, chip);
  EncodeList(p + 25, list471);
  EncodeList(p + 31, list472);
  EncodeList(p + 37, listLoader);
  p[43] = signFlag;
  p[44] = rc4Flag;
}

LoaderEntry LoaderEntry::Decode(const uint8_t* p) {
  LoaderEntry e;
  e.size = p[0];
  e.type = le::Get32(p + 1);
  // The name field holds at most 20 UTF-16 units at bytes 5-44. It ends at the first zero unit or
  // at the field's end.
  for (size_t i = 0; i < kNameUnits; ++i) {
    const char16_t unit = le::Get16(p + 5 + 2 * i);
    if (unit == 0) break;
    e.name.push_back(unit);
  }
  e.dataOffset = le::Get32(p + 45);
  e.dataSize = le::Get32(p + 49);
  e.delay = le::Get32(p + 53);
  return e;
}

void LoaderEntry::Encode(uint8_t* p) const {
  // Zeroing first terminates shorter names; longer names are cut to 20 units.
  std::memset(p, 0, kSize);
  p[0] = size;
  le::Put32(p + 1, type);
  for (size_t i = 0; i < name.size() && i < kNameUnits; ++i) le::Put16(p + 5 + 2 * i, name[i]);
  le::Put32(p + 45, dataOffset);
  le::Put32(p + 49, dataSize);
  le::Put32(p + 53, delay);
}

}  // namespace tessel
