/*
 * Opens a firmware file and keeps its layout for later reads. The file is either a bare loader,
 * recognised by its path, or a package with a header, a firmware part, an MD5 and an optional
 * signature. Open checks the path and opens the file. It then either takes the whole file as the
 * boot area or runs OpenPackage, which validates every offset against the file size before
 * anything is read. Next it parses the boot area. For a package whose OS type is nonzero,
 * LookUpParameter reads the file table and requires a parseable parameter entry. Fail records the
 * error text that callers read afterwards.
 */
#include "image/update_image.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "image/file_digest.h"
#include "image/parameter_file.h"
#include "support/log_file.h"
#include "support/path_util.h"
#include "support/text_util.h"

namespace tessel {

// The match is case-insensitive and looks anywhere in the path, so a name such as "Loader.BIN"
// counts.
bool PathNamesBareLoader(const std::string& path) {
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find(".bin") != std::string::npos;
}

// Every failure of Open goes through here. The text is kept for ErrorText-style access and logged,
// and the code is returned unchanged.
int UpdateImage::Fail(int code, std::string text) {
  error_ = std::move(text);
  if (log_) log_->Record("Error:UpdateImage::Open-->%s", error_.c_str());
  return code;
}

int UpdateImage::Open(const std::string& path, bool checkMd5) {
  error_.clear();
  // Qualified: this class has result codes of the same names.
  const int kind = tessel::PathKind(path);
  if (kind == tessel::kPathMissing) return Fail(kPathMissing, path + ": the file does not exist");
  if (kind == tessel::kPathFolder) return Fail(kPathIsFolder, path + ": the path is a folder");
  // Decided from the path alone, before the file is even opened.
  bareLoader_ = PathNamesBareLoader(path);
  std::string why;
  if (!file_.Open(path, &why)) return Fail(kCannotOpen, why);
  fileSize_ = file_.Size();

  if (bareLoader_) {
    if (fileSize_ < ImageHeader::kSize)
      return Fail(kLoaderShort, StringPrintf("the loader file holds %llu bytes, fewer than 102",
                                       static_cast<unsigned long long>(fileSize_)));
    if (fileSize_ > kMaxLoaderBytes)
      return Fail(kBootAreaOutside, StringPrintf("the loader file is larger than %u MiB", kMaxLoaderBytes >> 20));
    bootOffset_ = 0;
    // For a bare loader, the whole file is the boot area. The earlier check keeps its size within
    // 32 bits.
    bootSize_ = static_cast<uint32_t>(fileSize_);
  } else {
    const int result = OpenPackage(checkMd5);
    if (result != kOk) return result;
  }

  std::vector<uint8_t> boot(bootSize_);
  if (!file_.ReadAt(bootOffset_, boot.data(), boot.size()))
    return Fail(kBootAreaOutside, "the boot area cannot be read");
  boot_ = BootContainer(std::move(boot));
  const int parsed = boot_.Parse();
  // Boot-container codes map into their own range. For example, parse code 3 becomes 2991.
  if (parsed != BootContainer::kOk) return Fail(parsed * 1000 - 9, "boot loader: " + boot_.ErrorText());

  if (bareLoader_) {
    chip_ = boot_.Chip();
    osType_ = 0;
    // A bare loader has no firmware part, so the file is not needed after its boot area has been
    // read.
    file_.Close();
  }
  return kOk;
}

int UpdateImage::OpenPackage(bool checkMd5) {
  uint8_t raw[ImageHeader::kSize];
  if (!file_.ReadAt(0, raw, sizeof raw))
    return Fail(kHeaderShort, StringPrintf("the file holds %llu bytes, fewer than the 102-byte header",
                                     static_cast<unsigned long long>(fileSize_)));
  if (!ImageHeader::HasMagic(raw)) return Fail(kBadMagic, "the file does not start with \"RKFW\"");
  header_ = ImageHeader::Decode(raw);

  // A package cut short is refused here, before any device is touched. One that only lacks
  // its MD5 trailer is whole: the last 32 bytes stand in for the MD5, as in any package with
  // fewer than 160 bytes after the firmware, and only the MD5 check (when asked for) fails it.
  const uint64_t firmwareEnd = header_.FirmwareEnd();
  // The first test catches an end that wrapped below the offset.
  if (firmwareEnd < header_.firmwareOffset || firmwareEnd > fileSize_)
    return Fail(kFirmwareOutside,
                StringPrintf("the firmware package (offset %u, end %llu) does not fit in the "
                       "file of %llu bytes",
                       header_.firmwareOffset, static_cast<unsigned long long>(firmwareEnd),
                       static_cast<unsigned long long>(fileSize_)));
  // The 64-bit sum keeps a large offset plus size from wrapping.
  if (uint64_t{header_.bootOffset} + header_.bootSize > fileSize_ || header_.bootSize > kMaxLoaderBytes)
    return Fail(kBootAreaOutside, StringPrintf("the boot area (%u bytes at offset %u) does not fit in the file",
                                         header_.bootSize, header_.bootOffset));

  const uint64_t trailing = fileSize_ - firmwareEnd;
  char md5[kMd5TextSize];
  // The default case takes the MD5 as the file's last bytes.
  uint64_t md5At = fileSize_ - kMd5TextSize;
  // With enough trailing bytes, the MD5 sits right after the firmware and the signature follows
  // it. For example, if the trailing bytes come to the MD5 size plus 100, the signature is 100
  // bytes.
  if (trailing >= kSignatureThreshold) {
    const uint64_t signatureSize = trailing - kMd5TextSize;
    if (signatureSize > kSignatureCapacity)
      return Fail(kSignatureTooLong,
                  StringPrintf("%llu bytes of signature data follow the MD5; at most 256 are allowed",
                         static_cast<unsigned long long>(signatureSize)));
    md5At = firmwareEnd;
    signatureSize_ = static_cast<uint32_t>(signatureSize);
    signaturePresent_ = true;
    if (!file_.ReadAt(firmwareEnd + kMd5TextSize, signature_.data(), signatureSize_))
      return Fail(kFirmwareOutside, "the signature data cannot be read");
  }
  if (!file_.ReadAt(md5At, md5, sizeof md5)) return Fail(kFirmwareOutside, "the MD5 cannot be read");
  md5Text_.assign(md5, sizeof md5);

  if (checkMd5) {
    // The digest covers the file up to the end of the firmware, and excludes the MD5 and the
    // signature.
    const std::string actual = Md5OfFilePrefix(file_, firmwareEnd);
    if (actual.size() != kMd5TextSize || actual != md5Text_)
      return Fail(kMd5Mismatch, actual.empty() ? "the package cannot be read for its MD5"
                                               : "MD5 mismatch: stored " + md5Text_ + ", computed " + actual);
    md5Checked_ = true;
  }

  chip_ = header_.chip;
  osType_ = header_.reserved.OsType();
  bootOffset_ = header_.bootOffset;
  bootSize_ = header_.bootSize;
  firmwareOffset_ = header_.firmwareOffset;
  firmwareSize_ = firmwareEnd - firmwareOffset_;
  // This runs last because it reads through `firmwareOffset_` and `firmwareSize_`, which are set
  // just above.
  if (!LookUpParameter()) return Fail(kParameterLookup, error_);
  return kOk;
}

bool UpdateImage::ReadFileTable(std::vector<FileEntry>& entries, std::string* error) const {
  entries.clear();
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  // The package must at least hold its fixed header before any count from it is used.
  if (!file_.IsOpen() || firmwareSize_ < PackageHeader::kSize)
    return fail(StringPrintf("the firmware package (%llu bytes) is shorter than its 1932-byte header",
                       static_cast<unsigned long long>(firmwareSize_)));
  uint8_t head[PackageHeader::kSize];
  if (!GetData(firmwareOffset_, sizeof head, head)) return fail("the package header cannot be read");
  const int32_t base = PackageHeader::BaseCount(head);
  const bool extended = PackageHeader::IsExtended(head);
  if (base <= 0) return fail(StringPrintf("the package's file table counts %d entries", base));
  // The base table has 16 places; the extension only adds entries after them. A larger base
  // count would let a crafted package ask for gigabytes of table.
  if (base > PackageHeader::kBaseEntries)
    return fail(StringPrintf("the package's file table counts %d entries, more than 16, in its base table%s",
                             base, extended ? "" : " without the extension marker"));
  // The static_assert below bounds the largest possible table, so the later cast to 32 bits cannot
  // truncate.
  const uint64_t count = uint64_t(base) + (extended ? PackageHeader::AdditionalCount(head) : 0);
  const uint64_t tableBytes = PackageHeader::TableBytes(count);
  static_assert(PackageHeader::TableBytes(PackageHeader::kBaseEntries + 0xFFFF) <= UINT32_MAX);
  if (tableBytes > firmwareSize_)
    return fail(StringPrintf("the file table of %llu entries runs past the end of the package",
                       static_cast<unsigned long long>(count)));
  std::vector<uint8_t> table(static_cast<size_t>(tableBytes));
  if (!GetData(firmwareOffset_, static_cast<uint32_t>(tableBytes), table.data()))
    return fail("the file table cannot be read");
  entries.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    FileEntry e = FileEntry::Decode(&table[PackageHeader::kTableOffset + i * FileEntry::kSize]);
    const uint64_t pos = e.Position(), size = e.Size();
    // Empty entries skip the position check. Any other entry must lie after the table and end
    // inside the firmware part. The subtraction form avoids overflow.
    if (size > 0 && (pos < tableBytes || pos > firmwareSize_ || size > firmwareSize_ - pos))
      return fail(StringPrintf("file entry %llu (\"%s\"): %llu bytes at package offset %llu lie outside "
                         "the package data (%llu to %llu)",
                         static_cast<unsigned long long>(i), e.Name().c_str(),
                         static_cast<unsigned long long>(size), static_cast<unsigned long long>(pos),
                         static_cast<unsigned long long>(tableBytes),
                         static_cast<unsigned long long>(firmwareSize_)));
    entries.push_back(e);
  }
  return true;
}

bool UpdateImage::LookUpParameter() {
  // Packages with OS type 0 need no parameter lookup or file table.
  if (osType_ == 0) return true;
  packageHeader_.assign(PackageHeader::kSize, 0);
  if (!ReadFileTable(files_, &error_)) return false;
  GetData(firmwareOffset_, PackageHeader::kSize, packageHeader_.data());
  for (size_t i = 0; i < files_.size(); ++i) {
    const FileEntry& e = files_[i];
    // The first entry named "parameter" that has a flash address is used; later entries with the
    // same name are ignored.
    if (!e.HasFlashAddress() || e.Name() != "parameter") continue;
    if (e.Size() > kMaxParameterBytes) {
      error_ = StringPrintf("the parameter file is %llu bytes, more than 16 MiB",
                      static_cast<unsigned long long>(e.Size()));
      return false;
    }
    const size_t size = static_cast<size_t>(e.Size());
    // The buffer is rounded up to whole sectors and zero-padded. For example, a 1000-byte file
    // gets 1024 bytes.
    parameterData_.assign((size + 511) / 512 * 512, 0);
    if (!GetData(DataOffset(e), static_cast<uint32_t>(size), parameterData_.data())) {
      error_ = "the parameter file cannot be read";
      return false;
    }
    std::string text;
    PartitionList partitions;
    if (!ParameterTextFromData(parameterData_.data(), size, text) || !parse_parameter(text, partitions)) {
      error_ = "the parameter file has no mtdparts line";
      return false;
    }
    // The index refers to `files_` as it was read just above.
    parameterIndex_ = static_cast<int>(i);
    return true;
  }
  error_ = "the package has no \"parameter\" file with a flash address";
  return false;
}

bool UpdateImage::GetData(uint64_t offset, uint32_t size, void* buffer) const {
  // Offset and size are checked without adding them, so nothing can overflow.
  if (offset > fileSize_ || size > fileSize_ - offset) return false;
  return file_.ReadAt(offset, buffer, size);
}

// All ones means the file is closed, as it is after a bare loader opens.
uint64_t UpdateImage::GetImageSize() const { return file_.IsOpen() ? file_.Size() : ~uint64_t{0}; }

bool UpdateImage::ReadEntryData(const FileEntry& e, uint64_t offsetInEntry, uint32_t size,
                                void* buffer) const {
  // The range is checked against the entry's own size before it is turned into a file offset.
  if (offsetInEntry > e.Size() || size > e.Size() - offsetInEntry) return false;
  return GetData(DataOffset(e) + offsetInEntry, size, buffer);
}

}  // namespace tessel
