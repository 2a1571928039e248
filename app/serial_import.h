#pragma once
// The numbers of a pool to import into the line's table: an sn.dat (checked
// by the pool's own reader; its used flags come along) or a CSV of numbers
// (the first field of each line; a second field "used" or "1" marks a number
// handed out already; a first line "serial,..." is a header; empty lines and
// lines starting with "#" are skipped).
#include <string>
#include <vector>

#include "app/store_types.h"

namespace tessel {

class LogFile;

// False with the reason; log (may be null) gets sn.dat's own lines.
bool ReadSnDatPool(const std::string& path, std::vector<PoolEntry>& out, std::string& error, LogFile* log = nullptr);
bool ReadCsvPool(const std::string& path, std::vector<PoolEntry>& out, std::string& error);
// sn.dat when the file starts with its tag, else CSV.
bool ReadPoolFile(const std::string& path, std::vector<PoolEntry>& out, std::string& error, LogFile* log = nullptr);

}  // namespace tessel
