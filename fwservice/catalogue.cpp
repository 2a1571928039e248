/*
 * Reads a folder's catalogue.json into entries that map a serial-number prefix to a version and a
 * package file, then answers lookups from them. Load must run first: it sets the folder, then
 * clears and refills the entries, stopping at the first bad package. Find returns the longest
 * matching prefix, Serves limits which names Md5 may open, and Md5 caches each digest under a lock
 * until the file's size or mtime changes.
 */
#include "fwservice/catalogue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "platform/json_limits.h"
#include "support/md5_checksum.h"
#include "support/path_util.h"

namespace tessel::fwservice {

// Rejects empty names, "." and "..", control characters, DEL and both slash kinds, so the name
// added to the folder is always a single path component.
bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

bool Catalogue::Load(const std::string& folder, std::string& error) {
  folder_ = PathWithSlash(folder);
  entries_.clear();
  const std::string path = folder_ + "catalogue.json";
  std::string text;
  if (!ReadWholeFile(path, text)) {
    error = path + ": cannot be read";
    return false;
  }
  rapidjson::Document doc;
  // A false return is reported as nesting too deep; ordinary syntax errors are left to the
  // HasParseError check below.
  if (!ParseJsonLimited(doc, text)) {
    error = path + ": JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  if (doc.HasParseError()) {
    error = path + ": not JSON at byte " + std::to_string(doc.GetErrorOffset()) + ": " +
            rapidjson::GetParseError_En(doc.GetParseError());
    return false;
  }
  if (!doc.IsObject() || !doc.HasMember("packages") || !doc["packages"].IsArray()) {
    error = path + ": needs an object with the array \"packages\"";
    return false;
  }
  const auto& packages = doc["packages"];
  for (rapidjson::SizeType i = 0; i < packages.Size(); ++i) {
    const std::string place = path + ": packages[" + std::to_string(i) + "]";
    const auto& p = packages[i];
    if (!p.IsObject()) {
      error = place + " is not an object";
      return false;
    }
    CatalogueEntry entry;
    for (auto m = p.MemberBegin(); m != p.MemberEnd(); ++m) {
      const std::string key = m->name.GetString();
      // Any key other than these three fails the whole load; if a key repeats, the later value
      // overwrites the earlier one.
      std::string* target = key == "prefix" ? &entry.prefix : key == "version" ? &entry.version
                          : key == "file"   ? &entry.file   : nullptr;
      if (target == nullptr) {
        error = place + "." + key + ": unknown key (prefix, version, file)";
        return false;
      }
      if (!m->value.IsString()) {
        error = place + "." + key + ": must be a text";
        return false;
      }
      *target = std::string(m->value.GetString(), m->value.GetStringLength());
    }
    // prefix is checked for presence, not emptiness, because an empty prefix is allowed and
    // matches every serial in Find.
    if (!p.HasMember("prefix")) {
      error = place + ": \"prefix\" is missing (\"\" serves every serial number)";
      return false;
    }
    if (entry.version.empty()) {
      error = place + ": \"version\" is missing or empty";
      return false;
    }
    if (!IsPlainFileName(entry.file)) {
      error = place + ".file: must be a file name inside the catalogue folder";
      return false;
    }
    // Equal prefixes are refused, so Find never faces two matches of the same length: two prefixes
    // of one serial with equal length would be identical.
    for (const auto& e : entries_) {
      if (e.prefix == entry.prefix) {
        error = place + ": the prefix \"" + entry.prefix + "\" is listed twice";
        return false;
      }
    }
    entries_.push_back(std::move(entry));
  }
  return true;
}

std::optional<CatalogueEntry> Catalogue::Find(const std::string& serial) const {
  const CatalogueEntry* best = nullptr;
  for (const auto& e : entries_) {
    // Longest match wins: with prefixes "" and "AB", serial ABC gets the AB entry and XYZ the
    // empty one; no match gives nullopt.
    if (!serial.starts_with(e.prefix)) continue;
    if (best == nullptr || e.prefix.size() > best->prefix.size()) best = &e;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

bool Catalogue::Serves(const std::string& file) const {
  for (const auto& e : entries_)
    if (e.file == file) return true;
  return false;
}

// Returns an empty string for names the catalogue does not list, files that will not open, and
// anything that is not a regular file.
std::string Catalogue::Md5(const std::string& file) {
  if (!Serves(file)) return {};
  const int fd = ::open((folder_ + file).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string md5;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const int64_t mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    std::lock_guard<std::mutex> lock(digestLock_);
    auto& cached = digests_[file];
    // The digest is recomputed when empty or when the size or nanosecond mtime changed; the lock
    // is held while hashing, so a concurrent caller waits rather than hashing the same file twice.
    if (cached.md5.empty() || cached.size != static_cast<uint64_t>(st.st_size) || cached.mtimeNs != mtimeNs) {
      cached = {static_cast<uint64_t>(st.st_size), mtimeNs, CMD5Checksum::GetMD5(fd, static_cast<uint64_t>(st.st_size))};
    }
    md5 = cached.md5;
  }
  ::close(fd);
  return md5;
}

}  // namespace tessel::fwservice
