// Logical-sector writes and reads through the whole host stack (CRKUsbComm,
// the handle cache, the emulated bus and the emulated eMMC device) without a
// link-speed limit: what the host side costs per command and per byte.
//
//   build/bench/rockusb_transfer_bench
//
// Counters: items_per_second = commands per second, bytes_per_second = data
// moved, cpu_s_per_GiB = process CPU time (all threads) per GiB moved.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/process_usage.h"
#include "emulator/scene.h"
#include "rockusb/rk_usb_comm.h"

namespace {

using tessel::CRKUsbComm;
using tessel::RkCommSettings;

constexpr char kPath[] = "usb:1-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
constexpr uint32_t kRegionSectors = 64 * 2048;  // cycle through 64 MiB of the device
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

std::unique_ptr<tessel::emu::EmulatedBus> MakeBus() {
  std::string error;
  auto bus = tessel::emu::LoadSceneText(
      R"({"controllers": [{"bus": 1, "speed": "high", "ports": 1}],
          "devices": [{"layer": "1-1", "profile": "emmc"}]})",
      error);
  if (!bus) {
    std::fprintf(stderr, "scene: %s\n", error.c_str());
    std::abort();
  }
  bus->WaitQuiet(5000);
  return bus;
}

// range(0): piece size in KiB; range(1): 1 to keep the claimed interface
// between commands, 0 to open and close it for every pipe.
template <bool kWrite>
void Transfer(benchmark::State& state) {
  const auto bus = MakeBus();
  RkCommSettings settings;
  settings.reuseHandles = state.range(1) != 0;
  CRKUsbComm comm(*bus, nullptr, settings);
  const uint16_t sectors = static_cast<uint16_t>(state.range(0) * 2);
  std::vector<uint8_t> buffer(size_t{sectors} * 512, 0x5A);
  // Every sector of the region is written once first, so reads find stored data.
  for (uint32_t lba = 0; lba < kRegionSectors; lba += sectors) comm.RKU_WriteLBA(kPath, lba, sectors, buffer);

  uint32_t lba = 0;
  const double cpuStart = tessel::bench::CpuSeconds();
  for (auto _ : state) {
    const int result = kWrite ? comm.RKU_WriteLBA(kPath, lba, sectors, buffer)
                              : comm.RKU_ReadLBA(kPath, lba, sectors, buffer);
    if (result != tessel::kRkSuccess) {
      state.SkipWithError(("transfer failed: " + std::to_string(result)).c_str());
      break;
    }
    lba = (lba + sectors) % kRegionSectors;
  }
  const double cpu = tessel::bench::CpuSeconds() - cpuStart;
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(buffer.size());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_s_per_GiB"] = bytes > 0 ? cpu / (bytes / kGiB) : 0;
}

void Pieces(benchmark::internal::Benchmark* b) {
  for (int kib : {16, 64, 256, 1024}) b->Args({kib, 1});
  for (int kib : {16, 1024}) b->Args({kib, 0});
  b->ArgNames({"KiB", "reuse"})->UseRealTime()->MinTime(0.5);
}

void BM_WriteLBA(benchmark::State& state) { Transfer<true>(state); }
void BM_ReadLBA(benchmark::State& state) { Transfer<false>(state); }
BENCHMARK(BM_WriteLBA)->Apply(Pieces);
BENCHMARK(BM_ReadLBA)->Apply(Pieces);

}  // namespace

BENCHMARK_MAIN();
