#pragma once
// An opened firmware file: a complete update image ("RKFW": header, boot
// loader, firmware package with its file table, MD5 trailer, optional
// signature) or a bare loader file. Only the header, the package header, the
// file table, the parameter file and the loader are held in memory; partition
// data are read on demand through GetData, from any number of threads.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image/boot_container.h"
#include "image/data_source.h"
#include "image/image_layout.h"
#include "support/random_access_file.h"

namespace tessel {

class LogFile;

// A file whose path contains ".bin" (any case) is opened as a bare loader.
bool PathNamesBareLoader(const std::string& path);

class UpdateImage : public DataSource {
 public:
  // Open results.
  enum : int {
    kOk = 0,
    kPathMissing = -1,
    kPathIsFolder = -2,
    kCannotOpen = -3,
    kHeaderShort = -4,
    kBadMagic = -5,
    kMd5Mismatch = -6,
    kParameterLookup = -7,
    kLoaderShort = -8,
    // Boot container parse results d give d * 1000 - 9.
    kBootAreaOutside = -10,  // boot area outside the file, or too large to hold
    kFirmwareOutside = -11,  // firmware package or MD5 outside the file
    kSignatureTooLong = -12, // more than 256 bytes of signature data
  };
  static constexpr size_t kMd5TextSize = 32;
  static constexpr size_t kSignatureCapacity = 256;
  static constexpr uint64_t kSignatureThreshold = 160;  // trailing bytes that mean "signed"
  static constexpr uint32_t kMaxLoaderBytes = 32u << 20;
  static constexpr uint64_t kMaxParameterBytes = 16u << 20;

  explicit UpdateImage(LogFile* log = nullptr) : log_(log) {}
  UpdateImage(const UpdateImage&) = delete;
  UpdateImage& operator=(const UpdateImage&) = delete;

  int Open(const std::string& path, bool checkMd5);
  // Why the last Open failed, in words (empty after success).
  const std::string& LastError() const { return error_; }

  bool GetData(uint64_t offset, uint32_t size, void* buffer) const override;
  uint64_t GetImageSize() const override;

  // The whole file table of the package (base entries and the 'U','f'
  // extension), each entry checked to lie inside the package.
  bool ReadFileTable(std::vector<FileEntry>& entries, std::string* error = nullptr) const;
  // The table read by Open (empty for a bare loader or an OS type 0 image).
  const std::vector<FileEntry>& Files() const { return files_; }
  // Absolute file offset of an entry's data.
  uint64_t DataOffset(const FileEntry& e) const { return uint64_t{firmwareOffset_} + e.Position(); }
  // Reads from inside one entry's data; false past the entry's end.
  bool ReadEntryData(const FileEntry& e, uint64_t offsetInEntry, uint32_t size, void* buffer) const;

  uint32_t Version() const { return header_.version; }
  uint32_t MergeVersion() const { return header_.mergeVersion; }
  const ReleaseTime& GetReleaseTime() const { return header_.releaseTime; }
  uint32_t Chip() const { return chip_; }
  uint32_t OsType() const { return osType_; }
  uint16_t BackupSize() const { return header_.reserved.BackupSize(); }
  const ReservedArea& Reserved() const { return header_.reserved; }
  uint32_t BootOffset() const { return bootOffset_; }
  uint32_t BootSize() const { return bootSize_; }
  uint32_t FirmwareOffset() const { return firmwareOffset_; }
  uint64_t FirmwareSize() const { return firmwareSize_; }
  uint64_t FileSize() const { return fileSize_; }
  const std::vector<uint8_t>& PackageHeaderCopy() const { return packageHeader_; }
  // The "parameter" entry, zero-padded to a multiple of 512 bytes.
  const std::vector<uint8_t>& ParameterData() const { return parameterData_; }
  int ParameterEntryIndex() const { return parameterIndex_; }
  bool SignaturePresent() const { return signaturePresent_; }
  bool IsBareLoader() const { return bareLoader_; }
  const std::string& Md5Text() const { return md5Text_; }
  bool Md5Checked() const { return md5Checked_; }
  const std::array<uint8_t, kSignatureCapacity>& SignatureData() const { return signature_; }
  uint32_t SignatureSize() const { return signatureSize_; }
  const BootContainer& Boot() const { return boot_; }

 private:
  int Fail(int code, std::string text);
  int OpenPackage(bool checkMd5);
  bool LookUpParameter();

  LogFile* log_ = nullptr;
  ReadOnlyFile file_;
  std::string error_;
  ImageHeader header_;
  BootContainer boot_;
  uint32_t chip_ = 0;
  uint32_t osType_ = 0;
  uint32_t bootOffset_ = 0;
  uint32_t bootSize_ = 0;
  uint32_t firmwareOffset_ = 0;
  uint64_t firmwareSize_ = 0;
  uint64_t fileSize_ = 0;
  std::string md5Text_;
  bool md5Checked_ = false;
  std::array<uint8_t, kSignatureCapacity> signature_{};
  uint32_t signatureSize_ = 0;
  bool signaturePresent_ = false;
  bool bareLoader_ = false;
  std::vector<uint8_t> packageHeader_;
  std::vector<FileEntry> files_;
  std::vector<uint8_t> parameterData_;
  int parameterIndex_ = -1;
};

}  // namespace tessel
