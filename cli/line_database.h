#pragma once
// The database `tessel results` and `tessel serials` read: the one --db
// names, else [Line] DATABASE of config.ini, else (for results) this PC's own
// results.db in the state folder. Times as the commands show and take them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/line_store.h"

namespace tessel::cli {

// Opens the database. Not ok: a message naming the database without its
// password, and the exit status (2: none is named and allowLocal is false;
// 1: it cannot be opened). *missing: no --db, no DATABASE and no results.db
// yet (out stays null, nothing is created).
bool OpenLineDatabase(const char* command, const std::string& dbOption, bool allowLocal,
                      std::unique_ptr<LineStore>& out, bool* missing, int& exitCode);

// "2024-05-01T12:30:00.250Z" (milliseconds only when not zero).
std::string UtcTimeText(int64_t ms);
// A time given on the command line: "2024-05-01", "2024-05-01T12:30",
// "2024-05-01T12:30:00Z" or "2024-05-01 12:30:00" (UTC), or a time back from
// nowMs: "90m", "2h", "7d", "30s". None when the text is neither.
std::optional<int64_t> ParseSince(const std::string& text, int64_t nowMs);
int64_t NowMs();

}  // namespace tessel::cli
