/*
 * Stores named unsigned 32-bit numbers in one section of an INI file. ReadAll loads the file
 * without locking and returns the keys whose values parse as numbers, in creation order. SetValue
 * takes a named mutex derived from the file name, loads, changes one key and replaces the file
 * through a temporary copy. LoadDocument, used by both, creates the containing folder and treats a
 * missing file as an empty document.
 */
#include "support/key_store.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/folders.h"
#include "platform/named_mutex.h"
#include "support/ini_file.h"
#include "support/path_util.h"

namespace tessel {

namespace {

bool ParseNumber(const std::string& text, uint32_t& value) {
  // Only plain decimal digits are accepted, at most 10 of them so the sum fits in 64 bits.
  // "4294967296" has 10 digits but exceeds UINT32_MAX and is rejected.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Loads the document; a missing file is an empty document.
bool LoadDocument(const std::string& path, IniFile& doc, int& error) {
  const std::string folder = FolderOf(path);
  if (!folder.empty() && !platform::MakeFolders(folder, &error)) return false;
  if (PathKind(path) == kPathMissing) return true;
  // errno is cleared first, so a failure that sets nothing is reported as EIO rather than as an
  // older error.
  errno = 0;
  if (!doc.Load(path, false)) {
    error = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

}  // namespace

KeyStore::KeyStore(std::string path, std::string section)
    : path_(std::move(path)), section_(std::move(section)) {}

KeyStore KeyStore::LayerStore() {
  return KeyStore(platform::SettingsFolder() + "/layers.ini", "Brennix");
}

bool KeyStore::ReadAll(std::vector<std::pair<std::string, uint32_t>>& entries, int& error) const {
  entries.clear();
  error = 0;
  IniFile doc;
  if (!LoadDocument(path_, doc, error)) return false;
  const IniSection* section = doc.GetSection(section_);
  if (section == nullptr) return true;
  for (const IniKey* key : section->Keys(true)) {
    uint32_t value = 0;
    // Values that are not numbers are skipped without an error.
    if (ParseNumber(std::string(TrimBlanks(key->Value())), value)) entries.emplace_back(key->Name(), value);
  }
  return true;
}

bool KeyStore::SetValue(const std::string& name, uint32_t value, int& error) const {
  error = 0;
  platform::NamedMutex mutex("KeyStore-" + PathFileName(path_));
  platform::NamedMutexLock guard(mutex);
  if (!guard.Held()) {
    error = EACCES;  // another writer cannot be kept out: nothing is written
    return false;
  }
  IniFile doc;
  // Loading only after the lock is held means a concurrent SetValue on a file of the same name
  // cannot overwrite this change with an older copy.
  if (!LoadDocument(path_, doc, error)) return false;
  doc.AddSection(section_)->SetKeyValue(name, std::to_string(value));
  // Written beside the file and renamed over it: a reader never sees half a file.
  const std::string temp = path_ + ".tmp";
  if (!doc.Save(temp, true) || std::rename(temp.c_str(), path_.c_str()) != 0) {
    error = errno != 0 ? errno : EIO;
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace tessel
