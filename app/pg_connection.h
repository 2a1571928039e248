#pragma once
// The store's PostgreSQL connection over libpq. The connection string goes to
// libpq as the person wrote it (with a default connect_timeout and
// application_name that the string may override), so libpq's password file,
// service file, environment and sslmode=verify-full work as libpq documents
// them. A connection that broke is made again at the next statement.
//
// libpq is used directly, through two small owners (connection, result):
// the store runs a dozen parameterised statements, and a wrapper library
// would add exceptions the store would only have to catch again.
#include <memory>
#include <string>

#include "app/sql_connection.h"

struct pg_conn;
struct pg_result;

namespace tessel {

class PgConnection : public SqlConnection {
 public:
  // Checks the string and connects. Null with the reason when the string is
  // no connection string (kFailed), the server refused the login or the
  // database (kFailed), or the server cannot be reached (kUnavailable).
  static std::unique_ptr<PgConnection> Open(const std::string& conninfo, const std::string& applicationName,
                                            StoreStatus& status);
  ~PgConnection() override;
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  SqlDialect Dialect() const override { return SqlDialect::kPostgres; }
  StoreStatus Exec(const std::string& sql, const std::vector<SqlValue>& params = {},
                   SqlRows* out = nullptr) override;
  StoreStatus Begin() override;
  StoreStatus Commit() override;
  void Rollback() override;
  std::string Describe() const override;

 private:
  struct ConnFree {
    void operator()(pg_conn* c) const;
  };
  struct ResultFree {
    void operator()(pg_result* r) const;
  };
  using Conn = std::unique_ptr<pg_conn, ConnFree>;
  using Result = std::unique_ptr<pg_result, ResultFree>;

  PgConnection(std::string conninfo, std::string applicationName, std::string password)
      : conninfo_(std::move(conninfo)), applicationName_(std::move(applicationName)),
        password_(std::move(password)) {}
  StoreStatus Connect();
  // libpq's words, trimmed, with no password in them.
  std::string Clean(const char* text) const;

  std::string conninfo_;
  std::string applicationName_;
  std::string password_;  // only to wipe it from libpq's messages
  Conn conn_;
  bool inTransaction_ = false;
};

}  // namespace tessel
