/*
 * Turns the command line into StartOptions in two steps: WithoutQtOptions drops the single-dash
 * options Qt reads, then ParseStartOptions reads what is left. ParseStartOptions therefore expects
 * WithoutQtOptions' output, and it stops at the first bad argument with a message in error.
 */
#include "ui/start_options.h"

#include <set>

namespace tessel::ui {

std::vector<std::string> WithoutQtOptions(int argc, const char* const* argv) {
  static const std::set<std::string> withValue = {"-platform", "-platformpluginpath", "-platformtheme", "-plugin",
                                                  "-qwindowgeometry", "-qwindowicon", "-qwindowtitle", "-display",
                                                  "-geometry", "-style", "-stylesheet", "-session", "-title"};
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Any argument of two or more characters starting with a single dash counts as Qt's, except
    // -h, which passes through to ParseStartOptions; a lone "-" and any "--" option are kept.
    if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg != "-h") {
      // The listed options also swallow the next argument, so "-platform offscreen" drops both; as
      // the last argument, only the option itself goes.
      if (withValue.count(arg) && i + 1 < argc) ++i;
      continue;
    }
    out.push_back(arg);
  }
  return out;
}

bool ParseStartOptions(const std::vector<std::string>& args, StartOptions& out, std::string& error) {
  // Resets out first, so nothing from an earlier parse survives, even when this one fails.
  out = StartOptions{};
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool hasValue = false;
    // Only a double-dash argument with '=' is split, at its first '=': "--lang=en" gives name
    // "--lang" and value "en".
    if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto takeValue = [&](std::string& into) {
      if (!hasValue) {
        // Without '=', the next argument is the value unless it is missing or starts with "--", so
        // "--service --lang en" reports that --service needs a value.
        if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0) {
          error = name + " needs a value";
          return false;
        }
        value = args[++i];
      }
      // An explicit empty value such as "--cainfo=" is rejected as well.
      if (value.empty()) {
        error = name + " needs a value";
        return false;
      }
      into = value;
      return true;
    };
    if (name == "--emulate") {
      if (!takeValue(out.scenePath)) return false;
    } else if (name == "--service") {
      if (!takeValue(out.serviceUrl)) return false;
      if (out.serviceUrl.rfind("https://", 0) != 0 && out.serviceUrl.rfind("http://", 0) != 0) {
        error = "--service takes the service's URL (https://...), not \"" + out.serviceUrl + "\"";
        return false;
      }
    } else if (name == "--cainfo") {
      if (!takeValue(out.caInfo)) return false;
    } else if (name == "--lang") {
      if (!takeValue(out.language)) return false;
      if (out.language != "zh-CN" && out.language != "zh-TW" && out.language != "en") {
        error = "--lang takes zh-CN, zh-TW or en, not \"" + out.language + "\"";
        return false;
      }
    } else if (name == "--production" && !hasValue) {
      out.production = true;
    } else if ((name == "--help" || name == "-h") && !hasValue) {
      out.help = true;
    } else {
      error = "unknown option \"" + args[i] + "\"";
      return false;
    }
  }
  return true;
}

}  // namespace tessel::ui
