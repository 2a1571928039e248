#pragma once
// The [Line] section of config.ini: the line's database, this station's name
// and how many serial numbers it leases ahead.
//
//   [Line]
//   DATABASE=postgresql://line@db1/line?sslmode=verify-full
//   STATION=station-1
//   LEASE_AHEAD=32
//
// DATABASE empty: no line; results stay in this PC's results.db and serial
// numbers come from sn.dat (SN_DLL_ON).
#include <string>

#include "app/app_paths.h"

namespace tessel {

class IniFile;

inline constexpr int kDefaultLeaseAhead = 32;

struct LineSettings {
  std::string database;  // as written: an address for ParseDbAddress, empty for none
  std::string station;   // the host name when not set
  int leaseAhead = kDefaultLeaseAhead;
};

// From a loaded config.ini; a LEASE_AHEAD that is not a number from 1 to
// 100000 is refused with the reason.
bool ReadLineSettings(const IniFile& config, LineSettings& out, std::string& error);
// From the config.ini the paths name; a missing file gives the defaults.
bool LoadLineSettings(const AppPaths& paths, LineSettings& out, std::string& error);

}  // namespace tessel
