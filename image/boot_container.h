#pragma once
// A boot loader file held in memory: its header and its three entry lists.
#include <cstdint>
#include <string>
#include <vector>

#include "image/loader_layout.h"

namespace tessel {

class BootContainer {
 public:
  // Parse results.
  enum : int {
    kOk = 0,
    kNoData = -1,
    kCrcMismatch = -2,
    kUnknownTag = -3,
    kLdrMergeVersion = -4,
    kBadLayout = -5,  // header, an entry table or an entry's data lies outside the file
  };
  static constexpr uint8_t kNotFound = 255;

  BootContainer() = default;
  explicit BootContainer(std::vector<uint8_t> data) : data_(std::move(data)) {}

  int Parse();
  // What the last Parse found wrong, in words.
  const std::string& ErrorText() const { return error_; }

  bool GetEntryProperty(int listCode, uint8_t index, uint32_t& size, uint32_t& delay,
                        std::string* name = nullptr) const;
  // Copies the entry's data (its data size in bytes) into buffer.
  bool GetEntryData(int listCode, uint8_t index, uint8_t* buffer) const;
  // Same, into a vector sized to the data.
  bool GetEntryData(int listCode, uint8_t index, std::vector<uint8_t>& out) const;
  // First entry of the list whose name equals `name` ignoring case; 255 if none.
  uint8_t GetIndexByName(int listCode, const std::string& name) const;
  // The decoded entry (name, type, offsets) for tools that show or copy it.
  bool GetEntry(int listCode, uint8_t index, LoaderEntry& out) const;

  bool Rc4Flag() const { return header_.rc4Flag != 0; }
  bool IsSigned() const { return header_.signFlag == 'S'; }
  uint32_t Version() const { return header_.version; }
  uint32_t MergeVersion() const { return header_.mergeVersion; }
  const ReleaseTime& GetReleaseTime() const { return header_.releaseTime; }
  uint32_t Chip() const { return header_.chip; }
  uint8_t Entry471Count() const { return header_.list471.count; }
  uint8_t Entry472Count() const { return header_.list472.count; }
  uint8_t LoaderEntryCount() const { return header_.listLoader.count; }
  uint8_t EntryCount(int listCode) const;
  const LoaderHeader& Header() const { return header_; }
  const std::vector<uint8_t>& Data() const { return data_; }

 private:
  const LoaderListInfo* List(int listCode) const;
  int Fail(int code, std::string text);

  std::vector<uint8_t> data_;
  LoaderHeader header_;
  bool parsed_ = false;
  std::string error_;
};

const char* LoaderListName(int listCode);  // "471", "472", "loader"

}  // namespace tessel
