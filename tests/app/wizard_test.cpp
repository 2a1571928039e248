// The wizard's view model against the window's tables for every state and
// language, and its transitions by events and clicks.
#include "app/wizard.h"

#include <gtest/gtest.h>

#include <map>

#include "app/ui_colour.h"
#include "discovery/device_descriptor.h"
#include "support/log_file.h"
#include "testing/test_files.h"
#include "wizard_fakes.h"

namespace tessel {
namespace {

using testing::FakeLoading;
using testing::FakeSource;

// --- The tables of the window, written out per language ---------------------

struct LangCase {
  // One row per UI language: the sizes, picture ids and texts the view must show in that language.
  UiLang lang;
  const char* name;
  int titleWidth;
  ViewRect headline;        // x, w, h (y by state)
  ViewRect caption;         // x, w, h
  ViewRect upgradingTitle;  // x, w, h
  ViewRect notice;          // x, w, h
  // Picture ids control 1061 shows for StateCase::picture 1 to 4, in that order.
  int noDevice, header, success, failure;
  // The four image ids of each button, compared whole against Control(id).image.
  std::array<int, 4> download, upgrade, finish, back;
  // Only the first image id of control 1079 is checked.
  int downloadDone;
  const char* title;
  const char* headlineText;
  const char* noNewVersion;
  const char* connectionFailed;
};

// The three UI languages; every table-driven test below loops over all of them.
const LangCase kLangs[] = {
    {UiLang::kZhCn, "zh-CN", 140, {31, 0, 70, 20}, {52, 0, 116, 16}, {320, 0, 116, 26}, {200, 0, 350, 20},
     167, 169, 184, 185, {176, 175, 174, 177}, {182, 181, 180, 183}, {188, 187, 186, 189}, {192, 191, 190, 193},
     179, "Korvan固件升级工具", "固件升级", "没有检测到升级固件，请刷新获取固件", "连接失败，请检查网络"},
    {UiLang::kZhTw, "zh-TW", 140, {31, 0, 70, 20}, {52, 0, 116, 16}, {320, 0, 116, 26}, {200, 0, 350, 20},
     213, 216, 246, 244, {223, 222, 221, 224}, {231, 230, 229, 232}, {188, 187, 186, 189}, {249, 248, 247, 250},
     234, "Korvan 固件升級工具", "固件升級", "沒有檢測到升級固件，請更新獲取固件", "連接失敗，請檢查網絡"},
    {UiLang::kEn, "en", 210, {31, 0, 160, 26}, {32, 0, 140, 20}, {233, 0, 290, 30}, {135, 0, 480, 24},
     211, 215, 245, 243, {219, 218, 217, 220}, {227, 226, 225, 228}, {237, 236, 235, 238}, {241, 240, 239, 242},
     233, "Korvan Firmware Upgrade Utility", "Firmware upgrade", "No new version detected, please refresh and try again.",
     "Connection failed. Please check your network."},
};

constexpr uint32_t kGrey = 0xE5E5E5;
constexpr uint32_t kWhite = 0xFFFFFF;

using Visible = std::map<int, ViewRect>;

// Maps each visible control id to its rect and leaves hidden ones out, so comparing two maps
// checks both which controls show and where.
Visible VisibleOf(const WizardView& v) {
  Visible out;
  for (const ControlView& c : v.controls) {
    if (c.visible) out[c.id] = c.rect;
  }
  return out;
}

// What each state shows, from the window's state descriptions.
struct StateCase {
  // One expected screen: state number, colours, which picture control 1061 shows, the visible
  // layout, and whether control 1063 is enabled.
  const char* name;
  int state;
  uint32_t background, band;
  int picture;  // 0 hidden; else which: 1 no-device, 2 header, 3 success, 4 failure
  // A function of the language, because some sizes and x positions differ per language.
  std::function<Visible(const LangCase&)> visible;
  bool upgradeEnabled;
};

// Controls visible in every state but 6: 1062 is centred in the 750-wide window, so zh's 140-wide
// title sits at x = (750 - 140) / 2 = 305 and en's 210-wide one at 270.
Visible Frame(const LangCase& l) {
  return {{1062, {(750 - l.titleWidth) / 2, 0, l.titleWidth, 30}}, {1067, {0, 530, 750, 30}},
          {1077, {724, 0, 26, 26}}, {1084, {694, 0, 26, 26}}};
}

// Copies `v` and adds `more`; an id already in `v` takes the rect from `more`.
Visible With(Visible v, const Visible& more) {
  for (const auto& [id, r] : more) v[id] = r;
  return v;
}

// The layout shared by states 2, 3, 4 and 9; each of them adds one more control to it.
Visible DeviceFound(const LangCase& l) {
  return With(Frame(l), {{1061, {0, 30, 750, 180}},
                         {1064, {31, 221, l.headline.width, l.headline.height}},
                         {1065, {l.caption.x, 289, l.caption.width, l.caption.height}},
                         {1082, {178, 278, 400, 36}},
                         {1063, {275, 383, 224, 40}}});
}

// Turns StateCase::picture into the language's picture id; 0 for anything else.
int PictureId(const LangCase& l, int which) {
  switch (which) {
    case 1: return l.noDevice;
    case 2: return l.header;
    case 3: return l.success;
    case 4: return l.failure;
    default: return 0;
  }
}

TEST(WizardView, EveryStateInEveryLanguageMatchesTheWindowsTables) {
  // The success path in order, applied to one view, so each state is reached from the one before
  // it.
  const StateCase path[] = {
      {"0 start", 0, kGrey, kGrey, 1, [](const LangCase& l) { return With(Frame(l), {{1061, {0, 30, 750, 500}}}); }, false},
      {"1 no device", 1, kGrey, kGrey, 1, [](const LangCase& l) { return With(Frame(l), {{1061, {0, 30, 750, 500}}}); }, false},
      {"2 version", 2, kWhite, kGrey, 2, [](const LangCase& l) { return With(DeviceFound(l), {{1066, {598, 278, 100, 36}}}); }, false},
      {"3 downloading", 3, kWhite, kGrey, 2, [](const LangCase& l) { return With(DeviceFound(l), {{1078, {598, 278, 100, 36}}}); }, false},
      {"4 downloaded", 4, kWhite, kGrey, 2, [](const LangCase& l) { return With(DeviceFound(l), {{1079, {598, 278, 100, 36}}}); }, true},
      {"6 upgrading", 6, kWhite, kWhite, 0,
       [](const LangCase& l) {
         return Visible{{1062, {(750 - l.titleWidth) / 2, 0, l.titleWidth, 30}},
                        {1067, {0, 530, 750, 30}},
                        {1069, {330, 142, 92, 80}},
                        {1070, {424, 180, 30, 30}},
                        {1071, {l.upgradingTitle.x, 330, l.upgradingTitle.width, l.upgradingTitle.height}},
                        {1072, {l.notice.x, 360, l.notice.width, l.notice.height}},
                        {1073, {126, 266, 500, 5}}};
       }, false},
      {"7 success", 7, kWhite, kWhite, 3,
       [](const LangCase& l) { return With(Frame(l), {{1061, {0, 145, 750, 210}}, {1080, {325, 385, 100, 36}}}); }, false},
  };
  // The failure path, run after the view is put back into state 6.
  const StateCase failurePath[] = {
      {"8 failure", 8, kWhite, kWhite, 4,
       [](const LangCase& l) { return With(Frame(l), {{1061, {0, 145, 750, 210}}, {1083, {325, 385, 100, 36}}}); }, false},
      {"1 back", 1, kGrey, kGrey, 1, [](const LangCase& l) { return With(Frame(l), {{1061, {0, 30, 750, 500}}}); }, false},
      {"9 retry", 9, kWhite, kGrey, 2, [](const LangCase& l) { return With(DeviceFound(l), {{1079, {598, 278, 100, 36}}}); }, true},
  };
  // As the next test shows, the first flag marks a failed query and the second a usable download
  // path; this pair is a good query with a path.
  const WizardStateInputs ready{false, true};
  for (const LangCase& l : kLangs) {
    // One view per language, reused across states, so each state is applied over the previous
    // state's controls.
    WizardView view = MakeWizardView();
    auto check = [&](const StateCase& s) {
      SCOPED_TRACE(std::string(l.name) + " state " + s.name);
      ASSERT_TRUE(ApplyWizardState(view, s.state, l.lang, ready));
      EXPECT_EQ(view.state, s.state);
      EXPECT_EQ(view.width, 750);
      EXPECT_EQ(view.height, 560);
      EXPECT_EQ(view.background, s.background);
      EXPECT_EQ(view.band, s.band);
      EXPECT_EQ(VisibleOf(view), s.visible(l));
      // Picture 0 means 1061 is hidden, so its image is not checked.
      if (s.picture) {
        EXPECT_EQ(view.Control(1061).image[0], PictureId(l, s.picture));
      }
      // Enabled is compared only where 1063 shows.
      if (view.Control(1063).visible) {
        EXPECT_EQ(view.Control(1063).enabled, s.upgradeEnabled);
      }
      if (view.Control(1077).visible) {
        EXPECT_EQ(view.Control(1077).faceColour, s.band) << "the window buttons take the band colour";
        EXPECT_EQ(view.Control(1084).faceColour, s.band);
      }
    };
    for (const StateCase& s : path) check(s);
    ASSERT_TRUE(ApplyWizardState(view, 6, l.lang, ready));
    for (const StateCase& s : failurePath) check(s);
  }
}

TEST(WizardView, StateTwoAfterAFailedQueryOffersRefreshAndAfterAFailedDownloadHidesTheProgress) {
  for (const LangCase& l : kLangs) {
    SCOPED_TRACE(l.name);
    WizardView view = MakeWizardView();
    ApplyWizardState(view, 0, l.lang, {});
    // A failed query shows refresh button 1068 at (588, 289) in place of 1066.
    ApplyWizardState(view, 2, l.lang, {true, false});
    EXPECT_EQ(VisibleOf(view), With(DeviceFound(l), {{1068, {588, 289, 22, 18}}}));
    ApplyWizardState(view, 2, l.lang, {false, false});
    EXPECT_FALSE(view.Control(1066).enabled) << "no download path, no download";
    // Going to 3 and back to 2 must hide 1078 again and show 1066, enabled.
    ApplyWizardState(view, 3, l.lang, {false, true});
    ApplyWizardState(view, 2, l.lang, {false, true});
    EXPECT_EQ(VisibleOf(view), With(DeviceFound(l), {{1066, {598, 278, 100, 36}}}));
    EXPECT_TRUE(view.Control(1066).enabled);
  }
  WizardView view = MakeWizardView();
  // 5 is no state: the call fails and view.state reads -1.
  EXPECT_FALSE(ApplyWizardState(view, 5, UiLang::kEn, {}));
  EXPECT_EQ(view.state, -1);
}

TEST(WizardView, TextsPicturesFontsAndColoursOfEachLanguage) {
  for (const LangCase& l : kLangs) {
    SCOPED_TRACE(l.name);
    WizardView v = MakeWizardView();
    ApplyWizardState(v, 0, l.lang, {});
    EXPECT_EQ(v.Control(1062).text, l.title);
    EXPECT_EQ(v.Control(1064).text, l.headlineText);
    EXPECT_EQ(v.Control(1066).image, l.download);
    EXPECT_EQ(v.Control(1063).image, l.upgrade);
    EXPECT_EQ(v.Control(1080).image, l.finish);
    EXPECT_EQ(v.Control(1083).image, l.back);
    EXPECT_EQ(v.Control(1079).image[0], l.downloadDone);
    // These image ids are the same in every language.
    EXPECT_EQ(v.Control(1077).image, (std::array<int, 4>{198, 197, 196, 199}));
    EXPECT_EQ(v.Control(1084).image, (std::array<int, 4>{202, 201, 200, 203}));
    EXPECT_EQ(v.Control(1068).image, (std::array<int, 4>{206, 205, 204, 207}));
    EXPECT_EQ(v.Control(1067).image[0], 168);
    EXPECT_EQ(v.Control(1062).font, WizardFont::kYaHei20);
    EXPECT_EQ(v.Control(1064).font, WizardFont::kYaHei22Bold);
    EXPECT_EQ(v.Control(1065).font, WizardFont::kYaHei20);
    EXPECT_EQ(v.Control(1069).font, WizardFont::kYaHei72);
    EXPECT_EQ(v.Control(1070).font, WizardFont::kYaHei22Bold);
    EXPECT_EQ(v.Control(1071).font, WizardFont::kYaHei22Bold);
    EXPECT_EQ(v.Control(1072).font, WizardFont::kYaHei20);
    EXPECT_EQ(v.Control(1078).textColour, 0x6E6E6Eu);
    EXPECT_EQ(v.Control(1082).faceColour, 0xF6F6F6u);
    EXPECT_EQ(WizardTextsFor(l.lang).noNewVersion, l.noNewVersion);
    EXPECT_EQ(WizardTextsFor(l.lang).connectionFailed, l.connectionFailed);
  }
  EXPECT_EQ(WizardTextsFor(UiLang::kEn).upgradingNotice,
            "Do not take any action on device until firmware upgrading is complete!");
  EXPECT_EQ(WizardTextsFor(UiLang::kZhTw).versionCaption, "當前可用最新固件");
  EXPECT_EQ(WizardTextsFor(UiLang::kZhCn).upgradingTitle, "正在升级固件");
  EXPECT_EQ(UiLangOf("ja"), UiLang::kEn) << "every other language is English";
  EXPECT_EQ(UiLangOf("zh-TW"), UiLang::kZhTw);
  EXPECT_EQ(RgbOfBgr(0x0000FF), 0xFF0000u) << "0x0000FF of the design is red";
}

// --- Transitions -----------------------------------------------------------

class FakeHost : public WizardHost {
 public:
  explicit FakeHost(EventQueue& events) : loading(events) {}
  bool LoaderPresent() override { return loaderPresent; }
  bool AnyRunning() override { return running; }
  bool StartUpgrade(const std::string& layer) override {
    upgrades.push_back(layer);
    // Running is set only by a successful start and nothing here clears it; tests reset it
    // themselves.
    if (startOk) running = true;
    return startOk;
  }
  bool StartFirmwareLoad(const std::string& path) override { return loading.StartLoad(path); }
  // Reads the fake's flag directly, so a test can clear `loaded` to take the firmware away.
  bool HasFirmware() override { return loading.loaded; }
  void DropFirmware() override { loading.Drop(); }
  void RunOnWorker(std::function<void()> task) override { task(); }
  LogFile* DeviceLog() override { return log.get(); }

  FakeLoading loading;
  bool loaderPresent = true;
  bool running = false;
  bool startOk = true;
  std::vector<std::string> upgrades;
  std::unique_ptr<LogFile> log;
};

class WizardTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so events_, source_ and host_ exist before wizard_
  // takes them; the log is attached before Begin().
  WizardTest() : host_(events_), wizard_(host_, &source_, events_, UiLang::kEn) {
    host_.log = std::make_unique<LogFile>(dir_.Path(), "Log", true);
    wizard_.Begin();
  }
  // Hands everything posted back to the wizard, as the front end does; the
  // boxes it posted are collected.
  void Pump() {
    for (int round = 0; round < 10; ++round) {
      auto events = events_.Drain();
      if (events.empty()) return;
      for (const AppEvent& e : events) {
        if (e.kind == AppEventKind::kErrorBox) boxes_.push_back(e.text);
        wizard_.HandleEvent(e);
      }
    }
  }
  // Posts and pumps at once, so the checks after each Post see all its consequences.
  void Post(AppEventKind kind, int64_t w, int64_t l, std::string text = {}, std::string layer = {}) {
    events_.Post(AppEvent{kind, w, l, std::move(text), std::move(layer)});
    Pump();
  }
  // The layer defaults to "1-1", the layer the upgrade tests expect StartUpgrade to receive.
  void SerialRead(const std::string& serial, const std::string& layer = "1-1") {
    Post(AppEventKind::kSerialRead, 0, 0, serial, layer);
  }
  // Device found, version shown, package downloaded and loaded: state 4.
  void ToDownloaded(const std::string& serial = "ABC123-0001") {
    SerialRead(serial);
    ASSERT_EQ(wizard_.State(), 2);
    wizard_.OnDownload();
    Post(AppEventKind::kDownloadProgress, 0, 100, source_.reply.md5);
    ASSERT_EQ(wizard_.State(), 4);
  }
  std::vector<std::string> Log() { return testing::LogTexts(dir_.Path(), "Log"); }

  testing::TempFolder dir_;
  EventQueue events_;
  FakeSource source_;
  FakeHost host_;
  WizardController wizard_;
  std::vector<std::string> boxes_;
};

TEST_F(WizardTest, ALoaderSerialIsQueriedAndTheVersionShown) {
  EXPECT_EQ(wizard_.State(), 0);
  SerialRead("ABC123-0001");
  EXPECT_EQ(source_.Queries(), std::vector<std::string>{"ABC123-0001"});
  EXPECT_EQ(wizard_.State(), 2);
  EXPECT_EQ(wizard_.View().Control(1082).text, "1.2.3");
  EXPECT_TRUE(wizard_.View().Control(1066).visible);
  EXPECT_TRUE(wizard_.View().Control(1066).enabled);
  // Folder plus version plus ".img": "/tmp/KvTesselFW/" + "1.2.3" + ".img".
  EXPECT_EQ(wizard_.DownloadPath(), "/tmp/KvTesselFW/1.2.3.img");
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(WizardTest, FailedQueriesAndUnusableRepliesOfferTheRefresh) {
  struct Case {
    const char* name;
    ServiceReply reply;
    int code;  // in the device log line
  };
  // Non-zero reply codes and versions holding a slash all end as failed queries; both version
  // cases log -2.
  const Case cases[] = {
      {"refused", {-3, "", "", "", "code 1001"}, -3},
      {"transfer", {2, "", "", "", "timeout"}, 2},
      {"version with a folder", {0, "../../x", "https://x", "00", {}}, -2},
      {"version with a slash", {0, "a/b", "https://x", "00", {}}, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventQueue events;
    FakeSource source;
    source.reply = c.reply;
    FakeHost host(events);
    // Each case logs to its own file named by its code, so the last case's line can still be read
    // after the loop.
    host.log = std::make_unique<LogFile>(dir_.Path(), std::string("Log-") + std::to_string(c.code), true);
    WizardController wizard(host, &source, events, UiLang::kZhCn);
    wizard.Begin();
    wizard.HandleEvent(AppEvent{AppEventKind::kSerialRead, 0, 0, "SN1", "1-1"});
    std::vector<std::string> boxes;
    // One drain here; the second drain below catches boxes posted while these events were handled.
    for (const AppEvent& e : events.Drain()) {
      if (e.kind == AppEventKind::kErrorBox) boxes.push_back(e.text);
      wizard.HandleEvent(e);
    }
    EXPECT_EQ(wizard.State(), 2);
    EXPECT_TRUE(wizard.QueryFailed());
    EXPECT_TRUE(wizard.View().Control(1068).visible);
    EXPECT_FALSE(wizard.View().Control(1066).visible);
    EXPECT_EQ(wizard.View().Control(1082).text, "没有检测到升级固件，请刷新获取固件");
    for (const AppEvent& e : events.Drain()) {
      if (e.kind == AppEventKind::kErrorBox) boxes.push_back(e.text);
    }
    EXPECT_EQ(boxes, std::vector<std::string>{"连接失败，请检查网络"});
  }
  // The line of the last case.
  EXPECT_EQ(testing::LogTexts(dir_.Path(), "Log--2").back(), "ERROR:GetFwDLUrlBySN failed,ret=-2");
}

TEST_F(WizardTest, RefreshAsksAgainAndANewFolderFailureSaysSo) {
  // A non-zero code makes the first query fail.
  source_.reply.code = 1;
  SerialRead("SN1");
  ASSERT_TRUE(wizard_.QueryFailed());
  source_.reply = {0, "2.0.0", "https://x", "aa", {}};
  // This time the folder lookup fails, so the query succeeds but leaves no download path.
  source_.folderResult = -1;
  wizard_.OnRefresh();
  Pump();
  EXPECT_EQ(source_.Queries().size(), 2u);
  EXPECT_FALSE(wizard_.QueryFailed());
  EXPECT_FALSE(wizard_.DownloadReady());
  EXPECT_TRUE(wizard_.View().Control(1066).visible);
  EXPECT_FALSE(wizard_.View().Control(1066).enabled);
  EXPECT_EQ(boxes_.back(), "Get The System FilePath Failed!");
  EXPECT_EQ(Log().back(), "ERROR:GetFwPackageDownloadPath failed");
}

TEST_F(WizardTest, DownloadShowsProgressChecksTheDigestAndLoadsBeforeStateFour) {
  SerialRead("SN1");
  // Marks an image as loaded, so its drop when the download starts can be seen.
  host_.loading.loaded = true;
  wizard_.OnDownload();
  EXPECT_EQ(wizard_.State(), 3);
  EXPECT_EQ(host_.loading.drops, 1) << "the old image goes when a download starts";
  EXPECT_EQ(source_.downloads, std::vector<std::string>{"https://fw.example/p.img -> /tmp/KvTesselFW/1.2.3.img"});
  // During a download, wParam carries the percent shown as "37%".
  Post(AppEventKind::kDownloadProgress, 37, 0);
  EXPECT_EQ(wizard_.View().Control(1078).text, "37%");
  EXPECT_TRUE(wizard_.Downloading());
  // lParam 100 with the matching digest ends the download.
  Post(AppEventKind::kDownloadProgress, 0, 100, "0123abcd");
  EXPECT_FALSE(wizard_.Downloading());
  EXPECT_EQ(host_.loading.loads, std::vector<std::string>{"/tmp/KvTesselFW/1.2.3.img"});
  EXPECT_EQ(wizard_.State(), 4);
  EXPECT_TRUE(wizard_.View().Control(1063).enabled);
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(WizardTest, DownloadFailuresReturnToStateTwoWithTheirBox) {
  struct Case {
    const char* name;
    int64_t lParam;
    const char* md5;
    bool loadFails;
    const char* box;
  };
  const Case cases[] = {
      {"transfer", -1, "", false, "Connection failed. Please check your network."},
      {"file", -2, "", false, "Connection failed. Please check your network."},
      {"digest", 100, "ffff", false, "MD5 Code of The Downloaded FW is Invalid,Please Retry Download!"},
      {"load", 100, "0123abcd", true, "Error:Loading firmware failed!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.clear();
    // Only the load case names the package path as failing.
    host_.loading.failing = c.loadFails ? "/tmp/KvTesselFW/1.2.3.img" : "";
    // After the first case the wizard is already back in state 2, so the serial is read only when
    // needed.
    if (wizard_.State() != 2) SerialRead("SN1");
    ASSERT_EQ(wizard_.State(), 2);
    wizard_.OnDownload();
    ASSERT_EQ(wizard_.State(), 3);
    Post(AppEventKind::kDownloadProgress, 0, c.lParam, c.md5);
    EXPECT_EQ(wizard_.State(), 2);
    EXPECT_FALSE(wizard_.View().Control(1078).visible);
    EXPECT_EQ(boxes_, std::vector<std::string>{c.box});
  }
}

TEST_F(WizardTest, UpgradeRunsToSuccessWithPercentNumberAndBar) {
  ToDownloaded();
  wizard_.OnUpgrade();
  EXPECT_EQ(host_.upgrades, std::vector<std::string>{"1-1"}) << "the device whose serial was queried";
  EXPECT_EQ(wizard_.State(), 6);
  EXPECT_EQ(wizard_.GetUpgradeState(), WizardController::kRunning);
  // A second click while it runs starts nothing.
  wizard_.OnUpgrade();
  EXPECT_EQ(host_.upgrades.size(), 1u) << "a second click while it runs does nothing";
  // At 0 the percent sign stays empty; the next test shows it appears from the first report above
  // 0.
  Post(AppEventKind::kUpgradeProgress, 0, 0);
  EXPECT_EQ(wizard_.View().Control(1070).text, "");
  EXPECT_EQ(wizard_.View().Control(1069).text, "0");
  Post(AppEventKind::kUpgradeProgress, 1, 0);
  EXPECT_EQ(wizard_.View().Control(1070).text, "%");
  Post(AppEventKind::kUpgradeProgress, 42, 0);
  EXPECT_EQ(wizard_.View().Control(1069).text, "42");
  EXPECT_EQ(wizard_.View().progress, 42);
  // lParam 100 marks the run succeeded.
  Post(AppEventKind::kUpgradeProgress, 0, 100);
  EXPECT_EQ(wizard_.State(), 7);
  EXPECT_EQ(wizard_.GetUpgradeState(), WizardController::kSucceeded);
}

TEST_F(WizardTest, ThePercentSignAppearsAlsoWhenTheFirstReportIsAboveOne) {
  ToDownloaded();
  wizard_.OnUpgrade();
  Post(AppEventKind::kUpgradeProgress, 7, 0);
  EXPECT_EQ(wizard_.View().Control(1070).text, "%");
}

TEST_F(WizardTest, UpgradeWithoutTheDeviceGoesBackToNoDevice) {
  ToDownloaded();
  // Without a Loader, the click leads to state 1 and starts no upgrade.
  host_.loaderPresent = false;
  wizard_.OnUpgrade();
  EXPECT_EQ(wizard_.State(), 1);
  EXPECT_TRUE(host_.upgrades.empty());

  // The device is there but its queued record is gone: nothing starts either.
  ToDownloaded("XYZ");
  host_.loaderPresent = true;
  host_.startOk = false;
  wizard_.OnUpgrade();
  EXPECT_EQ(wizard_.State(), 1);
  EXPECT_EQ(wizard_.GetUpgradeState(), WizardController::kNone);
}

TEST_F(WizardTest, UpgradeRefusesWithoutFirmware) {
  ToDownloaded();
  // The wizard asks the host for firmware at click time, not only when it loaded.
  host_.loading.loaded = false;  // a failed run dropped it meanwhile
  wizard_.OnUpgrade();
  // Collects the box the refused click posted.
  Pump();
  EXPECT_EQ(wizard_.State(), 4);
  EXPECT_TRUE(host_.upgrades.empty());
  EXPECT_EQ(boxes_, std::vector<std::string>{"Error:Loading firmware failed!"});
}

TEST_F(WizardTest, AfterAFailureTheSameDeviceRetriesAtOnceAndAnotherDoesNot) {
  ToDownloaded("ABC123-0001");
  wizard_.OnUpgrade();
  Post(AppEventKind::kUpgradeProgress, 0, -1);
  EXPECT_EQ(wizard_.State(), 8);
  EXPECT_EQ(wizard_.GetUpgradeState(), WizardController::kFailed);
  wizard_.OnBack();
  EXPECT_EQ(wizard_.State(), 1);
  // The fake host keeps these after a failed run, so the test clears them itself.
  host_.running = false;
  host_.loading.loaded = false;

  SerialRead("XYZ999-0001");  // another prefix: nothing, no query
  EXPECT_EQ(wizard_.State(), 1);
  EXPECT_EQ(source_.Queries().size(), 1u);

  SerialRead("ABC123-0002", "1-3");  // same first 6 characters
  // The kept package is loaded again without a second query.
  EXPECT_EQ(host_.loading.loads.back(), "/tmp/KvTesselFW/1.2.3.img");
  EXPECT_EQ(wizard_.State(), 9);
  EXPECT_TRUE(wizard_.View().Control(1063).enabled);
  wizard_.OnUpgrade();
  // The upgrade goes to the layer of the new serial, not the failed one.
  EXPECT_EQ(host_.upgrades.back(), "1-3");
  EXPECT_EQ(wizard_.State(), 6);
}

TEST_F(WizardTest, AFailedRetryLoadStaysOutOfStateNine) {
  ToDownloaded("ABC123-0001");
  wizard_.OnUpgrade();
  Post(AppEventKind::kUpgradeProgress, 0, -1);
  wizard_.OnBack();
  host_.running = false;
  // The reload of the kept package fails, so the wizard shows state 2 with the load error box
  // instead of 9.
  host_.loading.failing = "/tmp/KvTesselFW/1.2.3.img";
  SerialRead("ABC123-0001");
  EXPECT_EQ(wizard_.State(), 2);
  EXPECT_EQ(boxes_.back(), "Error:Loading firmware failed!");
}

TEST_F(WizardTest, RemovingTheLoaderReturnsToNoDeviceUnlessADownloadOrRunGoesOn) {
  SerialRead("SN1");
  // wParam carries the removed device's kind; only a Loader's removal changes the state.
  Post(AppEventKind::kDeviceRemoved, Msc, 0, {}, "1-2");
  EXPECT_EQ(wizard_.State(), 2) << "not a Loader";
  Post(AppEventKind::kDeviceRemoved, Loader, 0, {}, "1-1");
  EXPECT_EQ(wizard_.State(), 1);

  SerialRead("SN1");
  wizard_.OnDownload();
  host_.loaderPresent = false;
  Post(AppEventKind::kDeviceRemoved, Loader, 0, {}, "1-1");
  // While a download goes on, removal keeps state 3.
  EXPECT_EQ(wizard_.State(), 3) << "the download goes on";
  Post(AppEventKind::kDownloadProgress, 0, 100, source_.reply.md5);
  ASSERT_EQ(wizard_.State(), 4);
  wizard_.OnUpgrade();
  // The click finds no Loader and falls back to state 1.
  EXPECT_EQ(wizard_.State(), 1) << "no Loader any more";
  host_.loaderPresent = true;
  ToDownloaded();
  wizard_.OnUpgrade();
  Post(AppEventKind::kDeviceRemoved, Loader, 0, {}, "1-1");
  // Removal during a run keeps state 6.
  EXPECT_EQ(wizard_.State(), 6) << "the device resets during its run";
}

TEST_F(WizardTest, ProgressOfRunsTheWizardDidNotStartIsIgnored) {
  SerialRead("SN1");
  // No upgrade was started by the wizard, so this failure report changes nothing.
  Post(AppEventKind::kUpgradeProgress, 0, -1);
  EXPECT_EQ(wizard_.State(), 2);
  EXPECT_EQ(wizard_.GetUpgradeState(), WizardController::kNone);
}

}  // namespace
}  // namespace tessel
