#pragma once
// The store's SQLite connection: a file in write-ahead-log mode, synced at
// every commit, that waits for another writer (the window and `tessel` may
// share one file) instead of failing at once.
#include <map>
#include <memory>
#include <string>

#include "app/sql_connection.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tessel {

class SqliteConnection : public SqlConnection {
 public:
  // Opens (creating) the file. Null with the reason when it cannot be used.
  static std::unique_ptr<SqliteConnection> Open(const std::string& path, StoreStatus& status,
                                                int busyTimeoutMs = 10000);
  ~SqliteConnection() override;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  SqlDialect Dialect() const override { return SqlDialect::kSqlite; }
  StoreStatus Exec(const std::string& sql, const std::vector<SqlValue>& params = {},
                   SqlRows* out = nullptr) override;
  StoreStatus Begin() override;
  StoreStatus Commit() override;
  void Rollback() override;
  std::string Describe() const override { return "SQLite " + path_; }

 private:
  SqliteConnection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  StoreStatus Error(int rc, const std::string& what) const;
  StoreStatus Simple(const char* sql);

  sqlite3* db_;
  std::string path_;
  std::map<std::string, sqlite3_stmt*> statements_;  // prepared once, by their text
};

}  // namespace tessel
