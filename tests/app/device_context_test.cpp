/*
 * Exercises the counter text helper and DeviceContexts: binding devices into the fixed set of
 * contexts, finding them by layer, the running flag across runs and restarts, result lists that
 * post refresh events to an EventQueue, and counters updated from many threads at once. Each test
 * builds its own DeviceContexts, so no state carries from one test to the next.
 */
#include "app/device_context.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/event_queue.h"

namespace tessel {
namespace {

// Builds a descriptor carrying only a layer and a USB type, Loader unless given; every other field
// keeps its default.
DeviceDescriptor Device(const std::string& layer, uint32_t type = Loader) {
  DeviceDescriptor d;
  d.layer = layer;
  d.usbType = type;
  return d;
}

TEST(CounterText, IncrementsAsText) {
  // Each pair is the text before and after one increment: the carry ripples through the nines, and
  // 99999 wraps to 00000 rather than growing a sixth digit.
  const std::pair<const char*, const char*> cases[] = {
      {"00000", "00001"}, {"00009", "00010"}, {"00099", "00100"}, {"01999", "02000"}, {"99999", "00000"},
  };
  // Streaming the input names the failing case in the test output.
  for (const auto& [before, after] : cases) EXPECT_EQ(IncrementCounterText(before), after) << before;
}

TEST(DeviceContexts, SixteenBindingsThenNoneFreeAndTheRunningFlagFollowsTheRuns) {
  DeviceContexts contexts;
  EXPECT_FALSE(contexts.AnyRunning());
  // Binding fills contexts in index order, so the device on layer 1-(i+1) lands in context i; that
  // is why 1-7 is found at 6 below.
  for (int i = 0; i < kDeviceContextCount; ++i) {
    EXPECT_EQ(contexts.BindFree(Device("1-" + std::to_string(i + 1))), i);
  }
  // With every context bound, both the lookup and the bind report -1 instead of taking over a
  // bound context.
  EXPECT_EQ(contexts.FindFree(), -1);
  EXPECT_EQ(contexts.BindFree(Device("2-1")), -1);
  EXPECT_EQ(contexts.FindByLayer("1-7"), 6);
  EXPECT_EQ(contexts.FindByLayer("2-1"), -1);
  // Binding alone sets the running flag, before any run is marked as ended.
  EXPECT_TRUE(contexts.AnyRunning());

  // One run ends while the others go on: still running.
  contexts.MarkNotRunning(3, 1234);
  EXPECT_TRUE(contexts.AnyRunning());
  // Ending a run records the given finish time but leaves the context bound, so its device stays
  // reserved.
  EXPECT_EQ(contexts.Get(3).finishTime, 1234);
  EXPECT_TRUE(contexts.Get(3).inUse);
  // Only after every context, 3 included, is marked not running does AnyRunning turn false.
  for (int i = 0; i < kDeviceContextCount; ++i) contexts.MarkNotRunning(i);
  EXPECT_FALSE(contexts.AnyRunning()) << "the last run ending clears it";

  // A loop restart needs an idle bound context.
  EXPECT_TRUE(contexts.Restart(3));
  EXPECT_FALSE(contexts.Restart(3)) << "already running";
  contexts.Release(5);
  EXPECT_FALSE(contexts.Restart(5)) << "not bound";
  // Releasing 5 makes it the lowest free index, so the next bind reuses it for the new layer.
  EXPECT_EQ(contexts.FindFree(), 5);
  EXPECT_EQ(contexts.BindFree(Device("2-1")), 5);
  EXPECT_EQ(contexts.Get(5).device.layer, "2-1");
  // An index out of range reads as an unused context rather than failing.
  EXPECT_EQ(contexts.Get(99).inUse, false);
}

TEST(DeviceContexts, ResultListsPostTheirChangesAndCountersCount) {
  EventQueue events;
  DeviceContexts contexts(&events);
  // Each list change posts one kRefreshLists event whose lParam tells the lists apart: 0 for the
  // success list, 1 for the failure list.
  contexts.AddSuccess({"1-1", 3, 75});
  contexts.AddFailure({"1-2", 4, "IDS_DOWNLOADIMAGE_FAIL"});
  contexts.RemoveResults("1-3");  // in neither list: nothing posted
  contexts.RemoveResults("1-1");
  // Three events: the success add, the failure add, and removing 1-1 from the success list, which
  // posts 0 again.
  const auto posted = events.Drain();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].kind, AppEventKind::kRefreshLists);
  EXPECT_EQ(posted[0].lParam, 0);
  EXPECT_EQ(posted[1].lParam, 1);
  EXPECT_EQ(posted[2].lParam, 0);
  EXPECT_TRUE(contexts.Successes().empty());
  ASSERT_EQ(contexts.Failures().size(), 1u);
  EXPECT_EQ(contexts.Failures()[0].message, "IDS_DOWNLOADIMAGE_FAIL");
  // The third field is seconds: 75 seconds gives 1:15.
  EXPECT_EQ((SuccessRecord{"1-1", 3, 75}).DurationText(), "1:15");

  contexts.CountSuccess();
  contexts.CountFailure();
  contexts.CountFailure();
  // Counters are zero-padded five-digit text, total first: one success and two failures give
  // 00003, then 00001 and 00002.
  EXPECT_EQ(contexts.Counters(), (RunCounters{"00003", "00001", "00002"}));
}

// Sixteen threads each count 50 times, odd ones successes and even ones failures, while adding
// success records; totals of 800, 400, 400 and 800 records show no update was lost.
TEST(DeviceContexts, CountersFromSixteenThreadsLoseNothing) {
  DeviceContexts contexts;
  std::vector<std::thread> threads;
  for (int t = 0; t < kDeviceContextCount; ++t) {
    // t is captured by value so each thread keeps its own parity.
    threads.emplace_back([&contexts, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2) contexts.CountSuccess();
        else contexts.CountFailure();
        contexts.AddSuccess({"1-" + std::to_string(t), 0, i});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(contexts.Counters(), (RunCounters{"00800", "00400", "00400"}));
  EXPECT_EQ(contexts.Successes().size(), 800u);
}

}  // namespace
}  // namespace tessel
