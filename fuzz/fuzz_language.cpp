// A language file from the fuzzer's bytes, applied to a window and a menu as
// the application applies it, and every prompt text filled through the safe
// formatter.
#include <cstdint>
#include <string>
#include <vector>

#include "app/multi_language.h"
#include "fuzz/fuzz_input.h"
#include "support/ini_file.h"

namespace {

using namespace tessel;

// A window with one control of every kind, a small tree, list and tabs.
class Window : public LanguageWindow {
 public:
  void SetTitle(const std::string&) override {}
  bool Controls(std::vector<LanguageControl>& out) override {
    out = {{1001, LanguageControlKind::kButton}, {1002, LanguageControlKind::kLabel},
           {1003, LanguageControlKind::kTreeView}, {1004, LanguageControlKind::kListView},
           {1005, LanguageControlKind::kTabs}, {0, LanguageControlKind::kLabel}};
    return true;
  }
  void SetControlText(int, const std::string&) override {}
  void SetControlFont(int, const LanguageFont&) override {}
  size_t TreeItemCount(int, const std::vector<size_t>& path) override { return path.size() < 3 ? 2 : 0; }
  void SetTreeItemText(int, const std::vector<size_t>&, const std::string&) override {}
  size_t ListColumnCount(int) override { return 3; }
  void SetListColumnText(int, size_t, const std::string&) override {}
  size_t TabCount(int) override { return 2; }
  void SetTabText(int, size_t, const std::string&) override {}
};

class Menu : public LanguageMenu {
 public:
  size_t ItemCount(const std::vector<size_t>& path) override { return path.size() < 2 ? 3 : 0; }
  ItemKind Kind(const std::vector<size_t>& path) override {
    return path.back() == 0 ? ItemKind::kSubmenu : path.back() == 1 ? ItemKind::kSeparator : ItemKind::kItem;
  }
  void SetItemText(const std::vector<size_t>&, const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& folder = fuzz::ScratchFolder();
  if (!fuzz::WriteFile(folder + "lang.ini", data, size)) return 0;
  LanguageEntry entry;
  entry.file = "lang.ini";
  entry.fontName = "Sans";
  MultiLanguage language(folder, {entry}, nullptr);
  if (!language.Ok()) return 0;
  Window window;
  Menu menu;
  language.RegisterWindow(&window, 100);
  language.RegisterMenu(&menu, 500);
  language.SetLanguage(0);
  if (!language.SetLanguageString()) return 0;
  LoadUiTexts(language);
  // Every prompt text as a format, with numbers and texts to fill in.
  IniFile doc;
  doc.Load(folder + "lang.ini", false);
  if (const IniSection* prompts = doc.GetSection("PROMPT"))
    for (const IniKey* key : prompts->Keys(false))
      FormatLanguageText(language.GetPromptText(key->Name()), {1, "%s%d", -7, std::string(300, 'x')});
  return 0;
}
