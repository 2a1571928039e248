/*
 * Formats the four version numbers from tessel_version.h as one text, with a leading space and
 * "v".
 */
#include "platform/file_version.h"

#include <cstdio>

#include "tessel_version.h"

namespace tessel::platform {

std::string FileVersionText() {
  char text[64];
  std::snprintf(text, sizeof text, " v%d.%d.%d.%d", TESSEL_VERSION_MAJOR + 0, TESSEL_VERSION_MINOR + 0,
                TESSEL_VERSION_PATCH + 0, TESSEL_VERSION_TWEAK + 0);
  return text;
}

}  // namespace tessel::platform
