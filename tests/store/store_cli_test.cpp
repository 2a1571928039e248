// `tessel results` and `tessel serials` on SQLite files, as a person runs them.
#include <gtest/gtest.h>

#include "cli/output_schema.h"
#include "store/store_rig.h"
#include "testing/run_program.h"
#include "testing/sn_file.h"

namespace tessel::testing {
namespace {

class StoreCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<LineStore> line;
    ASSERT_TRUE(LineStore::Open(SqliteAddress(path_), "tests", line).Ok());
    ResultRow failed = Row("r2", "station-2", 1714600000000, "fail");  // 2024-05-01T21:46:40Z
    failed.message = "=cmd, \"quoted\"";
    for (const ResultRow& r : {Row("r1", "station-1", 1714560000000), failed, Row("r3", "station-1", 1714700000000)})
      ASSERT_TRUE(line->InsertResult(r).Ok());
  }
  TempFolder folder_;
  std::string path_ = folder_ / "line.db";
  std::string db_ = "sqlite:" + path_;
};

TEST_F(StoreCli, ResultsAsATableCsvAndJsonFiltered) {
  ProgramRun run = RunTessel({"results", "--db", db_});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("ENDED                 STATION    LAYER  SERIAL  RESULT  TIME"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("2024-05-01T21:46:40Z  station-2  1-2    SN-r2   fail    1:01  update.img  1.2.03   write  "
                         "DOWNLOADIMAGE  =cmd, \"quoted\""),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("3 results: 2 passed, 1 failed"), std::string::npos);

  run = RunTessel({"results", "--db", db_, "--format", "csv", "--since", "2024-05-01T12:00", "--station", "station-2"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "result_id,station,layer,serial,chip,package,version,md5,started,ended,seconds,result,phase,step,code,"
            "message,flash_state,serial_lease\n"
            "r2,station-2,1-2,SN-r2,RK32,update.img,1.2.03,0123456789abcdef0123456789abcdef,"
            "2024-05-01T21:45:38.500Z,2024-05-01T21:46:40Z,61.500,fail,write,DOWNLOADIMAGE,-4,"
            "\"'=cmd, \"\"quoted\"\"\",half_written,\n");

  run = RunTessel({"results", "--db", db_, "--format", "json", "--since", "2024-05-02"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"result_id\":\"r3\""), std::string::npos);
  EXPECT_EQ(SchemaProblems(lines[0], "result_row"), "");

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"results", "--db", db_, "--format", "xml"}, {"results", "--since", "yesterday"}, {"results", "extra"}}) {
    run = RunTessel(bad);
    EXPECT_EQ(run.exitCode, 2) << bad[1];
  }
}

TEST_F(StoreCli, SerialsImportCountReleaseAndRefuse) {
  SnFile sn;
  sn.status = {1, 0, 0, 0, 0};
  const std::vector<uint8_t> bytes = sn.Bytes();
  WriteBytes(folder_ / "sn.dat", std::string(bytes.begin(), bytes.end()));
  ProgramRun run = RunTessel({"serials", "import", folder_ / "sn.dat", "--db", db_});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("imported 5 serial numbers"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("(4 free, 1 written)"), std::string::npos) << run.out;

  run = RunTessel({"serials", "import", folder_ / "sn.dat", "--db", db_});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("this pool was imported already"), std::string::npos) << run.err;

  {
    std::unique_ptr<LineStore> line;
    ASSERT_TRUE(LineStore::Open(SqliteAddress(path_), "tests", line).Ok());
    std::vector<TakenSerial> taken;
    ASSERT_TRUE(line->LeaseFree("dead-1", "", "", 2, 1714560000000, taken).Ok());
    ASSERT_TRUE(line->LeaseFree("dead-1", "1-4", "lease", 1, 1714560000000, taken).Ok());
  }
  run = RunTessel({"serials", "--db", db_});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("free     1\nleased   3\nwritten  1\nvoid     0\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("dead-1   1-4    1        2024-05-01T10:40:00Z  SN-0000003"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("dead-1   ahead  2"), std::string::npos) << run.out;

  run = RunTessel({"serials", "release", "--station", "dead-1", "--layer", "1-4", "--db", db_});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "released 1 serial numbers of station dead-1 on layer 1-4; they are free again\n");
  run = RunTessel({"serials", "release", "--station", "dead-1", "--db", db_});
  EXPECT_EQ(run.out, "released 2 serial numbers of station dead-1; they are free again\n");

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"serials", "release", "--db", db_}, {"serials", "import", "--db", db_}, {"serials", "drop", "--db", db_},
           {"serials", "--station", "x", "--db", db_}, {"serials", "--db", "mysql://x"}}) {
    run = RunTessel(bad);
    EXPECT_EQ(run.exitCode, 2) << bad[1] << " " << bad[2];
  }
}

}  // namespace
}  // namespace tessel::testing
