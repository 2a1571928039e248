#pragma once
// The view model of the upgrade wizard: for each of its display states (0 to 4
// and 6 to 9) which controls of the 750 x 560 window are shown and enabled,
// where they are, their texts, pictures, fonts and colours, in the window's
// interface language. The window draws exactly this; it decides nothing.
//
// A state changes only the controls it names; the others keep what the state
// before gave them, so a view is the result of the states applied in turn.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessel {

// The interface language of the wizard's own texts, pictures and layout.
enum class UiLang { kZhCn, kZhTw, kEn };
// "zh-CN", "zh-TW"; anything else is English.
UiLang UiLangOf(const std::string& code);

// The controls of the window (their dialog ids).
enum WizardControl : int {
  kCtlPicture = 1061,          // the large picture
  kCtlTitle = 1062,            // window title in the top band
  kCtlUpgrade = 1063,          // upgrade button
  kCtlHeadline = 1064,
  kCtlVersionCaption = 1065,
  kCtlDownload = 1066,         // download button
  kCtlBand = 1067,             // bottom band picture
  kCtlRefresh = 1068,          // ask the service again
  kCtlPercentNumber = 1069,
  kCtlPercentSign = 1070,
  kCtlUpgradingTitle = 1071,
  kCtlUpgradingNotice = 1072,
  kCtlProgressBar = 1073,      // range 0 to 100
  kCtlClose = 1077,
  kCtlDownloadProgress = 1078, // download progress text
  kCtlDownloadDone = 1079,     // download-complete indicator
  kCtlFinish = 1080,
  kCtlVersionText = 1082,      // version text field
  kCtlBack = 1083,
  kCtlMinimise = 1084,
};

enum class WizardFont {
  kNone,
  kYaHei20,      // "Microsoft YaHei", height 20, weight 500
  kYaHei22Bold,  // height 22, weight 700
  kYaHei72,      // height 72, weight 500
};

struct ViewRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ViewRect&) const = default;
};

struct ControlView {
  int id = 0;
  bool visible = false;
  bool enabled = true;
  ViewRect rect;
  std::string text;
  // Picture resource numbers: a picture's image in [0]; a button's faces
  // normal, highlighted, disabled, pressed. 0: none.
  std::array<int, 4> image{};
  WizardFont font = WizardFont::kNone;
  std::optional<uint32_t> textColour;  // 0xRRGGBB
  std::optional<uint32_t> faceColour;  // 0xRRGGBB
  bool operator==(const ControlView&) const = default;
};

struct WizardView {
  int state = -1;  // the last display state applied; -1 before the first
  int width = 750;
  int height = 560;
  uint32_t background = 0;  // 0xRRGGBB of the client area
  uint32_t band = 0;        // 0xRRGGBB of the top band (0, 0, 750, 30)
  int progress = 0;         // position of the progress bar
  std::vector<ControlView> controls;  // every control, in id order

  // The control with this id (it must be one of WizardControl).
  const ControlView& Control(int id) const;
  ControlView& Control(int id);
};

// The wizard's texts of one language (string table 301 to 321).
struct WizardTexts {
  std::string title;             // 301 / 303 / 302
  std::string headline;          // 307 / 309 / 308
  std::string versionCaption;    // 304 / 306 / 305
  std::string upgradingTitle;    // 310 / 312 / 311
  std::string upgradingNotice;   // 313 / 315 / 314
  std::string noNewVersion;      // 316 / 318 / 317
  std::string connectionFailed;  // 319 / 321 / 320
};
const WizardTexts& WizardTextsFor(UiLang lang);
// A string of the table by number (301 to 321); empty for others.
std::string WizardString(int id);

// What state 2 (and 9) depends on besides the language.
struct WizardStateInputs {
  bool queryFailed = false;    // the last service query failed: refresh instead of download
  bool downloadReady = false;  // the download path could be prepared: download enabled
};

// A fresh view: every control hidden, no state applied.
WizardView MakeWizardView();
// SetUiState: applies display state 0..4 or 6..9 to the view. Other values
// change nothing and give false.
bool ApplyWizardState(WizardView& view, int state, UiLang lang, const WizardStateInputs& inputs);

}  // namespace tessel
