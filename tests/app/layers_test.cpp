/*
 * Tests how USB port locations are named and numbered. A dash-separated layer name maps to a
 * 32-bit location, one hex digit per decimal digit, and back. A LayerMap gives each new layer name
 * the next free number and keeps it in a key store file, and its failures are checked through
 * AppLogFile lines. A LayerTable builds rows for root hubs, their ports and hub ports, numbering
 * each port through the map. Every row change posts one kLayerRow event on an EventQueue.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/event_queue.h"
#include "app/layer_map.h"
#include "app/layer_table.h"
#include "support/log_file.h"
#include "testing/test_files.h"

namespace tessel {
namespace {

using testing::LogTexts;
using testing::TempFolder;

TEST(LayerNames, LocationNumberBothWays) {
  struct Case {
    const char* name;
    uint32_t number;
    const char* back;  // what the number gives again
  };
  // Each decimal digit becomes one hex digit and dashes are dropped. So "1-10" gives 0x110, which
  // reads back as three one-digit ports.
  const Case cases[] = {
      {"1-2-3", 0x123, "1-2-3"},
      {"1-10", 0x110, "1-1-0"},  // a port above 9 does not survive the trip
      {"1-0-3", 0x103, "1-0-3"},
      {"2-1-4-3-2-1-1-1-9", 0x21432111, "2-1-4-3-2-1-1-1"},  // only the first 8 digits count
      {"3", 0x3, "3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocationNumberOf(c.name), c.number) << c.name;
    EXPECT_EQ(LayerNameOfLocation(c.number), c.back) << c.name;
  }
  // Zero gives an empty name. Leading zero digits are not written back, while inner ones are, as
  // 0x103 shows.
  EXPECT_EQ(LayerNameOfLocation(0), "");
}

TEST(LayerMap, NewLayersGetTheNextNumberAndAreKept) {
  TempFolder dir;
  // The stored numbers are 5 and 9, and bad=x does not count. So the next number is 10, one above
  // the largest.
  testing::WriteUtf16File(dir / "layers.ini", "[Brennix]\n1-1=5\n1-2=9\nbad=x\n");
  {
    LayerMap map(KeyStore(dir / "layers.ini", "Brennix"), nullptr);
    ASSERT_TRUE(map.Load());
    EXPECT_EQ(map.NumberOf("1-2"), 9u);
    EXPECT_EQ(map.NumberOf("1-3"), 10u);
    EXPECT_EQ(map.NumberOf("1-1"), 5u);
    EXPECT_EQ(map.NumberOf("2-1"), 11u);
    EXPECT_EQ(map.NumberOf("1-3"), 10u);
  }
  // A second map on the same file sees the numbers handed out above, and numbering continues at
  // 12.
  LayerMap again(KeyStore(dir / "layers.ini", "Brennix"), nullptr);
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.NumberOf("1-3"), 10u) << "written when it was given";
  EXPECT_EQ(again.NumberOf("2-1"), 11u);
  EXPECT_EQ(again.NumberOf("2-2"), 12u);
}

TEST(LayerMap, AnUnusableStoreStillNumbersWithItsLines) {
  TempFolder dir;
  // A plain file where the store's folder should be makes every open fail with ENOTDIR.
  testing::WriteBytes(dir / "file", "not a folder");
  std::filesystem::create_directories(dir / "Log");
  AppLogFile log(dir / "Log", nullptr);
  log.SetPrefix("AppLog");
  LayerMap map(KeyStore(dir / "file/layers.ini", "Brennix"), &log);
  EXPECT_FALSE(map.Load());
  // Numbering still works in memory from 1. Only the two new names try the store and log a line;
  // the repeated 1-1 adds none.
  EXPECT_EQ(map.NumberOf("1-1"), 1u);
  EXPECT_EQ(map.NumberOf("1-2"), 2u);
  EXPECT_EQ(map.NumberOf("1-1"), 1u);
  const std::string err = std::to_string(ENOTDIR);
  EXPECT_EQ(LogTexts(dir / "Log", "AppLog"),
            (std::vector<std::string>{"Error:LoadLayerMap Create or Open Key failed,err=" + err,
                                      "Error:GetIDFromLayerMap Create or Open Key failed,err=" + err,
                                      "Error:GetIDFromLayerMap Create or Open Key failed,err=" + err}));
}

TEST(LayerMap, AStoreThatCannotBeWrittenFailsOnTheWrite) {
  TempFolder dir;
  std::filesystem::create_directories(dir / "Log");
  // The store is replaced through a file beside it; a folder there blocks that.
  std::filesystem::create_directories(dir / "layers.ini.tmp");
  AppLogFile log(dir / "Log", nullptr);
  log.SetPrefix("AppLog");
  LayerMap map(KeyStore(dir / "layers.ini", "Brennix"), &log);
  EXPECT_TRUE(map.Load()) << "a missing file reads as an empty store";
  // The first new number fails when it is written. This is logged once, with the system error code
  // after err=.
  EXPECT_EQ(map.NumberOf("1-4"), 1u);
  const auto lines = LogTexts(dir / "Log", "AppLog");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Error:GetIDFromLayerMap Set Key value failed,err=", 0), 0u) << lines[0];
}

HostControllerEntry Controller(const char* number, uint32_t fastHost, int ports) {
  HostControllerEntry c;
  c.number = number;
  c.fastHost = fastHost;
  c.portCount = ports;
  return c;
}

// Shows each row as two spaces per depth, then its caption and layer, so nesting is visible in the
// expected lists.
std::vector<std::string> Captions(const LayerTable& table) {
  std::vector<std::string> out;
  for (const LayerRow& r : table.Rows()) out.push_back(std::string(r.depth * 2, ' ') + r.caption + " " + r.layer);
  return out;
}

TEST(LayerTable, RootHubsPortsAndHubPorts) {
  TempFolder dir;
  LayerMap map(KeyStore(dir / "layers.ini", "Brennix"), nullptr);
  EventQueue events;
  LayerTable table(&events);
  const std::vector<HostControllerEntry> controllers = {Controller("1", 1, 2), Controller("2", 0, 1)};

  // With false, controller 2 (fastHost 0) is left out. With true, it appears as RootHub next to
  // the fastHost controller's RootHub20.
  table.Build(controllers, false, map);
  EXPECT_EQ(Captions(table), (std::vector<std::string>{"RootHub20 1", "  Port[1] 1-1", "  Port[2] 1-2"}));
  table.Build(controllers, true, map);
  EXPECT_EQ(Captions(table), (std::vector<std::string>{"RootHub20 1", "  Port[1] 1-1", "  Port[2] 1-2",
                                                       "RootHub 2", "  Port[1] 2-1"}));
  // With a fresh map, 1-1 and 1-2 take 1 and 2 on the first build and keep them on the rebuild;
  // 2-1 then gets 3.
  EXPECT_EQ(table.Row("2-1")->layerNumber, 3u) << "every port registered in order";

  HubEntry hub;
  hub.layer = "1-1";
  hub.portCount = 2;
  // Hub ports go directly under the hub's own row, one level deeper. The second hub sits on a port
  // that was itself just added.
  table.AddHubPorts(hub, map);
  hub.layer = "1-1-2";
  hub.portCount = 1;
  table.AddHubPorts(hub, map);
  EXPECT_EQ(Captions(table),
            (std::vector<std::string>{"RootHub20 1", "  Port[1] 1-1", "    Port[1] 1-1-1", "    Port[2] 1-1-2",
                                      "      Port[1] 1-1-2-1", "  Port[2] 1-2", "RootHub 2", "  Port[1] 2-1"}));
  // Removing the ports of 1-1 also removes those of the hub nested on 1-1-2.
  table.RemoveHubPorts("1-1");
  EXPECT_EQ(Captions(table), (std::vector<std::string>{"RootHub20 1", "  Port[1] 1-1", "  Port[2] 1-2",
                                                       "RootHub 2", "  Port[1] 2-1"}));

  // Drained first, so only the four row changes below are counted.
  events.Drain();
  table.SetDevice("1-2", Loader, 2);
  table.SetText("1-2", "IDS_DOWNLOADIMAGE_START");
  table.SetColour("1-2", 0xFF0000);
  EXPECT_EQ(table.Text("1-2"), "IDS_DOWNLOADIMAGE_START");
  EXPECT_EQ(table.Row("1-2")->typeText, "Loader");
  EXPECT_EQ(table.Row("1-2")->colour, 0xFF0000u);
  table.ClearRow("1-2");
  EXPECT_EQ(table.Row("1-2")->typeText, "");
  EXPECT_EQ(table.Text("1-2"), "");
  EXPECT_FALSE(table.Row("1-2")->colour);
  const auto posted = events.Drain();
  ASSERT_EQ(posted.size(), 4u);
  for (const AppEvent& e : posted) {
    EXPECT_EQ(e.kind, AppEventKind::kLayerRow);
    EXPECT_EQ(e.text, "1-2");
  }
  // An unknown layer changes nothing and posts no event.
  table.SetText("9-9", "no such row");
  EXPECT_TRUE(events.Drain().empty());
}

}  // namespace
}  // namespace tessel
