#pragma once
// One connection to the database behind the store, SQLite or PostgreSQL, with
// the few things the store asks of it: statements with $1, $2, ...
// parameters, rows as text, and write transactions. A connection is used by
// one thread at a time (its owner keeps a lock); no call throws.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/store_types.h"

namespace tessel {

enum class SqlDialect { kSqlite, kPostgres };

// A parameter: null, text or an integer.
struct SqlValue {
  enum class Kind { kNull, kText, kInt } kind = Kind::kNull;
  std::string text;
  int64_t number = 0;

  static SqlValue Null() { return {}; }
  static SqlValue Text(std::string text) { return {Kind::kText, std::move(text), 0}; }
  static SqlValue Int(int64_t number) { return {Kind::kInt, {}, number}; }
  // Empty text as null (a layer or a station that is not set).
  static SqlValue TextOrNull(const std::string& text) { return text.empty() ? Null() : Text(text); }
};

// What a statement returned: each column as text, or none for NULL.
struct SqlRows {
  std::vector<std::vector<std::optional<std::string>>> rows;
  int64_t changed = 0;  // rows inserted, updated or deleted

  // Column `column` of row `row` as text (empty for NULL) or as an integer (0 for NULL).
  std::string Text(size_t row, size_t column) const;
  int64_t Int(size_t row, size_t column) const;
};

class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  virtual SqlDialect Dialect() const = 0;
  // Runs one statement; out may be null.
  virtual StoreStatus Exec(const std::string& sql, const std::vector<SqlValue>& params = {},
                           SqlRows* out = nullptr) = 0;
  // A transaction that will write: SQLite takes the write lock at once, so
  // that two writers never meet in the middle.
  virtual StoreStatus Begin() = 0;
  virtual StoreStatus Commit() = 0;
  virtual void Rollback() = 0;
  // The database in words, without a password: "SQLite /var/lib/x/results.db".
  virtual std::string Describe() const = 0;
};

// Begin ... Commit, rolled back when left without Commit.
class SqlTransaction {
 public:
  explicit SqlTransaction(SqlConnection& connection) : connection_(connection) { status_ = connection_.Begin(); }
  ~SqlTransaction() {
    if (status_.Ok() && !done_) connection_.Rollback();
  }
  SqlTransaction(const SqlTransaction&) = delete;
  SqlTransaction& operator=(const SqlTransaction&) = delete;
  const StoreStatus& Started() const { return status_; }
  StoreStatus Commit() {
    done_ = true;
    return connection_.Commit();
  }

 private:
  SqlConnection& connection_;
  StoreStatus status_;
  bool done_ = false;
};

}  // namespace tessel
