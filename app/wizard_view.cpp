/*
 * Builds the wizard's view model: ApplyWizardState mutates one WizardView per display state, using
 * per-language layout rows and picture numbers from kLayouts and texts from the string table read
 * by WizardTextsFor. State 0 sets every control's text, font, colours and faces and hides most of
 * them. Later states only show, hide, move or enable controls, so states 3 and 4 rely on state 2
 * having been applied, and window-button colours follow whatever band earlier states left.
 * Controls are found by id in a vector built once by MakeWizardView.
 */
#include "app/wizard_view.h"

#include <algorithm>

#include "app/ui_colour.h"

namespace tessel {

namespace {

using Faces = std::array<int, 4>;

// Layout and pictures that differ by language.
struct LanguageLayout {
  int titleWidth;
  ViewRect headline;        // x fixed at 31; y set by the state
  ViewRect versionCaption;  // x, width, height
  ViewRect upgradingTitle;  // x, width, height
  ViewRect upgradingNotice; // x, width, height
  // Picture resource numbers of the no-device, device-found header, success and failure pictures.
  int noDevice, header, success, failure;
  // Button faces in the order of ControlView::image: normal, highlighted, disabled, pressed.
  Faces download;
  int downloadDone;
  Faces upgrade, finish, back;
};

// Rows must stay in UiLang's order, since LayoutFor indexes this array by the enum's value.
constexpr LanguageLayout kLayouts[] = {
    // zh-CN
    {140, {31, 0, 70, 20}, {52, 0, 116, 16}, {320, 0, 116, 26}, {200, 0, 350, 20},
     167, 169, 184, 185, {176, 175, 174, 177}, 179, {182, 181, 180, 183}, {188, 187, 186, 189}, {192, 191, 190, 193}},
    // zh-TW
    {140, {31, 0, 70, 20}, {52, 0, 116, 16}, {320, 0, 116, 26}, {200, 0, 350, 20},
     213, 216, 246, 244, {223, 222, 221, 224}, 234, {231, 230, 229, 232}, {188, 187, 186, 189}, {249, 248, 247, 250}},
    // en
    {210, {31, 0, 160, 26}, {32, 0, 140, 20}, {233, 0, 290, 30}, {135, 0, 480, 24},
     211, 215, 245, 243, {219, 218, 217, 220}, 233, {227, 226, 225, 228}, {237, 236, 235, 238}, {241, 240, 239, 242}},
};

constexpr Faces kCloseFaces = {198, 197, 196, 199};
constexpr Faces kMinimiseFaces = {202, 201, 200, 203};
constexpr Faces kRefreshFaces = {206, 205, 204, 207};
constexpr int kBandImage = 168;

const LanguageLayout& LayoutFor(UiLang lang) { return kLayouts[static_cast<int>(lang)]; }

// Ascending id order; every WizardControl must appear here, since Control finds only what
// MakeWizardView built from this list.
constexpr int kControlIds[] = {kCtlPicture,        kCtlTitle,           kCtlUpgrade,       kCtlHeadline,
                               kCtlVersionCaption, kCtlDownload,        kCtlBand,          kCtlRefresh,
                               kCtlPercentNumber,  kCtlPercentSign,     kCtlUpgradingTitle, kCtlUpgradingNotice,
                               kCtlProgressBar,    kCtlClose,           kCtlDownloadProgress, kCtlDownloadDone,
                               kCtlFinish,         kCtlVersionText,     kCtlBack,          kCtlMinimise};

// Leaves enabled untouched; callers that need a particular value set it afterwards.
void Show(ControlView& c, ViewRect rect) {
  c.rect = rect;
  c.visible = true;
}

void Hide(WizardView& v, std::initializer_list<int> ids) {
  for (int id : ids) v.Control(id).visible = false;
}

void SetPicture(WizardView& v, int image, ViewRect rect) {
  ControlView& c = v.Control(kCtlPicture);
  c.image = {image, 0, 0, 0};
  Show(c, rect);
}

// Close and minimise shown, their faces in the band colour.
void ShowWindowButtons(WizardView& v) {
  // The face colour is copied from v.band at the call, so band must be set first: after state 6
  // turns the band white, states 7 and 8 show white-faced buttons.
  for (int id : {kCtlClose, kCtlMinimise}) {
    v.Control(id).visible = true;
    v.Control(id).faceColour = v.band;
  }
}

// The only state that sets texts, fonts and button faces; every later state relies on them.
void State0(WizardView& v, UiLang lang) {
  const LanguageLayout& l = LayoutFor(lang);
  const WizardTexts& t = WizardTextsFor(lang);
  v.width = 750;
  v.height = 560;
  v.background = kColourBand;
  v.band = kColourBand;
  ControlView& title = v.Control(kCtlTitle);
  title.text = t.title;
  title.font = WizardFont::kYaHei20;
  title.textColour = kColourText;
  // Centred in the top band: the English title of width 210 starts at x 270, and the Chinese ones
  // of width 140 start at x 305.
  Show(title, {(750 - l.titleWidth) / 2, 0, l.titleWidth, 30});
  SetPicture(v, l.noDevice, {0, 30, 750, 500});
  ControlView& band = v.Control(kCtlBand);
  band.image = {kBandImage, 0, 0, 0};
  Show(band, {0, 530, 750, 30});
  // text refers into the static WizardTexts of WizardTextsFor, so the reference outlives the loop.
  struct StaticText {
    int id;
    const std::string& text;
    WizardFont font;
  };
  for (const StaticText& s : {StaticText{kCtlHeadline, t.headline, WizardFont::kYaHei22Bold},
                              StaticText{kCtlVersionCaption, t.versionCaption, WizardFont::kYaHei20},
                              StaticText{kCtlUpgradingTitle, t.upgradingTitle, WizardFont::kYaHei22Bold},
                              StaticText{kCtlUpgradingNotice, t.upgradingNotice, WizardFont::kYaHei20}}) {
    ControlView& c = v.Control(s.id);
    c.text = s.text;
    c.font = s.font;
    c.textColour = kColourText;
    // Texts are filled now, but the controls stay hidden until states 2 and 6 show them.
    c.visible = false;
  }
  // Only font and colour are set here; the controller writes the percentage texts during the
  // upgrade.
  for (auto [id, font] : {std::pair{kCtlPercentNumber, WizardFont::kYaHei72}, std::pair{kCtlPercentSign, WizardFont::kYaHei22Bold}}) {
    ControlView& c = v.Control(id);
    c.font = font;
    c.textColour = kColourText;
    c.visible = false;
  }
  v.Control(kCtlClose).image = kCloseFaces;
  v.Control(kCtlClose).rect = {724, 0, 26, 26};
  v.Control(kCtlMinimise).image = kMinimiseFaces;
  v.Control(kCtlMinimise).rect = {694, 0, 26, 26};
  ShowWindowButtons(v);
  v.Control(kCtlFinish).image = l.finish;
  v.Control(kCtlBack).image = l.back;
  v.Control(kCtlUpgrade).image = l.upgrade;
  v.Control(kCtlDownload).image = l.download;
  v.Control(kCtlDownloadDone).image = {l.downloadDone, 0, 0, 0};
  v.Control(kCtlRefresh).image = kRefreshFaces;
  // Faces are set now so later states need only show these buttons.
  Hide(v, {kCtlFinish, kCtlBack, kCtlUpgrade, kCtlDownload, kCtlDownloadDone, kCtlRefresh});
  ControlView& progressText = v.Control(kCtlDownloadProgress);
  progressText.font = WizardFont::kYaHei20;
  progressText.textColour = kColourText;
  ControlView& version = v.Control(kCtlVersionText);
  version.font = WizardFont::kYaHei20;
  version.faceColour = kColourVersionFace;
  version.textColour = kColourText;
  Hide(v, {kCtlDownloadProgress, kCtlVersionText, kCtlProgressBar});
  v.progress = 0;
}

// The part of state 2 that state 9 shares: background, header picture, window
// buttons, headline, version caption and version field.
void DeviceFoundHeader(WizardView& v, UiLang lang) {
  // Leaves band alone: state 2 keeps the band of the state before it, and state 9 sets the band
  // first.
  const LanguageLayout& l = LayoutFor(lang);
  v.background = kColourWhite;
  SetPicture(v, l.header, {0, 30, 750, 180});
  ShowWindowButtons(v);
  // Headline x is fixed at 31 and y at 221, with the size taken per language, for example 160 by
  // 26 in English.
  Show(v.Control(kCtlHeadline), {31, 221, l.headline.width, l.headline.height});
  Show(v.Control(kCtlVersionCaption), {l.versionCaption.x, 289, l.versionCaption.width, l.versionCaption.height});
  Show(v.Control(kCtlVersionText), {178, 278, 400, 36});
}

// Shown first and enabled set afterwards, since Show keeps the old enabled flag.
void ShowUpgradeButton(WizardView& v, bool enabled) {
  ControlView& c = v.Control(kCtlUpgrade);
  Show(c, {275, 383, 224, 40});
  c.enabled = enabled;
}

void State2(WizardView& v, UiLang lang, const WizardStateInputs& in) {
  DeviceFoundHeader(v, lang);
  // Coming back from a failed download: the progress text and the complete
  // indicator sit where the download button goes.
  Hide(v, {kCtlDownloadProgress, kCtlDownloadDone});
  // A failed query puts the refresh button beside the version; otherwise the download button sits
  // there, enabled only with a prepared path.
  if (in.queryFailed) {
    Hide(v, {kCtlDownload});
    Show(v.Control(kCtlRefresh), {588, 289, 22, 18});
  } else {
    Hide(v, {kCtlRefresh});
    ControlView& c = v.Control(kCtlDownload);
    Show(c, {598, 278, 100, 36});
    c.enabled = in.downloadReady;
  }
  // Disabled until state 4 or 9 enables it.
  ShowUpgradeButton(v, false);
}

// Hides the window buttons and the device-found header; the percent texts start empty so the
// controller's first report fills them.
void State6(WizardView& v, UiLang lang) {
  const LanguageLayout& l = LayoutFor(lang);
  v.band = kColourWhite;
  Hide(v, {kCtlPicture, kCtlHeadline, kCtlVersionCaption, kCtlVersionText, kCtlClose, kCtlMinimise, kCtlUpgrade,
           kCtlDownloadDone});
  v.Control(kCtlPercentNumber).text.clear();
  Show(v.Control(kCtlPercentNumber), {330, 142, 92, 80});
  v.Control(kCtlPercentSign).text.clear();
  Show(v.Control(kCtlPercentSign), {424, 180, 30, 30});
  Show(v.Control(kCtlUpgradingTitle), {l.upgradingTitle.x, 330, l.upgradingTitle.width, l.upgradingTitle.height});
  Show(v.Control(kCtlUpgradingNotice), {l.upgradingNotice.x, 360, l.upgradingNotice.width, l.upgradingNotice.height});
  v.progress = 0;
  Show(v.Control(kCtlProgressBar), {126, 266, 500, 5});
}

// Success shows Finish and failure shows Back, both at the same spot.
void ResultState(WizardView& v, int picture, bool success) {
  ShowWindowButtons(v);
  Hide(v, {kCtlProgressBar, kCtlPercentNumber, kCtlPercentSign, kCtlUpgradingTitle, kCtlUpgradingNotice});
  SetPicture(v, picture, {0, 145, 750, 210});
  if (success) {
    Show(v.Control(kCtlFinish), {325, 385, 100, 36});
    Hide(v, {kCtlBack});
  } else {
    Show(v.Control(kCtlBack), {325, 385, 100, 36});
    Hide(v, {kCtlFinish});
  }
}

}  // namespace

// Exact, case-sensitive match, so "zh-cn" gives English.
UiLang UiLangOf(const std::string& code) {
  if (code == "zh-CN") return UiLang::kZhCn;
  if (code == "zh-TW") return UiLang::kZhTw;
  return UiLang::kEn;
}

std::string WizardString(int id) {
  static constexpr const char* kTable[] = {
      "Korvan固件升级工具",
      "Korvan Firmware Upgrade Utility",
      "Korvan 固件升級工具",
      "当前可用最新固件",
      "The Latest Firmware",
      "當前可用最新固件",
      "固件升级",
      "Firmware upgrade",
      "固件升級",
      "正在升级固件",
      "Upgrading firmware",
      "正在升級固件",
      "正在更新设备固件，完成之前请勿进行任何操作！",
      "Do not take any action on device until firmware upgrading is complete!",
      "正在更新設備固件，完成之前請勿進行任何操作！",
      "没有检测到升级固件，请刷新获取固件",
      "No new version detected, please refresh and try again.",
      "沒有檢測到升級固件，請更新獲取固件",
      "连接失败，请检查网络",
      "Connection failed. Please check your network.",
      "連接失敗，請檢查網絡",
  };
  // The table has 21 entries, 301 to 321; ids outside that range give an empty string rather than
  // indexing past the table.
  if (id < 301 || id > 321) return {};
  return kTable[id - 301];
}

const WizardTexts& WizardTextsFor(UiLang lang) {
  // The table holds each text as zh-CN, en, zh-TW in turn.
  auto make = [](int column) {
    auto pick = [column](int first) { return WizardString(first + column); };
    return WizardTexts{pick(301), pick(307), pick(304), pick(310), pick(313), pick(316), pick(319)};
  };
  // Built once on first use, in UiLang order. The table columns are zh-CN 0, en 1 and zh-TW 2, so
  // kZhTw takes column 2 and its title is WizardString(303).
  static const WizardTexts kTexts[] = {make(0), make(2), make(1)};
  return kTexts[static_cast<int>(lang)];
}

// id must be one of kControlIds: the search result is returned with no not-found case.
const ControlView& WizardView::Control(int id) const {
  return *std::find_if(controls.begin(), controls.end(), [id](const ControlView& c) { return c.id == id; });
}

ControlView& WizardView::Control(int id) {
  return *std::find_if(controls.begin(), controls.end(), [id](const ControlView& c) { return c.id == id; });
}

// Every control starts hidden and enabled with no image, and state stays -1.
WizardView MakeWizardView() {
  WizardView v;
  for (int id : kControlIds) {
    ControlView c;
    c.id = id;
    v.controls.push_back(c);
  }
  return v;
}

// States are incremental: states 3 and 4 touch only the download area of state 2. State 5 is not a
// state, so it returns false with view and state unchanged.
bool ApplyWizardState(WizardView& v, int state, UiLang lang, const WizardStateInputs& in) {
  const LanguageLayout& l = LayoutFor(lang);
  switch (state) {
    case 0:
      State0(v, lang);
      break;
    case 1:
      // Back to the no-device picture: device-found controls are hidden, and the title and bottom
      // band are kept from state 0.
      v.band = kColourBand;
      v.background = kColourBand;
      ShowWindowButtons(v);
      Hide(v, {kCtlHeadline, kCtlVersionCaption, kCtlRefresh, kCtlDownload, kCtlDownloadProgress, kCtlDownloadDone,
               kCtlVersionText, kCtlUpgrade, kCtlFinish, kCtlBack});
      SetPicture(v, l.noDevice, {0, 30, 750, 500});
      break;
    case 2:
      State2(v, lang, in);
      break;
    case 3:
      Hide(v, {kCtlDownload});
      Show(v.Control(kCtlDownloadProgress), {598, 278, 100, 36});
      break;
    case 4:
      Hide(v, {kCtlDownloadProgress});
      Show(v.Control(kCtlDownloadDone), {598, 278, 100, 36});
      // Enables the upgrade button that state 2 showed disabled.
      v.Control(kCtlUpgrade).enabled = true;
      break;
    case 6:
      State6(v, lang);
      break;
    case 7:
      ResultState(v, l.success, true);
      break;
    case 8:
      ResultState(v, l.failure, false);
      break;
    case 9:
      // Band is set before DeviceFoundHeader so its window buttons take the band colour; the
      // package is already loaded, so the complete indicator and an enabled upgrade button show at
      // once.
      v.band = kColourBand;
      DeviceFoundHeader(v, lang);
      Hide(v, {kCtlDownload, kCtlDownloadProgress, kCtlRefresh});
      Show(v.Control(kCtlDownloadDone), {598, 278, 100, 36});
      ShowUpgradeButton(v, true);
      break;
    default:
      return false;
  }
  v.state = state;
  return true;
}

}  // namespace tessel
