// Several stations over one line, their takes, ends, outages, lost answers,
// pauses and syncs interleaved at random: no number is ever on two devices or
// in two written devices, and once the line is back every result is on it
// exactly once and every number in the state its device left it in.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "store/store_rig.h"

namespace tessel::testing {
namespace {

// Each case opens several SQLite files and syncs every commit to disk: fewer
// cases than rapidcheck's 100 keep the suite fast (RC_PARAMS may ask more).
const bool kFewerCases = ::setenv("RC_PARAMS", "max_success=30", 0) == 0;

struct Station {
  std::shared_ptr<LineFaults> faults = std::make_shared<LineFaults>();
  std::unique_ptr<StationStore> store;
};

RC_GTEST_PROP(StationProperty, NoNumberTwiceAndEveryResultExactlyOnce, ()) {
  (void)kFewerCases;
  TempFolder folder;
  FakeClock clock;
  const std::string linePath = folder / "line.db";
  const int poolSize = *rc::gen::inRange(6, 30);
  {
    std::unique_ptr<LineStore> line;
    RC_ASSERT(LineStore::Open(SqliteAddress(linePath), "tests", line).Ok());
    ImportSummary summary;
    RC_ASSERT(line->ImportPool("pool.csv", Pool("P-", poolSize), 0, summary).Ok());
  }
  std::vector<Station> stations(*rc::gen::inRange(2, 5));
  for (size_t i = 0; i < stations.size(); ++i) {
    StationOptions o;
    o.station = "st-" + std::to_string(i);
    o.localFile = folder / (o.station + ".db");
    o.line = SqliteAddress(linePath);
    o.leaseAhead = *rc::gen::inRange(1, 5);
    o.retryMs = 1000;
    o.clock = clock.Fn();
    o.openLine = FlakySqliteLine(linePath, stations[i].faults);
    const StoreStatus opened = StationStore::Open(o, stations[i].store);
    RC_ASSERT(opened.Ok());
  }

  std::map<std::pair<size_t, std::string>, SerialLease> onDevice;  // (station, layer) -> its number
  std::set<std::string> inUse, spent, written, voided;
  std::set<std::string> resultIds;
  const auto finish = [&](size_t s, std::string layer, SerialEnd end) {
    const SerialLease lease = onDevice.at({s, layer});
    onDevice.erase({s, layer});
    inUse.erase(lease.serial);
    RC_ASSERT(stations[s].store->EndSerial(lease, end).Ok());
    ResultRow row = Row("", "", clock.now->load(), end == SerialEnd::kWritten ? "pass" : "fail");
    row.layer = layer;
    row.serial = lease.serial;
    row.serialLease = lease.leaseId;
    std::string id;
    RC_ASSERT(stations[s].store->RecordResult(row, &id).Ok());
    RC_ASSERT(resultIds.insert(id).second);
    if (end == SerialEnd::kUnused) return;
    spent.insert(lease.serial);
    (end == SerialEnd::kWritten ? written : voided).insert(lease.serial);
  };

  const int steps = *rc::gen::inRange(10, 80);
  for (int step = 0; step < steps; ++step) {
    const int op = *rc::gen::inRange(0, 8);
    const size_t s = *rc::gen::inRange<size_t>(0, stations.size());
    const std::string layer = "1-" + std::to_string(*rc::gen::inRange(1, 4));
    Station& st = stations[s];
    switch (op) {
      case 0:
      case 1: {
        if (onDevice.count({s, layer})) break;
        SerialLease lease;
        const StoreStatus taken = st.store->TakeSerial(layer, lease);
        if (!taken.Ok()) {
          RC_ASSERT(taken.code == StoreCode::kNoneLeft || taken.code == StoreCode::kUnavailable);
          break;
        }
        RC_ASSERT(inUse.count(lease.serial) == 0u);   // never on two devices
        RC_ASSERT(spent.count(lease.serial) == 0u);   // never after it was written
        inUse.insert(lease.serial);
        onDevice[{s, layer}] = lease;
        break;
      }
      case 2:
      case 3:
        if (onDevice.count({s, layer}))
          finish(s, layer, *rc::gen::element(SerialEnd::kWritten, SerialEnd::kVoid, SerialEnd::kUnused));
        break;
      case 4: st.faults->down = !st.faults->down; break;
      case 5: st.faults->lostReplies += 1; break;
      case 6: clock.Advance(*rc::gen::inRange(0, 2500)); break;
      case 7: st.store->Sync(); break;
    }
  }
  while (!onDevice.empty()) {
    const auto [s, layer] = onDevice.begin()->first;
    finish(s, layer, SerialEnd::kWritten);
  }

  // The line is back for everyone.
  for (Station& st : stations) {
    st.faults->down = false;
    st.faults->lostReplies = 0;
  }
  clock.Advance(5000);
  for (Station& st : stations) {
    RC_ASSERT(st.store->Sync(true).Ok());
    const StationState state = st.store->State();
    RC_ASSERT(state.unsentResults + state.unsentChanges == 0);
    RC_ASSERT(state.conflicts == 0);
    st.store->Close();
  }
  std::unique_ptr<LineStore> line;
  RC_ASSERT(LineStore::Open(SqliteAddress(linePath), "tests", line).Ok());
  std::vector<ResultRow> rows;
  RC_ASSERT(line->Results({}, rows).Ok());
  std::set<std::string> onLine;
  for (const ResultRow& r : rows) onLine.insert(r.resultId);
  RC_ASSERT(rows.size() == resultIds.size());
  RC_ASSERT(onLine == resultIds);
  SerialCounts counts;
  RC_ASSERT(line->Counts(counts).Ok());
  RC_ASSERT(counts.written == static_cast<int64_t>(written.size()));
  RC_ASSERT(counts.voided == static_cast<int64_t>(voided.size()));
  for (const std::string& serial : written) {
    SerialState state = SerialState::kFree;
    SerialLease lease;
    RC_ASSERT(line->SerialInfo(serial, state, lease).Ok());
    RC_ASSERT(state == SerialState::kWritten);
  }
}

}  // namespace
}  // namespace tessel::testing
