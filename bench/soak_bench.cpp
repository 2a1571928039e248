// Soak: sixteen emulated devices upgraded again and again through the real
// host stack (UpgradeBatch), round after round, with faults drawn from a seed:
// a device that vanishes during a write and comes back, data read back
// corrupted, a device busy at the readiness test, a slow re-attach after a
// reset, and devices unplugged in the middle of a round and plugged in again.
// Two batches run side by side on the same bus with two different packages,
// so that data written to the wrong device shows.
//
// Every round, every device must either pass with its partitions equal to its
// own package, or fail and name the step (or phase) that failed. The resident
// memory after each round must stay flat once the disks hold their data.
//
//   build/bench/soak_bench [ROUNDS, default 20] [SEED, default 1]
//
// Exit status 0 when every round held; the figures go to standard output.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_package.h"
#include "emulator/rockusb_device.h"
#include "emulator/scene.h"
#include "flashing/step_plan.h"
#include "flashing/upgrade_batch.h"
#include "image/update_image.h"
#include "tests/testing/temp_folder.h"

namespace {

using namespace tessel;

constexpr int kDevices = 16;
constexpr uint64_t kBootBytes = 1 << 20, kSystemBytes = 3 << 20;

// Layers: eight ports behind each of two hubs.
std::string Layer(int i) { return "1-" + std::to_string(1 + i / 8) + "-" + std::to_string(1 + i % 8); }

std::string Scene() {
  std::string devices;
  for (int i = 0; i < kDevices; ++i) {
    devices += std::string(i ? ", " : "") + R"({"layer": ")" + Layer(i) +
               R"(", "profile": ")" + (i % 2 ? "nand" : "emmc") + R"(", "state": "flash", "idBlock": {}})";
  }
  // Emulated delays at a fifth of real time: a slow re-attach still takes a while.
  return R"({"timeScale": 0.2, "controllers": [{"bus": 1, "speed": "high", "ports": 2}],
             "hubs": [{"layer": "1-1", "ports": 8}, {"layer": "1-2", "ports": 8}], "devices": [)" +
         devices + "]}";
}

// A package whose partitions are random bytes of its own seed.
bool MakePackage(uint32_t seed, const std::string& path) {
  PackageSpec spec = bench::BenchPackageSpec(kBootBytes, kSystemBytes);
  spec.files.push_back({"boot", {testing::RandomBytes(kBootBytes, seed), {}}, "boot", kNoFlashAddress, 0, false});
  spec.files.push_back(
      {"system", {testing::RandomBytes(kSystemBytes, seed + 1), {}}, "system", kNoFlashAddress, 0, false});
  std::string error;
  if (BuildPackage(spec, path, &error)) return true;
  std::fprintf(stderr, "soak_bench: package: %s\n", error.c_str());
  return false;
}

// The flashed partitions of a package: (LBA as the parameter file says, bytes).
struct Partition {
  std::string name;
  uint32_t lba = 0;
  std::vector<uint8_t> bytes;
};

std::vector<Partition> Partitions(const UpdateImage& image) {
  std::vector<Partition> out;
  for (const FileEntry& e : image.Files()) {
    if (!e.HasFlashAddress() || e.Name() == "parameter") continue;
    Partition p{e.Name(), e.FlashAddress(), std::vector<uint8_t>(e.Size())};
    if (!image.ReadEntryData(e, 0, static_cast<uint32_t>(e.Size()), p.bytes.data())) return {};
    out.push_back(std::move(p));
  }
  return out;
}

// Resident memory once the allocator has handed its free pages back: every
// round starts new upgrade threads, and glibc gives threads arenas of their
// own whose freed pages stay resident and scattered, which looks like a slow
// leak of about 0.5 MiB a round (none with MALLOC_ARENA_MAX=1). Trimmed, what
// stays is what the stack and the emulated flash still hold.
double ResidentMiB() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096.0 / (1 << 20);
}

// The faults of one device in one round.
struct Plan {
  std::string faults;  // names, for the report
  bool unplug = false;
  unsigned unplugAfterMs = 0;
};

Plan ArmFaults(emu::RockusbDevice& device, std::mt19937& rng) {
  Plan plan;
  device.Faults().Clear();
  const auto add = [&](emu::FaultKind kind, int opcode, int64_t value, uint32_t skip, const char* name) {
    emu::FaultRule rule;
    rule.kind = kind;
    rule.opcode = opcode;
    rule.value = value;
    rule.skip = skip;
    if (kind == emu::FaultKind::kBusy) {
      rule.total = 100;
      rule.current = 0;
      rule.count = 3;
    }
    device.Faults().Add(rule);
    plan.faults += std::string(plan.faults.empty() ? "" : "+") + name;
  };
  std::uniform_int_distribution<int> percent(0, 99);
  if (percent(rng) < 10) add(emu::FaultKind::kGoneDuringData, 0x15, 500, std::uniform_int_distribution<uint32_t>(0, 40)(rng), "vanish");
  if (percent(rng) < 10) add(emu::FaultKind::kCorruptData, 0x14, 0x40, std::uniform_int_distribution<uint32_t>(0, 40)(rng), "corrupt");
  if (percent(rng) < 15) add(emu::FaultKind::kBusy, 0x00, 40, 0, "busy");
  if (percent(rng) < 15) add(emu::FaultKind::kSlowReattach, 0xFF, 3000, 0, "slow-reattach");
  if (percent(rng) < 8) {
    plan.unplug = true;
    plan.unplugAfterMs = std::uniform_int_distribution<unsigned>(0, 400)(rng);
    plan.faults += std::string(plan.faults.empty() ? "" : "+") + "unplug";
  }
  return plan;
}

struct RoundFigures {
  int passed = 0, failedNamed = 0, failedUnnamed = 0, wrongData = 0, failedWithoutFault = 0;
  double seconds = 0, residentMiB = 0;
  std::map<std::string, int> failures;  // by step or phase name
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const uint32_t seed = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)) : 1;
  std::mt19937 rng(seed);
  const testing::TempFolder folder;
  UpdateImage images[2];
  std::vector<Partition> partitions[2];
  for (int k = 0; k < 2; ++k) {
    const std::string path = folder / ("package" + std::to_string(k) + ".img");
    if (!MakePackage(100 + 10 * k, path) || images[k].Open(path, true) != 0 ||
        (partitions[k] = Partitions(images[k])).empty()) {
      std::fprintf(stderr, "soak_bench: no package %d\n", k);
      return 1;
    }
  }
  std::string error;
  auto bus = emu::LoadSceneText(Scene(), error);
  if (!bus) {
    std::fprintf(stderr, "soak_bench: %s\n", error.c_str());
    return 1;
  }
  bus->WaitQuiet(60000);
  std::printf("soak_bench: %d devices (eMMC and NAND, behind two hubs), %d rounds, seed %u, two packages of %.0f MiB\n",
              kDevices, rounds, seed, static_cast<double>(kBootBytes + kSystemBytes) / (1 << 20));

  UpgradeBatchOptions options;
  options.job.timing.sleep = [](unsigned) {};
  options.job.resetSettleMs = 0;
  options.job.finalResetPauseMs = 0;
  options.mscWaitSeconds = 5;
  options.rockusbWaitSeconds = 5;
  options.scanTiming.waitPauseMs = 5;
  options.comm.sleep = [](unsigned) {};
  options.comm.statusTimeoutMs = 2000;
  options.comm.transferTimeoutMs = 2000;

  std::vector<RoundFigures> figures;
  bool held = true;
  for (int round = 1; round <= rounds; ++round) {
    // Every device back on its port in the mode its flash boots it in.
    std::vector<platform::UsbLocation> at(kDevices);
    std::vector<std::shared_ptr<emu::RockusbDevice>> devices(kDevices);
    std::vector<Plan> plans(kDevices);
    for (int i = 0; i < kDevices; ++i) {
      platform::UsbLocation::FromLayer(Layer(i), at[static_cast<size_t>(i)]);
      bus->PowerCycle(at[static_cast<size_t>(i)]);
    }
    bus->WaitQuiet(60000);
    bus->GetTrace().Clear();  // the emulator's record of every transfer would grow round by round
    for (int i = 0; i < kDevices; ++i) {
      const auto& where = at[static_cast<size_t>(i)];
      if (!bus->WaitConfigured(where, 60000) || !(devices[static_cast<size_t>(i)] = bus->DeviceAs<emu::RockusbDevice>(where))) {
        std::printf("round %d: %s did not come back\n", round, Layer(i).c_str());
        return 1;
      }
      plans[static_cast<size_t>(i)] = ArmFaults(*devices[static_cast<size_t>(i)], rng);
    }
    // The two halves: even devices get package 0, odd ones package 1.
    std::vector<DeviceDescriptor> found[2];
    DeviceScanner scanner(*bus, 5, 5, true);
    scanner.InitTables();
    for (int n = scanner.Search(Maskrom | Loader), k = 0; k < n; ++k) {
      DeviceDescriptor d;
      if (!scanner.GetDevice(k, d)) continue;
      for (int i = 0; i < kDevices; ++i)
        if (d.layer == Layer(i)) found[i % 2].push_back(d);
    }
    if (found[0].size() + found[1].size() != kDevices) {
      std::printf("round %d: found %zu devices\n", round, found[0].size() + found[1].size());
      return 1;
    }

    std::atomic<bool> stop{false};
    std::thread unplugger([&] {
      const auto start = std::chrono::steady_clock::now();
      std::vector<bool> done(kDevices, false);
      while (!stop) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        for (int i = 0; i < kDevices; ++i) {
          const auto& p = plans[static_cast<size_t>(i)];
          if (!p.unplug || done[static_cast<size_t>(i)] || ms < p.unplugAfterMs) continue;
          done[static_cast<size_t>(i)] = true;
          auto device = bus->Unplug(at[static_cast<size_t>(i)]);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          if (device) bus->Plug(at[static_cast<size_t>(i)], device);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<BatchOutcome> outcomes[2];
    std::thread second([&] { outcomes[1] = UpgradeBatch(*bus, images[1], nullptr, options).Run(found[1]); });
    outcomes[0] = UpgradeBatch(*bus, images[0], nullptr, options).Run(found[0]);
    second.join();
    stop = true;
    unplugger.join();
    RoundFigures f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bus->WaitQuiet(60000);

    for (int k = 0; k < 2; ++k) {
      for (const BatchOutcome& o : outcomes[k]) {
        int index = 0;
        while (index < kDevices && Layer(index) != o.device.layer) ++index;
        const std::string faults = plans[static_cast<size_t>(index)].faults;
        if (!o.result.ok) {
          const char* step = StepName(o.result.failedStep);
          const std::string name = step ? step : FlashPhaseName(o.result.failedPhase) ? FlashPhaseName(o.result.failedPhase) : "";
          if (name.empty()) {
            ++f.failedUnnamed;
            std::printf("round %d: %s (%s) failed without a step: %s\n", round, o.device.layer.c_str(), faults.c_str(),
                        o.result.error.c_str());
          } else {
            ++f.failedNamed;
            ++f.failures[name];
          }
          // A device without a fault of its own must not fail: a failure there
          // came from another device's fault or from the stack itself.
          if (faults.empty()) {
            ++f.failedWithoutFault;
            std::printf("round %d: %s failed without a fault of its own at %s: %s\n", round,
                        o.device.layer.c_str(), name.c_str(), o.result.error.c_str());
          }
          continue;
        }
        ++f.passed;
        // A pass: its own package's partitions, on its own port.
        bus->WaitConfigured(at[static_cast<size_t>(index)], 60000);
        const auto device = bus->DeviceAs<emu::RockusbDevice>(at[static_cast<size_t>(index)]);
        const uint32_t shift = index % 2 ? 0 : 8192;  // eMMC: partitions from LBA 8192 (First4Access)
        for (const Partition& p : partitions[k]) {
          std::vector<uint8_t> got(p.bytes.size());
          if (!device || !device->Storage().Read((uint64_t{p.lba} + shift) * 512, got) || got != p.bytes) {
            ++f.wrongData;
            std::printf("round %d: %s (%s) passed but its %s differs from its package\n", round,
                        o.device.layer.c_str(), faults.c_str(), p.name.c_str());
            break;
          }
        }
      }
    }
    f.residentMiB = ResidentMiB();
    std::string failures;
    for (const auto& [name, n] : f.failures) failures += " " + name + "x" + std::to_string(n);
    int faulted = 0;
    for (const Plan& p : plans) faulted += p.faults.empty() ? 0 : 1;
    std::printf("round %2d: %5.2f s  faulted %2d  passed %2d  failed %2d (%s)  unnamed %d  unfaulted failures %d  "
                "wrong data %d  resident %.1f MiB\n",
                round, f.seconds, faulted, f.passed, f.failedNamed, failures.empty() ? "" : failures.c_str() + 1,
                f.failedUnnamed, f.failedWithoutFault, f.wrongData, f.residentMiB);
    std::fflush(stdout);
    if (f.failedUnnamed || f.failedWithoutFault || f.wrongData || f.passed + f.failedNamed != kDevices) held = false;
    figures.push_back(f);
  }

  // Flat memory: the last rounds stay within a few MiB of the third.
  if (figures.size() >= 4) {
    const double base = figures[2].residentMiB, last = figures.back().residentMiB;
    std::printf("resident memory: round 3 %.1f MiB, round %zu %.1f MiB (growth %.1f MiB, target < 8)\n", base,
                figures.size(), last, last - base);
    if (last - base >= 8) held = false;
  }
  int passed = 0, failed = 0;
  for (const auto& f : figures) passed += f.passed, failed += f.failedNamed + f.failedUnnamed;
  std::printf("soak_bench: %d upgrades passed, %d failed with a named step; %s\n", passed, failed,
              held ? "every round held" : "A ROUND DID NOT HOLD");
  return held ? 0 : 1;
}
