/*
 * Wraps one libpq connection behind SqlConnection. Open checks the connection string with
 * PQconninfoParse, keeps any password written in it and connects. Exec binds parameters as text,
 * runs one statement and copies the rows and the changed count into SqlRows. Failures are sorted
 * into StoreCode values: kUnavailable for unreachable servers and retryable SQLSTATEs, kRefused
 * for a unique violation, kFailed otherwise. inTransaction_, kept by Begin, Commit and Rollback,
 * stops Exec from quietly reconnecting in the middle of a transaction, and every message passes
 * through Clean and MaskedAddress.
 */
#include "app/pg_connection.h"

#include <libpq-fe.h>

#include <cstring>

#include "app/db_address.h"

namespace tessel {

namespace {

// Words of libpq's messages that mean the server could not be reached, or
// will be back (starting, stopping): worth another try later. Anything else
// that ends a connection (a refused login, an unknown database, a
// certificate that does not fit) is a setting to mend.
bool UnreachableText(const std::string& text) {
  // Matched as case-sensitive substrings anywhere in the cleaned message; any single hit makes the
  // failure transient.
  static const char* const kTransient[] = {
      "could not connect",          "Connection refused",          "No such file or directory",
      "timeout expired",            "Is the server running",       "server closed the connection",
      "the database system is starting up", "the database system is shutting down",
      "the database system is in recovery mode", "terminating connection due to administrator command",
      "Network is unreachable",     "No route to host",            "could not translate host name",
      "Connection reset by peer",   "no connection to the server", "could not send data",
      "could not receive data",     "connection to server was lost", "SSL SYSCALL error",
      "EOF detected",
  };
  for (const char* word : kTransient)
    if (text.find(word) != std::string::npos) return true;
  return false;
}

// SQLSTATE classes after which the same statement may work on a new try.
bool RetryableState(const char* state) {
  // Null when there was no result or the server sent no SQLSTATE; Exec then falls back to the
  // message words.
  if (state == nullptr) return false;
  // Class 08 connection exceptions, 57P operator intervention and 53 insufficient resources, plus
  // serialization failure 40001 and deadlock 40P01.
  return std::strncmp(state, "08", 2) == 0 || std::strncmp(state, "57P", 3) == 0 ||
         std::strcmp(state, "40001") == 0 || std::strcmp(state, "40P01") == 0 || std::strncmp(state, "53", 2) == 0;
}

}  // namespace

PgConnection::~PgConnection() = default;

// unique_ptr calls these, so conn_.reset() closes the connection and a Result going out of scope
// frees its result.
void PgConnection::ConnFree::operator()(pg_conn* c) const { PQfinish(c); }
void PgConnection::ResultFree::operator()(pg_result* r) const { PQclear(r); }

std::string PgConnection::Describe() const { return "PostgreSQL " + MaskedAddress(conninfo_); }

// Example: "could not connect\n\tto server  \n" loses the trailing newline and spaces, its inner
// newline and tab become spaces, and the double space collapses, giving "could not connect to
// server".
std::string PgConnection::Clean(const char* text) const {
  std::string out = text ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  for (size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', at)) out.replace(at, 1, " ");
  for (size_t at = out.find('\t'); at != std::string::npos; at = out.find('\t', at)) out.replace(at, 1, " ");
  for (size_t at = out.find("  "); at != std::string::npos; at = out.find("  ", at)) out.erase(at, 1);
  return WithoutSecret(out, password_);
}

std::unique_ptr<PgConnection> PgConnection::Open(const std::string& conninfo, const std::string& applicationName,
                                                 StoreStatus& status) {
  char* parseError = nullptr;
  // Parsing only checks the syntax and finds the password; Connect later passes on the unparsed
  // string.
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &parseError);
  if (options == nullptr) {
    std::string why = parseError ? parseError : "out of memory";
    PQfreemem(parseError);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    status = StoreStatus::Error(StoreCode::kFailed,
                                "the database address " + MaskedAddress(conninfo) + " is not valid: " + why);
    return nullptr;
  }
  std::string password;
  // Only a password written in the string is found; one taken from the password file or the
  // environment never reaches password_.
  for (PQconninfoOption* o = options; o->keyword; ++o)
    if (std::strcmp(o->keyword, "password") == 0 && o->val) password = o->val;
  PQconninfoFree(options);
  // The constructor is private, hence new instead of make_unique.
  std::unique_ptr<PgConnection> c(new PgConnection(conninfo, applicationName, password));
  status = c->Connect();
  if (!status.Ok()) return nullptr;
  return c;
}

StoreStatus PgConnection::Connect() {
  inTransaction_ = false;
  // Defaults first: keywords after the expanded "dbname" (the whole string) win.
  const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {"10", applicationName_.c_str(), conninfo_.c_str(), nullptr};
  // expand_dbname = 1 makes libpq read the dbname value as a whole connection string or URI.
  conn_.reset(PQconnectdbParams(keywords, values, 1));
  if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) {
    // The server's notices ("relation ... already exists, skipping") are not
    // for the person at the station.
    PQsetNoticeProcessor(conn_.get(), [](void*, const char*) {}, nullptr);
    return StoreStatus::Success();
  }
  // A null connection means libpq could not allocate one.
  const std::string why = conn_ ? Clean(PQerrorMessage(conn_.get())) : "out of memory";
  conn_.reset();
  const StoreCode code = UnreachableText(why) ? StoreCode::kUnavailable : StoreCode::kFailed;
  return StoreStatus::Error(code, "cannot connect to the database " + MaskedAddress(conninfo_) + ": " + why);
}

StoreStatus PgConnection::Exec(const std::string& sql, const std::vector<SqlValue>& params, SqlRows* out) {
  // Connect clears inTransaction_, so after a reconnect the flag matches the fresh session.
  if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) {
    // A broken connection inside a transaction lost the transaction: only a
    // statement outside one may simply go to a new connection.
    if (inTransaction_)
      return StoreStatus::Error(StoreCode::kUnavailable, "the connection to " + MaskedAddress(conninfo_) + " broke");
    const StoreStatus connected = Connect();
    if (!connected.Ok()) return connected;
  }
  // texts owns the strings, so the pointers in values stay valid through PQexecParams. A null
  // pointer sends SQL NULL, the null format array makes every parameter text, and result format 0
  // asks for text results.
  std::vector<std::string> texts(params.size());
  std::vector<const char*> values(params.size(), nullptr);
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i].kind == SqlValue::Kind::kNull) continue;
    texts[i] = params[i].kind == SqlValue::Kind::kInt ? std::to_string(params[i].number) : params[i].text;
    values[i] = texts[i].c_str();
  }
  Result result(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                             nullptr, nullptr, 0));
  // A null result counts as a fatal error, and its message then comes from the connection.
  const ExecStatusType state = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (state != PGRES_COMMAND_OK && state != PGRES_TUPLES_OK) {
    const char* sqlState = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
    const std::string why = Clean(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn_.get()));
    // Dropping a broken connection makes the next Exec outside a transaction reconnect.
    const bool broken = PQstatus(conn_.get()) != CONNECTION_OK;
    if (broken) conn_.reset();
    StoreCode code = StoreCode::kFailed;
    if (broken || RetryableState(sqlState) || (sqlState == nullptr && UnreachableText(why)))
      code = StoreCode::kUnavailable;
    else if (sqlState && std::strcmp(sqlState, "23505") == 0)
      code = StoreCode::kRefused;
    return StoreStatus::Error(code, MaskedAddress(conninfo_) + ": " + why);
  }
  if (out) {
    SqlRows rows;
    const int n = PQntuples(result.get());
    const int columns = PQnfields(result.get());
    rows.rows.reserve(static_cast<size_t>(n));
    for (int r = 0; r < n; ++r) {
      std::vector<std::optional<std::string>> row;
      for (int c = 0; c < columns; ++c) {
        // PQgetisnull separates SQL NULL (an empty optional) from an empty string; values are
        // copied with their length.
        if (PQgetisnull(result.get(), r, c)) row.emplace_back();
        else row.emplace_back(std::string(PQgetvalue(result.get(), r, c),
                                          static_cast<size_t>(PQgetlength(result.get(), r, c))));
      }
      rows.rows.push_back(std::move(row));
    }
    const char* changed = PQcmdTuples(result.get());
    // PQcmdTuples gives an empty string for commands without a count, which becomes 0.
    rows.changed = changed && *changed ? std::strtoll(changed, nullptr, 10) : 0;
    *out = std::move(rows);
  }
  return StoreStatus::Success();
}

StoreStatus PgConnection::Begin() {
  const StoreStatus status = Exec("BEGIN");
  // The flag is set only when BEGIN succeeded.
  inTransaction_ = status.Ok();
  return status;
}

StoreStatus PgConnection::Commit() {
  const StoreStatus status = Exec("COMMIT");
  // Cleared whatever COMMIT returned, so a later Exec may reconnect.
  inTransaction_ = false;
  return status;
}

void PgConnection::Rollback() {
  // A dead connection skips the ROLLBACK, the ROLLBACK's own result is ignored, and the flag is
  // cleared either way.
  if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) Exec("ROLLBACK");
  inTransaction_ = false;
}

}  // namespace tessel
