// The firmware service client against the real service over HTTPS on the
// loopback: the query's result codes and log lines, the download with its
// progress, digest check, resume and cancel, and the download folder.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "app/event_queue.h"
#include "app/firmware_query.h"
#include "app/fw_service_client.h"
#include "service_rig.h"
#include "support/log_file.h"
#include "testing/hang_guard.h"
#include "testing/test_files.h"

namespace tessel {
namespace {

using testing::DownloadEvents;
using testing::ReadBytes;
using testing::ServiceRig;
using testing::TempFolder;
using testing::WriteBytes;

// Hashes the bytes with OpenSSL's MD5 and writes the 16-byte digest as 32 lowercase hex
// characters, high nibble first. For example, byte 0xAB gives b >> 4 = 10 and b & 15 = 11, which
// become "ab". The result has the same form as the md5 field of a service reply.
std::string Md5Of(const std::string& bytes) {
  unsigned char digest[16];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : digest) text += {kHex[b >> 4], kHex[b & 15]};
  return text;
}

// The cast to unsigned char keeps negative char values away from std::toupper, where they are
// undefined. This helper checks that a digest given in capitals still matches.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Checks only that the path exists, not whether it can be read. The tests use it to tell whether
// the package or its partial file was left behind.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A loopback port that was free a moment ago and that nobody listens on.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays zero from the value-initialisation, so bind lets the kernel choose a port and
  // getsockname reads back which one. The socket is closed before returning, so connecting to the
  // port is refused. The function returns -1 if bind or getsockname fails.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// Each test gets its own service rig holding one package, a temporary log folder and download
// folder, an application log and an event queue for download events. Nothing carries over from one
// test to the next.
class FwClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 300 * 1024 + 17 = 307217 bytes. The extra 17 keep the size off a whole number of kibibytes.
    package_ = rig_.AddPackage("TSL2026", "1.2.3", "tessel-1.2.3.img", 300 * 1024 + 17);
  }

  // Passing the rig's CA file lets the client verify the rig's HTTPS certificate.
  FwServiceSettings Settings() const { return {rig_.Service().VersionUrl(), rig_.CaFile()}; }
  std::vector<std::string> LogLines() const { return testing::LogTexts(logDir_.Path(), "AppLog"); }
  // Matches any substring of any line in the fixture's application log, so a test only needs to
  // name the distinctive part of a line.
  bool Logged(const std::string& text) const {
    for (const auto& line : LogLines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // A reply the service would give for the catalogue's package.
  ServiceReply PackageReply(const std::string& file = "tessel-1.2.3.img") const {
    ServiceReply reply;
    reply.code = 0;
    reply.version = "1.2.3";
    reply.packageUrl = rig_.Service().PackageUrl(file);
    // The digest is always that of package_, whatever file is named. Asking for another file
    // therefore yields a reply whose digest cannot match what the service serves.
    reply.md5 = Md5Of(package_);
    return reply;
  }
  // Downloads into the folder and waits for the end event.
  void Download(FwServiceClient& client, const ServiceReply& reply, DownloadEvents& events) {
    ASSERT_TRUE(client.StartDownload(reply, Path(), queue_));
    ASSERT_TRUE(events.WaitForEnd());
  }
  // The destination is named after the reply's version, as QueryFirmwareVersion does it further
  // down.
  std::string Path() const { return downloads_ / "1.2.3.img"; }
  // Downloads the package with a new client: it must end complete, pass its
  // digest check and be the package.
  void ExpectPackageDownloaded() {
    FwServiceClient client(Settings(), &log_);
    DownloadEvents events(queue_);
    const ServiceReply reply = PackageReply();
    Download(client, reply, events);
    // An end event with lParam 100 marks a finished transfer, and its text carries the digest of
    // the received bytes. That text is handed to CheckDownload, which places the file under
    // Path().
    ASSERT_EQ(events.Last().lParam, 100) << events.Last().text;
    EXPECT_TRUE(client.CheckDownload(reply, Path(), events.Last().text).ok);
    EXPECT_TRUE(ReadBytes(Path()) == package_);
  }

  // Fields are built in declaration order, so logDir_ must stay above log_: log_'s initializer
  // reads logDir_.Path().
  ServiceRig rig_;
  std::string package_;
  TempFolder logDir_;
  TempFolder downloads_;
  LogFile log_{logDir_.Path(), "AppLog", true};
  EventQueue queue_;
};

// ---- the version query ----

TEST_F(FwClientTest, FullReplyGivesTheVersionUrlAndMd5) {
  rig_.Start();
  FwServiceClient client(Settings(), &log_);
  std::string url, version, md5;
  EXPECT_EQ(client.GetFwDLUrlBySN("TSL2026000101", url, version, md5), 0);
  EXPECT_EQ(version, "1.2.3");
  EXPECT_EQ(url, rig_.Service().BaseUrl() + "/v1/tessel/packages/tessel-1.2.3.img");
  EXPECT_EQ(md5, Md5Of(package_));
  EXPECT_TRUE(Logged("[CBrennixDlg::GetFwDLUrlBySN--7015]INFO:Post URL And Field:" + rig_.Service().VersionUrl() +
                     ":sn=TSL2026000101"));
  // Service code 1000 is the one accepted value. It maps to result 0, as the cases of
  // ResultCodesOfOddReplies show.
  EXPECT_TRUE(Logged("[CBrennixDlg::GetFwDLUrlBySN--7053]INFO:Json Parse OK, JsonPacket = {\"code\":1000"));
}

TEST_F(FwClientTest, TheServiceSeesAPostWithTheHeaderAndTheSerialEncoded) {
  rig_.Start();
  FwServiceClient client(Settings(), &log_);
  // The space, plus sign, ampersand and equals sign each go out percent-encoded (%20, %2B, %26,
  // %3D). The service therefore decodes exactly the original serial, and none of the characters
  // splits the form field.
  const std::string serial = "TSL2026 A+B&C=D";
  client.Query(serial);
  const auto request = rig_.Service().LastVersionRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(request.body, "sn=TSL2026%20A%2BB%26C%3DD");
  EXPECT_TRUE(request.hasSerial);
  EXPECT_EQ(request.serial, serial);
}

// Replies of a service that answers otherwise than the catalogue would, and
// the code and log line each one gives.
TEST_F(FwClientTest, ResultCodesOfOddReplies) {
  // Expected results by case: 0 for an accepted reply, 1 for an HTTP status other than 200 or 201,
  // -3 when the code is not the number 1000, -1 when the reply is not JSON, -2 when the body or
  // one of its fields is missing or invalid, and 2 when the transfer itself fails.
  struct Case {
    const char* name;
    int status;
    std::string body;
    int code;
    const char* line;  // a log line that must be there
  };
  // A body with all three fields valid. Each case breaks one thing around it.
  const std::string good = R"("body":{"version":"2.0","packageUrl":"https://h/p.img","md5":"0123456789abcdef0123456789abcdef"})";
  const std::vector<Case> cases = {
      {"full reply", 200, "{\"code\":1000," + good + "}", 0, "INFO:Json Parse OK"},
      {"201 accepted", 201, "{\"code\":1000," + good + "}", 0, "INFO:Json Parse OK"},
      {"204", 204, "", 1, "ERROR:curl_easy_getinfo Failed, retCode = 0, HttpCode = 204"},
      {"500", 500, "{\"code\":1000," + good + "}", 1, "HttpCode = 500"},
      {"refused with a full body", 200, "{\"code\":1001," + good + "}", -3, "ERROR:GetFwDLUrlBySN-->the service refused the query, code = 1001"},
      {"code as text", 200, "{\"code\":\"1000\"," + good + "}", -3, "code = \"1000\""},
      {"no code", 200, "{" + good + "}", -3, "code = none"},
      {"not JSON", 200, "<html>busy</html>", -1, "ERROR:Json Parse Failed, JsonPacket = <html>busy</html>"},
      {"no body", 200, R"({"code":1000})", -2, "ERROR:Get body Failed\xEF\xBC\x8Cresponse = {\"code\":1000}"},
      {"body not an object", 200, R"({"code":1000,"body":"x"})", -2, "ERROR:Get body Failed"},
      {"no packageUrl", 200, R"({"code":1000,"body":{"version":"2.0","md5":"00"}})", -2,
       "ERROR:Get packageUrl From body Failed\xEF\xBC\x8Cresponse = "},
      {"md5 not a string", 200, R"({"code":1000,"body":{"version":"2.0","packageUrl":"u","md5":5}})", -2,
       "ERROR:Get md5 From body Failed"},
      {"version ../x", 200, R"({"code":1000,"body":{"version":"../x","packageUrl":"u","md5":"00"}})", -2,
       "ERROR:Get version From body Failed"},
      {"version a/b", 200, R"({"code":1000,"body":{"version":"a/b","packageUrl":"u","md5":"00"}})", -2,
       "ERROR:Get version From body Failed"},
      {"version empty", 200, R"({"code":1000,"body":{"version":"","packageUrl":"u","md5":"00"}})", -2,
       "ERROR:Get version From body Failed"},
      {"version a\\b", 200, R"({"code":1000,"body":{"version":"a\\b","packageUrl":"u","md5":"00"}})", -2,
       "ERROR:Get version From body Failed"},
      {"version with a line break", 200, R"({"code":1000,"body":{"version":"1\n2","packageUrl":"u","md5":"00"}})", -2,
       "ERROR:Get version From body Failed"},
      {"version of 201 bytes", 200, R"({"code":1000,"body":{"version":")" + std::string(201, 'v') + R"(","packageUrl":"u","md5":"00"}})", -2,
       "ERROR:Get version From body Failed"},
      {"reply over 1 MiB", 200, "{\"code\":1000,\"pad\":\"" + std::string(1 << 20, 'x') + "\"}", 2,
       "ERROR:curl_easy_perform Failed, retCode = 23"},
  };
  Case current;
  // The lambda captures current by reference, so each query answers with whichever case the loop
  // copied in last. The override is installed before the rig starts.
  rig_.Service().OverrideVersionReply([&current](const fwservice::VersionRequest&, int& status, std::string& body) {
    status = current.status;
    body = current.body;
    return true;
  });
  rig_.Start();
  for (const Case& c : cases) {
    current = c;
    // A fresh log folder per case keeps a line written by an earlier case from satisfying a later
    // case's search.
    TempFolder logs;
    LogFile log(logs.Path(), "AppLog", true);
    FwServiceClient client(Settings(), &log);
    std::string url, version, md5, detail;
    EXPECT_EQ(client.GetFwDLUrlBySN("TSL1", url, version, md5, &detail), c.code) << c.name;
    // Detail is empty exactly when the result is 0. Every failure must explain itself.
    EXPECT_EQ(detail.empty(), c.code == 0) << c.name << ": " << detail;
    const auto lines = testing::LogTexts(logs.Path(), "AppLog");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(c.line) != std::string::npos; }))
        << c.name << ": no line with " << c.line;
    if (c.code == 0) {
      EXPECT_EQ(version, "2.0");
      EXPECT_EQ(url, "https://h/p.img");
    }
  }
}

TEST_F(FwClientTest, TheCatalogueRefusesAnUnknownSerialInWords) {
  rig_.Start();
  FwServiceClient client(Settings(), &log_);
  // An unknown serial is refused by the catalogue with code 1001. The detail carries both the
  // service's words and that code.
  const ServiceReply reply = client.Query("XYZ0001");
  EXPECT_EQ(reply.code, -3);
  EXPECT_NE(reply.detail.find("no firmware for the serial number XYZ0001"), std::string::npos) << reply.detail;
  EXPECT_NE(reply.detail.find("1001"), std::string::npos) << reply.detail;
}

TEST_F(FwClientTest, TransferFailuresAreCode2) {
  rig_.Start();
  std::string url, version, md5, detail;
  {
    // Nobody listens.
    FwServiceClient client({"https://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/v1/tessel/full/version.do",
                            rig_.CaFile()},
                           &log_);
    // A port that nobody listens on gives the transfer-failure code 2, the same code as an
    // oversized reply.
    EXPECT_EQ(client.GetFwDLUrlBySN("TSL1", url, version, md5, &detail), 2);
    EXPECT_TRUE(Logged("ERROR:curl_easy_perform Failed, retCode = 7"));
  }
  {
    // No configured service at all.
    FwServiceClient client({}, &log_);
    EXPECT_EQ(client.GetFwDLUrlBySN("TSL1", url, version, md5, &detail), 2);
    EXPECT_NE(detail.find("FW_SERVICE_URL"), std::string::npos);
    EXPECT_TRUE(Logged("FW_SERVICE_URL is not set"));
  }
}

TEST_F(FwClientTest, AnUntrustedCertificateFailsUntilItsAuthorityIsGiven) {
  rig_.Start();
  std::string url, version, md5, detail;
  // With no CA file the rig's certificate does not verify, so the query fails as a transfer (2)
  // with a detail about the certificate. The same URL succeeds once the rig's authority is given.
  FwServiceClient untrusting({rig_.Service().VersionUrl(), ""}, &log_);
  EXPECT_EQ(untrusting.GetFwDLUrlBySN("TSL2026000101", url, version, md5, &detail), 2);
  EXPECT_NE(detail.find("certificate"), std::string::npos) << detail;
  EXPECT_TRUE(Logged("ERROR:curl_easy_perform Failed, retCode = 60"));
  FwServiceClient trusting({rig_.Service().VersionUrl(), rig_.CaFile()}, &log_);
  EXPECT_EQ(trusting.GetFwDLUrlBySN("TSL2026000101", url, version, md5), 0);
}

// ---- the download ----

TEST_F(FwClientTest, DownloadRisesToTheEndAndAnUpperCaseMd5Matches) {
  rig_.Start();
  FwServiceClient client(Settings(), &log_);
  DownloadEvents events(queue_);
  ServiceReply reply = PackageReply();
  // The check compares digests without regard to letter case, so the upper-case form must still
  // pass.
  reply.md5 = Upper(reply.md5);
  Download(client, reply, events);

  const auto percents = events.Percents();
  ASSERT_FALSE(percents.empty());
  // Sorted with no adjacent duplicates means the percents strictly rise. Each value is posted at
  // most once.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end()) << "a percent posted twice";
  EXPECT_EQ(percents.back(), 100);
  // The end event is itself a progress event: wParam 0, lParam 100, and text holding the digest of
  // the received bytes.
  EXPECT_EQ(events.Last().kind, AppEventKind::kDownloadProgress);
  EXPECT_EQ(events.Last().wParam, 0);
  EXPECT_EQ(events.Last().lParam, 100);
  EXPECT_EQ(events.Last().text, Md5Of(package_));
  // The package becomes visible under its name only through the check.
  EXPECT_FALSE(Exists(Path()));
  // The check takes the reply, the destination and the end event's digest. On a match it moves the
  // partial file to the destination, and no partial file remains.
  const DigestCheck check = client.CheckDownload(reply, Path(), events.Last().text);
  EXPECT_TRUE(check.ok) << check.box;
  EXPECT_TRUE(ReadBytes(Path()) == package_);
  EXPECT_FALSE(Exists(PartialPath(Path())));
}

TEST_F(FwClientTest, A404PageFailsTheDigestCheckAndKeepsTheEarlierPackage) {
  rig_.Start();
  WriteBytes(Path(), "the earlier good package");
  FwServiceClient client(Settings(), &log_);
  DownloadEvents events(queue_);
  // The service answers 404 for the unknown file, yet its page still downloads to completion
  // (lParam 100). Only the digest check, against the real package's MD5, catches it.
  ServiceReply reply = PackageReply("no-such.img");
  Download(client, reply, events);
  ASSERT_EQ(events.Last().lParam, 100) << events.Last().text;
  const DigestCheck check = client.CheckDownload(reply, Path(), events.Last().text);
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.box, "MD5 Code of The Downloaded FW is Invalid,Please Retry Download!");
  EXPECT_TRUE(Logged("[CBrennixDlg::OnHandleDownloadFwPackMsg--5271]ERROR:MD5 Value Of The Download FW File Invalid, "
                     "fileName = " + Path()));
  // A failed check removes the partial file but leaves the package already at the destination
  // untouched.
  EXPECT_EQ(ReadBytes(Path()), "the earlier good package");
  EXPECT_FALSE(Exists(PartialPath(Path())));
}

TEST_F(FwClientTest, WithoutALengthNoProgressShowsBeforeTheEnd) {
  fwservice::ServiceOptions options;
  // A chunked reply has no length, so no percent can be computed. The only event is the end event,
  // as the assertion below requires.
  options.chunked = true;
  rig_.Start(options);
  FwServiceClient client(Settings(), &log_);
  DownloadEvents events(queue_);
  const ServiceReply reply = PackageReply();
  Download(client, reply, events);
  ASSERT_EQ(events.Events().size(), 1u) << "progress without a known size";
  EXPECT_EQ(events.Last().lParam, 100);
  EXPECT_TRUE(client.CheckDownload(reply, Path(), events.Last().text).ok);
  EXPECT_TRUE(ReadBytes(Path()) == package_);
}

TEST_F(FwClientTest, AFailedTransferKeepsTheEarlierPackageAndLeavesNoPartialFile) {
  rig_.Start();
  WriteBytes(Path(), "the earlier good package");
  FwServiceClient client(Settings(), &log_);
  DownloadEvents events(queue_);
  ServiceReply reply = PackageReply();
  // The package URL points at a closed port. The end event carries -1 and a non-empty reason, and
  // the earlier file stays in place.
  reply.packageUrl = "https://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/v1/tessel/packages/x.img";
  Download(client, reply, events);
  EXPECT_EQ(events.Last().lParam, -1);
  EXPECT_FALSE(events.Last().text.empty());
  EXPECT_TRUE(Logged("ERROR:curl_easy_perform for Download FW failed! CURLcode = 7"));
  EXPECT_EQ(ReadBytes(Path()), "the earlier good package");
  EXPECT_FALSE(Exists(PartialPath(Path())));
}

TEST_F(FwClientTest, AFileThatCannotBeCreatedIsMinus2) {
  rig_.Start();
  FwServiceClient client(Settings(), &log_);
  DownloadEvents events(queue_);
  // The folder does not exist, so the partial file (the path plus ".part", as the logged name
  // shows) cannot be opened. The end event carries -2.
  ASSERT_TRUE(client.StartDownload(PackageReply(), downloads_ / "missing-folder/1.2.3.img", queue_));
  ASSERT_TRUE(events.WaitForEnd());
  EXPECT_EQ(events.Last().lParam, -2);
  EXPECT_TRUE(Logged("ERROR:file open failed! file = " + downloads_ / "missing-folder/1.2.3.img.part,GLE = 2"));
}

TEST_F(FwClientTest, AResumedDownloadFetchesOnlyTheMissingBytes) {
  rig_.Start();
  // 100000 of the 307217 bytes are already present, so the service must send only the remaining
  // 207217.
  const size_t have = 100000;
  WriteBytes(PartialPath(Path()), package_.substr(0, have));
  FwServiceClient client(Settings(), &log_);
  DownloadEvents events(queue_);
  const ServiceReply reply = PackageReply();
  Download(client, reply, events);
  ASSERT_EQ(events.Last().lParam, 100) << events.Last().text;
  EXPECT_EQ(rig_.Service().BytesSent("tessel-1.2.3.img"), package_.size() - have);
  // The skipped part counts: the first percent is already past it.
  ASSERT_FALSE(events.Percents().empty());
  // The first percent already counts the bytes on disk: 100000 * 100 / 307217 = 32 in integer
  // division, so it must be at least 32.
  EXPECT_GE(events.Percents().front(), static_cast<int64_t>(have * 100 / package_.size()));
  EXPECT_TRUE(client.CheckDownload(reply, Path(), events.Last().text).ok);
  EXPECT_TRUE(ReadBytes(Path()) == package_);
}

TEST_F(FwClientTest, APartialFileThatDoesNotFitIsFetchedWhole) {
  rig_.Start();
  // Longer than the package: the service cannot serve the range.
  WriteBytes(PartialPath(Path()), std::string(package_.size() + 10, 'x'));
  ExpectPackageDownloaded();
}

TEST_F(FwClientTest, APackageAlreadyThereIsNotFetchedAgain) {
  rig_.Start();
  // A destination that already holds bytes with the reply's digest is not fetched again. The
  // service sends 0 bytes, yet the end event still reports 100 with the digest.
  WriteBytes(Path(), package_);
  ExpectPackageDownloaded();
  EXPECT_EQ(rig_.Service().BytesSent("tessel-1.2.3.img"), 0u);
}

// The partial file of an earlier, interrupted download is not the package
// whose digest was checked: the check must not put it in the package's place.
TEST_F(FwClientTest, APackageAlreadyThereOutlivesAStalePartialFile) {
  rig_.Start();
  WriteBytes(Path(), package_);
  WriteBytes(PartialPath(Path()), "the start of some other package");
  ExpectPackageDownloaded();
  // The stale partial file is removed instead of being moved over the good package.
  EXPECT_FALSE(Exists(PartialPath(Path())));
}

TEST_F(FwClientTest, CancelAbortsAndKeepsOnlyAResumablePart) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    ServiceRig rig;
    // 4 << 20 bytes at 64 KiB per second would take 64 seconds.
    const std::string package = rig.AddPackage("T", "1.2.3", "p.img", 4 << 20);
    fwservice::ServiceOptions options;
    options.rateBytesPerSecond = 64 * 1024;  // a minute for the whole: far longer than the test waits
    options.chunked = chunked;
    rig.Start(options);
    FwServiceClient client({rig.Service().VersionUrl(), rig.CaFile()}, &log_);
    std::atomic<bool> gotBytes{false};
    // The flag is written from the byte callback while the test thread polls it below, hence the
    // atomic.
    client.OnBytes([&gotBytes](uint64_t done, uint64_t) {
      if (done > 0) gotBytes = true;
    });
    // The fields are in the order code, version, packageUrl, md5, detail.
    ServiceReply reply{0, "1.2.3", rig.Service().PackageUrl("p.img"), Md5Of(package), ""};
    DownloadEvents events(queue_);
    ASSERT_TRUE(client.StartDownload(reply, Path(), queue_));
    // Until bytes arrived.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(testing::kHangGuardMs);
    while (!gotBytes && std::chrono::steady_clock::now() < guard)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(gotBytes);
    client.CancelDownload();
    events.Gather();
    // Once cancelled, no event may report completion or failure. Every gathered event must still
    // carry lParam 0.
    for (const auto& e : events.Events()) EXPECT_EQ(e.lParam, 0) << "an end event after cancel: " << e.text;
    EXPECT_FALSE(Exists(Path()));
    // With a length, the partial file stays for a later resume and is shorter than the package. A
    // chunked transfer leaves no partial file.
    EXPECT_EQ(Exists(PartialPath(Path())), !chunked);
    if (!chunked) {
      EXPECT_LT(ReadBytes(PartialPath(Path())).size(), package.size());
    }
    ::unlink(PartialPath(Path()).c_str());
  }
}

TEST_F(FwClientTest, RedirectionsAreFollowedOverHttpsOnlyAndAtMostTen) {
  fwservice::FwService& service = rig_.Service();
  service.SetExtraRoutes([&service](httplib::Server& server) {
    // /hop/N redirects N more times, then to the package.
    server.Get(R"(/hop/(\d+))", [&service](const httplib::Request& req, httplib::Response& res) {
      // /hop/N redirects to /hop/N-1, and /hop/0 redirects to the package. So /hop/9 takes 10
      // redirects and /hop/10 takes 11.
      const int left = std::stoi(req.matches[1]);
      res.set_redirect(left == 0 ? service.PackageUrl("tessel-1.2.3.img")
                                 : service.BaseUrl() + "/hop/" + std::to_string(left - 1));
    });
    server.Get("/to-http", [&service](const httplib::Request&, httplib::Response& res) {
      std::string url = service.PackageUrl("tessel-1.2.3.img");
      // url.substr(5) drops the five characters "https", so the redirect points at the same
      // package over plain http.
      res.set_redirect("http" + url.substr(5));
    });
  });
  rig_.Start();
  struct Case {
    std::string path;
    int64_t end;
  };
  // Ten redirects are followed and the eleventh is refused with -1, as is any redirect to http.
  for (const Case& c : {Case{"/hop/9", 100}, Case{"/hop/10", -1}, Case{"/to-http", -1}}) {
    FwServiceClient client(Settings(), &log_);
    DownloadEvents events(queue_);
    ServiceReply reply = PackageReply();
    reply.packageUrl = rig_.Service().BaseUrl() + c.path;
    Download(client, reply, events);
    EXPECT_EQ(events.Last().lParam, c.end) << c.path << ": " << events.Last().text;
    if (c.end == 100) {
      EXPECT_TRUE(client.CheckDownload(reply, Path(), events.Last().text).ok);
    }
    ::unlink(Path().c_str());
  }
  // A plain http package URL from an https service is not fetched at all.
  FwServiceClient client(Settings(), &log_);
  DownloadEvents events(queue_);
  ServiceReply reply = PackageReply();
  // The same scheme swap is applied to the package URL itself. The download ends at -1 without
  // fetching.
  reply.packageUrl = "http" + reply.packageUrl.substr(5);
  Download(client, reply, events);
  EXPECT_EQ(events.Last().lParam, -1);
  EXPECT_TRUE(Logged("ERROR:curl_easy_perform for Download FW failed! CURLcode = 1"));
}

TEST_F(FwClientTest, APlainHttpServiceMayServeOverHttp) {
  fwservice::ServiceOptions options;
  options.tls = false;
  rig_.Start(options);
  // The service itself is plain http, so no CA file is needed and the package URL it returns is
  // http too. That download is allowed to complete.
  FwServiceClient client({rig_.Service().VersionUrl(), ""}, &log_);
  const ServiceReply reply = client.Query("TSL2026000101");
  ASSERT_EQ(reply.code, 0) << reply.detail;
  // rfind with position 0 tests only for a prefix.
  EXPECT_EQ(reply.packageUrl.rfind("http://", 0), 0u);
  DownloadEvents events(queue_);
  Download(client, reply, events);
  EXPECT_EQ(events.Last().lParam, 100) << events.Last().text;
}

TEST_F(FwClientTest, TheDigestCheckWantsARealDigest) {
  rig_.Start();
  FwServiceClient client(Settings(), &log_);
  WriteBytes(PartialPath(Path()), "x");
  ServiceReply reply = PackageReply();
  // An empty expected digest fails even against an empty actual one. The partial file is removed
  // and nothing is placed.
  reply.md5.clear();
  EXPECT_FALSE(client.CheckDownload(reply, Path(), "").ok);
  EXPECT_FALSE(Exists(Path()));
  // The partial file is gone too: what was checked is not kept.
  EXPECT_FALSE(Exists(PartialPath(Path())));
  // Nothing to place: the open failure's box.
  const DigestCheck check = client.CheckDownload(PackageReply(), Path(), Md5Of(package_));
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.box, "FW Package File Open Failed,Please Retry Download!");
  EXPECT_TRUE(Logged("[CBrennixDlg::OnHandleDownloadFwPackMsg--5253]ERROR:File Open For Get MD5 Failed, fileName = " +
                     Path()));
}

// ---- the download folder ----

TEST(FwDownloadFolder, UnderTheDataFolderCreatedWithItsParents) {
  TempFolder home;
  testing::ScopedEnv data("XDG_DATA_HOME", (home / "a/b").c_str());
  std::string folder;
  // With an absolute XDG_DATA_HOME, the folder is its KvTesselFW subfolder with a trailing slash,
  // and the missing parents a and b are created along the way.
  EXPECT_EQ(GetFwPackageDownloadPath(folder, nullptr), 0);
  EXPECT_EQ(folder, home / "a/b/KvTesselFW/");
  EXPECT_TRUE(Exists(folder));
  // A relative XDG_DATA_HOME does not count: the home's .local/share does.
  testing::ScopedEnv relative("XDG_DATA_HOME", "relative/path");
  // Path() ends in a slash. HOME is given the path without it.
  const std::string homePath = home.Path().substr(0, home.Path().size() - 1);
  testing::ScopedEnv homeVar("HOME", homePath.c_str());
  EXPECT_EQ(GetFwPackageDownloadPath(folder, nullptr), 0);
  EXPECT_EQ(folder, home / ".local/share/KvTesselFW/");
}

TEST(FwDownloadFolder, TheApplicationsOwnFolderWinsOverTheUsers) {
  TempFolder home, own;
  testing::ScopedEnv data("XDG_DATA_HOME", (home / "data").c_str());
  FwServiceSettings settings;
  // A configured folder takes precedence over XDG_DATA_HOME. It gets a trailing slash, is created
  // with its parents, and the user's data folder is never made.
  settings.downloadFolder = own / "deep/KvTesselFW";
  FwServiceClient client(settings, nullptr);
  std::string folder;
  EXPECT_EQ(client.DownloadFolder(folder), 0);
  EXPECT_EQ(folder, own / "deep/KvTesselFW/");
  EXPECT_TRUE(Exists(folder));
  EXPECT_FALSE(Exists(home / "data/KvTesselFW/"));
  // Not an absolute path: no folder rather than one beside the working folder.
  EXPECT_EQ(GetFwPackageDownloadPath(folder, nullptr, "relative/KvTesselFW"), -1);
  EXPECT_TRUE(folder.empty());
}

TEST(FwDownloadFolder, AFolderThatCannotBeMadeIs1WithItsLine) {
  TempFolder home, logs;
  WriteBytes(home / "file", "not a folder");
  // XDG_DATA_HOME names a regular file, so creating a folder beneath it fails. The result is 1,
  // the stale output is cleared, and exactly one log line starting with the failed folder's path
  // is written.
  testing::ScopedEnv data("XDG_DATA_HOME", (home / "file").c_str());
  LogFile log(logs.Path(), "AppLog", true);
  std::string folder = "stale";
  EXPECT_EQ(GetFwPackageDownloadPath(folder, &log), 1);
  EXPECT_TRUE(folder.empty());
  const auto lines = testing::LogTexts(logs.Path(), "AppLog");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("ERROR:CreateDirectory For FwDownload Failed! FileName = " + home / "file/KvTesselFW/,GLE = ",
                           0),
            0u)
      << lines[0];
}

// ---- the wizard's query ----

class ScriptedSource : public FirmwareSource {
 public:
  ServiceReply reply;
  int folderResult = 0;
  ServiceReply Query(const std::string&) override { return reply; }
  int DownloadFolder(std::string& folder) override {
    folder = folderResult == 0 ? "/data/KvTesselFW/" : "";
    return folderResult;
  }
  bool StartDownload(const ServiceReply&, const std::string&, EventQueue&) override { return false; }
  DigestCheck CheckDownload(const ServiceReply&, const std::string&, const std::string&) override { return {}; }
  void CancelDownload() override {}
};

TEST(FirmwareQuery, PathOnSuccessAndOneDeviceLogLinePerFailure) {
  TempFolder logs;
  LogFile log(logs.Path(), "Log", true);
  ScriptedSource source;
  source.reply = {0, "1.2.3", "https://h/p.img", "00", ""};
  // On success the download path is the folder plus the version plus ".img", and no box is set.
  VersionQuery q = QueryFirmwareVersion(source, "TSL1", &log);
  EXPECT_FALSE(q.queryFailed);
  EXPECT_TRUE(q.downloadReady);
  EXPECT_EQ(q.downloadPath, "/data/KvTesselFW/1.2.3.img");
  EXPECT_TRUE(q.errorBox.empty());

  // A folder failure leaves the query itself successful, but nothing can be downloaded, and the
  // box names the file path.
  source.folderResult = -1;
  q = QueryFirmwareVersion(source, "TSL1", &log);
  EXPECT_FALSE(q.queryFailed);
  EXPECT_FALSE(q.downloadReady);
  EXPECT_EQ(q.errorBox, "Get The System FilePath Failed!");

  source.reply.code = -3;
  q = QueryFirmwareVersion(source, "TSL1", &log);
  EXPECT_TRUE(q.queryFailed);
  EXPECT_FALSE(q.downloadReady);
  // Success logs nothing. The third call, whose query fails while the folder would still fail,
  // logs only the query's line, so only one line is written per failing call.
  EXPECT_EQ(testing::LogTexts(logs.Path(), "Log"),
            (std::vector<std::string>{"ERROR:GetFwPackageDownloadPath failed", "ERROR:GetFwDLUrlBySN failed,ret=-3"}));
}

}  // namespace
}  // namespace tessel
