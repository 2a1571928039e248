#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "tak.h"

namespace {
// The 48-byte processor brand string of CPUID leaves 0x80000002 to 0x80000004; empty off
// x86 or where the processor lacks those leaves.
std::string BrandString() {
  std::string brand;
#if defined(__x86_64__) || defined(__i386__)
  if (__get_cpuid_max(0x80000000, nullptr) < 0x80000004) return brand;
  for (unsigned leaf = 0x80000002; leaf <= 0x80000004; ++leaf) {
    unsigned regs[4] = {};
    __get_cpuid(leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
    brand.append(reinterpret_cast<const char*>(regs), sizeof regs);
  }
  brand.resize(std::strlen(brand.c_str()));
#endif
  return brand;
}
}  // namespace

extern "C" {

TAK_API cpu_type TAK_GetCPUType(void) {
  try {
    std::string brand = BrandString();
    std::transform(brand.begin(), brand.end(), brand.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (brand.find("intel") != std::string::npos) return TAK_CPU_INTEL;
    if (brand.find("amd") != std::string::npos) return TAK_CPU_AMD;
  } catch (...) {
  }
  return TAK_CPU_UNKNOWN;
}

// Only Windows has these version classes.
TAK_API win_type TAK_GetWINType(void) { return TAK_WIN_UNKNOWN; }

}  // extern "C"
