/*
 * Encodes and decodes the stored parameter file ("PARM", text length, text, CRC) and parses its
 * text. Callers get the mtdparts partition list, whether a GUID partition table is requested, and
 * the uuid lines. Every text parser goes through ParameterLines. Partition definitions pass
 * through ParsePartitionInfo, which reads numbers with ParseHex32. The image-level overloads first
 * fetch the entry's text through ReadParameterText, which enforces size bounds, and then call the
 * text parser. The GUID helpers convert between dashless hex text and the on-disk byte order,
 * whose first three fields are little-endian.
 */
#include "image/parameter_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "image/checksums.h"
#include "image/le_bytes.h"
#include "image/update_image.h"
#include "support/log_file.h"
#include "support/text_util.h"

namespace tessel {

namespace {

// Strips spaces only; tabs are kept.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0x" and at least one hexadecimal digit; reading stops at the first other
// character, as the C format "0x%x" does. A value beyond 32 bits fails.
bool ParseHex32(std::string_view s, uint32_t& value) {
  // Accepts only a lower-case 'x' and needs a digit right after it. "0x100000000" fails at its
  // ninth digit, while leading zeros such as "0x00000001" pass.
  if (s.size() < 3 || s[0] != '0' || s[1] != 'x' || HexValue(s[2]) < 0) return false;
  uint64_t v = 0;
  for (size_t i = 2; i < s.size() && HexValue(s[i]) >= 0; ++i) {
    v = (v << 4) | static_cast<uint64_t>(HexValue(s[i]));
    if (v > 0xFFFFFFFFull) return false;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

// The partition list of an mtdparts line: the text after the first ':' that
// follows "mtdparts"; npos when there is none.
size_t ListStart(std::string_view line) {
  // In "CMDLINE:mtdparts=rk29xxnand:0x2000@0x4000(uboot),..." the list starts after "rk29xxnand:",
  // not after "CMDLINE:".
  const size_t key = line.find("mtdparts");
  if (key == std::string_view::npos) return std::string_view::npos;
  const size_t colon = line.find(':', key);
  return colon == std::string_view::npos ? colon : colon + 1;
}

// Always yields at least one piece: "" gives {""}, and "a,,b" gives "a", "", "b".
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string_view::npos; start = at + 1)
    parts.push_back(s.substr(start, at - start));
  parts.push_back(s.substr(start));
  return parts;
}

}  // namespace

std::vector<uint8_t> EncodeParameterFile(std::string_view text) {
  // Layout: "PARM" at 0, length at 4, text at 8, CRC at 8 + n; a 100-byte text gives 112 bytes.
  std::vector<uint8_t> out(text.size() + ParameterFileLayout::kOverhead);
  std::memcpy(out.data(), "PARM", 4);
  le::Put32(&out[4], static_cast<uint32_t>(text.size()));
  std::memcpy(&out[8], text.data(), text.size());
  const uint32_t crc = LoaderCrc32(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  le::Put32(&out[8 + text.size()], crc);
  return out;
}

// The length is derived from the entry size, not from the length field at offset 4, and the CRC is
// not checked.
bool ParameterTextFromData(const uint8_t* data, uint64_t entrySize, std::string& text) {
  if (entrySize < ParameterFileLayout::kOverhead) return false;
  const size_t length = static_cast<size_t>(entrySize - ParameterFileLayout::kOverhead);
  text = le::GetText(data + ParameterFileLayout::kHeaderSize, length);
  return true;
}

bool ReadParameterText(const UpdateImage& image, const FileEntry& entry, std::string& text) {
  // The size bounds are checked before the buffer is allocated.
  if (entry.Size() < ParameterFileLayout::kOverhead || entry.Size() > UpdateImage::kMaxParameterBytes)
    return false;
  std::vector<uint8_t> data(static_cast<size_t>(entry.Size()));
  if (!image.ReadEntryData(entry, 0, static_cast<uint32_t>(data.size()), data.data())) return false;
  return ParameterTextFromData(data.data(), data.size(), text);
}

std::vector<std::string_view> ParameterLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : Split(text, '\n')) {
    // Handles "\r\n" line endings; dropping empty lines lets the parsers call line.front() safely.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

bool IsGptParameter(std::string_view text) {
  for (std::string_view line : ParameterLines(text)) {
    if (line.front() == '#') continue;
    std::string upper(line);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Case-insensitive, with both words anywhere in the same line in either order, e.g. "TYPE:
    // GPT". Lines starting with '#' are skipped.
    if (upper.find("TYPE") != std::string::npos && upper.find("GPT") != std::string::npos) return true;
  }
  return false;
}

bool IsGptParameter(const UpdateImage& image, const FileEntry& entry) {
  std::string text;
  return ReadParameterText(image, entry, text) && IsGptParameter(text);
}

bool ParsePartitionInfo(std::string_view definition, std::string& name, uint32_t& offset, uint32_t& size) {
  const size_t at = definition.find('@');
  if (at == std::string_view::npos) return false;
  const size_t open = definition.find('(', at);
  if (open == std::string_view::npos) return false;
  const size_t close = definition.find(')', open);
  if (close == std::string_view::npos) return false;
  const std::string_view sizeText = Trim(definition.substr(0, at));
  uint32_t parsedSize = 0, parsedOffset = 0;
  // Any '-' in the size text means the rest of the flash. For "0x2000@0x4000(uboot)" the size is
  // 0x2000, the offset 0x4000 and the name "uboot". Text after ')' is ignored.
  if (sizeText.find('-') != std::string_view::npos)
    parsedSize = kRestOfFlash;
  else if (!ParseHex32(sizeText, parsedSize))
    return false;
  if (!ParseHex32(Trim(definition.substr(at + 1, open - at - 1)), parsedOffset)) return false;
  // Outputs are assigned only after both numbers parse, so a failed definition leaves them
  // untouched.
  name = std::string(Trim(definition.substr(open + 1, close - open - 1)));
  offset = parsedOffset;
  size = parsedSize;
  return true;
}

bool GetParameterPartSize(std::string_view text, FileEntry& entry, LogFile* log, const std::string& layer) {
  for (std::string_view line : ParameterLines(text)) {
    if (line.front() == '#') continue;
    const size_t start = ListStart(line);
    if (start == std::string_view::npos) continue;
    const std::string_view list = line.substr(start);
    const size_t comma = list.find(',');
    // A list with a single partition (no comma) is skipped. Only the first definition of the first
    // qualifying line counts, and a parse failure there ends the search.
    if (comma == std::string_view::npos) continue;
    std::string name;
    uint32_t offset = 0, size = 0;
    if (!ParsePartitionInfo(list.substr(0, comma), name, offset, size)) {
      if (log) log->Record("<LAYER %s> ERROR:GetParameterPartSize-->ParsePartitionInfo failed", layer.c_str());
      return false;
    }
    // The first partition's offset is the parameter area's size: for "0x2000@0x2000(uboot)" the
    // partition size becomes 0x2000 sectors.
    entry.SetPartitionSectors(offset);
    entry.SetFlashAddress(0);
    return true;
  }
  return false;
}

bool GetParameterPartSize(const UpdateImage& image, FileEntry& entry, LogFile* log, const std::string& layer) {
  std::string text;
  return ReadParameterText(image, entry, text) && GetParameterPartSize(text, entry, log, layer);
}

bool CheckParamPartSize(const UpdateImage& image, FileEntry& entry, uint64_t parameterLength,
                        LogFile* log, const std::string& layer) {
  // Also updates `entry` through GetParameterPartSize. 0x2000 sectors / 8 = 1024 sectors = 524288
  // bytes, which must be at least parameterLength; integer division drops any remainder.
  return GetParameterPartSize(image, entry, log, layer) &&
         uint64_t{entry.PartitionSectors() / 8} * 512 >= parameterLength;
}

bool parse_parameter(std::string_view text, PartitionList& list) {
  list.clear();
  bool seen = false;
  for (std::string_view line : ParameterLines(text)) {
    // Unlike GetParameterPartSize, comment lines are not skipped. The result is true as soon as a
    // line mentions mtdparts, even with no ':' or no valid piece. Only that first line is used,
    // and bad pieces are dropped silently.
    if (line.find("mtdparts") == std::string_view::npos) continue;
    seen = true;
    const size_t start = ListStart(line);
    if (start == std::string_view::npos) continue;
    for (std::string_view piece : Split(line.substr(start), ',')) {
      PartitionEntry p;
      if (!piece.empty() && ParsePartitionInfo(piece, p.name, p.offset, p.size)) list.push_back(p);
    }
    break;
  }
  return seen;
}

bool GuidFromHex(std::string_view hex, std::array<uint8_t, 16>& guid) {
  if (hex.size() != 32) return false;
  std::array<uint8_t, 16> g{};
  for (size_t i = 0; i < 16; ++i) {
    const int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Hex "00112233445566778899AABBCCDDEEFF" becomes bytes 33 22 11 00 55 44 77 66 88 99 AA BB CC
    // DD EE FF. `guid` is untouched on failure.
    g[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::reverse(g.begin(), g.begin() + 4);
  std::reverse(g.begin() + 4, g.begin() + 6);
  std::reverse(g.begin() + 6, g.begin() + 8);
  guid = g;
  return true;
}

std::string GuidToText(const uint8_t* g) {
  char text[40];
  // Undoes GuidFromHex's byte swaps and groups the digits 8-4-4-4-12.
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

bool ParseUuidLines(std::string_view text, UuidList& list) {
  list.clear();
  for (std::string_view line : ParameterLines(text)) {
    const size_t key = line.find("uuid:");
    if (key == std::string_view::npos) continue;
    const std::string_view rest = line.substr(key + 5);
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    std::string value;
    // Dashes are removed anywhere in the value; for "uuid:rootfs=..." the name is "rootfs".
    // Invalid GUIDs are dropped, and the result is true only if at least one line parsed.
    for (char c : Trim(rest.substr(eq + 1)))
      if (c != '-') value.push_back(c);
    UuidEntry u;
    u.name = std::string(Trim(rest.substr(0, eq)));
    if (GuidFromHex(value, u.guid)) list.push_back(u);
  }
  return !list.empty();
}

bool ParseParameterForPartInfo(std::string_view text, const std::string& name, uint32_t& first,
                               uint32_t& count) {
  for (std::string_view line : ParameterLines(text)) {
    // The list starts after the ':' that follows "mtdparts", not after the
    // line's first ':' ("CMDLINE:"), which would hide the first partition.
    const size_t start = ListStart(line);
    if (start == std::string_view::npos) continue;
    const auto pieces = Split(line.substr(start), ',');
    for (size_t i = 0; i < pieces.size(); ++i) {
      std::string partName;
      uint32_t offset = 0, size = 0;
      if (!ParsePartitionInfo(pieces[i], partName, offset, size)) continue;
      const bool last = i + 1 == pieces.size();
      // The last piece compares case-insensitively in full. Other pieces compare their first 8
      // characters with case: "recovery" matches "recovery2", but "system" does not match
      // "system_a".
      const bool match = last ? EqualsNoCase(partName, name)
                              : std::strncmp(partName.c_str(), name.c_str(), 8) == 0;
      if (match) {
        first = offset;
        count = size;
        return true;
      }
    }
  }
  return false;
}

bool GetPartitionInfo(const UpdateImage& image, const std::string& name, uint32_t& first,
                      uint32_t& count, LogFile* log) {
  std::vector<FileEntry> table;
  const std::vector<FileEntry>* files = &image.Files();
  // Uses the image's loaded file table, or reads it when that is empty. The first entry named
  // "parameter", in any case, is used.
  if (files->empty() && image.ReadFileTable(table)) files = &table;
  const FileEntry* parameter = nullptr;
  for (const FileEntry& e : *files) {
    if (EqualsNoCase(e.Name(), "parameter")) {
      parameter = &e;
      break;
    }
  }
  if (!parameter) {
    if (log) log->Record("Error:GetPartitionInfo-->no found parameter item.");
    return false;
  }
  std::string text;
  if (!ReadParameterText(image, *parameter, text)) {
    if (log) log->Record("Error:GetPartitionInfo-->get parameter failed.");
    return false;
  }
  if (!ParseParameterForPartInfo(text, name, first, count)) {
    if (log) log->Record("Error:GetPartitionInfo-->ParseParameterForPartInfo failed.");
    return false;
  }
  return true;
}

}  // namespace tessel
