#include "app/sqlite_connection.h"

#include <sqlite3.h>

#include <regex>

namespace tessel {

namespace {

// The store writes $1, $2, ... as PostgreSQL does; SQLite numbers them ?1, ?2, ...
std::string NumberedParameters(const std::string& sql) {
  // Static, so the pattern is compiled once; one or more digits are captured, so "$12" is
  // parameter twelve, not "$1" followed by "2".
  static const std::regex dollar(R"(\$([0-9]+))");
  // The captured digits are kept, so "WHERE serial = $1 AND lease_id = $2" becomes "WHERE serial =
  // ?1 AND lease_id = ?2", and a number used twice binds the same value.
  return std::regex_replace(sql, dollar, "?$1");
}

}  // namespace

std::unique_ptr<SqliteConnection> SqliteConnection::Open(const std::string& path, StoreStatus& status,
                                                         int busyTimeoutMs) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves locking to the owner of the connection, which uses it from one
  // thread at a time.
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                        SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 may hand back a handle even on failure; its message is more specific than
    // the generic text for rc, and the handle is closed either way, since closing null does
    // nothing.
    status = StoreStatus::Error(StoreCode::kFailed, "cannot open the database " + path + ": " +
                                                        (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return nullptr;
  }
  // Owned from here, so every early return below closes the file through the destructor.
  std::unique_ptr<SqliteConnection> c(new SqliteConnection(db, path));
  // A writer that finds the file locked retries for up to busyTimeoutMs (10 s by default) before
  // SQLITE_BUSY comes back.
  sqlite3_busy_timeout(db, busyTimeoutMs);
  // Extended codes are what let Error tell SQLITE_CONSTRAINT_UNIQUE apart from other constraint
  // failures.
  sqlite3_extended_result_codes(db, 1);
  // WAL: readers never wait for the writer; FULL: a committed result or lease
  // survives a power cut.
  SqlRows mode;
  status = c->Exec("PRAGMA journal_mode=WAL", {}, &mode);
  if (status.Ok() && mode.Text(0, 0) != "wal")
    status = StoreStatus::Error(StoreCode::kFailed, "the database " + path + " cannot use a write-ahead log");
  if (status.Ok()) status = c->Simple("PRAGMA synchronous=FULL");
  // SQLite leaves foreign-key checks off for each new connection unless asked, so this runs on
  // every open.
  if (status.Ok()) status = c->Simple("PRAGMA foreign_keys=ON");
  if (!status.Ok()) return nullptr;
  return c;
}

SqliteConnection::~SqliteConnection() {
  // Every cached statement is finalized before the close, since sqlite3_close refuses to close a
  // handle with open statements.
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

StoreStatus SqliteConnection::Error(int rc, const std::string& what) const {
  // The low byte of an extended code is its primary code, so a busy variant still matches
  // SQLITE_BUSY; busy or locked becomes kUnavailable, a duplicate key kRefused, anything else
  // kFailed.
  const int primary = rc & 0xff;
  const std::string text = what + " (" + path_ + "): " + sqlite3_errmsg(db_);
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
    return StoreStatus::Error(StoreCode::kUnavailable, text);
  if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)
    return StoreStatus::Error(StoreCode::kRefused, text);
  return StoreStatus::Error(StoreCode::kFailed, text);
}

StoreStatus SqliteConnection::Simple(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  // The message is freed unread, because Error takes the same text from sqlite3_errmsg.
  sqlite3_free(message);
  return rc == SQLITE_OK ? StoreStatus::Success() : Error(rc, sql);
}

StoreStatus SqliteConnection::Exec(const std::string& sql, const std::vector<SqlValue>& params, SqlRows* out) {
  // A reference into the map: an unseen text inserts a null slot, which prepare then fills in
  // place.
  sqlite3_stmt*& statement = statements_[sql];
  if (statement == nullptr) {
    const std::string numbered = NumberedParameters(sql);
    const int rc = sqlite3_prepare_v2(db_, numbered.c_str(), static_cast<int>(numbered.size()), &statement, nullptr);
    if (rc != SQLITE_OK) {
      // The null slot is dropped so the map holds only prepared statements.
      statements_.erase(sql);
      return Error(rc, "a statement was refused");
    }
  }
  // A cached statement still holds the bindings of its last use, so without the clear a call with
  // fewer parameters would run with old values.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  for (size_t i = 0; i < params.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    const SqlValue& p = params[i];
    int rc = SQLITE_OK;
    // SQLITE_TRANSIENT makes SQLite copy the text, since p.text belongs to the caller's params.
    if (p.kind == SqlValue::Kind::kInt) rc = sqlite3_bind_int64(statement, at, p.number);
    else if (p.kind == SqlValue::Kind::kText)
      rc = sqlite3_bind_text(statement, at, p.text.data(), static_cast<int>(p.text.size()), SQLITE_TRANSIENT);
    else rc = sqlite3_bind_null(statement, at);
    // Returning here without a reset is covered by the next Exec, which resets the statement
    // before binding.
    if (rc != SQLITE_OK) return Error(rc, "a parameter was refused");
  }
  SqlRows rows;
  for (;;) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      const StoreStatus failed = Error(rc, "a statement failed");
      // The status is built first, while sqlite3_errmsg still describes the failure; the reset
      // then ends the statement.
      sqlite3_reset(statement);
      return failed;
    }
    std::vector<std::optional<std::string>> row;
    const int columns = sqlite3_column_count(statement);
    for (int c = 0; c < columns; ++c) {
      // NULL stays an empty optional; every other type, numbers included, is read through
      // sqlite3_column_text, so an integer 42 arrives as "42".
      if (sqlite3_column_type(statement, c) == SQLITE_NULL) {
        row.emplace_back();
        continue;
      }
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
      // The length comes from sqlite3_column_bytes, called after column_text, so text with
      // embedded NUL bytes is copied whole.
      row.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, c))));
    }
    rows.rows.push_back(std::move(row));
  }
  // The count of rows touched by the most recent insert, update or delete on this connection.
  rows.changed = sqlite3_changes64(db_);
  sqlite3_reset(statement);
  // out is written only on success; a failure leaves the caller's rows as they were.
  if (out) *out = std::move(rows);
  return StoreStatus::Success();
}

// IMMEDIATE takes the write lock at BEGIN, so a second writer waits out the busy timeout there
// rather than failing at its first write.
StoreStatus SqliteConnection::Begin() { return Simple("BEGIN IMMEDIATE"); }
StoreStatus SqliteConnection::Commit() {
  const StoreStatus status = Simple("COMMIT");
  // A failed COMMIT can leave the transaction open; rolling back ends it so the connection is
  // usable again.
  if (!status.Ok()) Rollback();
  return status;
}
// Its status is ignored: with no transaction open, ROLLBACK only fails.
void SqliteConnection::Rollback() { Simple("ROLLBACK"); }

}  // namespace tessel
