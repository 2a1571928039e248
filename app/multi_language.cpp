/*
 * Loads one language's INI document, publishes it for lookups from any thread, and pushes its
 * texts into the registered menus and windows through the LanguageMenu and LanguageWindow
 * interfaces. The constructor checks the folder and the language list and sets ok_. SetLanguage
 * only picks an index; the following SetLanguageString loads that file, swaps it into document_
 * under lock_, sets font_ and walks every registered menu and window. GetString and GetPromptText
 * read document_ under the same lock, and LoadUiTexts builds on them.
 */
#include "app/multi_language.h"

#include <algorithm>
#include <cmath>

#include "support/ini_file.h"
#include "support/log_file.h"
#include "support/path_util.h"
#include "support/text_util.h"

namespace tessel {

namespace {

// A longer fontName is cut to its first 31 characters in SetLanguageString.
constexpr size_t kMaxFaceLength = 31;

void Log(LogFile* log, const char* text) {
  if (log) log->Record("%s", text);
}

std::string Value(const IniSection& section, const std::string& key) { return section.GetKeyValue(key); }

// Builds a positional key: prefix "MENU_500" with path {1, 2} gives "MENU_500_1_2", and an empty
// path gives the prefix alone.
std::string PathKey(const std::string& prefix, const std::vector<size_t>& path) {
  std::string key = prefix;
  for (size_t p : path) key += "_" + std::to_string(p);
  return key;
}

// Adds the (target, id) pair unless the target is null or the pair is there.
template <typename T>
bool AddOnce(std::vector<std::pair<T*, int>>& list, T* target, int id) {
  const auto pair = std::make_pair(target, id);
  // Duplicates are judged on the whole pair, so one window may be registered under two different
  // ids.
  if (target == nullptr || std::find(list.begin(), list.end(), pair) != list.end()) return false;
  list.push_back(pair);
  return true;
}

}  // namespace

int FontHeightForPoints(int points, int dotsPerInch) {
  // Example: 9 points at 96 dpi gives 9*96/72 = 12, so -12; 10 points at 120 dpi gives 16.67,
  // rounded to -17. The product is taken in double so nothing is truncated before the division.
  return -static_cast<int>(std::lround(static_cast<double>(points) * dotsPerInch / 72.0));
}

MultiLanguage::MultiLanguage(const std::string& folder, const std::vector<LanguageEntry>& languages, LogFile* log)
    : log_(log) {
  // On this early return ok_ stays false and folder_ and languages_ stay empty, so Count() is 0.
  if (folder.empty() || PathKind(folder) != kPathFolder) {
    Log(log_, "cmMultiLanguage-->PathFileExists failed");
    return;
  }
  folder_ = PathWithSlash(folder);
  languages_ = languages;
  if (languages_.empty()) {
    Log(log_, "cmMultiLanguage-->m_vecLangProperty.size<=0");
    return;
  }
  ok_ = true;
}

MultiLanguage::~MultiLanguage() = default;

void MultiLanguage::SetLanguage(int index) {
  if (index < 0 || static_cast<size_t>(index) >= languages_.size() || index == current_) return;
  current_ = index;
}

bool MultiLanguage::RegisterWindow(LanguageWindow* window, int dialogId) { return AddOnce(windows_, window, dialogId); }
bool MultiLanguage::RegisterMenu(LanguageMenu* menu, int menuId) { return AddOnce(menus_, menu, menuId); }

void MultiLanguage::Unregister(const LanguageWindow* window) {
  std::erase_if(windows_, [window](const auto& entry) { return entry.first == window; });
}

void MultiLanguage::Unregister(const LanguageMenu* menu) {
  std::erase_if(menus_, [menu](const auto& entry) { return entry.first == menu; });
}

bool MultiLanguage::SetLanguageString() {
  // current_ is -1 until a SetLanguage call passes its range check, which also keeps the index
  // below inside languages_.
  if (current_ < 0) {
    Log(log_, "SetLanguageString-->m_curLang<0");
    return false;
  }
  const LanguageEntry& entry = languages_[static_cast<size_t>(current_)];
  // The new document is loaded aside and swapped in whole, so lookups from
  // upgrade threads see either the old or the new language, never a half.
  auto document = std::make_shared<IniFile>();
  // Returning before the swap leaves both document_ and font_ as the previous language set them.
  if (!document->Load(folder_ + entry.file, false)) {
    Log(log_, "SetLanguageString-->m_pIni->Load failed");
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    document_ = document;
  }
  // The font is reset first, so a language without a font name leaves the face empty and
  // RelabelWindow keeps each control's own font.
  font_ = LanguageFont{};
  if (!entry.fontName.empty()) {
    font_.face = entry.fontName.substr(0, kMaxFaceLength);
    font_.points = entry.fontSize;
  }
  // Relabelling reads the local document, not document_, so it runs without holding lock_ while
  // other threads go on reading.
  for (const auto& [menu, id] : menus_) RelabelMenu(*document, *menu, id);
  for (const auto& [window, id] : windows_) RelabelWindow(*document, *window, id);
  return true;
}

void MultiLanguage::RelabelMenu(const IniFile& doc, LanguageMenu& menu, int menuId) {
  const std::string name = "MENU_" + std::to_string(menuId);
  const IniSection* section = doc.GetSection(name);
  if (section == nullptr) {
    if (log_) log_->Record("SetLanguageString-->GetSection %s failed", name.c_str());
    return;
  }
  std::vector<size_t> path;
  // Depth-first over positions; the key of an item is the section name plus
  // "_<position>" per level.
  auto walk = [&](auto& self) -> void {
    // The count includes separators, so keys count them too: after a separator at position 0, the
    // next item's key ends in "_1".
    const size_t count = menu.ItemCount(path);
    for (size_t i = 0; i < count; ++i) {
      path.push_back(i);
      switch (menu.Kind(path)) {
        case LanguageMenu::ItemKind::kSeparator: break;
        // A submenu's own text is not set; only its children are visited, one level deeper in the
        // path.
        case LanguageMenu::ItemKind::kSubmenu: self(self); break;
        case LanguageMenu::ItemKind::kItem: menu.SetItemText(path, Value(*section, PathKey(name, path))); break;
      }
      path.pop_back();
    }
  };
  walk(walk);
}

void MultiLanguage::RelabelWindow(const IniFile& doc, LanguageWindow& window, int dialogId) {
  const std::string name = "DIALOG_" + std::to_string(dialogId);
  const IniSection* section = doc.GetSection(name);
  if (section == nullptr) {
    if (log_) log_->Record("SetLanguageString-->GetSection %s failed", name.c_str());
    return;
  }
  window.SetTitle(Value(*section, "DIALOG_TITLE"));
  std::vector<LanguageControl> controls;
  if (!window.Controls(controls)) {
    Log(log_, "SetLanguageString-->EnumChildWindows failed");
    return;
  }
  // The pixel height depends on this window's DotsPerInch, so font_.height keeps the value
  // computed for the last window relabelled.
  if (!font_.face.empty()) font_.height = FontHeightForPoints(font_.points, window.DotsPerInch());
  for (const LanguageControl& c : controls) {
    if (c.id == 0) continue;
    const std::string id = std::to_string(c.id);
    switch (c.kind) {
      case LanguageControlKind::kButton:
      case LanguageControlKind::kLabel: {
        const char* prefix = c.kind == LanguageControlKind::kButton ? "BUTTON_" : "LABEL_";
        window.SetControlText(c.id, Value(*section, prefix + id));
        if (!font_.face.empty()) window.SetControlFont(c.id, font_);
        break;
      }
      case LanguageControlKind::kTreeView: {
        // An empty tree is skipped; otherwise the walk starts at the first root, path {0}, sets
        // each item's text before its children and goes depth-first, with keys like
        // "TREEVIEW_1020_0_2".
        if (window.TreeItemCount(c.id, {}) == 0) break;
        std::vector<size_t> path{0};
        const std::string prefix = "TREEVIEW_" + id;
        auto walk = [&](auto& self) -> void {
          window.SetTreeItemText(c.id, path, Value(*section, PathKey(prefix, path)));
          const size_t children = window.TreeItemCount(c.id, path);
          for (size_t i = 0; i < children; ++i) {
            path.push_back(i);
            self(self);
            path.pop_back();
          }
        };
        walk(walk);
        break;
      }
      case LanguageControlKind::kListView:
        for (size_t i = 0, n = window.ListColumnCount(c.id); i < n; ++i)
          window.SetListColumnText(c.id, i, Value(*section, "LISTVIEW_" + id + "_Header_" + std::to_string(i)));
        break;
      case LanguageControlKind::kTabs:
        for (size_t i = 0, n = window.TabCount(c.id); i < n; ++i)
          window.SetTabText(c.id, i, Value(*section, "TABCTRL_" + id + "_Tab_" + std::to_string(i)));
        break;
      case LanguageControlKind::kOther: break;
    }
  }
}

bool MultiLanguage::GetString(std::string_view section, std::string_view key, std::string& out) const {
  std::lock_guard<std::mutex> hold(lock_);
  // Before any successful SetLanguageString there is no document, so every lookup fails.
  if (!document_) return false;
  const IniSection* s = document_->GetSection(section);
  if (s == nullptr) return false;
  out = s->GetKeyValue(key);
  return true;
}

std::string MultiLanguage::GetPromptText(std::string_view key) const {
  std::string text;
  if (!GetString("PROMPT", key, text)) return {};
  return text;
}

std::string FormatLanguageText(std::string_view format, std::span<const TextArg> args) {
  std::vector<const TextArg*> numbers, texts;
  // Numbers and texts form two separate queues: "%s has %d of %s" with args {"A", 3, "B"} gives "A
  // has 3 of B". The order of the args matters only within each kind.
  for (const TextArg& a : args) (a.IsNumber() ? numbers : texts).push_back(&a);
  size_t nextNumber = 0, nextText = 0;
  std::string out;
  out.reserve(format.size());
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    const char next = i + 1 < format.size() ? format[i + 1] : '\0';
    if (c == '%' && next == '%') {
      out += '%';
      ++i;
    } else if (c == '%' && next == 'd' && nextNumber < numbers.size()) {
      out += std::to_string(numbers[nextNumber++]->Number());
      ++i;
    } else if (c == '%' && next == 's' && nextText < texts.size()) {
      out += texts[nextText++]->Text();
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

LegacyTexts LoadUiTexts(const MultiLanguage& language) {
  LegacyTexts t;
  language.GetString("DIALOG_102", "LABEL_1016", t.chipCaption);
  language.GetString("DIALOG_102", "LABEL_1017", t.firmwareCaption);
  language.GetString("DIALOG_102", "LABEL_1018", t.loaderCaption);
  const std::pair<std::string*, const char*> prompts[] = {
      {&t.deviceList, "IDS_DEVICELIST"}, {&t.deviceType, "IDS_DEVICETYPE"}, {&t.id, "IDS_ID"},
      {&t.process, "IDS_PROCESS"},       {&t.prompt, "IDS_PROMPT"},         {&t.myComputer, "IDS_MYCOMPUTER"},
      {&t.runText, "IDS_RUN_TEXT"},      {&t.stopText, "IDS_STOP_TEXT"},    {&t.failText, "IDS_FAIL_TEXT"},
      {&t.successText, "IDS_SUCCESS_TEXT"}, {&t.resultText, "IDS_RESULT_TEXT"}, {&t.timeText, "IDS_TIME_TEXT"},
      {&t.help, "IDS_HELP"},
  };
  for (const auto& [field, key] : prompts) *field = language.GetPromptText(key);
  // Replaces the four written characters backslash, r, backslash, n, not a real CR LF. The search
  // resumes after the inserted newline, so the replacement is never scanned again.
  for (size_t at = 0; (at = t.help.find("\\r\\n", at)) != std::string::npos; ++at) t.help.replace(at, 4, "\n");
  return t;
}

}  // namespace tessel
