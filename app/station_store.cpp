/*
 * Keeps a station's results and serial-number changes in the local SQLite file first and forwards
 * them to the line's database later. Each local change is one transaction that also appends an
 * event to station_outbox. Flush replays that outbox in seq order through line_ and deletes an
 * event only after the line took it or answered kConflict. TopUp leases numbers on the line before
 * writing them into station_block, TakeSerial hands one out, and EndSerial and Close settle or
 * return them. lock_ serializes the public calls, local_->Lock() is held only around each local
 * statement or transaction, and lineAway_, lineAwayUntil_ and lineError_ decide when the line is
 * tried again.
 */
#include "app/station_store.h"

#include <chrono>
#include <random>

#include "app/store_schema.h"
#include "support/log_file.h"

namespace tessel {

namespace {

// Outbox rows read per query in Flush, which loops until a query returns none, so this bounds only
// the memory of one round.
constexpr int kOutboxBatch = 200;

// One outbox row, decoded. kind is "result", "assign", "settle" or "return", and for a settle
// lease.leasedMs holds the time the lease ended.
struct OutboxEvent {
  int64_t seq = 0;
  std::string kind;
  std::string resultId;
  SerialLease lease;
  std::string outcome;
};

}  // namespace

// Four 32-bit words from the random device, each written as eight hex digits lowest nibble first:
// 4 × 8 = 32 characters. The mutex guards the shared static device across threads.
std::string StationStore::NewId() {
  static std::mutex lock;
  static std::random_device device;
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  std::lock_guard hold(lock);
  for (int i = 0; i < 4; ++i) {
    const uint32_t word = device();
    for (int b = 0; b < 8; ++b) id += kHex[(word >> (4 * b)) & 15];
  }
  return id;
}

StationStore::StationStore(StationOptions options) : options_(std::move(options)) {
  // Clamped so that TopUp wants at least one number and TakeSerial's loop runs at least five
  // passes (2 × 1 + 2, inclusive).
  if (options_.leaseAhead < 1) options_.leaseAhead = 1;
}

StationStore::~StationStore() { Close(); }

int64_t StationStore::Now() const {
  // An injected clock, when set, drives every lease time and the retry pause.
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string StationStore::LineDescription() const {
  if (!options_.line) return {};
  // Before line_ exists the text is built from the address, with the PostgreSQL one passed through
  // MaskedAddress; Open writes this text to station_meta's "line" and compares it there.
  return line_ ? line_->Describe()
               : (options_.line->kind == DbKind::kSqlite ? "SQLite " + options_.line->target
                                                         : "PostgreSQL " + MaskedAddress(options_.line->target));
}

void StationStore::Note(const char* level, const std::string& text) {
  if (options_.log) options_.log->Record("%s:StationStore-->%s", level, text.c_str());
}

// lineAwayUntil_ starts at 0, so a configured line is due at once and again whenever the pause set
// by MarkAway has run out.
bool StationStore::LineDue() const { return options_.line && Now() >= lineAwayUntil_; }

void StationStore::MarkAway(const StoreStatus& status) {
  // Logged only on the change to away, so a long outage leaves one entry. Each failure still
  // pushes the next try retryMs further: away at 10000 ms with retryMs 5000 means no try before
  // 15000.
  if (!lineAway_) Note("Error", "the line's database is away, results wait in " + options_.localFile + ": " +
                                    status.message);
  lineAway_ = true;
  lineError_ = status.message;
  lineAwayUntil_ = Now() + options_.retryMs;
}

// Opens line_ lazily, and force skips the pause check; once line_ exists it is kept, even after
// later failures.
bool StationStore::EnsureLine(bool force) {
  if (!options_.line) return false;
  if (!force && !LineDue()) return false;
  if (line_) return true;
  const StoreStatus opened = OpenLine(line_);
  if (!opened.Ok()) {
    MarkAway(opened);
    return false;
  }
  return true;
}

StoreStatus StationStore::OpenLine(std::unique_ptr<LineStore>& out) const {
  // A test hook if set; otherwise LineStore::Open with the line's address and "tessel " followed
  // by the station name.
  if (options_.openLine) return options_.openLine(out);
  return LineStore::Open(*options_.line, "tessel " + options_.station, out);
}

StoreStatus StationStore::Open(StationOptions options, std::unique_ptr<StationStore>& out) {
  if (options.station.empty()) return StoreStatus::Error(StoreCode::kFailed, "the station has no name (STATION)");
  std::unique_ptr<StationStore> s(new StationStore(std::move(options)));
  const StationOptions& o = s->options_;
  // The local file is opened through LineStore as well, then migrated to the station schema.
  StoreStatus status = LineStore::Open(SqliteAddress(o.localFile), {}, s->local_);
  if (!status.Ok()) return status;
  SqlConnection& db = s->local_->Connection();
  status = Migrate(db, "station", StationSchema());
  if (!status.Ok()) return status;

  // The file's block and unsent changes belong to one station of one line.
  const std::string lineName = o.line ? s->LineDescription() : std::string();
  // station_meta records which station and which line the block and the outbox belong to.
  SqlRows meta;
  status = db.Exec("SELECT name, value FROM station_meta", {}, &meta);
  std::string oldStation, oldLine;
  for (size_t i = 0; status.Ok() && i < meta.rows.size(); ++i) {
    if (meta.Text(i, 0) == "station") oldStation = meta.Text(i, 1);
    if (meta.Text(i, 0) == "line") oldLine = meta.Text(i, 1);
  }
  int64_t held = 0, unsent = 0;
  if (status.Ok()) status = s->LocalCount("SELECT COUNT(*) FROM station_block", held);
  if (status.Ok()) status = s->LocalCount("SELECT COUNT(*) FROM station_outbox", unsent);
  if (!status.Ok()) return status;
  // With leased numbers or unsent events in the file, a different station name or line is refused,
  // because those rows belong to the old one; a file holding neither adopts the new names.
  if ((held || unsent) && ((!oldStation.empty() && oldStation != o.station) || oldLine != lineName))
    return StoreStatus::Error(
        StoreCode::kFailed, o.localFile + " holds " + std::to_string(held) + " leased numbers and " +
                                std::to_string(unsent) + " unsent changes of station " + oldStation + " on " +
                                (oldLine.empty() ? "no line" : oldLine) + "; start that station with that " +
                                "database until they are sent, or move the file away");

  if (o.line) {
    StoreStatus opened = s->OpenLine(s->line_);
    // Being away is tolerated only for the same nonempty line the file already recorded; a first
    // contact that fails is reported as kFailed, not as an outage.
    if (opened.code == StoreCode::kUnavailable && oldLine == lineName && !lineName.empty()) {
      s->MarkAway(opened);  // a known line, away for now: the station goes on with its block
    } else if (!opened.Ok()) {
      if (opened.code == StoreCode::kUnavailable) opened.code = StoreCode::kFailed;
      return opened;
    }
  }
  // Written only after the check, so from here on the file is tied to this station and line.
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"station", o.station}, {"line", lineName}}) {
    status = db.Exec("INSERT INTO station_meta (name, value) VALUES ($1, $2) "
                     "ON CONFLICT (name) DO UPDATE SET value = excluded.value",
                     {SqlValue::Text(name), SqlValue::Text(value)});
    if (!status.Ok()) return status;
  }
  // Flush and TopUp expect lock_ held, as every public call holds it; their failures are left for
  // later tries.
  if (s->line_) {
    std::lock_guard hold(s->lock_);
    s->Flush();
    s->TopUp();
  }
  out = std::move(s);
  return StoreStatus::Success();
}

StoreStatus StationStore::LocalCount(const std::string& sql, int64_t& out) {
  // Takes only the local lock; on error out is 0.
  std::lock_guard hold(local_->Lock());
  SqlRows rows;
  const StoreStatus status = local_->Connection().Exec(sql, {}, &rows);
  out = status.Ok() ? rows.Int(0, 0) : 0;
  return status;
}

StoreStatus StationStore::Enqueue(const std::string& kind, const std::string& resultId, const SerialLease& lease,
                                  const std::string& outcome) {
  // Runs inside the caller's local transaction, so the event commits or vanishes together with the
  // change it describes; empty strings are stored as NULL.
  return local_->Connection().Exec(
      "INSERT INTO station_outbox (kind, result_id, serial, layer, lease_id, outcome, at_ms) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7)",
      {SqlValue::Text(kind), SqlValue::TextOrNull(resultId), SqlValue::TextOrNull(lease.serial),
       SqlValue::TextOrNull(lease.layer), SqlValue::TextOrNull(lease.leaseId), SqlValue::TextOrNull(outcome),
       SqlValue::Int(lease.leasedMs)});
}

StoreStatus StationStore::Flush() {
  // kUnavailable with the last error while the pause runs or while the line cannot be opened.
  if (!EnsureLine(false)) return StoreStatus::Error(StoreCode::kUnavailable, lineError_);
  SqlConnection& db = local_->Connection();
  for (;;) {
    SqlRows rows;
    std::vector<OutboxEvent> events;
    {
      // The local lock covers only the read, not the calls to the line, so the local file is not
      // held during network round trips.
      std::lock_guard hold(local_->Lock());
      const StoreStatus read = db.Exec(
          "SELECT seq, kind, result_id, serial, layer, lease_id, outcome, at_ms FROM station_outbox "
          "ORDER BY seq LIMIT $1",
          {SqlValue::Int(kOutboxBatch)}, &rows);
      if (!read.Ok()) return read;
    }
    for (size_t i = 0; i < rows.rows.size(); ++i) {
      OutboxEvent e;
      e.seq = rows.Int(i, 0);
      e.kind = rows.Text(i, 1);
      e.resultId = rows.Text(i, 2);
      // Fields in SerialLease order: serial, lease_id, station, layer, at_ms. A NULL column comes
      // back as empty text.
      e.lease = SerialLease{rows.Text(i, 3), rows.Text(i, 5), options_.station, rows.Text(i, 4), rows.Int(i, 7)};
      e.outcome = rows.Text(i, 6);
      events.push_back(std::move(e));
    }
    if (events.empty()) {
      // An empty outbox means everything got through, so the away flag clears.
      lineAway_ = false;
      return StoreStatus::Success();
    }
    for (const OutboxEvent& e : events) {
      StoreStatus sent;
      std::string note;
      if (e.kind == "result") {
        std::vector<ResultRow> found;
        {
          std::lock_guard hold(local_->Lock());
          sent = SelectResults(db, " AND result_id = $1", {SqlValue::Text(e.resultId)}, found);
        }
        // The full row is read back from the local results by its id and sent to the line as one
        // insert.
        if (sent.Ok() && !found.empty()) sent = line_->InsertResult(found.front());
      } else if (e.kind == "assign") {
        sent = line_->Assign(e.lease);
      } else if (e.kind == "settle") {
        // Any word other than written or void is taken as unused.
        const SerialEnd end = e.outcome == "written" ? SerialEnd::kWritten
                              : e.outcome == "void"  ? SerialEnd::kVoid
                                                     : SerialEnd::kUnused;
        sent = line_->Settle(e.lease, end, e.resultId, e.lease.leasedMs, &note);
      } else if (e.kind == "return") {
        sent = line_->ReturnAhead(options_.station, e.lease.serial);
      }
      if (!note.empty()) Note("Info", note);
      // An outage ends the round with the event still queued, and the next Flush starts from the
      // same seq, so order holds.
      if (sent.code == StoreCode::kUnavailable) {
        MarkAway(sent);
        return sent;
      }
      // kConflict means the line knows this number otherwise: it is counted and logged, and the
      // event is treated as handled so it does not hold back the ones behind it.
      if (sent.code == StoreCode::kConflict) {
        ++conflicts_;
        Note("ERROR", sent.message);
      } else if (!sent.Ok()) {
        // Kept, and tried again at the next chance; the log says why.
        Note("ERROR", "sending to the line failed: " + sent.message);
        // Any other failure keeps the event at the head of the outbox, so nothing after it is sent
        // until it succeeds.
        lineError_ = sent.message;
        return sent;
      }
      std::lock_guard hold(local_->Lock());
      SqlTransaction transaction(db);
      StoreStatus done = transaction.Started();
      // A refused assign means the number is no longer this station's; deleting the block row in
      // the same transaction makes TakeSerial's ownership check fail for it.
      if (done.Ok() && e.kind == "assign" && sent.code == StoreCode::kConflict)
        // Not this station's number any more: no device gets it.
        done = db.Exec("DELETE FROM station_block WHERE serial = $1 AND lease_id = $2",
                       {SqlValue::Text(e.lease.serial), SqlValue::Text(e.lease.leaseId)});
      // Deleted by seq only after the line answered, so a crash between the send and this delete
      // sends the event again on the next Flush.
      if (done.Ok()) done = db.Exec("DELETE FROM station_outbox WHERE seq = $1", {SqlValue::Int(e.seq)});
      if (done.Ok()) done = transaction.Commit();
      if (!done.Ok()) return done;
    }
  }
}

StoreStatus StationStore::TopUp() {
  int64_t ready = 0;
  // Free numbers are block rows with no layer.
  StoreStatus status = LocalCount("SELECT COUNT(*) FROM station_block WHERE layer IS NULL", ready);
  if (!status.Ok()) return status;
  // For example, leaseAhead 32 with 29 free asks the line for 3.
  const int want = options_.leaseAhead - static_cast<int>(ready);
  if (want <= 0) return status;
  if (!EnsureLine(false)) return StoreStatus::Error(StoreCode::kUnavailable, lineError_);
  std::vector<TakenSerial> taken;
  // The line first: a crash before the local file has them leaves them
  // leased to this station on the line, visible, never given twice.
  status = line_->LeaseFree(options_.station, {}, {}, want, Now(), taken);
  if (status.code == StoreCode::kUnavailable) MarkAway(status);
  if (!status.Ok()) return status;
  lineAway_ = false;
  // Fewer than asked means the line's pool ran short.
  lineNoneLeft_ = static_cast<int>(taken.size()) < want;
  if (taken.empty()) return status;
  std::lock_guard hold(local_->Lock());
  SqlConnection& db = local_->Connection();
  // All taken numbers go into one local transaction; a failed insert rolls the whole batch back
  // through the transaction's destructor, leaving them leased to this station on the line only.
  SqlTransaction transaction(db);
  if (!transaction.Started().Ok()) return transaction.Started();
  for (const TakenSerial& t : taken) {
    status = db.Exec("INSERT INTO station_block (serial, seq) VALUES ($1, $2)",
                     {SqlValue::Text(t.serial), SqlValue::Int(t.seq)});
    if (!status.Ok()) return status;
  }
  return transaction.Commit();
}

StoreStatus StationStore::TakeSerial(const std::string& layer, SerialLease& out) {
  std::lock_guard hold(lock_);
  if (!options_.line)
    return StoreStatus::Error(StoreCode::kFailed, "no line database is named: serial numbers come from sn.dat");
  // Queued events go to the line before new numbers are taken; the second LineDue skips TopUp when
  // Flush has just found the line away.
  if (LineDue()) {
    Flush();
    if (LineDue()) TopUp();
  }
  SqlConnection& db = local_->Connection();
  // A number a person released meanwhile is dropped and the next one tried;
  // a block emptied so is filled again once.
  bool refilled = false;
  // Each pass that does not return has lost one block row to a conflict, so the bound is a little
  // over two blocks: leaseAhead 32 allows 66 passes.
  for (int attempt = 0; attempt <= 2 * options_.leaseAhead + 2; ++attempt) {
    // A fresh lease id on each pass, so a row claimed on an earlier pass never matches this one.
    SerialLease lease{{}, NewId(), options_.station, layer, Now()};
    SqlRows rows;
    {
      std::lock_guard localHold(local_->Lock());
      // Lowest seq first, the order the line leased them in.
      const StoreStatus status =
          db.Exec("SELECT serial FROM station_block WHERE layer IS NULL ORDER BY seq LIMIT 1", {}, &rows);
      if (!status.Ok()) return status;
    }
    // An empty block is refilled at most once per call, and only while the line is due and not
    // marked away.
    if (rows.rows.empty() && !refilled && !lineAway_ && LineDue()) {
      refilled = true;
      TopUp();
      continue;
    }
    if (rows.rows.empty()) {
      // With the line away and nothing left the answer is kUnavailable; otherwise the line's own
      // pool is empty, kNoneLeft.
      if (lineAway_)
        return StoreStatus::Error(StoreCode::kUnavailable,
                                  "no serial number left: the line's database is away and the " +
                                      std::to_string(options_.leaseAhead) +
                                      " numbers this station leased ahead are used up");
      return StoreStatus::Error(StoreCode::kNoneLeft, "no free serial number is left in the line's pool");
    }
    lease.serial = rows.Text(0, 0);
    {
      std::lock_guard localHold(local_->Lock());
      SqlTransaction transaction(db);
      StoreStatus status = transaction.Started();
      // Marking the row for the layer and queueing its "assign" event commit together.
      if (status.Ok())
        status = db.Exec("UPDATE station_block SET layer = $2, lease_id = $3, leased_ms = $4 WHERE serial = $1",
                         {SqlValue::Text(lease.serial), SqlValue::Text(layer), SqlValue::Text(lease.leaseId),
                          SqlValue::Int(lease.leasedMs)});
      if (status.Ok()) status = Enqueue("assign", {}, lease, {});
      if (status.Ok()) status = transaction.Commit();
      if (!status.Ok()) return status;
    }
    // The assign goes out now if it can; a conflict makes Flush delete the row.
    if (LineDue()) Flush();
    {
      std::lock_guard localHold(local_->Lock());
      const StoreStatus status = db.Exec("SELECT COUNT(*) FROM station_block WHERE serial = $1 AND lease_id = $2",
                                         {SqlValue::Text(lease.serial), SqlValue::Text(lease.leaseId)}, &rows);
      if (!status.Ok()) return status;
    }
    // The row still carrying this lease id means no conflict removed it, so the number is the
    // device's; 0 means the next row is tried.
    if (rows.Int(0, 0) == 1) {
      out = lease;
      // Taking one number leaves a gap, which is refilled while the line is reachable.
      if (LineDue()) TopUp();  // the block full again while the line is there
      return StoreStatus::Success();
    }
  }
  return StoreStatus::Error(StoreCode::kNoneLeft, "no serial number of this station's block is its own any more");
}

StoreStatus StationStore::EndSerial(const SerialLease& lease, SerialEnd end, const std::string& resultId) {
  std::lock_guard hold(lock_);
  if (!options_.line) return StoreStatus::Error(StoreCode::kFailed, "no line database is named");
  SerialLease at = lease;
  // The time the lease ended rides in leasedMs and is stored as at_ms.
  at.leasedMs = Now();
  {
    std::lock_guard localHold(local_->Lock());
    SqlConnection& db = local_->Connection();
    SqlTransaction transaction(db);
    StoreStatus status = transaction.Started();
    // Unused frees the row for the next device, while written or void deletes it; both also match
    // the lease id, so a row already gone changes nothing locally, but the settle is still queued.
    if (status.Ok())
      status = end == SerialEnd::kUnused
                   ? db.Exec("UPDATE station_block SET layer = NULL, lease_id = NULL, leased_ms = NULL "
                             "WHERE serial = $1 AND lease_id = $2",
                             {SqlValue::Text(lease.serial), SqlValue::Text(lease.leaseId)})
                   : db.Exec("DELETE FROM station_block WHERE serial = $1 AND lease_id = $2",
                             {SqlValue::Text(lease.serial), SqlValue::Text(lease.leaseId)});
    if (status.Ok()) status = Enqueue("settle", resultId, at, SerialEndWord(end));
    if (status.Ok()) status = transaction.Commit();
    if (!status.Ok()) return status;
  }
  if (LineDue()) Flush();
  return StoreStatus::Success();
}

StoreStatus StationStore::RecordResult(ResultRow row, std::string* resultId) {
  std::lock_guard hold(lock_);
  if (row.station.empty()) row.station = options_.station;
  if (row.resultId.empty()) row.resultId = NewId();
  // Set before the write, so the caller knows the id even when the write fails.
  if (resultId) *resultId = row.resultId;
  {
    std::lock_guard localHold(local_->Lock());
    SqlConnection& db = local_->Connection();
    SqlTransaction transaction(db);
    StoreStatus status = transaction.Started();
    bool inserted = false;
    // inserted tells whether the row was new to the local file.
    if (status.Ok()) status = InsertResultRow(db, row, &inserted);
    // A row kept before (the same id again) is not sent again either.
    if (status.Ok() && inserted && options_.line) status = Enqueue("result", row.resultId, {}, {});
    if (status.Ok()) status = transaction.Commit();
    if (!status.Ok()) return status;
  }
  if (LineDue()) Flush();
  return StoreStatus::Success();
}

StoreStatus StationStore::Sync(bool force) {
  std::lock_guard hold(lock_);
  if (!options_.line) return StoreStatus::Success();
  // Within the pause Sync does nothing and reports the last error.
  if (!force && !LineDue()) return StoreStatus::Error(StoreCode::kUnavailable, lineError_);
  // A pause end of 0 makes LineDue true, so the EnsureLine inside Flush tries the line at once.
  if (force) lineAwayUntil_ = 0;
  StoreStatus status = Flush();
  if (status.Ok()) status = TopUp();
  return status;
}

StationState StationStore::State() {
  std::lock_guard hold(lock_);
  StationState s;
  s.hasLine = options_.line.has_value();
  s.lineAway = lineAway_;
  s.lineError = lineError_;
  s.conflicts = conflicts_;
  // The counts are best effort: a failed query leaves 0.
  LocalCount("SELECT COUNT(*) FROM station_outbox WHERE kind = 'result'", s.unsentResults);
  LocalCount("SELECT COUNT(*) FROM station_outbox WHERE kind <> 'result'", s.unsentChanges);
  LocalCount("SELECT COUNT(*) FROM station_block WHERE layer IS NULL", s.ready);
  return s;
}

void StationStore::Close() {
  std::lock_guard hold(lock_);
  // closed_ turns the destructor's call into a no-op after an explicit Close.
  if (closed_ || !local_) return;
  closed_ = true;
  // Numbers go back only when the outbox has emptied and the line answers a ping; otherwise the
  // block stays in the file for the next start.
  if (!options_.line || !LineDue() || !Flush().Ok() || !line_->Ping().Ok()) return;
  // The line is there: the block's unused numbers go back, first out of the
  // local file (so that they cannot be given here again), then on the line.
  {
    std::lock_guard localHold(local_->Lock());
    SqlConnection& db = local_->Connection();
    SqlRows rows;
    SqlTransaction transaction(db);
    StoreStatus status = transaction.Started();
    if (status.Ok()) status = db.Exec("SELECT serial FROM station_block WHERE layer IS NULL", {}, &rows);
    for (size_t i = 0; status.Ok() && i < rows.rows.size(); ++i) {
      // A return carries no lease id and no layer.
      const SerialLease lease{rows.Text(i, 0), {}, options_.station, {}, Now()};
      status = db.Exec("DELETE FROM station_block WHERE serial = $1", {SqlValue::Text(lease.serial)});
      if (status.Ok()) status = Enqueue("return", {}, lease, {});
    }
    if (status.Ok()) status = transaction.Commit();
    if (!status.Ok()) return;
  }
  // Sends the queued returns; whatever fails waits in the outbox for the next start.
  Flush();
}

}  // namespace tessel
