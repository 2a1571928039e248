/*
 * Opens the line database for the results and serials commands, and converts times between
 * milliseconds since the epoch and the text those commands show and accept. OpenLineDatabase takes
 * the address from the option, then from the line settings, then (when allowed) from the local
 * results file. Each failure is reported on standard error together with its exit status.
 * UtcTimeText and ParseSince both work in UTC through gmtime_r and timegm.
 */
#include "cli/line_database.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>

#include "app/app_paths.h"
#include "app/db_address.h"
#include "app/line_settings.h"
#include "cli/command.h"
#include "support/path_util.h"

namespace tessel::cli {

bool OpenLineDatabase(const char* command, const std::string& dbOption, bool allowLocal,
                      std::unique_ptr<LineStore>& out, bool* missing, int& exitCode) {
  // It is cleared first, so the caller sees true only when the local-file branch below finds no
  // file.
  if (missing) *missing = false;
  std::string text = dbOption;
  if (text.empty()) {
    LineSettings settings;
    std::string error;
    if (!LoadLineSettings(ResolveAppPaths(), settings, error)) {
      std::fprintf(stderr, "tessel %s: %s\n", command, error.c_str());
      exitCode = kExitFailure;
      return false;
    }
    // An empty setting leads to the same branch as an empty option.
    text = settings.database;
  }
  DbAddress address;
  if (text.empty()) {
    if (!allowLocal) {
      std::fprintf(stderr,
                   "tessel %s: no line database is named ([Line] DATABASE in config.ini, or --db URL); "
                   "without one, serial numbers come from sn.dat\n",
                   command);
      exitCode = kExitUsage;
      return false;
    }
    // The local file is opened only when it already exists. Otherwise the function returns true
    // with `missing` set and `out` untouched, so nothing is created.
    address = SqliteAddress(ResolveAppPaths().resultsFile);
    if (PathKind(address.target) != kPathFile) {
      if (missing) *missing = true;
      return true;
    }
  } else {
    std::string error;
    if (!ParseDbAddress(text, address, error)) {
      std::fprintf(stderr, "tessel %s: %s\n", command, error.c_str());
      exitCode = kExitUsage;
      return false;
    }
  }
  // The store is given the command's full name, for example "tessel results".
  const StoreStatus opened = LineStore::Open(address, std::string("tessel ") + command, out);
  if (!opened.Ok()) {
    std::fprintf(stderr, "tessel %s: %s\n", command, opened.message.c_str());
    exitCode = kExitFailure;
    return false;
  }
  return true;
}

std::string UtcTimeText(int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out = text;
  // For example, 1714566600250 ms gives "2024-05-01T12:30:00", then ".250", then "Z". A time on a
  // whole second gets no fraction.
  if (ms % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms % 1000));
    out += fraction;
  }
  return out + "Z";
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<int64_t> ParseSince(const std::string& text, int64_t nowMs) {
  static const std::regex relative(R"(([0-9]{1,7})([smhd]))");
  static const std::regex absolute(
      R"(([0-9]{4})-([0-9]{2})-([0-9]{2})(?:[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2}))?)?Z?)");
  std::smatch m;
  if (std::regex_match(text, m, relative)) {
    // At most seven digits are accepted, so n times even the day scale stays well inside int64.
    // For example, "2h" gives nowMs - 7200000.
    const int64_t n = std::stoll(m[1]);
    const char unit = m[2].str()[0];
    const int64_t scale = unit == 's' ? 1000 : unit == 'm' ? 60000 : unit == 'h' ? 3600000 : 86400000;
    return nowMs - n * scale;
  }
  if (!std::regex_match(text, m, absolute)) return std::nullopt;
  std::tm t{};
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = m[4].matched ? std::stoi(m[4]) : 0;
  t.tm_min = m[5].matched ? std::stoi(m[5]) : 0;
  t.tm_sec = m[6].matched ? std::stoi(m[6]) : 0;
  // Only rough ranges are checked here, and a seconds value of 60 is let through. Whether the day
  // fits its month is checked after timegm.
  if (t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60)
    return std::nullopt;
  // A copy is kept because timegm normalises t in place, and the comparison below needs the fields
  // as given.
  const std::tm asked = t;
  const std::time_t seconds = timegm(&t);
  // timegm moves a day that does not exist (February 30) into the next month.
  if (t.tm_mday != asked.tm_mday || t.tm_mon != asked.tm_mon) return std::nullopt;
  return static_cast<int64_t>(seconds) * 1000;
}

}  // namespace tessel::cli
