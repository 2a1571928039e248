// What every database behind the store does alike (SQLite here, PostgreSQL in
// the PostgreSQL test program): results kept once by id, pools imported once,
// numbers leased in order and ended as the devices did, releases by a person,
// migrations, and many takers at once.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "store/line_store_contract.h"

namespace tessel::testing {

// Each test program defines FreshDatabase for its own databases; when it cannot give one, every
// contract test is skipped with its reason instead of failing.
void LineStoreContract::SetUp() {
  std::string skip;
  if (!FreshDatabase(GetParam(), folder_, address_, skip)) GTEST_SKIP() << skip;
  const StoreStatus opened = LineStore::Open(address_, "tessel tests", store_);
  ASSERT_TRUE(opened.Ok()) << opened.message;
}

namespace {

ResultFilter Since(int64_t ms) {
  ResultFilter f;
  f.sinceMs = ms;
  return f;
}

}  // namespace

TEST_P(LineStoreContract, ResultsAreKeptOnceByTheirIdAndReadBackWhole) {
  ResultRow failed = Row("r2", "station-2", 2000000, "fail");
  // Quotes and a comma in the message show that text comes back whole through the database's
  // quoting.
  failed.message = "read-back of boot differs at byte 0x4000, \"quoted\"";
  const std::vector<ResultRow> rows = {Row("r1", "station-1", 1000000), failed, Row("r3", "station-1", 3000000)};
  for (const ResultRow& r : rows) {
    bool inserted = false;
    ASSERT_TRUE(store_->InsertResult(r, &inserted).Ok());
    EXPECT_TRUE(inserted);
  }
  bool inserted = true;
  ResultRow again = rows[0];
  again.message = "a second copy";
  // A second insert with an existing id still returns Ok but reports nothing inserted, and the
  // read below shows that the first copy's message is kept.
  ASSERT_TRUE(store_->InsertResult(again, &inserted).Ok());
  EXPECT_FALSE(inserted);

  std::vector<ResultRow> read;
  ASSERT_TRUE(store_->Results({}, read).Ok());
  EXPECT_EQ(read, rows);
  // sinceMs is inclusive: the row at exactly 2000000 comes back.
  ASSERT_TRUE(store_->Results(Since(2000000), read).Ok());
  EXPECT_EQ(read, (std::vector<ResultRow>{rows[1], rows[2]}));
  ResultFilter station;
  station.station = "station-1";
  ASSERT_TRUE(store_->Results(station, read).Ok());
  EXPECT_EQ(read, (std::vector<ResultRow>{rows[0], rows[2]}));

  ResultRow nameless = Row("", "station-1", 5);
  // A row without an id is refused, not stored.
  EXPECT_EQ(store_->InsertResult(nameless).code, StoreCode::kRefused);
}

TEST_P(LineStoreContract, APoolIsImportedOnceAndNoNumberTwice) {
  ImportSummary summary;
  // Pool("A-", 5, 2) gives five numbers whose first two arrive already written, hence 3 free and 2
  // written.
  ASSERT_TRUE(store_->ImportPool("sn.dat", Pool("A-", 5, 2), 1000, summary).Ok());
  EXPECT_EQ(summary.free, 3);
  EXPECT_EQ(summary.written, 2);
  const SerialCounts after{3, 0, 2, 0};
  SerialCounts counts;

  StoreStatus again = store_->ImportPool("copy-of-sn.dat", Pool("A-", 5, 2), 2000, summary);
  // The same numbers from another file are refused, and the message names the file they first came
  // from.
  EXPECT_EQ(again.code, StoreCode::kRefused);
  EXPECT_NE(again.message.find("imported already (from sn.dat)"), std::string::npos) << again.message;

  std::vector<PoolEntry> overlapping = Pool("B-", 3);
  overlapping.push_back({"A-0004", false});
  // One shared number is enough to refuse the whole file, and the message names that number.
  again = store_->ImportPool("more.csv", overlapping, 2000, summary);
  EXPECT_EQ(again.code, StoreCode::kRefused);
  EXPECT_NE(again.message.find("A-0004"), std::string::npos) << again.message;

  std::vector<PoolEntry> twice = Pool("C-", 3);
  twice.push_back(twice[1]);
  // A number listed twice in one file is refused too.
  EXPECT_EQ(store_->ImportPool("twice.csv", twice, 2000, summary).code, StoreCode::kRefused);

  ASSERT_TRUE(store_->Counts(counts).Ok());
  // Refused imports leave nothing behind, not even the B- or C- numbers that were new.
  EXPECT_EQ(counts, after);  // nothing of the refused imports
}

TEST_P(LineStoreContract, NumbersGoInOrderAndEndAsTheirDevicesDid) {
  ImportSummary summary;
  ASSERT_TRUE(store_->ImportPool("pool.csv", Pool("S-", 6, 1), 1000, summary).Ok());
  std::vector<TakenSerial> taken;
  // Three numbers for st-1's block, with an empty layer and lease id; they come in pool order and
  // skip written ones.
  ASSERT_TRUE(store_->LeaseFree("st-1", "", "", 3, 5000, taken).Ok());
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].serial, "S-0002");  // S-0001 was used already
  EXPECT_EQ(taken[2].serial, "S-0004");

  const SerialLease a{"S-0002", "lease-a", "st-1", "1-1", 6000};
  const SerialLease b{"S-0003", "lease-b", "st-1", "1-2", 6000};
  const SerialLease c{"S-0004", "lease-c", "st-1", "1-3", 6000};
  for (const auto& lease : {a, b, c}) ASSERT_TRUE(store_->Assign(lease).Ok());
  // Assign and Settle repeated with the same lease succeed again, and the counts below are
  // unchanged by the repeats.
  EXPECT_TRUE(store_->Assign(a).Ok());  // sent twice after a lost answer
  ASSERT_TRUE(store_->Settle(a, SerialEnd::kWritten, "r-a", 7000).Ok());
  EXPECT_TRUE(store_->Settle(a, SerialEnd::kWritten, "r-a", 7000).Ok());
  ASSERT_TRUE(store_->Settle(b, SerialEnd::kVoid, "r-b", 7000).Ok());
  ASSERT_TRUE(store_->Settle(c, SerialEnd::kUnused, "", 7000).Ok());  // back into st-1's block

  SerialCounts counts;
  ASSERT_TRUE(store_->Counts(counts).Ok());
  // Traced in field order: free S-0005 and S-0006, leased S-0004 back in the block, written S-0001
  // and S-0002, void S-0003.
  EXPECT_EQ(counts, (SerialCounts{2, 1, 2, 1}));
  std::vector<StationLeases> leases;
  ASSERT_TRUE(store_->Leases(leases).Ok());
  // The returned number shows as st-1's block on an empty layer, with the settle time 7000 as its
  // since.
  EXPECT_EQ(leases, (std::vector<StationLeases>{{"st-1", "", 1, 7000, ""}}));

  // Another station takes what is free, never a number of st-1's block.
  ASSERT_TRUE(store_->LeaseFree("st-2", "2-1", "lease-d", 5, 8000, taken).Ok());
  // st-2 asked for five but only two were free; a short lease is no error, and neither is the
  // empty one below.
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].serial, "S-0005");
  EXPECT_EQ(taken[1].serial, "S-0006");
  ASSERT_TRUE(store_->LeaseFree("st-2", "2-1", "lease-e", 1, 8000, taken).Ok());
  EXPECT_TRUE(taken.empty());

  // A person releases st-1: its number is free, and st-1 may not use it now.
  int64_t freed = 0;
  ASSERT_TRUE(store_->Release("st-1", std::nullopt, freed).Ok());
  EXPECT_EQ(freed, 1);
  // After the release the old lease gets kConflict, so a person's release wins over a station's
  // later Assign.
  EXPECT_EQ(store_->Assign({"S-0004", "lease-f", "st-1", "1-4", 9000}).code, StoreCode::kConflict);
  // A layer filter frees only that layer's numbers: 9-9 holds none, 2-1 holds both of st-2's.
  ASSERT_TRUE(store_->Release("st-2", std::string("9-9"), freed).Ok());
  EXPECT_EQ(freed, 0);
  ASSERT_TRUE(store_->Release("st-2", std::string("2-1"), freed).Ok());
  EXPECT_EQ(freed, 2);
}

TEST_P(LineStoreContract, ADeviceThatWroteAReleasedNumberKeepsIt) {
  ImportSummary summary;
  ASSERT_TRUE(store_->ImportPool("pool.csv", Pool("S-", 2), 1000, summary).Ok());
  std::vector<TakenSerial> taken;
  ASSERT_TRUE(store_->LeaseFree("st-1", "1-1", "lease-a", 1, 5000, taken).Ok());
  const SerialLease a{"S-0001", "lease-a", "st-1", "1-1", 5000};
  int64_t freed = 0;
  ASSERT_TRUE(store_->Release("st-1", std::nullopt, freed).Ok());
  std::string note;
  // Settle still records the number as written and returns Ok; the release is only reported in the
  // note.
  ASSERT_TRUE(store_->Settle(a, SerialEnd::kWritten, "r-a", 7000, &note).Ok());
  EXPECT_NE(note.find("was released"), std::string::npos);
  SerialState state = SerialState::kFree;
  SerialLease now;
  ASSERT_TRUE(store_->SerialInfo("S-0001", state, now).Ok());
  EXPECT_EQ(state, SerialState::kWritten);
  // Given to another device meanwhile: the store says two devices may carry it.
  ASSERT_TRUE(store_->LeaseFree("st-2", "2-1", "lease-b", 1, 8000, taken).Ok());
  ASSERT_TRUE(store_->Release("st-2", std::nullopt, freed).Ok());
  // S-0002 is the only number left, so st-3 gets the one st-2 still holds a lease for, and st-2's
  // later write is a kConflict.
  ASSERT_TRUE(store_->LeaseFree("st-3", "3-1", "lease-c", 1, 8000, taken).Ok());
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(store_->Settle({"S-0002", "lease-b", "st-2", "2-1", 8000}, SerialEnd::kWritten, "r-b", 9000).code,
            StoreCode::kConflict);
}

TEST_P(LineStoreContract, OpeningAgainKeepsTheDataAndANewerSchemaIsRefused) {
  ASSERT_TRUE(store_->InsertResult(Row("r1", "st", 1000)).Ok());
  int version = 0;
  ASSERT_TRUE(SchemaVersion(store_->Connection(), "line", version).Ok());
  // Open brings a new database to the last version listed in LineSchema.
  EXPECT_EQ(version, LineSchema().back().version);
  std::unique_ptr<LineStore> second;
  ASSERT_TRUE(LineStore::Open(address_, "tessel tests", second).Ok());
  std::vector<ResultRow> read;
  ASSERT_TRUE(second->Results({}, read).Ok());
  EXPECT_EQ(read.size(), 1u);

  // A later migration adds to what is there.
  std::vector<Migration> later = LineSchema();
  // The next version adds a column with a default, so the existing row survives the migration.
  later.push_back({version + 1, {"ALTER TABLE results ADD COLUMN operator TEXT NOT NULL DEFAULT ''"}});
  ASSERT_TRUE(Migrate(second->Connection(), "line", later).Ok());
  SqlRows rows;
  ASSERT_TRUE(second->Connection().Exec("SELECT result_id, operator FROM results", {}, &rows).Ok());
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.Text(0, 0), "r1");

  // This program knows fewer versions than the database has now.
  std::unique_ptr<LineStore> third;
  // The database now has a version this program's LineSchema lacks, so Open fails instead of using
  // it.
  const StoreStatus refused = LineStore::Open(address_, "tessel tests", third);
  EXPECT_EQ(refused.code, StoreCode::kFailed);
  EXPECT_NE(refused.message.find("install the newer tessel"), std::string::npos) << refused.message;
}

TEST_P(LineStoreContract, ManyTakersAtOnceNeverGetTheSameNumber) {
  // 240 numbers for 8 takers, each on its own connection, asking for 1 to 3 at a time (1 + t % 3)
  // until an empty answer.
  constexpr int kNumbers = 240, kTakers = 8;
  ImportSummary summary;
  ASSERT_TRUE(store_->ImportPool("pool.csv", Pool("M-", kNumbers), 1000, summary).Ok());
  std::vector<std::vector<std::string>> got(kTakers);
  std::vector<std::thread> takers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kTakers; ++t) {
    takers.emplace_back([&, t] {
      std::unique_ptr<LineStore> own;  // a connection of its own, as another station has
      if (!LineStore::Open(address_, "taker", own).Ok()) return void(++failures);
      for (;;) {
        std::vector<TakenSerial> taken;
        const StoreStatus s = own->LeaseFree("st-" + std::to_string(t), "1-1", "l", 1 + t % 3, 2000, taken);
        if (s.code == StoreCode::kUnavailable) continue;  // SQLite: the other writers held the file too long
        if (!s.Ok()) return void(++failures);
        if (taken.empty()) return;
        for (const auto& n : taken) got[t].push_back(n.serial);
      }
    });
  }
  for (auto& t : takers) t.join();
  EXPECT_EQ(failures, 0);
  std::set<std::string> all;
  size_t total = 0;
  for (const auto& list : got) {
    total += list.size();
    all.insert(list.begin(), list.end());
  }
  // Together the two checks show that each number went out exactly once: the total shows none
  // lost, the set size shows none twice.
  EXPECT_EQ(total, static_cast<size_t>(kNumbers));
  EXPECT_EQ(all.size(), static_cast<size_t>(kNumbers));
}

}  // namespace tessel::testing
