/*
 * Parses a loader file held in memory and hands out its entries. Parse checks, in order, the
 * trailing checksum, the header tag and merge version, and that each entry table and each entry's
 * data lie within the bytes before the checksum; the header and the parsed flag are stored only
 * when every check passes. All entry getters go through List, which yields nothing until a Parse
 * succeeds, and through GetEntry, which decodes an entry straight from the held bytes and relies
 * on those bounds checks. Failures return a negative code and leave a message for ErrorText.
 */
#include "image/boot_container.h"

#include <cstring>

#include "image/checksums.h"
#include "image/le_bytes.h"
#include "support/text_util.h"
#include "support/utf.h"

namespace tessel {

namespace {

constexpr size_t kCrcSize = 4;

// Only ASCII A to Z are folded to lower case; every other code unit must match exactly, and names
// of different lengths never match.
bool EqualsIgnoreCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

const char* LoaderListName(int listCode) {
  switch (listCode) {
    case kList471: return "471";
    case kList472: return "472";
    case kListLoader: return "loader";
    default: return "?";
  }
}

// Stores the message and passes the code through, so each check in Parse is a single return.
int BootContainer::Fail(int code, std::string text) {
  error_ = std::move(text);
  return code;
}

int BootContainer::Parse() {
  // Cleared first, so a failed Parse leaves List answering nullptr for every list.
  parsed_ = false;
  error_.clear();
  if (data_.empty()) return Fail(kNoData, "the loader holds no data");
  if (data_.size() < kCrcSize) return Fail(kCrcMismatch, "the loader is shorter than its checksum");
  // The last four bytes hold a little-endian checksum over everything before them: in a 1000-byte
  // file the CRC covers bytes 0 to 995 and is read from bytes 996 to 999. Later bounds are checked
  // against this body, so no table or entry data may reach into the checksum.
  const size_t body = data_.size() - kCrcSize;
  const uint32_t stored = le::Get32(&data_[body]);
  const uint32_t actual = LoaderCrc32(data_.data(), body);
  if (stored != actual)
    return Fail(kCrcMismatch,
                StringPrintf("loader checksum mismatch: stored 0x%08X, computed 0x%08X", stored, actual));
  // The header is decoded only after the checksum matches and the body is long enough to hold it.
  if (body < LoaderHeader::kSize)
    return Fail(kBadLayout, "the loader is shorter than its 45-byte header");
  const LoaderHeader h = LoaderHeader::Decode(data_.data());
  const std::string tag = h.Tag();
  if (tag == "LDR ") {
    if (h.mergeVersion > LoaderHeader::kMaxLdrMergeVersion)
      return Fail(kLdrMergeVersion, "\"LDR \" loader with a merge version above 0x01000000");
  } else if (tag != "BOOT") {
    return Fail(kUnknownTag, "the loader tag is neither \"BOOT\" nor \"LDR \"");
  }
  // Every table and every entry's data must lie inside the file, so that the
  // entries can be handed out without further checks.
  for (int code : {kList471, kList472, kListLoader}) {
    const LoaderListInfo& l = code == kList471 ? h.list471 : code == kList472 ? h.list472 : h.listLoader;
    // An empty list is skipped, so its offset and entry size are never checked or read.
    if (l.count == 0) continue;
    if (l.entrySize < LoaderEntry::kSize)
      return Fail(kBadLayout, StringPrintf("loader %s list: entry size %u is below %zu bytes",
                                           LoaderListName(code), l.entrySize, LoaderEntry::kSize));
    // Computed in 64 bits so that offset plus count times entry size cannot wrap: a table at
    // offset 40 with 3 entries of 57 bytes ends at 211, which must not exceed the body.
    const uint64_t tableEnd = uint64_t{l.offset} + uint64_t{l.count} * l.entrySize;
    if (tableEnd > body)
      return Fail(kBadLayout,
                  StringPrintf("loader %s list: table of %u entries at offset %u runs past the end (%zu bytes)",
                               LoaderListName(code), l.count, l.offset, body));
    for (unsigned i = 0; i < l.count; ++i) {
      const LoaderEntry e = LoaderEntry::Decode(&data_[l.offset + uint64_t{i} * l.entrySize]);
      if (uint64_t{e.dataOffset} + e.dataSize > body)
        return Fail(kBadLayout,
                    StringPrintf("loader %s entry %u (%s): %u bytes at offset %u run past the end (%zu bytes)",
                                 LoaderListName(code), i, Utf16ToUtf8(e.name).c_str(), e.dataSize,
                                 e.dataOffset, body));
    }
  }
  // The header and the flag are set together, only after every check has passed.
  header_ = h;
  parsed_ = true;
  return kOk;
}

// Maps a list code to its table in the parsed header; an unknown code or an unparsed container
// gives nullptr, which every getter below treats as failure.
const LoaderListInfo* BootContainer::List(int listCode) const {
  if (!parsed_) return nullptr;
  switch (listCode) {
    case kList471: return &header_.list471;
    case kList472: return &header_.list472;
    case kListLoader: return &header_.listLoader;
    default: return nullptr;
  }
}

uint8_t BootContainer::EntryCount(int listCode) const {
  const LoaderListInfo* l = List(listCode);
  return l ? l->count : 0;
}

bool BootContainer::GetEntry(int listCode, uint8_t index, LoaderEntry& out) const {
  const LoaderListInfo* l = List(listCode);
  if (!l || index >= l->count) return false;
  // No bounds check is needed here because Parse already proved that the whole table lies inside
  // the body.
  out = LoaderEntry::Decode(&data_[l->offset + size_t{index} * l->entrySize]);
  return true;
}

bool BootContainer::GetEntryProperty(int listCode, uint8_t index, uint32_t& size, uint32_t& delay,
                                     std::string* name) const {
  LoaderEntry e;
  if (!GetEntry(listCode, index, e)) return false;
  size = e.dataSize;
  delay = e.delay;
  if (name) *name = Utf16ToUtf8(e.name);
  return true;
}

// The buffer must hold the entry's data size, which GetEntryProperty reports; an entry of zero
// bytes copies nothing and still succeeds.
bool BootContainer::GetEntryData(int listCode, uint8_t index, uint8_t* buffer) const {
  LoaderEntry e;
  if (!GetEntry(listCode, index, e)) return false;
  if (e.dataSize > 0) std::memcpy(buffer, &data_[e.dataOffset], e.dataSize);
  return true;
}

bool BootContainer::GetEntryData(int listCode, uint8_t index, std::vector<uint8_t>& out) const {
  LoaderEntry e;
  if (!GetEntry(listCode, index, e)) return false;
  out.assign(data_.begin() + e.dataOffset, data_.begin() + e.dataOffset + e.dataSize);
  return true;
}

uint8_t BootContainer::GetIndexByName(int listCode, const std::string& name) const {
  const LoaderListInfo* l = List(listCode);
  if (!l) return kNotFound;
  const std::u16string wanted = Utf8ToUtf16(name);
  // Counts fit in a uint8_t, so indices run from 0 to at most 254 and a match never equals
  // kNotFound; the second bound keeps the cast from wrapping.
  for (unsigned i = 0; i < l->count && i < kNotFound; ++i) {
    LoaderEntry e;
    // The wanted name is converted to UTF-16 once and compared with each stored name; the first
    // match wins.
    if (GetEntry(listCode, static_cast<uint8_t>(i), e) && EqualsIgnoreCase(e.name, wanted))
      return static_cast<uint8_t>(i);
  }
  return kNotFound;
}

}  // namespace tessel
