#pragma once
// The language files the build ships (TESSEL_BUILD_DIR/bin/Language/), loaded
// as config.ini lists them.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/multi_language.h"

namespace tessel::testing {

inline const std::vector<LanguageEntry> kShippedLanguages{{"en.ini", "", 9}, {"zh-CN.ini", "", 9}, {"zh-TW.ini", "", 9}};

// None when the build folder is not known.
inline std::unique_ptr<MultiLanguage> LoadShippedLanguages() {
  const char* build = std::getenv("TESSEL_BUILD_DIR");
  if (!build) return nullptr;
  return std::make_unique<MultiLanguage>(std::string(build) + "/bin/Language/", kShippedLanguages, nullptr);
}

}  // namespace tessel::testing
