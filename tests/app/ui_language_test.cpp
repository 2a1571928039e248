/*
 * Checks that the UI language comes from the first non-empty of LC_ALL, LC_MESSAGES and LANG.
 * zh_CN and zh_SG give zh-CN, while zh_TW, zh_HK and zh_MO give zh-TW, whatever follows the
 * region. Bare zh, C, other languages and no variable at all give en.
 */
#include "app/ui_language.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(UiLanguage, ChosenFromTheFirstSetLocaleVariable) {
  struct Case {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* language;
  };
  const Case cases[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", "zh-CN"},
      {nullptr, nullptr, "zh_SG", "zh-CN"},
      {nullptr, nullptr, "zh_TW.UTF-8", "zh-TW"},
      {nullptr, nullptr, "zh_HK.Big5HKSCS", "zh-TW"},
      {nullptr, nullptr, "zh_MO@stroke", "zh-TW"},
      {nullptr, nullptr, "de_DE.UTF-8", "en"},
      {nullptr, nullptr, "zh", "en"},
      {nullptr, nullptr, nullptr, "en"},
      {"C", nullptr, "zh_CN.UTF-8", "en"},
      {"", "zh_TW.UTF-8", "zh_CN.UTF-8", "zh-TW"},
      {"zh_CN.UTF-8", "en_US.UTF-8", "en_US.UTF-8", "zh-CN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UiLanguageFromLocale(c.lcAll, c.lcMessages, c.lang), c.language)
        << (c.lcAll ? c.lcAll : "-") << " " << (c.lcMessages ? c.lcMessages : "-") << " " << (c.lang ? c.lang : "-");
  }
}

}  // namespace
}  // namespace tessel
