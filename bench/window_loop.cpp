// The window's event loop while sixteen emulated devices upgrade under the
// production screen: a 5 ms timer on the window thread records the gap
// between its ticks (a gap much longer than 5 ms is a stall: the thread was
// busy draining events, drawing, or was not scheduled), and the window
// thread's own CPU time against the wall time of the run.
//
// Targets: no gap above 50 ms; the window thread under 10 % of one core.
//
//   build/bench/window_loop_bench [megabits per second of the shared link, default 24] [runs, default 3]
//
// Offscreen (QT_QPA_PLATFORM=offscreen unless set): widgets are drawn into
// the offscreen backing store as on a screen. The devices sit behind two
// hubs on one controller whose emulated link the sixteen share, so the run
// takes some seconds of real time with progress from all of them throughout.
#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "emulator/scene.h"
#include "ui/main_window.h"
#include "ui/production_page.h"
#include "window_rig.h"

namespace {

using namespace tessel;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Run {
  bool ok = false;
  std::vector<double> gapsMs;
  double wallSeconds = 0;
  double cpuSeconds = 0;
  std::string counters;
};

Run OneRun(int megabits) {
  Run run;
  tessel::testing::AppFolder folder;
  const tessel::testing::TestPackage pkg = tessel::testing::BuildTestPackage(folder.dir.Path());
  tessel::testing::WriteShippedConfig(folder, "DEFAULT_FIRMWARE=" + pkg.path + "\nPRODUCTION_VIEW=TRUE\n");
  std::string error;
  auto bus = emu::LoadSceneText(tessel::testing::LineScene({0.01, megabits, "", ""}), error);
  if (!bus || !bus->WaitQuiet(30000)) {
    std::fprintf(stderr, "scene: %s\n", error.c_str());
    return run;
  }
  AppCore core(tessel::testing::WindowCoreOptions(folder, bus.get(), "en"));
  if (core.Start() != AppCore::StartResult::kStarted) return run;
  ui::MainWindow window(core, ui::MainWindowOptions{true});
  window.show();
  ui::ProductionPage& page = *window.Production();
  auto listed = [&] {
    int n = 0;
    for (QTreeWidgetItemIterator it(page.Tree()); *it; ++it)
      if (!(*it)->text(ui::kColType).isEmpty()) ++n;
    return n;
  };
  if (!tessel::testing::RunUntil([&] {
        window.RenderNow();
        return core.Firmware() != nullptr && listed() == 16;
      })) {
    std::fprintf(stderr, "the devices or the firmware did not come\n");
    return run;
  }

  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(5);
  QElapsedTimer clock;
  qint64 last = -1;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    if (last >= 0) run.gapsMs.push_back(static_cast<double>(now - last) / 1e6);
    last = now;
  });
  clock.start();
  const double cpu0 = ThreadCpuSeconds();
  ticker.start();
  qobject_cast<QPushButton*>(page.Control(ui::kPrdStart))->click();
  run.ok = tessel::testing::RunUntil(
      [&] { return core.Contexts().Counters().total == "00016" && !core.Contexts().AnyRunning(); }, 600000);
  ticker.stop();
  run.cpuSeconds = ThreadCpuSeconds() - cpu0;
  run.wallSeconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
  const RunCounters counters = core.Contexts().Counters();
  run.counters = counters.total + "/" + counters.failure + "/" + counters.success;
  return run;
}

double Percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[at];
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const int megabits = argc > 1 ? std::atoi(argv[1]) : 24;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  QApplication app(argc, argv);
  std::printf("window event loop, 16 emulated devices under the production screen, link %d Mbit/s\n", megabits);
  std::printf("%-4s %8s %8s %7s %7s %7s %7s %7s %7s %6s %10s\n", "run", "wall s", "ticks", "p50 ms", "p90 ms",
              "p99 ms", "p99.9", "max ms", ">50 ms", "cpu %", "counters");
  bool allOk = true;
  for (int i = 1; i <= runs; ++i) {
    Run r = OneRun(megabits);
    std::sort(r.gapsMs.begin(), r.gapsMs.end());
    const long stalls = std::count_if(r.gapsMs.begin(), r.gapsMs.end(), [](double g) { return g > 50; });
    const double maxGap = r.gapsMs.empty() ? 0 : r.gapsMs.back();
    const double cpuShare = r.wallSeconds > 0 ? 100.0 * r.cpuSeconds / r.wallSeconds : 0;
    std::printf("%-4d %8.2f %8zu %7.2f %7.2f %7.2f %7.2f %7.2f %7ld %6.2f %10s%s\n", i, r.wallSeconds,
                r.gapsMs.size(), Percentile(r.gapsMs, 50), Percentile(r.gapsMs, 90), Percentile(r.gapsMs, 99),
                Percentile(r.gapsMs, 99.9), maxGap, stalls, cpuShare, r.counters.c_str(), r.ok ? "" : "  (did not end)");
    allOk = allOk && r.ok && maxGap <= 50 && cpuShare < 10;
  }
  std::printf("%s\n", allOk ? "targets met: no gap above 50 ms, window thread under 10 % of a core"
                             : "TARGETS MISSED (see the rows above)");
  return allOk ? 0 : 1;
}
