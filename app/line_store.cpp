/*
 * Keeps the line's results and its pool of serial numbers in one SQL database, SQLite or
 * PostgreSQL, reached through SqlConnection. Open connects and migrates the schema. Each LineStore
 * method holds lock_ while it uses the connection and writes through WriteOne or an explicit
 * transaction. A serial number moves from free to leased, at first held ahead for a station with a
 * NULL layer; Assign then ties it to a layer and a lease id. Settle ends it as written or void or
 * hands it back unused, and ReturnAhead and Release put leased numbers back to free.
 */
#include "app/line_store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <unordered_set>

#include "app/pg_connection.h"
#include "app/sqlite_connection.h"
#include "app/store_schema.h"
#include "support/text_util.h"

namespace tessel {

namespace {

// Seventeen columns, in the order InsertResultRow binds them and SelectResults reads them back;
// the three lists must change together.
constexpr char kResultColumns[] =
    "result_id, station, layer, serial, chip, package, version, md5, started_ms, ended_ms, result, phase, step, "
    "code, message, flash_state, serial_lease";

// The lowercase hex SHA-256 of data: 32 digest bytes give 64 characters.
std::string HexSha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// "$3, $4, $5" for `count` parameters from `first` on.
std::string Placeholders(size_t first, size_t count) {
  std::string out;
  // Placeholders(3, 3) gives "$3, $4, $5"; a count of zero gives an empty string.
  for (size_t i = 0; i < count; ++i) out += (i ? ", $" : "$") + std::to_string(first + i);
  return out;
}

bool KnownResult(const std::string& word) { return word == "pass" || word == "fail" || word == "interrupted"; }

}  // namespace

std::string StorableText(const std::string& text) { return TerminalSafe(text); }

StoreStatus LineStore::Open(const DbAddress& address, const std::string& applicationName,
                            std::unique_ptr<LineStore>& out) {
  StoreStatus status;
  std::unique_ptr<SqlConnection> connection;
  // Any kind other than SQLite goes to PostgreSQL.
  if (address.kind == DbKind::kSqlite) connection = SqliteConnection::Open(address.target, status);
  else connection = PgConnection::Open(address.target, applicationName, status);
  if (!connection) return status;
  // When the migration fails, the connection is dropped and out is left as it was.
  status = Migrate(*connection, "line", LineSchema());
  if (!status.Ok()) return status;
  out = std::make_unique<LineStore>(std::move(connection));
  return status;
}

namespace {

// One statement that writes: SQLite takes the write lock first, so that the
// statement never has to upgrade a read lock while another writer waits;
// PostgreSQL runs it as a transaction of its own.
StoreStatus WriteOne(SqlConnection& db, const std::string& sql, const std::vector<SqlValue>& params, SqlRows* out) {
  if (db.Dialect() == SqlDialect::kPostgres) return db.Exec(sql, params, out);
  SqlTransaction transaction(db);
  if (!transaction.Started().Ok()) return transaction.Started();
  const StoreStatus status = db.Exec(sql, params, out);
  if (!status.Ok()) return status;
  return transaction.Commit();
}

}  // namespace

StoreStatus InsertResultRow(SqlConnection& db, const ResultRow& row, bool* inserted) {
  if (inserted) *inserted = false;
  // Refused before anything is sent, with *inserted still false.
  if (row.resultId.empty() || row.station.empty() || !KnownResult(row.result))
    return StoreStatus::Error(StoreCode::kRefused, "a result needs an id, a station and pass, fail or interrupted");
  std::vector<SqlValue> p;
  // Every text goes through StorableText; the values fill $1 to $17 in kResultColumns order.
  for (const std::string* text : {&row.resultId, &row.station, &row.layer, &row.serial, &row.chip, &row.package,
                                  &row.version, &row.md5})
    p.push_back(SqlValue::Text(StorableText(*text)));
  p.push_back(SqlValue::Int(row.startedMs));
  p.push_back(SqlValue::Int(row.endedMs));
  for (const std::string* text : {&row.result, &row.phase, &row.step}) p.push_back(SqlValue::Text(StorableText(*text)));
  p.push_back(SqlValue::Int(row.code));
  for (const std::string* text : {&row.message, &row.flashState, &row.serialLease})
    p.push_back(SqlValue::Text(StorableText(*text)));
  SqlRows rows;
  // An id already present is skipped, not overwritten. The status is then ok with inserted false,
  // so the same result can be sent again.
  const StoreStatus status = db.Exec(std::string("INSERT INTO results (") + kResultColumns + ") VALUES (" +
                                         Placeholders(1, 17) + ") ON CONFLICT (result_id) DO NOTHING",
                                     p, &rows);
  if (inserted) *inserted = status.Ok() && rows.changed == 1;
  return status;
}

StoreStatus SelectResults(SqlConnection& db, const std::string& where, const std::vector<SqlValue>& params,
                          std::vector<ResultRow>& out) {
  SqlRows rows;
  // where must be empty or start with " AND ", and may refer to the $ parameters in params; "WHERE
  // 1 = 1" lets it be empty.
  const StoreStatus status = db.Exec(std::string("SELECT ") + kResultColumns + " FROM results WHERE 1 = 1" + where +
                                         " ORDER BY ended_ms, result_id",
                                     params, &rows);
  if (!status.Ok()) return status;
  // out is replaced only after a successful query; on failure it keeps its old contents.
  out.clear();
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    ResultRow r;
    size_t c = 0;
    for (std::string* text : {&r.resultId, &r.station, &r.layer, &r.serial, &r.chip, &r.package, &r.version, &r.md5})
      *text = rows.Text(i, c++);
    r.startedMs = rows.Int(i, c++);
    r.endedMs = rows.Int(i, c++);
    for (std::string* text : {&r.result, &r.phase, &r.step}) *text = rows.Text(i, c++);
    r.code = static_cast<int>(rows.Int(i, c++));
    for (std::string* text : {&r.message, &r.flashState, &r.serialLease}) *text = rows.Text(i, c++);
    out.push_back(std::move(r));
  }
  return status;
}

// A round trip that reads nothing, to check the connection.
StoreStatus LineStore::Ping() {
  std::lock_guard hold(lock_);
  return db_->Exec("SELECT 1");
}

StoreStatus LineStore::InsertResult(const ResultRow& row, bool* inserted) {
  std::lock_guard hold(lock_);
  // On SQLite the insert runs inside a transaction; on PostgreSQL the single statement runs on its
  // own.
  if (db_->Dialect() == SqlDialect::kPostgres) return InsertResultRow(*db_, row, inserted);
  SqlTransaction transaction(*db_);
  if (!transaction.Started().Ok()) return transaction.Started();
  const StoreStatus status = InsertResultRow(*db_, row, inserted);
  if (!status.Ok()) return status;
  return transaction.Commit();
}

StoreStatus LineStore::Results(const ResultFilter& filter, std::vector<ResultRow>& out) {
  std::string where;
  std::vector<SqlValue> p;
  // Each filter appends its value and refers to it by position: with both set, sinceMs is $1 and
  // station is $2.
  if (filter.sinceMs) {
    p.push_back(SqlValue::Int(*filter.sinceMs));
    where += " AND ended_ms >= $" + std::to_string(p.size());
  }
  if (!filter.station.empty()) {
    p.push_back(SqlValue::Text(filter.station));
    where += " AND station = $" + std::to_string(p.size());
  }
  // The SQL is built before the lock is taken; only the query holds it.
  std::lock_guard hold(lock_);
  return SelectResults(*db_, where, p, out);
}

StoreStatus LineStore::ImportPool(const std::string& source, const std::vector<PoolEntry>& entries, int64_t nowMs,
                                  ImportSummary& summary) {
  if (entries.empty()) return StoreStatus::Error(StoreCode::kRefused, source + " holds no serial numbers");
  std::unordered_set<std::string> seen;
  std::string all;
  summary = ImportSummary{};
  for (const PoolEntry& e : entries) {
    // A serial that StorableText would change is refused, so what is stored is exactly what the
    // source holds.
    if (e.serial.empty() || StorableText(e.serial) != e.serial)
      return StoreStatus::Error(StoreCode::kRefused, source + " holds a serial number that is empty or not printable");
    // A number repeated within the source is refused by name before any query.
    if (!seen.insert(e.serial).second)
      return StoreStatus::Error(StoreCode::kRefused, source + " holds the serial number " + e.serial + " twice");
    // The pool id hashes the serials in source order, one per line, so the same numbers in another
    // order give another id.
    all += e.serial + "\n";
    (e.used ? summary.written : summary.free)++;
  }
  summary.poolId = HexSha256(all);

  std::lock_guard hold(lock_);
  SqlTransaction transaction(*db_);
  if (!transaction.Started().Ok()) return transaction.Started();
  SqlRows rows;
  StoreStatus status = db_->Exec("SELECT source, imported_ms FROM pools WHERE pool_id = $1",
                                 {SqlValue::Text(summary.poolId)}, &rows);
  if (!status.Ok()) return status;
  // Importing the same pool a second time is refused, naming the source of the first import.
  if (!rows.rows.empty())
    return StoreStatus::Error(StoreCode::kRefused, "this pool was imported already (from " + rows.Text(0, 0) +
                                                       "); nothing was imported");
  // Numbers the line has already, from another pool: the first few by name.
  constexpr size_t kChunk = 400;
  std::vector<std::string> duplicates;
  int64_t duplicateCount = 0;
  // Checks 400 numbers per statement; for example, 1000 entries take queries of 400, 400 and 200.
  // All duplicates are counted, but only the first five are named.
  for (size_t first = 0; first < entries.size(); first += kChunk) {
    const size_t n = std::min(kChunk, entries.size() - first);
    std::vector<SqlValue> p;
    for (size_t i = 0; i < n; ++i) p.push_back(SqlValue::Text(entries[first + i].serial));
    status = db_->Exec("SELECT serial FROM serials WHERE serial IN (" + Placeholders(1, n) + ")", p, &rows);
    if (!status.Ok()) return status;
    duplicateCount += static_cast<int64_t>(rows.rows.size());
    for (size_t i = 0; i < rows.rows.size() && duplicates.size() < 5; ++i) duplicates.push_back(rows.Text(i, 0));
  }
  if (duplicateCount > 0) {
    std::string names;
    for (const auto& d : duplicates) names += (names.empty() ? "" : ", ") + d;
    return StoreStatus::Error(StoreCode::kRefused, std::to_string(duplicateCount) + " of the " +
                                                       std::to_string(entries.size()) +
                                                       " numbers are in the line already (" + names +
                                                       (duplicateCount > 5 ? ", ..." : "") + "); nothing was imported");
  }
  // The pool row goes in first, in the same transaction as its serials; any failure below returns
  // before Commit.
  status = db_->Exec("INSERT INTO pools (pool_id, source, imported_ms, numbers) VALUES ($1, $2, $3, $4)",
                     {SqlValue::Text(summary.poolId), SqlValue::Text(StorableText(source)), SqlValue::Int(nowMs),
                      SqlValue::Int(static_cast<int64_t>(entries.size()))});
  if (!status.Ok()) return status;
  // 250 rows of four parameters each, so at most 1000 parameters per statement.
  constexpr size_t kRows = 250;
  for (size_t first = 0; first < entries.size(); first += kRows) {
    const size_t n = std::min(kRows, entries.size() - first);
    std::string sql = "INSERT INTO serials (serial, pool_id, state, settled_ms) VALUES ";
    std::vector<SqlValue> p;
    for (size_t i = 0; i < n; ++i) {
      const PoolEntry& e = entries[first + i];
      sql += (i ? ", (" : "(") + Placeholders(p.size() + 1, 4) + ")";
      p.push_back(SqlValue::Text(e.serial));
      p.push_back(SqlValue::Text(summary.poolId));
      p.push_back(SqlValue::Text(e.used ? "written" : "free"));
      // Numbers already used are stored as written, with nowMs as their settled time; free ones
      // get NULL.
      p.push_back(e.used ? SqlValue::Int(nowMs) : SqlValue::Null());
    }
    status = db_->Exec(sql, p);
    if (!status.Ok()) {
      // Another import of the same numbers got there first.
      if (status.code == StoreCode::kRefused) status.message = "some numbers are in the line already; nothing was imported";
      return status;
    }
  }
  return transaction.Commit();
}

StoreStatus LineStore::LeaseFree(const std::string& station, const std::string& layer, const std::string& leaseId,
                                 int count, int64_t nowMs, std::vector<TakenSerial>& out) {
  // out is cleared first, so a failure leaves it empty; a count of zero or less touches no row.
  out.clear();
  if (count <= 0) return StoreStatus::Success();
  std::lock_guard hold(lock_);
  // PostgreSQL picks the rows once, in a CTE: as a sub-select of the UPDATE
  // the LIMIT may be applied per evaluation and lease more than asked.
  const std::string sql =
      db_->Dialect() == SqlDialect::kPostgres
          ? "WITH picked AS (SELECT seq FROM serials WHERE state = 'free' ORDER BY seq LIMIT $5 "
            "FOR UPDATE SKIP LOCKED) "
            "UPDATE serials SET state = 'leased', station = $1, layer = $2, lease_id = $3, leased_ms = $4 "
            "FROM picked WHERE serials.seq = picked.seq RETURNING serials.seq, serials.serial"
          : "UPDATE serials SET state = 'leased', station = $1, layer = $2, lease_id = $3, leased_ms = $4 "
            "WHERE seq IN (SELECT seq FROM serials WHERE state = 'free' ORDER BY seq LIMIT $5) "
            "RETURNING seq, serial";
  SqlRows rows;
  // layer and leaseId go through TextOrNull. A leased number with a NULL layer is one held ahead
  // for the station, which Assign and ReturnAhead look for.
  const StoreStatus status =
      WriteOne(*db_, sql,
               {SqlValue::Text(station), SqlValue::TextOrNull(layer), SqlValue::TextOrNull(leaseId),
                SqlValue::Int(nowMs), SqlValue::Int(count)},
               &rows);
  if (!status.Ok()) return status;
  for (size_t i = 0; i < rows.rows.size(); ++i) out.push_back({rows.Int(i, 0), rows.Text(i, 1)});
  // The caller gets the numbers in seq order, the order in which they were picked.
  std::sort(out.begin(), out.end(), [](const TakenSerial& a, const TakenSerial& b) { return a.seq < b.seq; });
  return status;
}

StoreStatus LineStore::Assign(const SerialLease& lease) {
  std::lock_guard hold(lock_);
  SqlRows rows;
  // Matches a number leased to this station that is either unassigned (NULL layer) or already
  // under this lease id, so repeating Assign succeeds. Any other case changes no row and is
  // reported as kConflict.
  const StoreStatus status = WriteOne(
      *db_,
      "UPDATE serials SET layer = $3, lease_id = $4, leased_ms = $5 "
      "WHERE serial = $1 AND state = 'leased' AND station = $2 AND (layer IS NULL OR lease_id = $4)",
      {SqlValue::Text(lease.serial), SqlValue::Text(lease.station), SqlValue::Text(lease.layer),
       SqlValue::Text(lease.leaseId), SqlValue::Int(lease.leasedMs)},
      &rows);
  if (!status.Ok()) return status;
  if (rows.changed == 1) return status;
  return StoreStatus::Error(StoreCode::kConflict, "the serial number " + lease.serial + " is no longer leased to " +
                                                      lease.station + " (released?); it is not used");
}

StoreStatus LineStore::Settle(const SerialLease& lease, SerialEnd end, const std::string& resultId, int64_t nowMs,
                              std::string* note) {
  std::lock_guard hold(lock_);
  SqlRows rows;
  // An unused number stays leased to the station but loses its layer and lease id, so it is held
  // ahead again.
  if (end == SerialEnd::kUnused)
    return WriteOne(*db_,
                    "UPDATE serials SET layer = NULL, lease_id = NULL, leased_ms = $3 "
                    "WHERE serial = $1 AND lease_id = $2 AND state = 'leased'",
                    {SqlValue::Text(lease.serial), SqlValue::Text(lease.leaseId), SqlValue::Int(nowMs)}, nullptr);
  const std::string state = end == SerialEnd::kWritten ? "written" : "void";
  // state IN ('leased', $3) also matches a number already settled the same way under this lease,
  // so settling twice succeeds.
  StoreStatus status = WriteOne(
      *db_,
      "UPDATE serials SET state = $3, settled_ms = $4, result_id = $5, layer = $6 "
      "WHERE serial = $1 AND lease_id = $2 AND station = $7 AND state IN ('leased', $3)",
      {SqlValue::Text(lease.serial), SqlValue::Text(lease.leaseId), SqlValue::Text(state), SqlValue::Int(nowMs),
       SqlValue::TextOrNull(resultId), SqlValue::Text(lease.layer), SqlValue::Text(lease.station)},
      &rows);
  // A failed statement or exactly one changed row ends here; zero rows means the number is not
  // under this lease at this station.
  if (!status.Ok() || rows.changed == 1) return status;
  // Released by a person while the device had it: the device carries it, so
  // it is this device's again.
  status = WriteOne(*db_,
                    "UPDATE serials SET state = $3, station = $4, layer = $5, lease_id = $2, leased_ms = $6, "
                    "settled_ms = $7, result_id = $8 WHERE serial = $1 AND state = 'free'",
                    {SqlValue::Text(lease.serial), SqlValue::Text(lease.leaseId), SqlValue::Text(state),
                     SqlValue::Text(lease.station), SqlValue::Text(lease.layer), SqlValue::Int(lease.leasedMs),
                     SqlValue::Int(nowMs), SqlValue::TextOrNull(resultId)},
                    &rows);
  if (!status.Ok()) return status;
  if (rows.changed == 1) {
    if (note)
      *note = "the serial number " + lease.serial + " was released while the device on " + lease.layer + " of " +
              lease.station + " had it; it is " + state + " again";
    return status;
  }
  // Neither update matched, so the number is leased or settled under another lease id.
  return StoreStatus::Error(StoreCode::kConflict, "the serial number " + lease.serial + " of the device on " +
                                                      lease.layer + " of " + lease.station +
                                                      " is held by another lease: two devices may carry it");
}

StoreStatus LineStore::ReturnAhead(const std::string& station, const std::string& serial) {
  std::lock_guard hold(lock_);
  // Only a number held ahead (NULL layer) goes back to free; one assigned to a layer is left alone
  // and no error is given.
  return WriteOne(*db_,
                  "UPDATE serials SET state = 'free', station = NULL, layer = NULL, lease_id = NULL, leased_ms = NULL "
                  "WHERE serial = $1 AND station = $2 AND state = 'leased' AND layer IS NULL",
                  {SqlValue::Text(serial), SqlValue::Text(station)}, nullptr);
}

StoreStatus LineStore::Release(const std::string& station, const std::optional<std::string>& layer, int64_t& freed) {
  std::string sql =
      "UPDATE serials SET state = 'free', station = NULL, layer = NULL, lease_id = NULL, leased_ms = NULL "
      "WHERE state = 'leased' AND station = $1";
  std::vector<SqlValue> p{SqlValue::Text(station)};
  // Without layer, every leased number of the station is freed, including those held ahead; with
  // it, only that layer's.
  if (layer) {
    sql += " AND layer = $2";
    p.push_back(SqlValue::Text(*layer));
  }
  std::lock_guard hold(lock_);
  SqlRows rows;
  const StoreStatus status = WriteOne(*db_, sql, p, &rows);
  // freed is 0 whenever the update failed.
  freed = status.Ok() ? rows.changed : 0;
  return status;
}

StoreStatus LineStore::Counts(SerialCounts& out) {
  std::lock_guard hold(lock_);
  SqlRows rows;
  const StoreStatus status = db_->Exec("SELECT state, COUNT(*) FROM serials GROUP BY state", {}, &rows);
  if (!status.Ok()) return status;
  // out is reset only after the query succeeded, so a state with no rows reads 0, and states other
  // than the four are ignored.
  out = SerialCounts{};
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    const std::string state = rows.Text(i, 0);
    const int64_t n = rows.Int(i, 1);
    if (state == "free") out.free = n;
    else if (state == "leased") out.leased = n;
    else if (state == "written") out.written = n;
    else if (state == "void") out.voided = n;
  }
  return status;
}

StoreStatus LineStore::Leases(std::vector<StationLeases>& out) {
  std::lock_guard hold(lock_);
  SqlRows rows;
  const StoreStatus status = db_->Exec(
      "SELECT station, COALESCE(layer, ''), COUNT(*), MIN(leased_ms), MIN(serial) FROM serials "
      "WHERE state = 'leased' GROUP BY station, layer ORDER BY station, COALESCE(layer, '')",
      {}, &rows);
  if (!status.Ok()) return status;
  out.clear();
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    StationLeases l{rows.Text(i, 0), rows.Text(i, 1), rows.Int(i, 2), rows.Int(i, 3), {}};
    if (!l.layer.empty() && l.count == 1) l.serial = rows.Text(i, 4);
    out.push_back(std::move(l));
  }
  return status;
}

StoreStatus LineStore::SerialInfo(const std::string& serial, SerialState& state, SerialLease& lease) {
  std::lock_guard hold(lock_);
  SqlRows rows;
  const StoreStatus status = db_->Exec(
      "SELECT state, station, layer, lease_id, leased_ms FROM serials WHERE serial = $1", {SqlValue::Text(serial)}, &rows);
  if (!status.Ok()) return status;
  // An unknown serial is reported as kRefused rather than as an empty result.
  if (rows.rows.empty()) return StoreStatus::Error(StoreCode::kRefused, "the line has no serial number " + serial);
  const std::string word = rows.Text(0, 0);
  // Any state word other than leased, written or void reads as free.
  state = word == "leased"    ? SerialState::kLeased
          : word == "written" ? SerialState::kWritten
          : word == "void"    ? SerialState::kVoid
                              : SerialState::kFree;
  // Fields in SerialLease order: serial, lease id, station, layer, leased time.
  lease = SerialLease{serial, rows.Text(0, 3), rows.Text(0, 1), rows.Text(0, 2), rows.Int(0, 4)};
  return status;
}

}  // namespace tessel
