#pragma once
// A small persistent store of names and 32-bit numbers in an INI document,
// shared by every process of the user. The layer map keeps its layer numbers
// here: "layers.ini" in the settings folder, section "Brennix", one key per
// layer name with its number as decimal text.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessel {

class KeyStore {
 public:
  KeyStore(std::string path, std::string section);
  // The store of the layer map: <settings folder>/layers.ini, section "Brennix".
  static KeyStore LayerStore();

  // All entries in the order they were added. A missing file is an empty store.
  // Values that are not a 32-bit decimal number are skipped. False when the
  // settings folder cannot be created or the file cannot be read; error then
  // receives the errno value.
  bool ReadAll(std::vector<std::pair<std::string, uint32_t>>& entries, int& error) const;
  // Adds or replaces one entry. The file is read again, changed and replaced
  // as a whole under a lock shared with other processes, so concurrent writers
  // do not lose each other's entries. False with errno in error on failure.
  bool SetValue(const std::string& name, uint32_t value, int& error) const;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::string section_;
};

}  // namespace tessel
