/*
 * Reads the [Line] section on top of the defaults, with the host name as station, so a missing
 * file, section or key keeps the default.
 */
#include "app/line_settings.h"

#include "platform/host_name.h"
#include "support/ini_file.h"
#include "support/path_util.h"

namespace tessel {

bool ReadLineSettings(const IniFile& config, LineSettings& out, std::string& error) {
  out = LineSettings{};
  out.station = platform::HostName();
  const IniSection* line = config.GetSection("Line");
  if (line == nullptr) return true;
  out.database = std::string(TrimBlanks(line->GetKeyValue("DATABASE")));
  const std::string station(TrimBlanks(line->GetKeyValue("STATION")));
  if (!station.empty()) out.station = station;
  const std::string ahead(TrimBlanks(line->GetKeyValue("LEASE_AHEAD")));
  if (ahead.empty()) return true;
  char* end = nullptr;
  const long value = std::strtol(ahead.c_str(), &end, 10);
  // Refuses trailing characters such as "32x" and values outside 1 to 100000; an empty value has
  // already returned and keeps 32.
  if (*end != '\0' || value < 1 || value > 100000) {
    error = "[Line] LEASE_AHEAD=" + ahead + " in config.ini is not a number from 1 to 100000";
    return false;
  }
  out.leaseAhead = static_cast<int>(value);
  return true;
}

bool LoadLineSettings(const AppPaths& paths, LineSettings& out, std::string& error) {
  IniFile config;
  // Only an existing file is read; otherwise the empty IniFile gives the defaults.
  if (PathKind(paths.configFile) == kPathFile && !config.Load(paths.configFile, false)) {
    error = "cannot read " + paths.configFile;
    return false;
  }
  return ReadLineSettings(config, out, error);
}

}  // namespace tessel
