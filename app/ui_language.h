#pragma once
// The interface language of the window's own texts, from the process locale.
#include <string>

namespace tessel {

// "zh-CN" for zh_CN and zh_SG, "zh-TW" for zh_TW, zh_HK and zh_MO, else "en".
// The locale is the first set one of LC_ALL, LC_MESSAGES and LANG.
std::string UiLanguageFromLocale(const char* lcAll, const char* lcMessages, const char* lang);
// The same for the environment of this process.
std::string UiLanguage();

}  // namespace tessel
