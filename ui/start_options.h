#pragma once
// The window's start options, for tests, demos and support:
//   --emulate SCENE.json   the emulated devices of a scene instead of USB
//   --service URL          the firmware service instead of FW_SERVICE_URL
//   --cainfo FILE          a CA file for that service instead of FW_SERVICE_CAINFO
//   --lang zh-CN|zh-TW|en  the wizard's language instead of the locale's
//   --production           the production screen instead of the wizard
//   --help
#include <string>
#include <vector>

namespace tessel::ui {

struct StartOptions {
  std::string scenePath;
  std::string serviceUrl;
  std::string caInfo;
  std::string language;  // empty: the locale's
  bool production = false;
  bool help = false;
};

inline constexpr char kStartOptionsHelp[] =
    "usage: TesselUpgrade [--emulate SCENE.json] [--service URL] [--cainfo FILE]\n"
    "                     [--lang zh-CN|zh-TW|en] [--production]\n"
    "  --emulate SCENE.json  work on the emulated devices of a scene instead of USB\n"
    "  --service URL         ask this firmware service (its version query URL) instead of\n"
    "                        config.ini's FW_SERVICE_URL\n"
    "  --cainfo FILE         trust this CA file for the service instead of FW_SERVICE_CAINFO\n"
    "  --lang LANGUAGE       the window's language (zh-CN, zh-TW or en) instead of the locale's\n"
    "  --production          show the production screen instead of the upgrade wizard\n";

// Reads the arguments after the program's name (Qt's own already taken out).
// False with a message for an unknown option or a missing or bad value.
bool ParseStartOptions(const std::vector<std::string>& args, StartOptions& out, std::string& error);
// The arguments after the program's name without Qt's own options (one dash:
// "-platform offscreen", "-reverse"), which Qt takes.
std::vector<std::string> WithoutQtOptions(int argc, const char* const* argv);

}  // namespace tessel::ui
