// GUID text, processor vendor and Windows version class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <fstream>
#include <regex>
#include <string>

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

// The kernel reports the same brand string as "model name".
TEST(TakSystemInfo, CpuTypeFollowsTheBrandString) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  std::string brand;
  while (std::getline(cpuinfo, line))
    if (line.rfind("model name", 0) == 0) {
      brand = line.substr(line.find(':') + 1);
      break;
    }
#if !defined(__x86_64__) && !defined(__i386__)
  brand.clear();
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
