/*
 * Maps the process locale to one of three interface-language tags by matching its language and
 * territory only.
 */
#include "app/ui_language.h"

#include <cstdlib>
#include <string_view>

namespace tessel {

std::string UiLanguageFromLocale(const char* lcAll, const char* lcMessages, const char* lang) {
  std::string_view locale;
  for (const char* value : {lcAll, lcMessages, lang}) {
    if (value != nullptr && value[0] != '\0') {
      locale = value;
      break;
    }
  }
  // "zh_TW.UTF-8@variant" -> "zh_TW"
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale == "zh_CN" || locale == "zh_SG") return "zh-CN";
  if (locale == "zh_TW" || locale == "zh_HK" || locale == "zh_MO") return "zh-TW";
  // An unset locale stays empty and, like "C" or a bare "zh", gives "en".
  return "en";
}

std::string UiLanguage() {
  return UiLanguageFromLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

}  // namespace tessel
