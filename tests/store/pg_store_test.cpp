// The store on a real PostgreSQL server that this program starts once: the
// contract, logins that must fail clearly (and never show a password),
// libpq's password and service files, the server away and restarted under a
// working line, and a station killed with its leases.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "store/line_store_contract.h"
#include "store/pg_cluster.h"

namespace tessel::testing {

// The contract fixture calls this; backend and folder are unused because each test gets a new
// database on the shared cluster, and having no cluster means a skip with its reason.
bool FreshDatabase(Backend, TempFolder&, DbAddress& address, std::string& skip) {
  PgCluster* cluster = PgCluster::Shared();
  if (cluster == nullptr) {
    skip = PgCluster::SkipReason();
    return false;
  }
  address = DbAddress{DbKind::kPostgres, cluster->Url(cluster->FreshDatabase())};
  return true;
}

// This program runs the contract on PostgreSQL only.
INSTANTIATE_TEST_SUITE_P(Postgres, LineStoreContract, ::testing::Values(Backend::kPostgres));

namespace {

// Gives each test a fresh database on the shared cluster, holding pool_ numbers from L-0001 on,
// imported before the test starts.
class PgLine : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = PgCluster::Shared();
    if (cluster_ == nullptr) GTEST_SKIP() << PgCluster::SkipReason();
    database_ = cluster_->FreshDatabase();
    url_ = cluster_->Url(database_);
    std::unique_ptr<LineStore> line;
    ASSERT_TRUE(LineStore::Open(Line(), "tests", line).Ok());
    ImportSummary summary;
    ASSERT_TRUE(line->ImportPool("pool.csv", Pool("L-", pool_), 0, summary).Ok());
  }
  DbAddress Line() const { return DbAddress{DbKind::kPostgres, url_}; }
  std::unique_ptr<LineStore> OpenLine() {
    std::unique_ptr<LineStore> line;
    EXPECT_TRUE(LineStore::Open(Line(), "tests", line).Ok());
    return line;
  }
  // Each station gets its own local file in the temporary folder and the fake clock, so retry
  // pauses pass only when a test advances it.
  StationOptions Options(const std::string& station, int ahead = 4) {
    StationOptions o;
    o.station = station;
    o.localFile = folder_ / (station + ".db");
    o.line = Line();
    o.leaseAhead = ahead;
    o.clock = clock_.Fn();
    return o;
  }
  // The server is started again whatever the test did to it.
  void TearDown() override {
    // The cluster is shared by the whole program, so a test that left it stopped would break every
    // later test.
    if (cluster_ && stopped_) cluster_->Begin();
  }

  PgCluster* cluster_ = nullptr;
  TempFolder folder_;
  FakeClock clock_;
  std::string database_, url_;
  int pool_ = 40;
  bool stopped_ = false;
};

TEST_F(PgLine, AWrongAddressOrPasswordIsAClearErrorBeforeAnythingIsDone) {
  const std::string wrong = "Wrong-Pass-9d21";
  const std::string base = "/" + database_ + "?host=" + cluster_->SocketDir() + "&port=" + std::to_string(cluster_->Port());
  // Each URL must fail at Open with its own message: a wrong password by URL or by keywords, a
  // wrong password on a missing database (still the password message), the trusted user on a
  // missing database (no password asked, so the database message), a bad port and an sslmode
  // option.
  const struct {
    std::string url;
    const char* says;
  } cases[] = {
      {"postgresql://pwuser:" + wrong + "@" + base, "password authentication failed for user \"pwuser\""},
      {"host=" + cluster_->SocketDir() + " port=" + std::to_string(cluster_->Port()) + " user=pwuser password='" +
           wrong + "' dbname=" + database_,
       "password authentication failed"},
      {"postgresql://pwuser:" + wrong + "@/nosuchdb?host=" + cluster_->SocketDir() + "&port=" +
           std::to_string(cluster_->Port()),
       "password authentication failed"},
      {"postgresql://tessel:" + wrong + "@/nosuchdb?host=" + cluster_->SocketDir() + "&port=" +
           std::to_string(cluster_->Port()),
       "database \"nosuchdb\" does not exist"},
      {"postgresql://pwuser:" + wrong + "@" + base + "&port=99x", "invalid integer value \"99x\""},
      {"postgresql://pwuser:" + wrong + "@" + base + "&sslmode=verify-full", "sslmode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::unique_ptr<StationStore> station;
    StationOptions o = Options("st-1");
    o.line = DbAddress{DbKind::kPostgres, c.url};
    const StoreStatus opened = StationStore::Open(o, station);
    EXPECT_EQ(opened.code, StoreCode::kFailed);
    EXPECT_NE(opened.message.find(c.says), std::string::npos) << opened.message;
    EXPECT_EQ(opened.message.find(wrong), std::string::npos) << opened.message;
    // The command-line tool must fail the same way, with exit code 1.
    const ProgramRun run = RunTessel({"serials", "--db", c.url});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // find returns npos when the text is absent; the sum equals 2 * npos only when both finds are
    // npos, so the password appears on neither stream.
    EXPECT_EQ(run.err.find(wrong) + run.out.find(wrong), 2 * std::string::npos) << run.err;
  }
  SerialCounts counts;
  ASSERT_TRUE(OpenLine()->Counts(counts).Ok());
  EXPECT_EQ(counts.free, pool_);  // nothing leased by the stations that were refused
}

TEST_F(PgLine, LibpqsPasswordFileAndServiceFileWork) {
  const std::string passfile = folder_ / "pgpass";
  WriteBytes(passfile, "*:*:*:pwuser:" + std::string(kPwUserPassword) + "\n");
  ::chmod(passfile.c_str(), 0600);
  const std::string services = folder_ / "pg_service.conf";
  WriteBytes(services, "[line]\nhost=" + cluster_->SocketDir() + "\nport=" + std::to_string(cluster_->Port()) +
                           "\nuser=pwuser\ndbname=" + database_ + "\n");
  ScopedEnv pass("PGPASSFILE", passfile.c_str());
  ScopedEnv service("PGSERVICEFILE", services.c_str());
  // The same database reached three ways: a URL with no password, a bare service name and a URL
  // naming the service, each resting on the files above.
  for (const std::string url : {"postgresql://pwuser@/" + database_ + "?host=" + cluster_->SocketDir() + "&port=" +
                                    std::to_string(cluster_->Port()),
                                std::string("service=line"), std::string("postgresql:///?service=line")}) {
    SCOPED_TRACE(url);
    std::unique_ptr<LineStore> line;
    const StoreStatus opened = LineStore::Open(DbAddress{DbKind::kPostgres, url}, "tests", line);
    ASSERT_TRUE(opened.Ok()) << opened.message;
    SerialCounts counts;
    ASSERT_TRUE(line->Counts(counts).Ok());
    EXPECT_EQ(counts.free, pool_);
    const ProgramRun run = RunTessel({"serials", "--db", url}, {{"PGPASSFILE", passfile}, {"PGSERVICEFILE", services}});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // 40 free is the whole pool_, with nothing leased yet.
    EXPECT_NE(run.out.find("free     40\n"), std::string::npos) << run.out;
  }
}

TEST_F(PgLine, TheServerAwayTheStationGoesOnFromItsBlockAndEveryResultArrivesOnce) {
  std::unique_ptr<StationStore> station;
  // Leasing five ahead leaves a block of five after the first device, enough for five devices
  // while the server is stopped.
  ASSERT_TRUE(StationStore::Open(Options("st-1", 5), station).Ok());
  std::set<std::string> ids;
  const auto device = [&](const std::string& layer) {
    SerialLease lease;
    const StoreStatus taken = station->TakeSerial(layer, lease);
    if (!taken.Ok()) return taken;
    EXPECT_TRUE(station->EndSerial(lease, SerialEnd::kWritten).Ok());
    // An empty id lets RecordResult make one; it is returned through id and collected so it can be
    // matched against the line later.
    ResultRow row = Row("", "", clock_.now->load());
    row.serial = lease.serial;
    row.serialLease = lease.leaseId;
    std::string id;
    EXPECT_TRUE(station->RecordResult(row, &id).Ok());
    ids.insert(id);
    return taken;
  };
  ASSERT_TRUE(device("1-1").Ok());
  ASSERT_TRUE(cluster_->Stop());
  stopped_ = true;
  for (const char* layer : {"1-2", "1-3", "1-4", "1-5", "1-6"}) ASSERT_TRUE(device(layer).Ok()) << layer;
  const StoreStatus empty = device("1-7");
  // The sixth device offline finds the block empty and gets kUnavailable, not kNoneLeft.
  EXPECT_EQ(empty.code, StoreCode::kUnavailable) << empty.message;
  // Five are queued: the first device's result reached the line while the server was up.
  EXPECT_EQ(station->State().unsentResults, 5);

  ASSERT_TRUE(cluster_->Begin());
  stopped_ = false;
  clock_.Advance(60000);  // the line is asked again after its pause
  ASSERT_TRUE(station->Sync().Ok()) << station->State().lineError;
  ASSERT_TRUE(device("1-7").Ok());
  std::vector<ResultRow> rows;
  ASSERT_TRUE(OpenLine()->Results({}, rows).Ok());
  std::set<std::string> onLine;
  for (const auto& r : rows) onLine.insert(r.resultId);
  EXPECT_EQ(rows.size(), 7u);
  // The line holds exactly the seven ids the station handed out.
  EXPECT_EQ(onLine, ids);
  SerialCounts counts;
  ASSERT_TRUE(OpenLine()->Counts(counts).Ok());
  EXPECT_EQ(counts.written, 7);
}

TEST_F(PgLine, AServerRestartedUnderAWorkingLineLosesNothingAndDoublesNothing) {
  // Three stations of four devices each take numbers until the pool is used up.
  constexpr int kStations = 3, kDevices = 4;
  // Three stations with twelve device threads in all, so the restart comes while several calls are
  // running on the line.
  std::vector<std::unique_ptr<StationStore>> stations(kStations);
  for (int s = 0; s < kStations; ++s) {
    StationOptions o = Options("st-" + std::to_string(s), 3);
    // No fake clock and no retry pause, so every call tries the line and some of them meet the
    // restart itself.
    o.clock = nullptr;
    o.retryMs = 0;  // ask the line again at every call
    ASSERT_TRUE(StationStore::Open(o, stations[s]).Ok());
  }
  std::mutex lock;
  std::vector<std::string> serials, ids;
  std::atomic<int> done{0}, failures{0};
  std::vector<std::thread> devices;
  for (int s = 0; s < kStations; ++s) {
    for (int d = 0; d < kDevices; ++d) {
      devices.emplace_back([&, s, d] {
        const std::string layer = "1-" + std::to_string(d + 1);
        for (;;) {
          SerialLease lease;
          const StoreStatus taken = stations[s]->TakeSerial(layer, lease);
          if (taken.code == StoreCode::kNoneLeft) return;
          if (taken.code == StoreCode::kUnavailable) {
            std::this_thread::yield();  // the server restarts; the block is used up
            continue;
          }
          if (!taken.Ok() || !stations[s]->EndSerial(lease, SerialEnd::kWritten).Ok()) return void(++failures);
          ResultRow row = Row("", "", 1000 + done);
          row.layer = layer;
          row.serial = lease.serial;
          std::string id;
          if (!stations[s]->RecordResult(row, &id).Ok()) return void(++failures);
          std::lock_guard hold(lock);
          serials.push_back(lease.serial);
          ids.push_back(id);
          ++done;
        }
      });
    }
  }
  while (done < pool_ / 3) std::this_thread::yield();
  EXPECT_TRUE(cluster_->Restart());
  for (auto& t : devices) t.join();
  EXPECT_EQ(failures, 0);
  for (auto& s : stations) {
    // Sync(true) sends whatever the restart left queued; afterwards no station may hold unsent
    // results or changes.
    ASSERT_TRUE(s->Sync(true).Ok());
    EXPECT_EQ(s->State().unsentResults + s->State().unsentChanges, 0);
  }
  std::set<std::string> distinct(serials.begin(), serials.end());
  // No serial went to two devices.
  EXPECT_EQ(distinct.size(), serials.size());
  std::vector<ResultRow> rows;
  ASSERT_TRUE(OpenLine()->Results({}, rows).Ok());
  std::set<std::string> onLine, expected(ids.begin(), ids.end());
  for (const auto& r : rows) onLine.insert(r.resultId);
  EXPECT_EQ(rows.size(), ids.size());
  EXPECT_EQ(onLine, expected);
  SerialCounts counts;
  ASSERT_TRUE(OpenLine()->Counts(counts).Ok());
  // Every device that got a number wrote it, so the written count equals the serials collected.
  EXPECT_EQ(counts.written, static_cast<int64_t>(serials.size()));
  // A lease whose answer the restart swallowed stays leased, never given.
  EXPECT_EQ(counts.written + counts.leased + counts.free, pool_);
}

TEST_F(PgLine, AKilledStationsLeasesStayUntilAPersonReleasesThem) {
  std::string leased;
  // Runs the lease_taker helper; when it prints its LEASED line the callback notes the number and
  // kills it with SIGKILL, so the station ends without returning anything.
  const ProgramRun dead = RunProgram(
      {BuildDir() + "/tests/store_lease_taker", url_, folder_ / "dead.db", "dead-1", "1-1"}, {},
      [&](const std::string& line, pid_t pid) {
        if (line.rfind("LEASED ", 0) != 0) return;
        leased = line.substr(7);
        ::kill(pid, SIGKILL);
      });
  // The dead station took the first number of the pool.
  ASSERT_EQ(leased, "L-0001") << dead.err;
  std::vector<StationLeases> leases;
  ASSERT_TRUE(OpenLine()->Leases(leases).Ok());
  // Two rows for dead-1: a block of four leased ahead on no layer, and L-0001 on 1-1; sinceMs is
  // copied from the read rows, so only the other fields are compared.
  EXPECT_EQ(leases, (std::vector<StationLeases>{{"dead-1", "", 4, leases.at(0).sinceMs, ""},
                                                {"dead-1", "1-1", 1, leases.at(1).sinceMs, "L-0001"}}));

  // Another station runs the pool dry around them.
  std::unique_ptr<StationStore> alive;
  ASSERT_TRUE(StationStore::Open(Options("alive", 2), alive).Ok());
  std::set<std::string> given;
  SerialLease lease;
  StoreStatus taken;
  // alive leases two ahead and writes each number until the pool runs dry.
  while ((taken = alive->TakeSerial("2-1", lease)).Ok()) {
    given.insert(lease.serial);
    ASSERT_TRUE(alive->EndSerial(lease, SerialEnd::kWritten).Ok());
  }
  EXPECT_EQ(taken.code, StoreCode::kNoneLeft);
  // Its number on 1-1 and the four it had leased ahead again after taking it.
  EXPECT_EQ(given.size(), static_cast<size_t>(pool_ - 5));
  for (const char* held : {"L-0001", "L-0002", "L-0003", "L-0004", "L-0005"}) EXPECT_EQ(given.count(held), 0u) << held;

  ProgramRun run = RunTessel({"serials", "--db", url_});
  // The listing still shows dead-1 holding one number on 1-1.
  EXPECT_NE(run.out.find("dead-1   1-1    1"), std::string::npos) << run.out;
  run = RunTessel({"serials", "release", "--station", "dead-1", "--layer", "1-1", "--db", url_});
  // Releasing one layer frees only its number; releasing with no layer then frees the remaining
  // block of four.
  EXPECT_EQ(run.out, "released 1 serial numbers of station dead-1 on layer 1-1; they are free again\n") << run.err;
  run = RunTessel({"serials", "release", "--station", "dead-1", "--db", url_});
  EXPECT_EQ(run.out, "released 4 serial numbers of station dead-1; they are free again\n") << run.err;
  int after = 0;
  while (alive->TakeSerial("2-1", lease).Ok()) {
    ++after;
    ASSERT_TRUE(alive->EndSerial(lease, SerialEnd::kWritten).Ok());
  }
  // All five released numbers reach alive afterwards.
  EXPECT_EQ(after, 5);
}

}  // namespace
}  // namespace tessel::testing
