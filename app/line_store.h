#pragma once
// The results and serial numbers of a line in one database (an SQLite file,
// a PostgreSQL server), whatever front end or station writes them: result
// rows kept once by their id, pools of numbers imported once, and every
// number free, leased (to a station; on a layer once a device has it),
// written or void. Numbers are given out in the order they were imported,
// one transaction per call; on PostgreSQL takers skip each other's locked
// rows (FOR UPDATE SKIP LOCKED) instead of waiting.
//
// Any thread may call anything; calls take turns on the one connection.
// Nothing throws: every call returns a StoreStatus.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/db_address.h"
#include "app/sql_connection.h"
#include "app/store_types.h"

namespace tessel {

// A number taken from the pool: its place in the line's order and its text.
struct TakenSerial {
  int64_t seq = 0;
  std::string serial;
  bool operator==(const TakenSerial&) const = default;
};

class LineStore {
 public:
  // Opens the database and brings its tables up to date. applicationName:
  // how a PostgreSQL server lists the connection ("tessel station-1").
  static StoreStatus Open(const DbAddress& address, const std::string& applicationName,
                          std::unique_ptr<LineStore>& out);
  explicit LineStore(std::unique_ptr<SqlConnection> connection) : db_(std::move(connection)) {}

  std::string Describe() const { return db_->Describe(); }
  // Whether the database answers now.
  StoreStatus Ping();

  // --- Results -------------------------------------------------------------
  // Inserts the row unless one with its id is there already (inserted says
  // which); kRefused for a row without id, station or a known result word.
  StoreStatus InsertResult(const ResultRow& row, bool* inserted = nullptr);
  // In the order they ended.
  StoreStatus Results(const ResultFilter& filter, std::vector<ResultRow>& out);

  // --- Serial numbers ------------------------------------------------------
  // One transaction: every number new, none twice, the pool not imported
  // before; else kRefused naming the first duplicates, and nothing changes.
  StoreStatus ImportPool(const std::string& source, const std::vector<PoolEntry>& entries, int64_t nowMs,
                         ImportSummary& summary);
  // Leases up to `count` free numbers, the first in the line's order, to the
  // station: on `layer` with `leaseId`, or (layer empty) ahead, in the
  // station's block. Fewer (none) when fewer are free.
  StoreStatus LeaseFree(const std::string& station, const std::string& layer, const std::string& leaseId,
                        int count, int64_t nowMs, std::vector<TakenSerial>& out);
  // A number of the station's block onto a layer (lease.leaseId). Again with
  // the same lease: kOk. kConflict when the number is not the station's any
  // more (released by a person).
  StoreStatus Assign(const SerialLease& lease);
  // The end of a lease. Again with the same lease: kOk. A number the station
  // wrote after a person released it is taken back for the device (note says
  // so); one that another lease holds meanwhile is kConflict.
  StoreStatus Settle(const SerialLease& lease, SerialEnd end, const std::string& resultId, int64_t nowMs,
                     std::string* note = nullptr);
  // A number of the station's block that no device has goes back to free.
  StoreStatus ReturnAhead(const std::string& station, const std::string& serial);
  // Every lease of the station (only those on `layer` when given) goes back
  // to free: what a person does after checking the devices of a station
  // that died.
  StoreStatus Release(const std::string& station, const std::optional<std::string>& layer, int64_t& freed);
  StoreStatus Counts(SerialCounts& out);
  // Leased numbers by station and layer (the block: empty layer).
  StoreStatus Leases(std::vector<StationLeases>& out);
  // The state of one number; kRefused when the line has no such number.
  StoreStatus SerialInfo(const std::string& serial, SerialState& state, SerialLease& lease);

  // The connection, for the station's own tables in the same file.
  SqlConnection& Connection() { return *db_; }
  std::mutex& Lock() { return lock_; }

 private:
  std::unique_ptr<SqlConnection> db_;
  std::mutex lock_;
};

// The statements behind InsertResult and Results on a connection the caller
// holds (the station's own transactions). where: " AND ..." conditions over
// $1.. of params.
StoreStatus InsertResultRow(SqlConnection& db, const ResultRow& row, bool* inserted);
StoreStatus SelectResults(SqlConnection& db, const std::string& where, const std::vector<SqlValue>& params,
                          std::vector<ResultRow>& out);

// Row fields from outside (devices, packages) made storable and printable:
// valid UTF-8 with no control characters.
std::string StorableText(const std::string& text);

}  // namespace tessel
