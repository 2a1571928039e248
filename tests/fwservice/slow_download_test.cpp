// The one test that waits for real time: a download that trickles below 30
// bytes per second is given up after about 10 seconds.
#include <gtest/gtest.h>

#include <chrono>

#include "app/event_queue.h"
#include "app/fw_service_client.h"
#include "service_rig.h"
#include "support/log_file.h"
#include "testing/test_files.h"

namespace tessel {
namespace {

TEST(FwClientSlow, ATrickleBelow30BytesASecondFailsAfterAbout10Seconds) {
  testing::ServiceRig rig;
  rig.AddPackage("T", "1.0", "p.img", 4096);
  fwservice::ServiceOptions options;
  options.rateBytesPerSecond = 10;
  rig.Start(options);
  testing::TempFolder logs, downloads;
  LogFile log(logs.Path(), "AppLog", true);
  FwServiceClient client({rig.Service().VersionUrl(), rig.CaFile()}, &log);
  const ServiceReply reply = client.Query("T1");
  ASSERT_EQ(reply.code, 0) << reply.detail;

  EventQueue queue;
  testing::DownloadEvents events(queue);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.StartDownload(reply, downloads / "1.0.img", queue));
  ASSERT_TRUE(events.WaitForEnd(std::chrono::seconds(300)));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(events.Last().lParam, -1);
  // Whole, the package would take 410 s; the upper bound leaves room for a
  // loaded machine or a sanitizer's slow handshake.
  EXPECT_GE(seconds, 9.0);
  EXPECT_LE(seconds, 60.0);
  const auto lines = testing::LogTexts(logs.Path(), "AppLog");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR:curl_easy_perform for Download FW failed! CURLcode = 28"),
            lines.end());
}

}  // namespace
}  // namespace tessel
