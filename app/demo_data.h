#pragma once
// Demo content written after the firmware on a production line: a demo image
// (a 256-byte "DEMO" header naming the target partition, then the data) or a
// demo configuration file (.dcf: raw files for fixed sectors). Both are
// written piece by piece, reported as progress kinds 9 (writing) and 10
// (checking), and read back unless switched off.
#include <cstdint>
#include <string>
#include <vector>

#include "app/misc_command.h"

namespace tessel {

class LogFile;
class UpdateImage;

// The first 256 bytes of a demo image (packed, little-endian).
struct DemoImageHeader {
  static constexpr size_t kSize = 256;
  static constexpr size_t kKindAt = 4;
  static constexpr size_t kPartitionAt = 5;
  static constexpr size_t kPartitionField = 32;
  static constexpr size_t kVerifyAt = 37;
  static constexpr size_t kDataSizeAt = 41;
  static constexpr uint8_t kKindExt4 = 1;  // the misc rewrite is the resize request, whatever the name

  uint8_t kind = 0;
  std::string partition;  // at most 31 characters
  uint32_t verify = 1;    // not 0: read back and compare
  uint64_t dataSize = 0;  // bytes following the header

  // False when the tag is not "DEMO".
  static bool Decode(const uint8_t* bytes, DemoImageHeader& out);
  void Encode(uint8_t* bytes) const;  // kSize bytes
};

// One file of a demo configuration.
struct DemoFileEntry {
  uint32_t firstSector = 0;
  uint64_t size = 0;  // when the configuration was loaded
  std::string path;
};

struct DemoConfig {
  std::vector<DemoFileEntry> entries;
  uint64_t totalSize = 0;
  bool verify = true;  // false when "NoCheck" is "TRUE"
};

// Reads a .dcf (section "Demo": Count, NoCheck, File_<n>_Path, File_<n>_Offset).
// False, with its line in log, when it is unusable; `out` is then empty.
bool LoadDemoConfigFile(const std::string& path, DemoConfig& out, LogFile* log);

// True when the file's first 256 bytes can be read and start with "DEMO".
bool IsDemoImage(const std::string& path);
// The target partition of the demo image from the firmware's parameter file;
// false (with its line) when there is none or the data do not fit it.
bool CheckDemoImageDownload(const std::string& demoPath, const UpdateImage& image, uint32_t& first,
                            uint32_t& count, LogFile* log);

// Writes the demo image's data from `first` (the partition's first sector as
// CheckDemoImageDownload gave it), checks it unless switched off, and then
// rewrites the misc block for the partition.
bool DownloadDemoImage(const ExtrasTarget& target, const UpdateImage& image, const std::string& demoPath,
                       uint32_t first);
// Writes every file of the configuration to its sectors and checks them
// unless switched off. The firmware's OS type chooses the sub code.
bool DownloadDCF(const ExtrasTarget& target, const UpdateImage& image, const DemoConfig& config);

}  // namespace tessel
