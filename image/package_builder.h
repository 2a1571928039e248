#pragma once
// Builds bare loader files and complete update images in exactly the layouts
// that BootContainer and UpdateImage read. Tests, benchmarks, the demo and
// `tessel image pack` share it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/image_layout.h"

namespace tessel {

class OutputFile;

// Data given in memory or as a path (read when the package is built).
struct BuildInput {
  std::vector<uint8_t> bytes;
  std::string path;
  bool FromFile() const { return !path.empty(); }
};

struct LoaderEntrySpec {
  std::string name;  // at most 20 UTF-16 code units
  BuildInput data;
  uint32_t delay = 0;  // milliseconds to wait after sending the entry
  uint32_t type = 0;
};

struct LoaderSpec {
  std::string path;  // a ready loader file, taken as it is; the fields below are then unused
  std::string tag = "BOOT";  // or "LDR "
  uint32_t version = 0x0100;
  uint32_t mergeVersion = 0;
  ReleaseTime releaseTime;
  uint32_t chip = 0;
  bool isSigned = false;
  bool rc4 = false;
  std::vector<LoaderEntrySpec> entries471, entries472, loaderEntries;
};

struct PackageFileSpec {
  std::string name;
  BuildInput data;
  // Flash address and partition size from the parameter file's partition of
  // this name; otherwise the two fields below.
  std::string partition;
  uint32_t flashAddress = kNoFlashAddress;
  uint32_t partitionSectors = 0;
  // Make an Android sparse image of the (raw) data. Data that already is a
  // sparse image are always taken as they are.
  bool makeSparse = false;
};

struct PackageSpec {
  uint32_t version = 0;
  uint32_t mergeVersion = 0;
  ReleaseTime releaseTime;
  uint32_t chip = 0;
  uint32_t osType = kOsTypeAndroid;
  uint16_t backupSize = 0;
  // System-disk sizes in MB for the older generations (reserved area offsets 0 and 2).
  uint16_t firstDiskSizeMb = 0, secondDiskSizeMb = 0;
  std::string packageId = "TesselUpgrade package";
  LoaderSpec loader;
  // The "parameter" file, stored as entry 0 with flash address 0. Its
  // partition size defaults to the first partition's offset.
  std::optional<std::string> parameterText;
  std::optional<uint32_t> parameterSectors;
  std::vector<PackageFileSpec> files;
  BuildInput signature;  // none, or 128 to 256 bytes
};

// The bytes of a bare loader file.
bool BuildLoader(const LoaderSpec& spec, std::vector<uint8_t>& out, std::string* error = nullptr);
bool WriteLoaderFile(const LoaderSpec& spec, const std::string& path, std::string* error = nullptr);
// Writes the whole update image. Zero runs of the partition data become
// holes of the output file.
bool BuildPackage(const PackageSpec& spec, const std::string& path, std::string* error = nullptr);

// Writes an Android sparse image of `raw` (a multiple of 512 bytes) at
// `offset` of `out`: blocks of zeros or of one repeated 32-bit word become
// fill chunks, the rest raw chunks. *written receives its size.
bool WriteSparseImage(const BuildInput& raw, OutputFile& out, uint64_t offset, uint64_t* written,
                      std::string* error = nullptr);

}  // namespace tessel
