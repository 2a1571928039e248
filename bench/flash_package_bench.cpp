// A whole upgrade of an emulated eMMC device in Loader mode through the real
// host stack (FlashJob, CRKAndroidDevice, CRKUsbComm, scanner, emulated bus):
//
// 1. a 1 GiB package without a link-speed limit: MB/s of data written and read
//    back, CPU seconds per GiB (the whole process: host and emulator) and the
//    peak memory of the process during the flash;
// 2. a 256 MiB package behind an emulated USB 2.0 high-speed link: the time of
//    the whole upgrade against the time the link needs for its transfers.
//
//   build/bench/flash_package_bench [GiB for part 1, default 1]
//
// The package is written under $TMPDIR and removed at the end. Partition data
// cycle through 64 distinct 16 KiB blocks so that the emulator's deduplicating
// disk holds them in little memory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_package.h"
#include "bench/process_usage.h"
#include "discovery/device_scanner.h"
#include "emulator/scene.h"
#include "flashing/flash_job.h"
#include "image/update_image.h"
#include "rockusb/rk_usb_comm.h"
#include "tests/testing/temp_folder.h"

namespace {

using namespace tessel;

constexpr uint64_t kMiB = 1024 * 1024;

using bench::CpuSeconds;
using bench::PeakMiB;
using bench::ResetPeak;

// `bytes` of the pattern blocks into a file: a package of a GiB is built from
// files, not from memory.
bool WritePattern(const std::string& path, uint64_t bytes, uint32_t seed) {
  const std::vector<uint8_t> blocks = bench::PatternBlocks(seed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (uint64_t done = 0; done < bytes; done += blocks.size())
    out.write(reinterpret_cast<const char*>(blocks.data()),
              static_cast<std::streamsize>(std::min<uint64_t>(blocks.size(), bytes - done)));
  return static_cast<bool>(out);
}

// A package of `bytes` partition data: boot (a quarter) and system.
bool BuildBenchPackage(const std::string& folder, uint64_t bytes, const std::string& out) {
  const uint64_t boot = bytes / 4, system = bytes - boot;
  if (!WritePattern(folder + "boot.img", boot, 1) || !WritePattern(folder + "system.img", system, 2)) return false;
  PackageSpec spec = bench::BenchPackageSpec(boot, system);
  spec.files.push_back({"boot", {{}, folder + "boot.img"}, "boot", kNoFlashAddress, 0, false});
  spec.files.push_back({"system", {{}, folder + "system.img"}, "system", kNoFlashAddress, 0, false});
  std::string error;
  const bool ok = BuildPackage(spec, out, &error);
  if (!ok) std::fprintf(stderr, "package: %s\n", error.c_str());
  std::remove((folder + "boot.img").c_str());
  std::remove((folder + "system.img").c_str());
  return ok;
}

struct Run {
  bool ok = false;
  double seconds = 0, cpu = 0, peakMiB = 0, linkSeconds = 0;
  std::string error;
};

Run Flash(const std::string& package, bool link, bool verify) {
  Run run;
  std::string error;
  const std::string scene = std::string(R"({"timeScale": 0, "controllers": [{"bus": 1, "speed": "high", "ports": 1)") +
                            (link ? R"(, "link": {})" : "") + R"(}], "devices": [{"layer": "1-1", "profile": "emmc",
      "state": "flash", "idBlock": {}, "storage": "dedup", "bandExponent": 6}]})";
  auto bus = emu::LoadSceneText(scene, error);
  if (!bus) {
    run.error = error;
    return run;
  }
  bus->WaitQuiet(5000);
  ScanTiming timing;
  timing.waitPauseMs = 1;
  DeviceScanner scanner(*bus, 20, 20, true, nullptr, timing);
  scanner.InitTables();
  DeviceDescriptor device;
  if (scanner.Search(Maskrom | Loader) != 1 || !scanner.GetDevice(0, device)) {
    run.error = "no device";
    return run;
  }
  UpdateImage image;
  if (image.Open(package, false) != 0) {
    run.error = image.LastError();
    return run;
  }
  FlashJobOptions options;
  options.readBackCheckOff = !verify;
  options.finalReset = false;
  FlashJob job(scanner, image, nullptr, options);
  ResetPeak();
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const FlashJobResult result = job.Run(device, std::make_unique<CRKUsbComm>(*bus, nullptr));
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.cpu = CpuSeconds() - cpu0;
  run.peakMiB = PeakMiB();
  platform::UsbLocation at;
  platform::UsbLocation::FromLayer("1-1", at);
  run.linkSeconds = bus->DeviceLinkStats(at).wireSeconds;
  run.ok = result.ok;
  run.error = result.error;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const double gib = argc > 1 ? std::atof(argv[1]) : 1.0;
  const testing::TempFolder temp;
  const std::string& folder = temp.Path();
  const uint64_t bigBytes = static_cast<uint64_t>(gib * 1024) * kMiB;
  const std::string big = folder + "big.img", small = folder + "small.img";
  int status = 0;
  std::printf("flash_package_bench: eMMC in Loader mode, band 1 MiB, deduplicating emulated disk\n");
  if (BuildBenchPackage(folder, bigBytes, big)) {
    for (bool verify : {true, false}) {
      const Run r = Flash(big, false, verify);
      if (!r.ok) {
        std::printf("  %s failed: %s\n", verify ? "write+verify" : "write", r.error.c_str());
        status = 1;
        continue;
      }
      const double gibMoved = static_cast<double>(bigBytes) / static_cast<double>(1024 * kMiB);
      std::printf("  %.2f GiB %-13s no link limit: %7.2f s  %7.0f MB/s of package data  %.3f CPU s/GiB  peak %.1f MiB\n",
                  gibMoved, verify ? "write+verify" : "write only", r.seconds,
                  static_cast<double>(bigBytes) / r.seconds / 1e6, r.cpu / gibMoved, r.peakMiB);
    }
  } else {
    status = 1;
  }
  std::remove(big.c_str());
  if (BuildBenchPackage(folder, 256 * kMiB, small)) {
    const Run r = Flash(small, true, true);
    if (r.ok) {
      std::printf("  0.25 GiB write+verify USB 2.0 link:    %7.2f s  link needs %.2f s  overhead %+.1f %%  %.0f MB/s\n",
                  r.seconds, r.linkSeconds, (r.seconds / r.linkSeconds - 1) * 100,
                  2.0 * 256 * kMiB / r.seconds / 1e6);
    } else {
      std::printf("  USB 2.0 run failed: %s\n", r.error.c_str());
      status = 1;
    }
  } else {
    status = 1;
  }
  return status;
}
