// The firmware service's own rules: its catalogue, its refusals and its
// package ranges (the client's tests cover the answers it gives).
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "fwservice/catalogue.h"
#include "service_rig.h"
#include "testing/temp_folder.h"

namespace tessel::fwservice {
namespace {

using testing::TempFolder;
using testing::WriteBytes;

// Each case is a catalogue text that Load must reject. The expected fragment names the JSON place
// of the fault, such as packages[1] for a duplicate prefix, which is only caught at the second
// entry. An extra key like "size" counts as a refusal, not something ignored.
TEST(Catalogue, RefusesWhatItCannotServeAndNamesThePlace) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {"{\"packages\": [", "not JSON at byte"},
      {"{\"list\": []}", "needs an object with the array \"packages\""},
      {R"({"packages": [{"prefix": "A", "version": "1", "file": "a.img", "size": 3}]})", "packages[0].size: unknown key"},
      {R"({"packages": [{"version": "1", "file": "a.img"}]})", "packages[0]: \"prefix\" is missing"},
      {R"({"packages": [{"prefix": "A", "file": "a.img"}]})", "packages[0]: \"version\" is missing or empty"},
      {R"({"packages": [{"prefix": "A", "version": "1", "file": "../a.img"}]})", "packages[0].file: must be a file name"},
      {R"({"packages": [{"prefix": "A", "version": "1", "file": "sub/a.img"}]})", "packages[0].file: must be a file name"},
      {R"({"packages": [{"prefix": "A", "version": 1, "file": "a.img"}]})", "packages[0].version: must be a text"},
      {R"({"packages": [{"prefix": "A", "version": "1", "file": "a.img"},
                        {"prefix": "A", "version": "2", "file": "b.img"}]})", "packages[1]: the prefix \"A\" is listed twice"},
  };
  // A fresh folder and Catalogue for each case, so neither a file nor loaded state carries over
  // from one case into the next.
  for (const Case& c : cases) {
    TempFolder dir;
    WriteBytes(dir / "catalogue.json", c.json);
    Catalogue catalogue;
    std::string error;
    EXPECT_FALSE(catalogue.Load(dir.Path(), error)) << c.json;
    // Only a fragment is matched, so the message may carry more, such as the byte offset after
    // "not JSON at byte".
    EXPECT_NE(error.find(c.error), std::string::npos) << c.json << " gave: " << error;
  }
}

// The empty prefix matches every serial and acts as the fallback. "TSL2025" matches "" and "TSL"
// but not "TSL2026", so it gets 1.0. "TS" matches only "", so it gets 0.9.
TEST(Catalogue, TheLongestMatchingPrefixWins) {
  TempFolder dir;
  WriteBytes(dir / "catalogue.json", R"({"packages": [
      {"prefix": "", "version": "0.9", "file": "any.img"},
      {"prefix": "TSL", "version": "1.0", "file": "tsl.img"},
      {"prefix": "TSL2026", "version": "2.0", "file": "tsl2026.img"}]})");
  Catalogue catalogue;
  std::string error;
  ASSERT_TRUE(catalogue.Load(dir.Path(), error)) << error;
  const std::pair<const char*, const char*> cases[] = {
      {"TSL2026000101", "2.0"}, {"TSL2025", "1.0"}, {"TSL", "1.0"}, {"XYZ", "0.9"}, {"TS", "0.9"}};
  for (const auto& [serial, version] : cases) {
    const auto entry = catalogue.Find(serial);
    ASSERT_TRUE(entry) << serial;
    EXPECT_EQ(entry->version, version) << serial;
  }
}

// Three packages: a 10000-byte one, one listed but whose file is deleted before the start, and one
// of zero bytes.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = rig_.AddPackage("TSL", "1.0", "p.img", 10000);
    rig_.AddPackage("GONE", "1.0", "gone.img", 10);
    rig_.AddPackage("EMPTY", "1.0", "empty.img", 0);
    ::unlink((rig_.CatalogueFolder() + "gone.img").c_str());
    // The catalogue is loaded only here, after gone.img was deleted. Loading still succeeds, and
    // the missing file shows up later as code 1003 and as a 404.
    rig_.Start();
    client_ = std::make_unique<httplib::Client>(rig_.Service().BaseUrl());
    // The client trusts only the rig's throw-away CA, and verification is switched on, so the test
    // fails if the service does not present the rig's certificate.
    client_->set_ca_cert_path(rig_.CaFile().c_str());
    client_->enable_server_certificate_verification(true);
  }
  std::string Query(const std::string& form) {
    auto res = client_->Post("/v1/tessel/full/version.do", form, "application/x-www-form-urlencoded");
    // On a transport failure this returns text naming the error, so EXPECT_EQ prints why instead
    // of dereferencing an empty result.
    return res ? res->body : "no answer: " + httplib::to_string(res.error());
  }

  testing::ServiceRig rig_;
  std::string package_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ServiceTest, RefusalsCarryTheirCodes) {
  EXPECT_EQ(Query("x=1"), R"j({"code":1002,"msg":"the request carries no serial number (form value sn)"})j");
  EXPECT_EQ(Query("sn="), R"j({"code":1002,"msg":"the request carries no serial number (form value sn)"})j");
  EXPECT_EQ(Query("sn=ABC"), R"j({"code":1001,"msg":"no firmware for the serial number ABC"})j");
  EXPECT_EQ(Query("sn=GONE1"), R"j({"code":1003,"msg":"the firmware package for this serial number is not available"})j");
  // The count includes refused queries: four posts, four counted.
  EXPECT_EQ(rig_.Service().VersionQueries(), 4);
}

TEST_F(ServiceTest, PackagesComeWithTheirLengthAndByRangeOutsideTheCatalogueNothing) {
  auto whole = client_->Get("/v1/tessel/packages/p.img");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->get_header_value("Content-Length"), "10000");
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_TRUE(whole->body == package_);

  // Ranges as they are asked, and as they must be answered for a file of 10000 bytes.
  struct Range {
    const char* asked;
    int status;
    const char* contentRange;
    size_t from, length;
  };
  const Range ranges[] = {
      {"bytes=9990-", 206, "bytes 9990-9999/10000", 9990, 10},
      {"bytes=9990-20000", 206, "bytes 9990-9999/10000", 9990, 10},
      {"bytes=-10", 206, "bytes 9990-9999/10000", 9990, 10},
      {"bytes=-20000", 206, "bytes 0-9999/10000", 0, 10000},
      {"bytes=10000-", 416, "bytes */10000", 0, 0},
      {"bytes=0-1,5-6", 200, "", 0, 10000},
  };
  // This starts with the whole GET above. The ranges add 10+10+10+10000+0+10000, so BytesSent must
  // be 30030: a 416 adds nothing, and a multi-range request counts as a full send.
  uint64_t sent = 10000;
  for (const Range& r : ranges) {
    auto res = client_->Get("/v1/tessel/packages/p.img", {{"Range", r.asked}});
    ASSERT_TRUE(res) << r.asked;
    EXPECT_EQ(res->status, r.status) << r.asked;
    EXPECT_EQ(res->get_header_value("Content-Range"), r.contentRange) << r.asked;
    // For the 416 case, from 0 and length 0 make this expect an empty body.
    EXPECT_TRUE(res->body == package_.substr(r.from, r.length)) << r.asked;
    sent += r.length;
  }
  EXPECT_EQ(rig_.Service().BytesSent("p.img"), sent);

  // An empty package has no bytes a range could name, not even the last ones.
  for (const char* asked : {"bytes=0-", "bytes=-10"}) {
    auto res = client_->Get("/v1/tessel/packages/empty.img", {{"Range", asked}});
    ASSERT_TRUE(res) << asked;
    EXPECT_EQ(res->status, 416) << asked;
    EXPECT_EQ(res->get_header_value("Content-Range"), "bytes */0") << asked;
  }

  // Only the catalogue's files, never a path out of its folder.
  for (const char* path : {"/v1/tessel/packages/catalogue.json", "/v1/tessel/packages/..%2Fcerts%2Fserver-key.pem",
                           "/v1/tessel/packages/gone.img"}) {
    // The percent-encoded "..%2F" path must not be decoded into a path out of the folder.
    // catalogue.json lies in the folder but is not a package, and gone.img is listed but absent.
    // All three must give 404.
    auto res = client_->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
}

}  // namespace
}  // namespace tessel::fwservice
