// GUID text, processor vendor and Windows version class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <regex>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "tak.h"

namespace tessel::tak_test {
namespace {

TEST(TakGuid, UpperCaseRandomGuidOf36Characters) {
  wchar_t first[48];
  wchar_t second[48];
  std::wmemset(first, L'Z', 48);
  std::wmemset(second, L'Z', 48);
  TAK_GenerateGUID(first);
  TAK_GenerateGUID(second);
  const std::wregex form(L"[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  EXPECT_TRUE(std::regex_match(std::wstring(first), form)) << first;
  EXPECT_NE(std::wstring(first), std::wstring(second));
  EXPECT_EQ(std::wstring(first + 37, 11), std::wstring(11, L'Z'));
  TAK_GenerateGUID(nullptr);
}

// The brand string is read here straight from the processor: a virtual machine may
// give the kernel's "model name" from elsewhere ("AMD EPYC" beside a brand string
// "Oxide Virtual Turin-like Processor"), so /proc/cpuinfo is no oracle for it.
TEST(TakSystemInfo, CpuTypeFollowsTheBrandString) {
  std::string brand;
#if defined(__x86_64__) || defined(__i386__)
  if (__get_cpuid_max(0x80000000, nullptr) >= 0x80000004)
    for (unsigned leaf = 0x80000002; leaf <= 0x80000004; ++leaf) {
      unsigned regs[4] = {};
      __get_cpuid(leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
      brand.append(reinterpret_cast<const char*>(regs), sizeof regs);
    }
#endif
  std::transform(brand.begin(), brand.end(), brand.begin(), [](unsigned char c) { return std::tolower(c); });
  const cpu_type expected = brand.find("intel") != std::string::npos ? TAK_CPU_INTEL
                            : brand.find("amd") != std::string::npos ? TAK_CPU_AMD
                                                                     : TAK_CPU_UNKNOWN;
  EXPECT_EQ(TAK_GetCPUType(), expected) << brand;
}

TEST(TakSystemInfo, NoWindowsVersionOffWindows) { EXPECT_EQ(TAK_GetWINType(), TAK_WIN_UNKNOWN); }

}  // namespace
}  // namespace tessel::tak_test
