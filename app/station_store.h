#pragma once
// What one station (a PC of the line) keeps: every result of its devices and
// the serial numbers it gives them. Results and changes of numbers go first
// into the station's own SQLite file (results.db, one transaction each) and
// from there to the line's database, in order and each exactly once (results
// by their id); while the line's database is away they wait and the station
// goes on. Numbers come from a block the station leased ahead from the line
// (LEASE_AHEAD): a device gets one of them on its layer before its ID block
// is written, the line hears of it as soon as it can, and so a short outage
// does not stop the line. Without a line's database the file is the store of
// the station's results alone.
//
// A station that dies keeps its leases on the line, visible per station and
// layer, until a person releases them (LineStore::Release); it never frees
// them by itself. A clean Close gives the block's unused numbers back.
//
// Any thread may call anything (the upgrade threads do); the calls take
// turns. Nothing throws.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/db_address.h"
#include "app/line_store.h"
#include "app/store_types.h"

namespace tessel {

class LogFile;

struct StationOptions {
  std::string station;             // STATION: the host name by default
  std::string localFile;           // results.db
  std::optional<DbAddress> line;   // DATABASE; none: the local file alone
  int leaseAhead = 32;             // LEASE_AHEAD: numbers leased ahead (at least 1)
  int64_t retryMs = 5000;          // after the line was away, the pause before it is asked again
  std::function<int64_t()> clock;  // milliseconds since 1970; null: the system's clock
  LogFile* log = nullptr;          // the application log (borrowed, may be null)
  // Opens the line's store; null: LineStore::Open(*line). Tests put faults
  // between the station and the line here.
  std::function<StoreStatus(std::unique_ptr<LineStore>& out)> openLine;
};

struct StationState {
  bool hasLine = false;
  bool lineAway = false;       // the last try to reach the line failed
  std::string lineError;       // why, without a password
  int64_t unsentResults = 0;   // results the line has not yet
  int64_t unsentChanges = 0;   // changes of numbers the line has not yet
  int64_t ready = 0;           // leased-ahead numbers no device has
  int64_t conflicts = 0;       // numbers the line knew otherwise (logged)
};

class StationStore {
 public:
  // Opens the local file and the line's database. A wrong address, a refused
  // login or an unknown database is an error here, before any device is
  // touched; so is a line that cannot be reached from a station that never
  // reached it (a typing error is more likely than an outage). A line this
  // station knows may be away: the station starts on what it leased ahead.
  static StoreStatus Open(StationOptions options, std::unique_ptr<StationStore>& out);
  ~StationStore();
  StationStore(const StationStore&) = delete;
  StationStore& operator=(const StationStore&) = delete;

  // A number for the device on `layer`, before its ID block is written.
  // kNoneLeft: the line's pool is used up; kUnavailable: the line is away
  // and the block is used up; kFailed: no line's database is named.
  StoreStatus TakeSerial(const std::string& layer, SerialLease& out);
  // How the device's lease ended (written: the device passed with the number
  // in its ID block; void: it failed after that; unused: no ID block got it,
  // the number goes back to the block for the next device).
  StoreStatus EndSerial(const SerialLease& lease, SerialEnd end, const std::string& resultId = {});
  // Keeps the row (the station and, when empty, a new id filled in; the id in
  // *resultId), then sends it when the line can be reached. kOk once the row
  // is safe in the local file.
  StoreStatus RecordResult(ResultRow row, std::string* resultId = nullptr);
  // Sends what waits and leases ahead again; force: even within the pause
  // after an outage. kUnavailable while the line is away.
  StoreStatus Sync(bool force = false);
  StationState State();
  // Sends what it can and gives the unused numbers of the block back (when
  // the line is there; otherwise they stay for the next start). Called by the
  // destructor too.
  void Close();

  const std::string& Station() const { return options_.station; }
  std::string LineDescription() const;
  // The local file's store (its results; the line's tables without a line).
  LineStore& Local() { return *local_; }

  // 32 random hexadecimal digits: result and lease ids.
  static std::string NewId();

 private:
  explicit StationStore(StationOptions options);
  int64_t Now() const;
  bool LineDue() const;
  void MarkAway(const StoreStatus& status);
  bool EnsureLine(bool force);
  StoreStatus OpenLine(std::unique_ptr<LineStore>& out) const;
  StoreStatus Flush();
  StoreStatus TopUp();
  StoreStatus Enqueue(const std::string& kind, const std::string& resultId, const SerialLease& lease,
                      const std::string& outcome);
  StoreStatus LocalCount(const std::string& sql, int64_t& out);
  void Note(const char* level, const std::string& text);

  StationOptions options_;
  std::unique_ptr<LineStore> local_;
  std::unique_ptr<LineStore> line_;
  std::mutex lock_;
  int64_t lineAwayUntil_ = 0;
  bool lineAway_ = false;
  std::string lineError_;
  bool lineNoneLeft_ = false;
  int64_t conflicts_ = 0;
  bool closed_ = false;
};

}  // namespace tessel
