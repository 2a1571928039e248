/*
 * Holds an INI document as sections that own keys, and moves it between that form, UTF-8 text and
 * UTF-16LE files. Sections and keys are found or created through FindOrCreate, which trims the
 * name and numbers a new item from the owner's counter. The ordinal therefore records creation
 * order, while the case-insensitive map gives name order. Load decodes a file and hands the text
 * to Parse; Save encodes the text that Serialize builds.
 */
#include "support/ini_file.h"

#include <algorithm>
#include <new>

#include "support/path_util.h"
#include "support/utf.h"

namespace tessel {

namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view TrimRight(std::string_view text, std::string_view set) {
  const size_t last = text.find_last_not_of(set);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

// Map iteration already yields name order. With creationOrder the ordinals, unique per counter,
// decide instead.
template <typename Item>
std::vector<const Item*> Ordered(const std::map<std::string, std::unique_ptr<Item>, LessNoCase>& map,
                                 bool creationOrder) {
  std::vector<const Item*> items;
  items.reserve(map.size());
  for (const auto& [name, item] : map) items.push_back(item.get());
  if (creationOrder) {
    std::sort(items.begin(), items.end(),
              [](const Item* a, const Item* b) { return a->Ordinal() < b->Ordinal(); });
  }
  return items;
}

// The item of that (trimmed) name; a new one takes the next ordinal.
template <typename Item, typename Owner>
Item* FindOrCreate(std::map<std::string, std::unique_ptr<Item>, LessNoCase>& map, std::string_view name,
                   Owner* owner, uint32_t& counter) {
  const std::string_view trimmed = TrimBlanks(name);
  // A match under any letter case keeps the first spelling and ordinal: "Port" then "PORT" yield
  // one item named "Port".
  auto it = map.find(trimmed);
  if (it == map.end()) {
    std::string itemName(trimmed);
    auto item = std::make_unique<Item>(owner, counter++, itemName);
    it = map.emplace(std::move(itemName), std::move(item)).first;
  }
  return it->second.get();
}

}  // namespace

std::string_view TrimBlanks(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  // A text of blanks only gives an empty view.
  if (first == std::string_view::npos) return {};
  return TrimRight(text.substr(first), kBlanks);
}

std::string IniSection::GetKeyValue(std::string_view name) const {
  const IniKey* key = GetKey(name);
  return key ? key->Value() : std::string();
}

const IniKey* IniSection::GetKey(std::string_view name) const {
  const auto it = keys_.find(TrimBlanks(name));
  return it == keys_.end() ? nullptr : it->second.get();
}

void IniSection::SetKeyValue(std::string_view name, std::string value) {
  FindOrCreate(keys_, name, this, keyCounter_)->SetValue(std::move(value));
}

std::vector<const IniKey*> IniSection::Keys(bool creationOrder) const {
  return Ordered(keys_, creationOrder);
}

IniSection* IniFile::GetSection(std::string_view name) {
  const auto it = sections_.find(TrimBlanks(name));
  return it == sections_.end() ? nullptr : it->second.get();
}

const IniSection* IniFile::GetSection(std::string_view name) const {
  // The non-const overload only looks the section up, so casting const away here does not modify
  // the document.
  return const_cast<IniFile*>(this)->GetSection(name);
}

IniSection* IniFile::AddSection(std::string_view name) {
  return FindOrCreate(sections_, name, this, sectionCounter_);
}

std::vector<const IniSection*> IniFile::Sections(bool creationOrder) const {
  return Ordered(sections_, creationOrder);
}

bool IniFile::Load(const std::string& path, bool merge) {
  std::string bytes;
  if (!ReadWholeFile(path, bytes)) return false;
  std::string text;
  try {
    // A leading byte-order mark is kept as the first character of the first
    // line; it sits before the "[" of a first header and so does no harm.
    text = Utf16ToUtf8(ReadUtf16Le(bytes));
  } catch (const std::bad_alloc&) {
    return false;
  }
  Parse(text, merge);
  return true;
}

void IniFile::Parse(std::string_view text, bool merge) {
  if (!merge) Clear();
  IniSection* current = nullptr;
  size_t start = 0;
  // Using <= also visits the text after the last newline, so a last line without a newline is
  // still read. A text ending in a newline adds one empty line, which is skipped.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;

    const size_t first = line.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) continue;
    // Trailing carriage returns are stripped, so the CRLF endings that Serialize writes parse
    // back.
    line = TrimRight(line.substr(first), " \t\r\n");
    if (line.empty()) continue;

    const size_t open = line.find('[');
    const size_t close = line.rfind(']');
    const size_t equals = line.find('=');
    const size_t hash = line.find('#');
    // A line with a '[' before its last ']' is a header even if it also holds an '=': "[a=b]"
    // names section "a=b".
    const bool header = open != std::string_view::npos && close != std::string_view::npos && open < close;
    if (header) {
      if (hash != std::string_view::npos && hash < open) continue;
      // Text between the brackets, '#' included, becomes the name. FindOrCreate trims it, and a
      // repeated header reopens the existing section.
      current = AddSection(line.substr(open + 1, close - open - 1));
    } else if (equals != std::string_view::npos) {
      if (hash != std::string_view::npos && hash < equals) continue;
      if (current == nullptr) continue;  // keys before the first header have no home
      // The value runs to the first '#' and is stored untrimmed: "  Speed = 4 # x" stores key
      // "Speed" with value " 4 ". A repeated key overwrites the value but keeps its first ordinal.
      const size_t valueEnd = hash == std::string_view::npos ? line.size() : hash;
      current->SetKeyValue(line.substr(0, equals),
                           std::string(line.substr(equals + 1, valueEnd - equals - 1)));
    }
  }
}

std::string IniFile::Serialize(bool creationOrder) const {
  std::string text;
  for (const IniSection* section : Sections(creationOrder)) {
    text += '[';
    text += section->Name();
    // A section without keys still writes its header line, so it survives a save and reload.
    text += "]\r\n";
    for (const IniKey* key : section->Keys(creationOrder)) {
      text += key->Name();
      text += '=';
      text += key->Value();
      text += "\r\n";
    }
  }
  return text;
}

bool IniFile::Save(const std::string& path, bool creationOrder) const {
  const std::string text = Serialize(creationOrder);
  std::string bytes;
  if (!text.empty()) {
    bytes = "\xFF\xFE";
    AppendUtf16Le(bytes, Utf8ToUtf16(text));
  }
  return WriteWholeFile(path, bytes);
}

}  // namespace tessel
