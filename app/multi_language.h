#pragma once
// The language files of the application (UTF-16LE INI documents, one per
// language of config.ini) and their use: text lookups by section and key from
// any thread, and the relabelling of the window's registered controls and
// menus when a language is applied. The window implements LanguageWindow and
// LanguageMenu; nothing here knows the toolkit.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_config.h"

namespace tessel {

class IniFile;
class LogFile;

// A font of the current language: face name (at most 31 characters), size in
// points and the height in pixels for the display, negative as a character
// height: -(points x dots per inch / 72), rounded.
struct LanguageFont {
  std::string face;
  int points = 9;
  int height = -12;
  bool operator==(const LanguageFont&) const = default;
};

// The kinds of child controls that get texts from a language file.
enum class LanguageControlKind {
  kButton,    // "BUTTON_<id>"
  kLabel,     // "LABEL_<id>"
  kTreeView,  // "TREEVIEW_<id>_0", then "_<n>" per child level
  kListView,  // "LISTVIEW_<id>_Header_<column>"
  kTabs,      // "TABCTRL_<id>_Tab_<tab>"
  kOther,     // left alone
};

struct LanguageControl {
  int id = 0;  // controls with id 0 are never relabelled
  LanguageControlKind kind = LanguageControlKind::kOther;
};

// A window (dialog) whose texts a language file sets, section "DIALOG_<id>".
class LanguageWindow {
 public:
  virtual ~LanguageWindow() = default;
  virtual void SetTitle(const std::string& text) = 0;
  // Every direct and indirect child control; false when they cannot be listed.
  virtual bool Controls(std::vector<LanguageControl>& out) = 0;
  virtual void SetControlText(int id, const std::string& text) = 0;
  virtual void SetControlFont(int id, const LanguageFont& font) = 0;
  // Tree items by position: {} the roots, {0} the first root, {0, 2} its third
  // child. TreeItemCount gives the number of children of the item at `path`.
  virtual size_t TreeItemCount(int id, const std::vector<size_t>& path) = 0;
  virtual void SetTreeItemText(int id, const std::vector<size_t>& path, const std::string& text) = 0;
  virtual size_t ListColumnCount(int id) = 0;
  virtual void SetListColumnText(int id, size_t column, const std::string& text) = 0;
  virtual size_t TabCount(int id) = 0;
  virtual void SetTabText(int id, size_t tab, const std::string& text) = 0;
  // The display's vertical resolution, for the font height.
  virtual int DotsPerInch() const { return 96; }
};

// A menu whose item texts a language file sets, section "MENU_<id>", keys by
// position ("MENU_500_0", "MENU_500_1_2" for the third item of a submenu).
class LanguageMenu {
 public:
  enum class ItemKind { kSeparator, kSubmenu, kItem };
  virtual ~LanguageMenu() = default;
  // path: positions from the top ({} the menu itself, {1} its second item).
  virtual size_t ItemCount(const std::vector<size_t>& path) = 0;
  virtual ItemKind Kind(const std::vector<size_t>& path) = 0;
  virtual void SetItemText(const std::vector<size_t>& path, const std::string& text) = 0;
};

class MultiLanguage {
 public:
  // folder: the language folder; languages: the entries of config.ini; log:
  // the application log (borrowed, may be null). Ok() tells whether the object
  // is usable; a failure wrote its line.
  MultiLanguage(const std::string& folder, const std::vector<LanguageEntry>& languages, LogFile* log);
  ~MultiLanguage();
  MultiLanguage(const MultiLanguage&) = delete;
  MultiLanguage& operator=(const MultiLanguage&) = delete;

  bool Ok() const { return ok_; }
  // The current language's index; -1 for none.
  int Current() const { return current_; }
  size_t Count() const { return languages_.size(); }
  const std::string& Folder() const { return folder_; }

  // Makes `index` current; ignored when negative, not below Count() or
  // already current. The texts change with the next SetLanguageString.
  void SetLanguage(int index);
  // False (nothing added) for null or a pair registered already.
  bool RegisterWindow(LanguageWindow* window, int dialogId);
  bool RegisterMenu(LanguageMenu* menu, int menuId);
  // Forgets every registration of a window or menu that goes away before
  // this object.
  void Unregister(const LanguageWindow* window);
  void Unregister(const LanguageMenu* menu);
  // Loads the current language's file, swaps it in under the lock and
  // relabels every registered menu and window. False, with its line, when
  // there is no current language or the file does not load (the previous
  // texts then stay).
  bool SetLanguageString();
  // The font of the current language, or none (empty face) when it has no
  // font name; controls then keep their font.
  const LanguageFont& Font() const { return font_; }

  // Under the lock: with a document loaded and the section present, out = the
  // key's value (empty when the key is missing) and true; else false and out
  // unchanged. Safe from any thread.
  bool GetString(std::string_view section, std::string_view key, std::string& out) const;
  // GetString("PROMPT", key), empty when the lookup fails.
  std::string GetPromptText(std::string_view key) const;

 private:
  void RelabelMenu(const IniFile& doc, LanguageMenu& menu, int menuId);
  void RelabelWindow(const IniFile& doc, LanguageWindow& window, int dialogId);

  bool ok_ = false;
  int current_ = -1;
  std::string folder_;
  std::vector<LanguageEntry> languages_;
  std::vector<std::pair<LanguageWindow*, int>> windows_;
  std::vector<std::pair<LanguageMenu*, int>> menus_;
  mutable std::mutex lock_;
  std::shared_ptr<const IniFile> document_;  // null until a language was applied
  LanguageFont font_;
  LogFile* log_ = nullptr;
};

// -(points x dotsPerInch / 72), rounded to the nearest integer.
int FontHeightForPoints(int points, int dotsPerInch);

// A text of a language file filled safely: it is never taken as a printf
// format. Each argument replaces the next "%d" (numbers) or "%s" (texts) once;
// "%%" gives "%"; any other "%" and placeholders without an argument stay as
// they are. Substituted text is not scanned again.
class TextArg {
 public:
  TextArg(int64_t number) : isNumber_(true), number_(number) {}  // NOLINT: implicit on purpose
  TextArg(int number) : TextArg(static_cast<int64_t>(number)) {}  // NOLINT
  TextArg(uint32_t number) : TextArg(static_cast<int64_t>(number)) {}  // NOLINT
  TextArg(std::string text) : text_(std::move(text)) {}  // NOLINT
  TextArg(const char* text) : text_(text ? text : "") {}  // NOLINT
  bool IsNumber() const { return isNumber_; }
  int64_t Number() const { return number_; }
  const std::string& Text() const { return text_; }

 private:
  bool isNumber_ = false;
  int64_t number_ = 0;
  std::string text_;
};
std::string FormatLanguageText(std::string_view format, std::span<const TextArg> args);
inline std::string FormatLanguageText(std::string_view format, std::initializer_list<TextArg> args) {
  return FormatLanguageText(format, std::span<const TextArg>(args.begin(), args.size()));
}

// The captions the application reads once a language is applied: the
// firmware information captions (LABEL_1016, _1017, _1018 of the main
// window) and the legacy texts of the "PROMPT" section. The help text has
// its written "\r\n" sequences turned into line breaks.
struct LegacyTexts {
  std::string chipCaption, firmwareCaption, loaderCaption;
  std::string deviceList, deviceType, id, process, prompt, myComputer;
  std::string runText, stopText, failText, successText, resultText, timeText;
  std::string help;
};
LegacyTexts LoadUiTexts(const MultiLanguage& language);

}  // namespace tessel
