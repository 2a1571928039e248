// Sixteen emulated eMMC devices in Loader mode upgraded at once through the
// real host stack (UpgradeBatch: a thread, scanner, transport, device object
// and runner per device), behind the emulator's USB 2.0 high-speed link model,
// in two topologies:
//
// 1. each device on its own controller: the batch's wall time against the time
//    of one device alone (target: at most 1.1 times);
// 2. all sixteen behind one hub on one controller, sharing its bandwidth: the
//    batch's wall time against the time the shared wire needs for the bytes
//    it moved (ControllerLinkStats, target: at most 1.1 times).
//
// Also the process CPU time per device and the peak resident memory of the
// whole process.
//
//   build/bench/upgrade_batch_bench [MiB of partition data per device, default 48]
//
// The package is written under $TMPDIR and removed at the end. Partition data
// cycle through 64 distinct 16 KiB blocks, so that the emulator's
// deduplicating disks hold sixteen copies in little memory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_package.h"
#include "bench/process_usage.h"
#include "emulator/scene.h"
#include "flashing/upgrade_batch.h"
#include "image/update_image.h"
#include "tests/testing/temp_folder.h"

namespace {

using namespace tessel;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr int kDevices = 16;

using bench::CpuSeconds;
using bench::PeakMiB;
using bench::ResetPeak;

std::string Device(const std::string& layer) {
  return R"({"layer": ")" + layer + R"(", "profile": "emmc", "state": "flash", "idBlock": {}, "storage": "dedup",
             "bandExponent": 6})";
}

// `devices` devices, each on a controller of its own, or all behind one hub.
std::string Scene(int devices, bool ownControllers) {
  std::string controllers, hubs, list;
  const auto add = [](std::string& to, const std::string& item) { to += (to.empty() ? "" : ", ") + item; };
  if (ownControllers) {
    for (int i = 1; i <= devices; ++i) {
      add(controllers, R"({"bus": )" + std::to_string(i) + R"(, "speed": "high", "ports": 1, "link": {}})");
      add(list, Device(std::to_string(i) + "-1"));
    }
  } else {
    controllers = R"({"bus": 1, "speed": "high", "ports": 1, "link": {}})";
    hubs = R"({"layer": "1-1", "ports": )" + std::to_string(devices) + R"(, "speed": "high"})";
    for (int i = 1; i <= devices; ++i) add(list, Device("1-1-" + std::to_string(i)));
  }
  return R"({"timeScale": 0, "controllers": [)" + controllers + R"(], "hubs": [)" + hubs + R"(], "devices": [)" +
         list + "]}";
}

struct Result {
  bool ok = false;
  int passed = 0;
  double seconds = 0, cpu = 0, wireSeconds = 0;
  std::string error;
};

Result Upgrade(const UpdateImage& image, int devices, bool ownControllers) {
  Result r;
  std::string error;
  auto bus = emu::LoadSceneText(Scene(devices, ownControllers), error);
  if (!bus) {
    r.error = error;
    return r;
  }
  bus->WaitQuiet(5000);
  DeviceScanner scanner(*bus, 20, 20, true);
  scanner.InitTables();
  std::vector<DeviceDescriptor> found;
  for (int i = 0, n = scanner.Search(Loader); i < n; ++i) {
    DeviceDescriptor d;
    if (scanner.GetDevice(i, d)) found.push_back(d);
  }
  if (static_cast<int>(found.size()) != devices) {
    r.error = "found " + std::to_string(found.size()) + " devices";
    return r;
  }
  UpgradeBatchOptions options;
  options.job.finalReset = false;  // the transfers are measured, not the reboot
  options.scanTiming.waitPauseMs = 1;
  UpgradeBatch batch(*bus, image, nullptr, options);
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const auto outcomes = batch.Run(found);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = CpuSeconds() - cpu0;
  for (const auto& o : outcomes) {
    if (o.result.ok) ++r.passed;
    else r.error = o.device.layer + ": " + o.result.error;
  }
  r.ok = r.passed == devices;
  if (ownControllers) {
    for (int i = 1; i <= devices; ++i)
      r.wireSeconds = std::max(r.wireSeconds, bus->ControllerLinkStats(static_cast<uint8_t>(i)).wireSeconds);
  } else {
    r.wireSeconds = bus->ControllerLinkStats(1).wireSeconds;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double mib = argc > 1 ? std::atof(argv[1]) : 48.0;
  const testing::TempFolder folder;
  const std::string package = folder / "package.img";
  const uint64_t bytes = static_cast<uint64_t>(mib * static_cast<double>(kMiB));
  int status = 0;
  UpdateImage image;
  if (!bench::BuildMemoryPackage(bytes, 7, package) || image.Open(package, false) != 0) {
    std::fprintf(stderr, "upgrade_batch_bench: no package\n");
    status = 1;
  } else {
    std::printf("upgrade_batch_bench: %d eMMC devices in Loader mode, %.0f MiB of partitions each, written and "
                "verified, USB 2.0 high-speed link model\n",
                kDevices, mib);
    ResetPeak();  // the package was built in memory: the upgrades count from here
    const Result alone = Upgrade(image, 1, true);
    const Result own = Upgrade(image, kDevices, true);
    const Result hub = Upgrade(image, kDevices, false);
    const double peak = PeakMiB();
    for (const Result* r : {&alone, &own, &hub})
      if (!r->ok) {
        std::printf("  a run failed (%d passed): %s\n", r->passed, r->error.c_str());
        status = 1;
      }
    if (status == 0) {
      std::printf("  one device alone:                %7.2f s  (its wire needs %.2f s)\n", alone.seconds,
                  alone.wireSeconds);
      std::printf("  16 devices, own controllers:     %7.2f s  = %.3f x one device alone      (target <= 1.1)\n",
                  own.seconds, own.seconds / alone.seconds);
      std::printf("  16 devices behind one hub:       %7.2f s  = %.3f x the shared wire's %.2f s  (target <= 1.1)\n",
                  hub.seconds, hub.seconds / hub.wireSeconds, hub.wireSeconds);
      std::printf("  CPU per device: own controllers %.3f s, behind one hub %.3f s (one device alone %.3f s)\n",
                  own.cpu / kDevices, hub.cpu / kDevices, alone.cpu);
      std::printf("  peak memory of the process: %.1f MiB\n", peak);
    }
  }
  return status;
}
