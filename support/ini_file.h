#pragma once
// INI documents in memory, read from and written to UTF-16LE files. Names and
// values are UTF-8 inside the program. Sections and keys are looked up without
// regard to ASCII case, kept in name order, and numbered in order of creation.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/text_util.h"

namespace tessel {

class IniFile;
class IniSection;

class IniKey {
 public:
  IniKey(IniSection* owner, uint32_t ordinal, std::string name)
      : owner_(owner), ordinal_(ordinal), name_(std::move(name)) {}
  IniSection* Owner() const { return owner_; }
  uint32_t Ordinal() const { return ordinal_; }
  const std::string& Name() const { return name_; }
  const std::string& Value() const { return value_; }
  void SetValue(std::string value) { value_ = std::move(value); }

 private:
  IniSection* owner_;
  uint32_t ordinal_;
  std::string name_;
  std::string value_;
};

class IniSection {
 public:
  IniSection(IniFile* owner, uint32_t ordinal, std::string name)
      : owner_(owner), ordinal_(ordinal), name_(std::move(name)) {}
  IniSection(const IniSection&) = delete;
  IniSection& operator=(const IniSection&) = delete;

  IniFile* Owner() const { return owner_; }
  uint32_t Ordinal() const { return ordinal_; }
  const std::string& Name() const { return name_; }

  // The value of the key (name trimmed), or an empty text when it is absent.
  std::string GetKeyValue(std::string_view name) const;
  // Finds or creates the key (name trimmed) and stores the value as given.
  void SetKeyValue(std::string_view name, std::string value);
  // The key (name trimmed), or null.
  const IniKey* GetKey(std::string_view name) const;
  // The keys in name order, or in order of creation.
  std::vector<const IniKey*> Keys(bool creationOrder) const;

 private:
  IniFile* owner_;
  uint32_t ordinal_;
  std::string name_;
  std::map<std::string, std::unique_ptr<IniKey>, LessNoCase> keys_;
  uint32_t keyCounter_ = 0;
};

class IniFile {
 public:
  IniFile() = default;
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  // Parses a UTF-16LE file. Without merge the document is cleared first. False
  // (document unchanged) when the file cannot be read. A file in another
  // encoding loads as true and in effect yields no sections.
  bool Load(const std::string& path, bool merge);
  // Parses text that is already decoded to UTF-8; the rules are those of Load.
  void Parse(std::string_view text, bool merge);
  // Writes FF FE and the document as UTF-16LE, in name order or in order of
  // creation; an empty document gives an empty file. False when the file cannot
  // be written.
  bool Save(const std::string& path, bool creationOrder) const;
  // The text that Save writes, without the byte-order mark.
  std::string Serialize(bool creationOrder) const;

  IniSection* GetSection(std::string_view name);
  const IniSection* GetSection(std::string_view name) const;
  IniSection* AddSection(std::string_view name);
  std::vector<const IniSection*> Sections(bool creationOrder) const;
  // Deletes every section; the counters that number new ones keep running.
  void Clear() { sections_.clear(); }

 private:
  std::map<std::string, std::unique_ptr<IniSection>, LessNoCase> sections_;
  uint32_t sectionCounter_ = 0;
};

// Removes leading and trailing spaces and horizontal tabs.
std::string_view TrimBlanks(std::string_view text);

}  // namespace tessel
