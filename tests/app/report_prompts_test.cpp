// The texts and log lines of an upgrade's reports: every code of the tables
// has a shipped text in each language; the row text, the log line and the
// failure mark of chosen codes; the progress percentage and its text.
#include "app/report_prompts.h"

#include <gtest/gtest.h>

#include <limits>

#include "app/multi_language.h"
#include "shipped_languages.h"

namespace tessel {
namespace {

// Texts that show their key.
std::string Bracketed(std::string_view key) { return "<" + std::string(key) + ">"; }

TEST(ReportPrompts, EveryKeyOfTheTablesHasAShippedTextInEveryLanguage) {
  const auto shipped = testing::LoadShippedLanguages();
  ASSERT_NE(shipped, nullptr) << "TESSEL_BUILD_DIR is not set";
  MultiLanguage& language = *shipped;
  ASSERT_TRUE(language.Ok());
  std::vector<std::string> keys;
  for (int32_t code = 0; code < 256; ++code) {
    for (uintptr_t flag : {0u, 1u})
      if (const PromptEntry* e = StepPromptEntry(code, flag)) keys.push_back(e->key);
    if (const PromptEntry* e = KeyHashPromptEntry(code)) keys.push_back(e->key);
  }
  for (int kind = 0; kind <= 10; ++kind) {
    ASSERT_NE(ProgressPromptKey(kind), nullptr) << kind;
    keys.push_back(ProgressPromptKey(kind));
  }
  EXPECT_GT(keys.size(), 100u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(testing::kShippedLanguages[i].file);
    language.SetLanguage(i);
    ASSERT_TRUE(language.SetLanguageString());
    for (const auto& key : keys) EXPECT_FALSE(language.GetPromptText(key).empty()) << key;
  }
}

TEST(ReportPrompts, RowTextLogLineAndFailureOfAReport) {
  const ReportPlace place{"1-2", 7, ""};
  const struct {
    int32_t code;
    uintptr_t flag;
    const char* given;
    bool keyHash;
    const char* text;
    const char* log;
  } cases[] = {
      {1, 0, "", false, "<IDS_DOWNLOADBOOT_START>", "Layer<7,1-2>:<IDS_DOWNLOADBOOT_START>"},
      {2, 0, "", false, "<IDS_DOWNLOADBOOT_FAIL>", "[Error] Layer<7,1-2>:<IDS_DOWNLOADBOOT_FAIL>"},
      {34, 0, "", false, "<IDS_SWITCHMSC_START>", "Layer<7,1-2>:<IDS_SWITCHMSC_START>"},
      {35, 1, "", false, "<IDS_SWITCHADB_FAIL>", "[Error] Layer<7,1-2>:<IDS_SWITCHADB_FAIL>"},
      {51, 0, "TSL-9", false, "<IDS_READSN_PASS> TSL-9", "Layer<7,1-2>:<IDS_READSN_PASS> TSL-9"},
      {142, 0, "TSL-9", false, "<IDS_DOWNDLOAD_START> TSL-9", "Layer<7,1-2>:<IDS_DOWNDLOAD_START> TSL-9"},
      {142, 0, "", false, "<IDS_DOWNDLOAD_START>", "Layer<7,1-2>:<IDS_DOWNDLOAD_START>"},
      {3, 0, "ignored", false, "<IDS_DOWNLOADBOOT_PASS>", "Layer<7,1-2>:<IDS_DOWNLOADBOOT_PASS>"},
      {144, 0, "", false, "<IDS_RESETDEVICE_SUBCODE_FAIL>", "[Error] Layer<7,1-2>:<IDS_RESETDEVICE_SUBCODE_FAIL>"},
      {46, 0, "", false, "", ""},  // GETOLDDISKSIZE has no text
      {182, 0, "", true, "<IDS_NOBURNEFUSE>", "[Error] Layer<7,1-2>:<IDS_NOBURNEFUSE>"},
      {193, 0, "", true, "<IDS_READEFUSETMATCH>", "Layer<7,1-2>:<IDS_READEFUSETMATCH>"},
      {183, 0, "", false, "", ""},  // a key-hash code is no step report
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const ReportLine line = c.keyHash ? KeyHashPrompt(Bracketed, c.code, place)
                                      : StepPrompt(Bracketed, c.code, c.flag, c.given, place);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.logLine, c.log);
  }
  // The device found again after a reset names both layers.
  const ReportLine moved = StepPrompt(Bracketed, 45, 0x11, "", ReportPlace{"1-2", 7, "1-1"});
  EXPECT_EQ(moved.logLine, "Layer<1-1 --> 1-2>:<IDS_MUTEXRESETDEVICE_PASS>");
  // Without language texts nothing is shown.
  EXPECT_TRUE(StepPrompt([](std::string_view) { return std::string(); }, 2, 0, "", place).text.empty());
}

TEST(ReportPrompts, ProgressPercentageAndText) {
  const auto texts = [](std::string_view key) {
    return key == "IDS_DOWNLOADIMAGEPROGRESSINFO" ? std::string("Download %n image %d%%") : "<" + std::string(key) + ">";
  };
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const struct {
    int kind;
    uint64_t total, current;
    int state;
    int percent;
  } cases[] = {
      {1, 200, 50, 1, 25},
      {1, 10, 3, 2, 30},        // a final call of other kinds keeps its numbers
      {0, 10, 3, 2, 100},       // the device's busy time ends at 100
      {7, 10, 3, 2, 100},       // so does a low-level format
      {1, kMax, kMax / 2, 1, 49},  // no overflow near the top of 64 bits
      {1, 10, 30, 1, 100},      // more than the total is 100
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percent);
    const auto line = ProgressPrompt(texts, c.kind, c.total, c.current, c.state);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->percent, c.percent);
  }
  // The language text is filled, never taken as a printf format.
  EXPECT_EQ(ProgressPrompt(texts, 1, 200, 50, 1)->text, "Download %n image 25%");
  EXPECT_FALSE(ProgressPrompt(texts, 1, 0, 0, 1).has_value());
  EXPECT_TRUE(ProgressPrompt(texts, 11, 10, 5, 1)->text.empty());
}

}  // namespace
}  // namespace tessel
