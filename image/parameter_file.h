#pragma once
// The parameter file of a package: "PARM", text length, text, LoaderCrc32 of
// the text. Its `mtdparts` line divides the flash into partitions; a type line
// asks for a GUID partition table; uuid lines fix partitions' unique GUIDs.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "image/image_layout.h"

namespace tessel {

class DataSource;
class LogFile;
class UpdateImage;

struct PartitionEntry {
  std::string name;  // flags after ':' (grow, bootable) until the GPT builder strips them
  uint32_t offset = 0;  // sectors
  uint32_t size = 0;    // sectors; kRestOfFlash = the rest of the flash
};
using PartitionList = std::vector<PartitionEntry>;

struct UuidEntry {
  std::string name;
  std::array<uint8_t, 16> guid{};  // on-disk byte order
};
using UuidList = std::vector<UuidEntry>;

struct ParameterFileLayout {
  static constexpr size_t kHeaderSize = 8;   // "PARM" + text length
  static constexpr size_t kTrailerSize = 4;  // LoaderCrc32 of the text
  static constexpr size_t kOverhead = kHeaderSize + kTrailerSize;
};

// The whole stored parameter file for a text.
std::vector<uint8_t> EncodeParameterFile(std::string_view text);
// The text of a stored parameter file of `entrySize` bytes: entrySize - 12
// bytes from offset 8, up to the first NUL. False when entrySize < 12.
bool ParameterTextFromData(const uint8_t* data, uint64_t entrySize, std::string& text);
// Reads the text of a package's parameter entry.
bool ReadParameterText(const UpdateImage& image, const FileEntry& entry, std::string& text);

// Lines as the parsers see them: split at "\n", trailing "\r" removed, empty
// lines dropped.
std::vector<std::string_view> ParameterLines(std::string_view text);

bool IsGptParameter(std::string_view text);
bool IsGptParameter(const UpdateImage& image, const FileEntry& entry);

// One definition "size@offset(name)"; size "-" means kRestOfFlash.
bool ParsePartitionInfo(std::string_view definition, std::string& name, uint32_t& offset, uint32_t& size);

// Sets the entry's partition size to the first partition's offset and its
// flash address to 0: the parameter area is the flash before the first
// partition. `layer` names the device in the log line.
bool GetParameterPartSize(std::string_view text, FileEntry& entry, LogFile* log = nullptr,
                          const std::string& layer = {});
bool GetParameterPartSize(const UpdateImage& image, FileEntry& entry, LogFile* log = nullptr,
                          const std::string& layer = {});
// One eighth of the parameter area must hold a whole copy of the parameter file.
bool CheckParamPartSize(const UpdateImage& image, FileEntry& entry, uint64_t parameterLength,
                        LogFile* log = nullptr, const std::string& layer = {});

bool parse_parameter(std::string_view text, PartitionList& list);
bool ParseUuidLines(std::string_view text, UuidList& list);

// Partition lookup by name for the demo functions (first sector and sector count).
bool ParseParameterForPartInfo(std::string_view text, const std::string& name, uint32_t& first,
                               uint32_t& count);
bool GetPartitionInfo(const UpdateImage& image, const std::string& name, uint32_t& first,
                      uint32_t& count, LogFile* log = nullptr);

// 32 hexadecimal digits (dashes already removed) to on-disk GUID bytes.
bool GuidFromHex(std::string_view hex, std::array<uint8_t, 16>& guid);
// On-disk GUID bytes to the dashed upper-case text form.
std::string GuidToText(const uint8_t* guid);

}  // namespace tessel
