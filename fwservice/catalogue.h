#pragma once
// The catalogue of a firmware service: which package belongs to which serial
// numbers. A folder holds "catalogue.json" and the package files it names:
//
//   {"packages": [{"prefix": "TSL2026", "version": "1.2.3", "file": "tessel-1.2.3.img"}]}
//
// A serial number gets the entry with the longest prefix it starts with (an
// empty prefix serves every serial number). Files are plain names inside the
// folder. Each package's MD5 is computed once, when it is first asked for,
// and computed again only when the file changed.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessel::fwservice {

struct CatalogueEntry {
  std::string prefix;
  std::string version;
  std::string file;  // a plain file name inside the folder
};

class Catalogue {
 public:
  // Reads folder/catalogue.json. False with a message naming the place of
  // the first problem.
  bool Load(const std::string& folder, std::string& error);

  const std::vector<CatalogueEntry>& Entries() const { return entries_; }
  const std::string& Folder() const { return folder_; }

  // The entry for a serial number; none when no prefix matches.
  std::optional<CatalogueEntry> Find(const std::string& serial) const;
  // True when `file` is one of the catalogue's files.
  bool Serves(const std::string& file) const;

  // Lower-case MD5 of a catalogue file; empty when it cannot be read.
  std::string Md5(const std::string& file);

 private:
  struct CachedDigest {
    uint64_t size = 0;
    int64_t mtimeNs = 0;
    std::string md5;
  };
  std::string folder_;  // ends with "/"
  std::vector<CatalogueEntry> entries_;
  std::mutex digestLock_;
  std::map<std::string, CachedDigest> digests_;
};

// A name that stays inside a folder: not empty, not "." or "..", no "/", "\"
// or control characters.
bool IsPlainFileName(const std::string& name);

}  // namespace tessel::fwservice
