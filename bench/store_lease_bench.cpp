// Serial-number leases per second with 48 takers at once (three stations of
// sixteen devices), each on a connection of its own, on an SQLite file and on
// a PostgreSQL server this program starts (initdb, pg_ctl; skipped when the
// machine has none). Each round leases a fresh pool of 48 x 20 numbers one at
// a time; "leases_per_s" is the figure.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "app/line_store.h"
#include "store/pg_cluster.h"

namespace {

using namespace tessel;

constexpr int kTakers = 48;
constexpr int kEach = 20;

std::vector<PoolEntry> RoundPool(int round) {
  std::vector<PoolEntry> out;
  for (int i = 0; i < kTakers * kEach; ++i)
    out.push_back({"B" + std::to_string(round) + "-" + std::to_string(i), false});
  return out;
}

void RunLeases(benchmark::State& state, const DbAddress& address) {
  std::vector<std::unique_ptr<LineStore>> takers(kTakers);
  for (auto& t : takers) {
    const StoreStatus opened = LineStore::Open(address, "bench", t);
    if (!opened.Ok()) return state.SkipWithError(opened.message.c_str());
  }
  int round = 0;
  int64_t leases = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ImportSummary summary;
    takers[0]->ImportPool("round", RoundPool(round++), 0, summary);
    state.ResumeTiming();
    std::atomic<int64_t> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kTakers; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < kEach;) {
          std::vector<TakenSerial> got;
          const StoreStatus s = takers[t]->LeaseFree("st-" + std::to_string(t / 16), "1-" + std::to_string(t % 16),
                                                     "lease", 1, 0, got);
          if (s.code == StoreCode::kUnavailable) continue;  // SQLite: the file stayed busy; again
          if (!s.Ok() || got.empty()) return;
          ++n;
          ++taken;
        }
      });
    }
    for (auto& t : threads) t.join();
    leases += taken;
  }
  state.counters["leases_per_s"] = benchmark::Counter(static_cast<double>(leases), benchmark::Counter::kIsRate);
}

void BM_LeasesSqlite(benchmark::State& state) {
  testing::TempFolder folder;
  RunLeases(state, SqliteAddress(folder / "line.db"));
}
BENCHMARK(BM_LeasesSqlite)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LeasesPostgres(benchmark::State& state) {
  testing::PgCluster* cluster = testing::PgCluster::Shared();
  if (cluster == nullptr) return state.SkipWithError(testing::PgCluster::SkipReason().c_str());
  RunLeases(state, DbAddress{DbKind::kPostgres, cluster->Url(cluster->FreshDatabase())});
}
BENCHMARK(BM_LeasesPostgres)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
