// The language object: construction, lookups, a language switch while other
// threads read, and the relabelling of a fake window and menu.
#include "app/multi_language.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "support/log_file.h"
#include "testing/test_files.h"

namespace tessel::testing {
namespace {

// English texts for dialog 102 and menu 500. Numeric suffixes after a control name give tree item,
// column and tab positions. IDS_HELP holds escaped \r\n pairs, which LoadUiTexts turns into line
// breaks.
constexpr char kEnglish[] =
    "[DIALOG_102]\nDIALOG_TITLE=Upgrade\nBUTTON_1003=Upgrade now\nLABEL_1016=Chip:\n"
    "TREEVIEW_1020_0=Devices\nTREEVIEW_1020_0_0=Bus 1\nTREEVIEW_1020_0_1=Bus 2\nTREEVIEW_1020_0_1_0=Port 3\n"
    "LISTVIEW_1021_Header_0=Layer\nLISTVIEW_1021_Header_1=State\nTABCTRL_1022_Tab_0=Upgrade\nTABCTRL_1022_Tab_1=Logs\n"
    "[MENU_500]\nMENU_500_0=English\nMENU_500_2=More\nMENU_500_2_0=Deep item\n"
    "[PROMPT]\nIDS_DOWNLOADIMAGE_START=Download image start\nIDS_HELP=Line one.\\r\\nLine two.\\r\\n\n"
    "IDS_RUN_TEXT=Run\n";
// Chinese has no MENU_500 section and no BUTTON_1003. The relabel test expects a logged missing
// section and an empty caption.
constexpr char kChinese[] = "[DIALOG_102]\nDIALOG_TITLE=升级\n[PROMPT]\nIDS_DOWNLOADIMAGE_START=下载固件开始\n";

// A language folder with both files written as UTF-16. The English entry names no font; the
// Chinese one names a font at 9 points.
struct Languages {
  TempFolder dir;
  std::string folder = dir / "Language/";
  LogFile log{dir.Path(), "AppLog", true};
  std::vector<LanguageEntry> entries{{"en.ini", "", 9}, {"zh-CN.ini", "Noto Sans CJK SC", 9}};
  Languages() {
    std::filesystem::create_directory(folder);
    WriteUtf16File(folder + "en.ini", kEnglish);
    WriteUtf16File(folder + "zh-CN.ini", kChinese);
  }
  // Reads the lines the language object wrote to its app log.
  std::vector<std::string> Lines() const { return LogTexts(dir.Path(), "AppLog"); }
};

// A window with the controls of the table below; records what it was told.
class FakeWindow : public LanguageWindow {
 public:
  std::string title = "old title";
  // Every text starts as old, so the tests can tell which controls were relabelled.
  std::map<int, std::string> texts{{1003, "old"}, {1001, "old"}, {1016, "old"}, {1030, "old edit"}, {0, "old static"}};
  std::map<int, LanguageFont> fonts;
  std::map<std::vector<size_t>, std::string> tree;  // control 1020
  std::vector<std::string> columns{"a", "b"}, tabs{"x", "y"};
  // Set to false to make Controls report failure.
  bool listable = true;
  // Used for font heights: at 96 dpi, 9 points give -12.
  int dpi = 96;

  void SetTitle(const std::string& text) override { title = text; }
  bool Controls(std::vector<LanguageControl>& out) override {
    out = {{1003, LanguageControlKind::kButton}, {1001, LanguageControlKind::kButton},
           {1016, LanguageControlKind::kLabel},  {0, LanguageControlKind::kLabel},
           {1030, LanguageControlKind::kOther},  {1020, LanguageControlKind::kTreeView},
           {1021, LanguageControlKind::kListView}, {1022, LanguageControlKind::kTabs}};
    return listable;
  }
  void SetControlText(int id, const std::string& text) override { texts[id] = text; }
  void SetControlFont(int id, const LanguageFont& font) override { fonts[id] = font; }
  // One root with two children; the second has one child.
  size_t TreeItemCount(int, const std::vector<size_t>& path) override {
    if (path.empty()) return 1;
    if (path == std::vector<size_t>{0}) return 2;
    if (path == std::vector<size_t>{0, 1}) return 1;
    return 0;
  }
  void SetTreeItemText(int, const std::vector<size_t>& path, const std::string& text) override { tree[path] = text; }
  size_t ListColumnCount(int) override { return columns.size(); }
  void SetListColumnText(int, size_t column, const std::string& text) override { columns[column] = text; }
  size_t TabCount(int) override { return tabs.size(); }
  void SetTabText(int, size_t tab, const std::string& text) override { tabs[tab] = text; }
  int DotsPerInch() const override { return dpi; }
};

// Items: 0 "English", 1 separator, 2 submenu {0 item}.
class FakeMenu : public LanguageMenu {
 public:
  std::map<std::vector<size_t>, std::string> texts;
  // Three items at the top, one inside submenu 2, none elsewhere.
  size_t ItemCount(const std::vector<size_t>& path) override {
    if (path.empty()) return 3;
    return path == std::vector<size_t>{2} ? 1 : 0;
  }
  ItemKind Kind(const std::vector<size_t>& path) override {
    if (path == std::vector<size_t>{1}) return ItemKind::kSeparator;
    if (path == std::vector<size_t>{2}) return ItemKind::kSubmenu;
    return ItemKind::kItem;
  }
  void SetItemText(const std::vector<size_t>& path, const std::string& text) override { texts[path] = text; }
};

TEST(MultiLanguage, ConstructionFailuresSayWhy) {
  Languages l;
  // The missing folder and the empty language list each make Ok false and log one line.
  MultiLanguage noFolder(l.dir / "missing/", l.entries, &l.log);
  EXPECT_FALSE(noFolder.Ok());
  MultiLanguage noLanguages(l.folder, {}, &l.log);
  EXPECT_FALSE(noLanguages.Ok());
  EXPECT_EQ(l.Lines(), (std::vector<std::string>{"cmMultiLanguage-->PathFileExists failed",
                                                 "cmMultiLanguage-->m_vecLangProperty.size<=0"}));
  MultiLanguage ok(l.dir / "Language", l.entries, &l.log);
  EXPECT_TRUE(ok.Ok());
  // Folder ends with a slash even when it was given a path without one.
  EXPECT_EQ(ok.Folder(), l.folder);
  std::string text = "unchanged";
  // Lookups and SetLanguageString fail until a language has been chosen and applied.
  EXPECT_FALSE(ok.GetString("PROMPT", "IDS_RUN_TEXT", text)) << "nothing applied yet";
  EXPECT_EQ(text, "unchanged");
  EXPECT_FALSE(ok.SetLanguageString());
  EXPECT_EQ(l.Lines().back(), "SetLanguageString-->m_curLang<0");
}

TEST(MultiLanguage, LookupsAndTheSafeTexts) {
  Languages l;
  MultiLanguage language(l.folder, l.entries, &l.log);
  language.SetLanguage(0);
  ASSERT_TRUE(language.SetLanguageString());
  std::string text = "unchanged";
  EXPECT_TRUE(language.GetString("PROMPT", "IDS_NOT_THERE", text));
  EXPECT_EQ(text, "") << "a missing key in a present section is an empty text";
  text = "unchanged";
  // A missing section fails and leaves the caller's text as it was.
  EXPECT_FALSE(language.GetString("NOSECTION", "IDS_RUN_TEXT", text));
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(language.GetPromptText("IDS_DOWNLOADIMAGE_START"), "Download image start");
  EXPECT_EQ(language.GetPromptText("IDS_NOT_THERE"), "");

  const LegacyTexts ui = LoadUiTexts(language);
  EXPECT_EQ(ui.help, "Line one.\nLine two.\n");
  EXPECT_EQ(ui.runText, "Run");
  EXPECT_EQ(ui.chipCaption, "Chip:");
  // IDS_STOP_TEXT is not in the file, so its legacy text is empty.
  EXPECT_EQ(ui.stopText, "");
}

TEST(MultiLanguage, SetLanguageIgnoresWhatItCannotUse) {
  Languages l;
  MultiLanguage language(l.folder, l.entries, &l.log);
  // 2 equals the number of entries, so like -1 and 255 it is out of range, and the current index
  // stays -1.
  for (int index : {-1, 2, 255}) {
    language.SetLanguage(index);
    EXPECT_EQ(language.Current(), -1) << index;
  }
  language.SetLanguage(1);
  EXPECT_EQ(language.Current(), 1);
}

TEST(MultiLanguage, RelabelsRegisteredWindowsAndMenus) {
  Languages l;
  MultiLanguage language(l.folder, l.entries, &l.log);
  FakeWindow window;
  FakeMenu menu;
  ASSERT_TRUE(language.RegisterWindow(&window, 102));
  // A second registration of the same window and dialog id is refused, and so is a null window.
  EXPECT_FALSE(language.RegisterWindow(&window, 102));
  EXPECT_FALSE(language.RegisterWindow(nullptr, 102));
  ASSERT_TRUE(language.RegisterMenu(&menu, 500));
  EXPECT_FALSE(language.RegisterMenu(&menu, 500));
  language.SetLanguage(0);
  ASSERT_TRUE(language.SetLanguageString());

  EXPECT_EQ(window.title, "Upgrade");
  EXPECT_EQ(window.texts[1003], "Upgrade now");
  EXPECT_EQ(window.texts[1001], "") << "a button without a key gets an empty caption";
  EXPECT_EQ(window.texts[1016], "Chip:");
  // Control 0 and the kOther control 1030 are not relabelled.
  EXPECT_EQ(window.texts[0], "old static");
  EXPECT_EQ(window.texts[1030], "old edit");
  // Tree paths come from the key suffixes: TREEVIEW_1020_0_1_0 names child 0 of child 1 of root
  // item 0.
  EXPECT_EQ(window.tree, (std::map<std::vector<size_t>, std::string>{
                             {{0}, "Devices"}, {{0, 0}, "Bus 1"}, {{0, 1}, "Bus 2"}, {{0, 1, 0}, "Port 3"}}));
  EXPECT_EQ(window.columns, (std::vector<std::string>{"Layer", "State"}));
  EXPECT_EQ(window.tabs, (std::vector<std::string>{"Upgrade", "Logs"}));
  EXPECT_TRUE(window.fonts.empty()) << "no font name: controls keep their font";
  // The separator and submenu 2 itself get no text, although MENU_500_2 exists; only the item
  // inside it is set.
  EXPECT_EQ(menu.texts, (std::map<std::vector<size_t>, std::string>{{{0}, "English"}, {{2, 0}, "Deep item"}}));

  // The second language has a font and no MENU section.
  window.dpi = 120;
  language.SetLanguage(1);
  ASSERT_TRUE(language.SetLanguageString());
  EXPECT_EQ(window.title, "升级");
  EXPECT_EQ(window.texts[1003], "");
  ASSERT_EQ(window.fonts.size(), 3u);
  EXPECT_EQ(window.fonts[1003], (LanguageFont{"Noto Sans CJK SC", 9, -15}));
  // Only the missing menu section is logged; the missing button key is not.
  EXPECT_EQ(l.Lines(), std::vector<std::string>{"SetLanguageString-->GetSection MENU_500 failed"});
}

TEST(MultiLanguage, AnUnregisteredWindowOrMenuIsLeftAlone) {
  Languages l;
  MultiLanguage language(l.folder, l.entries, &l.log);
  FakeWindow gone, kept;
  FakeMenu goneMenu;
  language.RegisterWindow(&gone, 102);
  language.RegisterWindow(&gone, 103);
  language.RegisterWindow(&kept, 102);
  language.RegisterMenu(&goneMenu, 500);
  // Unregistering drops the window under both dialog ids, and drops the menu too. Neither is
  // touched by the next apply.
  language.Unregister(&gone);
  language.Unregister(&goneMenu);
  language.SetLanguage(0);
  ASSERT_TRUE(language.SetLanguageString());
  EXPECT_EQ(kept.title, "Upgrade");
  EXPECT_EQ(gone.title, "old title");
  EXPECT_TRUE(goneMenu.texts.empty());
  EXPECT_TRUE(language.RegisterWindow(&gone, 102)) << "it may come back";
}

TEST(MultiLanguage, FontHeights) {
  // The height is the negative of points × dpi / 72, rounded to the nearest whole number: 9 × 96 /
  // 72 = 12.
  EXPECT_EQ(FontHeightForPoints(9, 96), -12);
  EXPECT_EQ(FontHeightForPoints(9, 120), -15);
  EXPECT_EQ(FontHeightForPoints(10, 96), -13);  // 13.33 rounds down
  EXPECT_EQ(FontHeightForPoints(11, 96), -15);  // 14.67 rounds up
}

TEST(MultiLanguage, FailuresKeepThePreviousTexts) {
  Languages l;
  // A third entry whose file does not exist, so index 2 is accepted but its load fails.
  l.entries.push_back({"gone.ini", "", 9});
  MultiLanguage language(l.folder, l.entries, &l.log);
  FakeWindow window;
  window.listable = false;
  language.RegisterWindow(&window, 102);
  language.RegisterWindow(&window, 103);  // a dialog the file has no section for
  language.SetLanguage(0);
  // The missing dialog section and the unlistable controls are logged but do not make the apply
  // fail.
  ASSERT_TRUE(language.SetLanguageString());
  EXPECT_EQ(window.title, "Upgrade");
  EXPECT_EQ(window.texts[1003], "old") << "controls that cannot be listed are left alone";
  language.SetLanguage(2);
  EXPECT_FALSE(language.SetLanguageString());
  // The failed load leaves the English texts in use.
  EXPECT_EQ(language.GetPromptText("IDS_RUN_TEXT"), "Run");
  EXPECT_EQ(l.Lines(), (std::vector<std::string>{"SetLanguageString-->EnumChildWindows failed",
                                                 "SetLanguageString-->GetSection DIALOG_103 failed",
                                                 "SetLanguageString-->m_pIni->Load failed"}));
}

TEST(MultiLanguage, ASwitchWhileThreadsLookUp) {
  Languages l;
  MultiLanguage language(l.folder, l.entries, &l.log);
  language.SetLanguage(0);
  ASSERT_TRUE(language.SetLanguageString());
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  // Readers look up the same key without pause. Any text other than the two full translations, an
  // empty one included, counts as wrong.
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        const std::string t = language.GetPromptText("IDS_DOWNLOADIMAGE_START");
        if (t != "Download image start" && t != "下载固件开始") ++wrong;
      }
    });
  for (int i = 0; i < 20; ++i) {
    // Twenty applies alternate between Chinese and English while the readers run.
    language.SetLanguage(i % 2 == 0 ? 1 : 0);
    ASSERT_TRUE(language.SetLanguageString());
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(LanguageText, FilledWithoutPrintf) {
  struct Case {
    const char* format;
    std::vector<TextArg> args;
    const char* out;
  };
  // %d takes the next number and %s the next text, each kind in its own order: in "%d%% %s", 7
  // fills %d although name comes first. Missing arguments leave the placeholder and extra ones are
  // ignored. %% becomes %, while other specifiers and a lone % stay literal.
  const Case cases[] = {
      {"Download image %d%%", {42}, "Download image 42%"},
      {"%s is larger than its partition", {"system"}, "system is larger than its partition"},
      {"%s", {"100%s %d %n"}, "100%s %d %n"},  // substituted text is not read again
      {"%s and %s", {"a"}, "a and %s"},
      {"%d%% %s", {"name", 7}, "7% name"},
      {"%x %n %", {1}, "%x %n %"},
      {"%d %d", {}, "%d %d"},
      {"no placeholders", {"unused", 3}, "no placeholders"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLanguageText(c.format, c.args), c.out) << c.format;
  }
}

}  // namespace
}  // namespace tessel::testing
