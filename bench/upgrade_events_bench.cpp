// Sixteen emulated eMMC devices upgraded at once by the application's upgrade
// threads (one per bound device context, with every report turned into its
// row text and log line and every percent of progress posted), while a fake
// front end drains the core's event queue on its own thread as a window does:
// when woken by a post, and at least every 10 ms. Two runs:
//
// 1. a quick front end: the gaps between two drains (target: the longest under
//    50 ms), their distribution, the events and drains;
// 2. a front end that stalls after every drain (default 200 ms): the upgrade
//    threads must not notice it; their wall time is compared with run 1.
//
//   build/bench/upgrade_events_bench [MiB of partition data per device, default 16] [stall ms, default 200]
//
// The devices share one USB 2.0 controller's link model behind a hub; the
// package is written under $TMPDIR and removed at the end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/device_context.h"
#include "app/event_queue.h"
#include "app/firmware_loader.h"
#include "app/layer_map.h"
#include "app/layer_table.h"
#include "app/upgrade_thread.h"
#include "bench/bench_package.h"
#include "emulator/scene.h"
#include "support/key_store.h"
#include "support/log_file.h"
#include "tests/testing/temp_folder.h"

namespace {

using namespace tessel;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr int kDevices = 16;
constexpr auto kTick = std::chrono::milliseconds(10);

std::string Scene() {
  std::string list;
  for (int i = 1; i <= kDevices; ++i)
    list += (i > 1 ? ", " : "") + std::string(R"({"layer": "1-1-)") + std::to_string(i) +
            R"(", "profile": "emmc", "state": "flash", "idBlock": {}, "storage": "dedup", "bandExponent": 6})";
  return R"({"timeScale": 0, "controllers": [{"bus": 1, "speed": "high", "ports": 1, "link": {}}],
    "hubs": [{"layer": "1-1", "ports": 16, "speed": "high"}], "devices": [)" +
         list + "]}";
}

// Texts of every key: progress formats take the percentage.
std::string PromptText(std::string_view key) {
  std::string text(key);
  if (text.find("PROGRESSINFO") != std::string::npos) text += " %d%%";
  return text;
}

// Drains on its own thread: when a post wakes it, and at least every tick.
// Each drain "draws": the row of every row event and the text of the others.
class FakeFrontEnd {
 public:
  FakeFrontEnd(EventQueue& events, LayerTable& rows, std::chrono::milliseconds stall)
      : events_(events), rows_(rows), stall_(stall) {
    events_.SetWakeup([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      woken_ = true;
      wake_.notify_one();
    });
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeFrontEnd() { Stop(); }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    events_.SetWakeup({});
  }

  std::vector<double> gapsMs;
  std::vector<double> drainMs;  // inside Drain(): the queue's lock, contended by the posting threads
  size_t events = 0, drains = 0, largestDrain = 0;
  size_t drawn = 0;  // characters "drawn", so that the work is not optimised away

 private:
  void Loop() {
    Clock::time_point last = Clock::now();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, kTick, [this] { return woken_ || stop_; });
        if (stop_) return;
        woken_ = false;
      }
      const Clock::time_point before = Clock::now();
      const std::vector<AppEvent> batch = events_.Drain();
      const Clock::time_point now = Clock::now();
      drainMs.push_back(std::chrono::duration<double, std::milli>(now - before).count());
      gapsMs.push_back(std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
      ++drains;
      events += batch.size();
      largestDrain = std::max(largestDrain, batch.size());
      for (const AppEvent& e : batch) {
        if (e.kind == AppEventKind::kLayerRow) {
          if (const auto row = rows_.Row(e.text)) drawn += row->text.size();
        } else {
          drawn += e.text.size();
        }
      }
      if (stall_.count() > 0) std::this_thread::sleep_for(stall_);
    }
  }

  EventQueue& events_;
  LayerTable& rows_;
  std::chrono::milliseconds stall_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false, stop_ = false;
  std::thread thread_;
};

// A thread that only ticks like the front end, beside it: its gaps are what
// the machine's scheduler alone costs a thread that sleeps 10 ms at a time.
class ControlTicker {
 public:
  ControlTicker() : thread_([this] { Loop(); }) {}
  ~ControlTicker() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<double> gapsMs;

 private:
  void Loop() {
    Clock::time_point last = Clock::now();
    while (!stop_) {
      std::this_thread::sleep_for(kTick);
      const Clock::time_point now = Clock::now();
      gapsMs.push_back(std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Result {
  bool ok = false;
  std::string error;
  double seconds = 0;
  std::vector<double> gapsMs, drainMs, controlMs;
  size_t events = 0, drains = 0, largestDrain = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

Result Upgrade(const std::shared_ptr<const LoadedFirmware>& firmware, const std::string& folder,
               std::chrono::milliseconds stall) {
  Result r;
  std::string error;
  auto bus = emu::LoadSceneText(Scene(), error);
  if (!bus) {
    r.error = error;
    return r;
  }
  bus->WaitQuiet(5000);
  EventQueue events;
  DeviceContexts contexts(&events);
  LayerTable rows(&events);
  LayerMap layers(KeyStore(folder + "layers.ini", "Brennix"), nullptr);
  LogFile log(folder, "Log", true);
  DeviceScanner scanner(*bus, 20, 20, true);
  scanner.InitTables();
  const int found = scanner.Search(Loader);
  std::vector<HostControllerEntry> controllers;
  scanner.GetHostControllers(controllers);
  rows.Build(controllers, true, layers);
  std::vector<HubEntry> hubs;
  scanner.GetHubs(hubs);
  for (const auto& hub : hubs) rows.AddHubPorts(hub, layers);
  std::vector<int> bound;
  for (int i = 0; i < found; ++i) {
    DeviceDescriptor d;
    if (scanner.GetDevice(i, d)) bound.push_back(contexts.BindFree(d));
  }
  if (static_cast<int>(bound.size()) != kDevices) {
    r.error = "found " + std::to_string(bound.size()) + " devices";
    return r;
  }

  UpgradeEnvironment env;
  env.contexts = &contexts;
  env.rows = &rows;
  env.layers = &layers;
  env.events = &events;
  env.deviceLog = &log;
  env.host = bus.get();
  env.firmware = [firmware] { return firmware; };
  env.promptText = PromptText;
  env.scanTiming.waitPauseMs = 1;
  FakeFrontEnd front(events, rows, stall);
  ControlTicker control;
  const auto t0 = Clock::now();
  {
    UpgradeThreads threads(env);
    for (int index : bound) threads.Start(index);
    threads.JoinAll();
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  front.Stop();
  control.Stop();
  r.controlMs = control.gapsMs;
  r.gapsMs = front.gapsMs;
  r.drainMs = front.drainMs;
  r.events = front.events;
  r.drains = front.drains;
  r.largestDrain = front.largestDrain;
  const auto successes = contexts.Successes();
  r.ok = successes.size() == kDevices;
  if (!r.ok) {
    for (const auto& f : contexts.Failures()) r.error += f.layer + ": " + f.message + "; ";
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 16;
  const long stallMs = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 200;
  if (mib == 0 || stallMs < 0) {
    std::fprintf(stderr, "usage: upgrade_events_bench [MiB per device] [stall ms]\n");
    return 2;
  }
  tessel::testing::TempFolder folder;
  const std::string package = folder / "events.img";
  if (!bench::BuildMemoryPackage(mib * kMiB, 11, package)) return 1;
  const FirmwareLoadOutcome loaded = LoadFirmwareFile(package, {}, nullptr, nullptr, nullptr);
  if (!loaded.Ok()) {
    std::fprintf(stderr, "package: %s\n", loaded.message.c_str());
    return 1;
  }

  std::printf("%d devices, %llu MiB of partition data each, one shared USB 2.0 link\n\n", kDevices,
              static_cast<unsigned long long>(mib));
  const Result quick = Upgrade(loaded.firmware, folder.Path(), std::chrono::milliseconds(0));
  if (!quick.ok) {
    std::fprintf(stderr, "quick front end: %s\n", quick.error.c_str());
    return 1;
  }
  const double longest = quick.gapsMs.empty() ? 0 : *std::max_element(quick.gapsMs.begin(), quick.gapsMs.end());
  std::printf("quick front end: %.2f s, %zu events in %zu drains (largest drain %zu events)\n", quick.seconds,
              quick.events, quick.drains, quick.largestDrain);
  std::printf("  gap between drains (ms): p50 %.2f  p90 %.2f  p99 %.2f  p99.9 %.2f  max %.2f  -> %s (target < 50)\n",
              Percentile(quick.gapsMs, 0.5), Percentile(quick.gapsMs, 0.9), Percentile(quick.gapsMs, 0.99),
              Percentile(quick.gapsMs, 0.999), longest, longest < 50 ? "ok" : "MISSED");
  std::printf("  a thread that only ticks beside it (ms): p50 %.2f  p90 %.2f  p99 %.2f  p99.9 %.2f  max %.2f\n",
              Percentile(quick.controlMs, 0.5), Percentile(quick.controlMs, 0.9), Percentile(quick.controlMs, 0.99),
              Percentile(quick.controlMs, 0.999), Percentile(quick.controlMs, 1.0));
  std::printf("  time inside Drain() (ms): p50 %.4f  p99 %.4f  max %.4f\n", Percentile(quick.drainMs, 0.5),
              Percentile(quick.drainMs, 0.99), Percentile(quick.drainMs, 1.0));

  const Result slow = Upgrade(loaded.firmware, folder.Path(), std::chrono::milliseconds(stallMs));
  if (!slow.ok) {
    std::fprintf(stderr, "stalling front end: %s\n", slow.error.c_str());
    return 1;
  }
  std::printf("front end stalling %ld ms after each drain: %.2f s (%.2f times the quick run), %zu events in %zu drains "
              "(largest drain %zu events)\n",
              stallMs, slow.seconds, slow.seconds / quick.seconds, slow.events, slow.drains, slow.largestDrain);
  return longest < 50 ? 0 : 1;
}
