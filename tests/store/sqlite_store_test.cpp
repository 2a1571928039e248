// The store on SQLite files: the contract, the addresses and their
// passwords, reading pools, and a station over a line whose road can be cut.
#include <gtest/gtest.h>

#include "app/db_address.h"
#include "app/serial_import.h"
#include "store/line_store_contract.h"
#include "testing/sn_file.h"

namespace tessel::testing {

bool FreshDatabase(Backend, TempFolder& folder, DbAddress& address, std::string&) {
  address = SqliteAddress(folder / "line.db");
  return true;
}

INSTANTIATE_TEST_SUITE_P(Sqlite, LineStoreContract, ::testing::Values(Backend::kSqlite));

namespace {

TEST(DbAddress, NamesTheDatabaseAndNeverShowsAPassword) {
  const struct {
    const char* text;
    DbKind kind;
    const char* masked;
  } cases[] = {
      {"postgresql://line:s3cret@db1:5433/line?sslmode=verify-full", DbKind::kPostgres,
       "postgresql://line:***@db1:5433/line?sslmode=verify-full"},
      {"postgres://line@db1/line?password=s3cret&sslmode=require", DbKind::kPostgres,
       "postgres://line@db1/line?password=***&sslmode=require"},
      {"postgresql://a:b:c@d@[::1]/x", DbKind::kPostgres, "postgresql://a:***@[::1]/x"},
      {"host=db1 password='it\\'s s3cret' dbname=line", DbKind::kPostgres, "host=db1 password=*** dbname=line"},
      {"service=line", DbKind::kPostgres, "service=line"},
      {"sqlite:/var/lib/tessel/line.db", DbKind::kSqlite, "sqlite:/var/lib/tessel/line.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DbAddress a;
    std::string error;
    ASSERT_TRUE(ParseDbAddress(c.text, a, error)) << error;
    EXPECT_EQ(a.kind, c.kind);
    if (c.kind == DbKind::kSqlite) EXPECT_EQ(a.target, "/var/lib/tessel/line.db");
    else EXPECT_EQ(a.target, c.text);  // libpq gets the string as it is
    EXPECT_EQ(MaskedAddress(c.text), c.masked);
  }
  DbAddress a;
  std::string error;
  EXPECT_FALSE(ParseDbAddress("mysql://root:s3cret@db/x", a, error));
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  EXPECT_EQ(WithoutSecret("FATAL: s3cret and s3cret", "s3cret"), "FATAL: *** and ***");
}

TEST(PoolFiles, SnDatRecordsComeWithTheirUsedFlags) {
  TempFolder folder;
  SnFile sn;
  sn.status = {1, 0, 1, 0};
  sn.length = 12;  // "SN-0000001" padded with two zero bytes
  const std::vector<uint8_t> bytes = sn.Bytes();
  WriteBytes(folder / "sn.dat", std::string(bytes.begin(), bytes.end()));
  std::vector<PoolEntry> entries;
  std::string error;
  ASSERT_TRUE(ReadPoolFile(folder / "sn.dat", entries, error)) << error;
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].serial, "SN-0000000");
  EXPECT_TRUE(entries[0].used);
  EXPECT_EQ(entries[1].serial, "SN-0000001");
  EXPECT_FALSE(entries[1].used);
  EXPECT_TRUE(entries[2].used);

  std::vector<uint8_t> damaged = bytes;
  damaged.back() ^= 1;  // the record area's CRC no longer fits
  WriteBytes(folder / "damaged.dat", std::string(damaged.begin(), damaged.end()));
  EXPECT_FALSE(ReadPoolFile(folder / "damaged.dat", entries, error));
  EXPECT_NE(error.find("no usable sn.dat"), std::string::npos);
}

TEST(PoolFiles, CsvOfNumbers) {
  TempFolder folder;
  const struct {
    const char* text;
    std::vector<PoolEntry> entries;  // empty: refused
  } cases[] = {
      {"serial,state\r\nA1\r\n\"A,2\",used\r\n# a comment\r\n\r\n A3 ,1\r\nA4,free\r\n",
       {{"A1", false}, {"A,2", true}, {"A3", true}, {"A4", false}}},
      {"\xEF\xBB\xBFX1\nX2,0\n", {{"X1", false}, {"X2", false}}},
      {"A1,maybe\n", {}},
      {"A\x01", {}},
      {"# nothing\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteBytes(folder / "pool.csv", c.text);
    std::vector<PoolEntry> entries;
    std::string error;
    const bool read = ReadPoolFile(folder / "pool.csv", entries, error);
    EXPECT_EQ(read, !c.entries.empty()) << error;
    if (!read) continue;
    ASSERT_EQ(entries.size(), c.entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].serial, c.entries[i].serial);
      EXPECT_EQ(entries[i].used, c.entries[i].used);
    }
  }
}

// A station over an SQLite line whose road the test cuts.
class StationOnSqliteLine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<LineStore> line;
    ASSERT_TRUE(LineStore::Open(SqliteAddress(linePath_), "tests", line).Ok());
    ImportSummary summary;
    ASSERT_TRUE(line->ImportPool("pool.csv", Pool("S-", 8), clock_.now->load(), summary).Ok());
  }
  StationOptions Options(const std::string& station = "st-1") {
    StationOptions o;
    o.station = station;
    o.localFile = folder_ / (station + "-results.db");
    o.line = SqliteAddress(linePath_);
    o.leaseAhead = 3;
    o.clock = clock_.Fn();
    o.openLine = FlakySqliteLine(linePath_, faults_);
    return o;
  }
  StoreStatus Open(std::unique_ptr<StationStore>& out, const std::string& station = "st-1") {
    return StationStore::Open(Options(station), out);
  }
  SerialState LineState(const std::string& serial, SerialLease* lease = nullptr) {
    std::unique_ptr<LineStore> line;
    EXPECT_TRUE(LineStore::Open(SqliteAddress(linePath_), "tests", line).Ok());
    SerialState state = SerialState::kFree;
    SerialLease l;
    EXPECT_TRUE(line->SerialInfo(serial, state, l).Ok());
    if (lease) *lease = l;
    return state;
  }
  std::vector<ResultRow> LineResults() {
    std::unique_ptr<LineStore> line;
    EXPECT_TRUE(LineStore::Open(SqliteAddress(linePath_), "tests", line).Ok());
    std::vector<ResultRow> rows;
    EXPECT_TRUE(line->Results({}, rows).Ok());
    return rows;
  }

  TempFolder folder_;
  std::string linePath_ = folder_ / "line.db";
  FakeClock clock_;
  std::shared_ptr<LineFaults> faults_ = std::make_shared<LineFaults>();
};

TEST_F(StationOnSqliteLine, ADeviceLeasesItsNumberOnItsLayerAndTheLineHearsHowItEnded) {
  std::unique_ptr<StationStore> station;
  ASSERT_TRUE(Open(station).Ok());
  EXPECT_EQ(station->State().ready, 3);
  SerialLease a;
  ASSERT_TRUE(station->TakeSerial("1-1", a).Ok());
  EXPECT_EQ(a.serial, "S-0001");
  SerialLease onLine;
  EXPECT_EQ(LineState("S-0001", &onLine), SerialState::kLeased);
  EXPECT_EQ(onLine.station, "st-1");
  EXPECT_EQ(onLine.layer, "1-1");
  EXPECT_EQ(onLine.leaseId, a.leaseId);

  std::string id;
  ASSERT_TRUE(station->EndSerial(a, SerialEnd::kWritten, "r-a").Ok());
  ResultRow row = Row("", "", clock_.now->load());
  row.serial = a.serial;
  row.serialLease = a.leaseId;
  ASSERT_TRUE(station->RecordResult(row, &id).Ok());
  EXPECT_EQ(LineState("S-0001"), SerialState::kWritten);
  const std::vector<ResultRow> results = LineResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].resultId, id);
  EXPECT_EQ(results[0].station, "st-1");

  // No ID block got the next number: the next device gets it.
  SerialLease b, c;
  ASSERT_TRUE(station->TakeSerial("1-2", b).Ok());
  ASSERT_TRUE(station->EndSerial(b, SerialEnd::kUnused).Ok());
  ASSERT_TRUE(station->TakeSerial("1-3", c).Ok());
  EXPECT_EQ(c.serial, b.serial);
  EXPECT_NE(c.leaseId, b.leaseId);

  // Closing gives the unused numbers of the block back; c stays leased.
  station->Close();
  EXPECT_EQ(LineState(c.serial), SerialState::kLeased);
  EXPECT_EQ(LineState("S-0004"), SerialState::kFree);
  EXPECT_EQ(LineState("S-0005"), SerialState::kFree);
}

TEST_F(StationOnSqliteLine, TheLineAwayTheStationGoesOnFromItsBlockAndSendsEverythingOnceLater) {
  std::unique_ptr<StationStore> station;
  ASSERT_TRUE(Open(station).Ok());
  faults_->down = true;
  std::vector<std::string> ids;
  for (const char* layer : {"1-1", "1-2", "1-3"}) {
    SerialLease lease;
    ASSERT_TRUE(station->TakeSerial(layer, lease).Ok()) << layer;
    ASSERT_TRUE(station->EndSerial(lease, SerialEnd::kWritten, "").Ok());
    ResultRow row = Row("", "", clock_.now->load());
    row.serial = lease.serial;
    std::string id;
    ASSERT_TRUE(station->RecordResult(row, &id).Ok());
    ids.push_back(id);
  }
  SerialLease none;
  const StoreStatus empty = station->TakeSerial("1-4", none);
  EXPECT_EQ(empty.code, StoreCode::kUnavailable);
  EXPECT_NE(empty.message.find("leased ahead are used up"), std::string::npos) << empty.message;
  StationState state = station->State();
  EXPECT_TRUE(state.lineAway);
  EXPECT_EQ(state.unsentResults, 3);
  EXPECT_TRUE(LineResults().empty());

  // Back, but the first answers get lost on the way: sent again, kept once.
  faults_->down = false;
  faults_->lostReplies = 2;
  clock_.Advance(6000);
  for (int i = 0; i < 4 && !station->Sync().Ok(); ++i) clock_.Advance(6000);
  state = station->State();
  EXPECT_EQ(state.unsentResults + state.unsentChanges, 0);
  EXPECT_FALSE(state.lineAway);
  std::vector<std::string> sent;
  for (const ResultRow& r : LineResults()) sent.push_back(r.resultId);
  std::sort(sent.begin(), sent.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(sent, ids);
  for (const char* serial : {"S-0001", "S-0002", "S-0003"}) EXPECT_EQ(LineState(serial), SerialState::kWritten);
  SerialLease next;
  ASSERT_TRUE(station->TakeSerial("1-4", next).Ok());
  EXPECT_EQ(next.serial, "S-0004");
}

TEST_F(StationOnSqliteLine, ANumberReleasedMeanwhileIsNotGiven) {
  std::unique_ptr<StationStore> station;
  ASSERT_TRUE(Open(station).Ok());
  {
    std::unique_ptr<LineStore> line;
    ASSERT_TRUE(LineStore::Open(SqliteAddress(linePath_), "tests", line).Ok());
    int64_t freed = 0;
    ASSERT_TRUE(line->Release("st-1", std::nullopt, freed).Ok());
    EXPECT_EQ(freed, 3);
    std::vector<TakenSerial> taken;  // another station takes them
    ASSERT_TRUE(line->LeaseFree("st-2", "", "", 3, 0, taken).Ok());
    EXPECT_EQ(taken.size(), 3u);
  }
  SerialLease lease;
  ASSERT_TRUE(station->TakeSerial("1-1", lease).Ok());
  EXPECT_EQ(lease.serial, "S-0004");
  EXPECT_EQ(station->State().conflicts, 3);
}

TEST_F(StationOnSqliteLine, OpeningRefusesALineNeverReachedAndAFileOfAnotherStation) {
  faults_->down = true;
  std::unique_ptr<StationStore> station;
  StoreStatus opened = Open(station);
  EXPECT_EQ(opened.code, StoreCode::kFailed);
  faults_->down = false;
  ASSERT_TRUE(Open(station).Ok());
  faults_->down = true;
  station.reset();  // the line away: the block stays in the file
  ASSERT_TRUE(Open(station).Ok()) << "a known line may be away";
  EXPECT_TRUE(station->State().lineAway);
  EXPECT_EQ(station->State().ready, 3);
  station.reset();
  StationOptions other = Options("st-2");
  other.localFile = folder_ / "st-1-results.db";
  opened = StationStore::Open(other, station);
  EXPECT_EQ(opened.code, StoreCode::kFailed);
  EXPECT_NE(opened.message.find("of station st-1"), std::string::npos) << opened.message;
}

TEST_F(StationOnSqliteLine, WhenThePoolIsUsedUpTheStationSaysSo) {
  std::unique_ptr<StationStore> station;
  ASSERT_TRUE(Open(station).Ok());
  SerialLease lease;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(station->TakeSerial("1-1", lease).Ok());
    ASSERT_TRUE(station->EndSerial(lease, SerialEnd::kWritten).Ok());
  }
  const StoreStatus none = station->TakeSerial("1-1", lease);
  EXPECT_EQ(none.code, StoreCode::kNoneLeft);
  EXPECT_EQ(none.message, "no free serial number is left in the line's pool");
}

TEST(StationAlone, ResultsStayInTheLocalFile) {
  TempFolder folder;
  StationOptions o;
  o.station = "desk";
  o.localFile = folder / "results.db";
  std::unique_ptr<StationStore> station;
  ASSERT_TRUE(StationStore::Open(o, station).Ok());
  ASSERT_TRUE(station->RecordResult(Row("r1", "", 1000)).Ok());
  ASSERT_TRUE(station->RecordResult(Row("r1", "", 1000)).Ok());
  SerialLease lease;
  EXPECT_EQ(station->TakeSerial("1-1", lease).code, StoreCode::kFailed);
  std::vector<ResultRow> rows;
  ASSERT_TRUE(station->Local().Results({}, rows).Ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].station, "desk");
  EXPECT_EQ(station->State().unsentResults, 0);
}

}  // namespace
}  // namespace tessel::testing
