#pragma once
// The store's tables and their versions. Each database records the version
// of each part of the schema in the table schema_version; opening a database
// brings it up to the version this program knows, one migration after the
// other in one transaction, and refuses a database that a newer program has
// already moved further.
//
// The line's part (results, pools, serials) is the same in SQLite and
// PostgreSQL; a station's local file also has the station's part (its block
// of leased-ahead numbers and what waits to be sent to the line).
#include <string>
#include <vector>

#include "app/sql_connection.h"

namespace tessel {

struct Migration {
  int version = 0;
  // Statements; "{ID}" stands for an integer key the database numbers itself.
  std::vector<std::string> statements;
};

const std::vector<Migration>& LineSchema();
const std::vector<Migration>& StationSchema();

// Brings the part up to the last migration's version. kFailed when the
// database is newer than this program, or a migration fails (nothing of it
// stays).
StoreStatus Migrate(SqlConnection& db, const std::string& part, const std::vector<Migration>& migrations);

// The version the part has now (0: none yet).
StoreStatus SchemaVersion(SqlConnection& db, const std::string& part, int& version);

}  // namespace tessel
