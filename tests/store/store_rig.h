#pragma once
// Helpers of the store's tests: a fresh database of each kind, result rows,
// pools, a clock that moves only when told, and a connection to the line
// that can be cut or lose its replies.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/line_store.h"
#include "app/sqlite_connection.h"
#include "app/station_store.h"
#include "app/store_schema.h"
#include "testing/temp_folder.h"

namespace tessel::testing {

enum class Backend { kSqlite, kPostgres };

// A new empty database of the kind. False, with why in *skip, when this
// machine has none. Defined by each test program (only one of them starts a
// PostgreSQL server).
bool FreshDatabase(Backend backend, TempFolder& folder, DbAddress& address, std::string& skip);

inline ResultRow Row(const std::string& id, const std::string& station, int64_t endedMs,
                     const std::string& result = "pass") {
  ResultRow r;
  r.resultId = id;
  r.station = station;
  r.layer = "1-2";
  r.serial = "SN-" + id;
  r.chip = "RK32";
  r.package = "update.img";
  r.version = "1.2.03";
  r.md5 = "0123456789abcdef0123456789abcdef";
  r.startedMs = endedMs - 61500;
  r.endedMs = endedMs;
  r.result = result;
  if (result != "pass") {
    r.phase = "write";
    r.step = "DOWNLOADIMAGE";
    r.code = -4;
    r.message = "writing system failed";
    r.flashState = "half_written";
  } else {
    r.flashState = "written";
  }
  return r;
}

// count numbers "<prefix>0001"...; the first `used` of them used.
inline std::vector<PoolEntry> Pool(const std::string& prefix, int count, int used = 0) {
  std::vector<PoolEntry> out;
  for (int i = 1; i <= count; ++i) {
    std::string digits = std::to_string(i);
    out.push_back({prefix + std::string(4 - std::min<size_t>(4, digits.size()), '0') + digits, i <= used});
  }
  return out;
}

// Milliseconds since 1970 that move only when a test says so.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1714566600000);
  std::function<int64_t()> Fn() const {
    auto n = now;
    return [n] { return n->load(); };
  }
  void Advance(int64_t ms) const { *now += ms; }
};

// What a test does to the road between a station and the line.
struct LineFaults {
  std::atomic<bool> down{false};       // every call fails as if the server were away
  std::atomic<int> lostReplies{0};     // the next writes are done, but the answer is lost
};

// A connection whose calls fail while the line is "down", and whose writes
// can be done by the database while the caller hears of a failure (the
// nastiest moment of an outage: was it written or not?).
class FlakyConnection : public SqlConnection {
 public:
  FlakyConnection(std::unique_ptr<SqlConnection> inner, std::shared_ptr<LineFaults> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}
  SqlDialect Dialect() const override { return inner_->Dialect(); }
  StoreStatus Exec(const std::string& sql, const std::vector<SqlValue>& params, SqlRows* out) override {
    if (faults_->down) return Away();
    StoreStatus status = inner_->Exec(sql, params, out);
    if (status.Ok() && !inTransaction_ && sql.rfind("SELECT", 0) != 0 && LoseReply()) return Away();
    return status;
  }
  StoreStatus Begin() override {
    if (faults_->down) return Away();
    const StoreStatus status = inner_->Begin();
    inTransaction_ = status.Ok();
    return status;
  }
  StoreStatus Commit() override {
    inTransaction_ = false;
    if (faults_->down) {
      inner_->Rollback();
      return Away();
    }
    const StoreStatus status = inner_->Commit();
    if (status.Ok() && LoseReply()) return Away();
    return status;
  }
  void Rollback() override {
    inTransaction_ = false;
    inner_->Rollback();
  }
  std::string Describe() const override { return inner_->Describe(); }

 private:
  static StoreStatus Away() { return StoreStatus::Error(StoreCode::kUnavailable, "the line is away (test)"); }
  bool LoseReply() {
    int left = faults_->lostReplies.load();
    while (left > 0 && !faults_->lostReplies.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
  }

  std::unique_ptr<SqlConnection> inner_;
  std::shared_ptr<LineFaults> faults_;
  bool inTransaction_ = false;
};

// Opens an SQLite line through a FlakyConnection with `faults`.
inline std::function<StoreStatus(std::unique_ptr<LineStore>&)> FlakySqliteLine(const std::string& path,
                                                                               std::shared_ptr<LineFaults> faults) {
  return [path, faults](std::unique_ptr<LineStore>& out) {
    if (faults->down) return StoreStatus::Error(StoreCode::kUnavailable, "the line is away (test)");
    StoreStatus status;
    auto inner = SqliteConnection::Open(path, status);
    if (!inner) return status;
    auto flaky = std::make_unique<FlakyConnection>(std::move(inner), faults);
    status = Migrate(*flaky, "line", LineSchema());
    if (!status.Ok()) return status;
    out = std::make_unique<LineStore>(std::move(flaky));
    return status;
  };
}

}  // namespace tessel::testing
