#pragma once
// The package of the upgrade benchmarks: boot and system behind a parameter
// file, for the chip of the emulator's profiles. Partition data cycle through
// 64 distinct random 16 KiB blocks, so that the emulator's deduplicating disks
// hold many copies of them in little memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image/package_builder.h"
#include "tests/testing/sample_bytes.h"

namespace tessel::bench {

inline constexpr uint32_t kBenchChip = 0x80;  // RK32, the family of the emulator's profiles

// The 64 blocks the partition data cycle through.
inline std::vector<uint8_t> PatternBlocks(uint32_t seed) { return testing::RandomBytes(64 * 16384, seed); }

// Everything but the files: the loader and a parameter file with boot at
// 0x4000, system after it (each 1 MiB larger than its data) and userdata on
// the rest of the flash.
inline PackageSpec BenchPackageSpec(uint64_t bootBytes, uint64_t systemBytes) {
  PackageSpec spec;
  spec.chip = kBenchChip;
  spec.loader.chip = kBenchChip;
  spec.loader.entries471.push_back({"DDR", {std::vector<uint8_t>(4096, 0x5A), {}}, 0, 0});
  spec.loader.entries472.push_back({"usbplug", {std::vector<uint8_t>(8192, 0x5B), {}}, 0, 0});
  spec.loader.loaderEntries.push_back({"FlashData", {std::vector<uint8_t>(2048, 1), {}}, 0, 0});
  spec.loader.loaderEntries.push_back({"FlashBoot", {std::vector<uint8_t>(65536, 2), {}}, 0, 0});
  const unsigned long long boot = bootBytes / 512 + 2048, system = systemBytes / 512 + 2048;
  char parts[256];
  std::snprintf(parts, sizeof parts,
                "CMDLINE:mtdparts=rk29xxnand:0x%llx@0x4000(boot),0x%llx@0x%llx(system),-@0x%llx(userdata)\n", boot,
                system, 0x4000 + boot, 0x4000 + boot + system);
  spec.parameterText = parts;
  return spec;
}

// `bytes` of the pattern blocks of `seed`, repeated.
inline std::vector<uint8_t> Patterned(uint64_t bytes, uint32_t seed) {
  const std::vector<uint8_t> blocks = PatternBlocks(seed);
  std::vector<uint8_t> out(bytes);
  for (uint64_t i = 0; i < bytes; i += blocks.size())
    std::copy_n(blocks.begin(), std::min<uint64_t>(blocks.size(), bytes - i), out.begin() + static_cast<ptrdiff_t>(i));
  return out;
}

// The package of `bytes` partition data built in memory into `out`: boot (a
// quarter of the data) and system, raw, whole sectors each.
inline bool BuildMemoryPackage(uint64_t bytes, uint32_t seed, const std::string& out) {
  const uint64_t boot = bytes / 4 / 512 * 512, system = (bytes - boot) / 512 * 512;
  PackageSpec spec = BenchPackageSpec(boot, system);
  spec.files.push_back({"boot", {Patterned(boot, seed), {}}, "boot", kNoFlashAddress, 0, false});
  spec.files.push_back({"system", {Patterned(system, seed), {}}, "system", kNoFlashAddress, 0, false});
  std::string error;
  if (BuildPackage(spec, out, &error)) return true;
  std::fprintf(stderr, "package: %s\n", error.c_str());
  return false;
}

}  // namespace tessel::bench
