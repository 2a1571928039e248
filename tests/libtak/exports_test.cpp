// The shared library exports its C interface, nothing else, and C programs can use it.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "libtak_helpers.h"

// Defined in c_caller.c, compiled as C; extern "C" keeps the name unmangled so it links.
extern "C" int TakCallFromC(void);

namespace tessel::tak_test {
namespace {

// 0 means every step passed; any other value is the number of the step that failed.
TEST(TakExports, UsableFromC) { EXPECT_EQ(TakCallFromC(), 0); }

TEST(TakExports, ExactlyTheCInterface) {
  // nm -D --defined-only lists only the dynamic symbols the library itself defines.
  const ProgramRun nm = RunProgram({"nm", "-D", "--defined-only", TAK_LIBRARY_FILE});
  ASSERT_EQ(nm.exitCode, 0);
  std::set<std::string> defined;
  std::istringstream lines(nm.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // The name is the last space-separated field; a line without a space gives npos + 1 = 0 and is
    // kept whole.
    defined.insert(line.substr(line.find_last_of(' ') + 1));
  }
  const std::set<std::string> expected = {
      "TAK_Alloc",           "TAK_Free",            "TAK_GetErrorStr",     "TAK_UTF8_To_UNICODE",
      "TAK_UNICODE_To_UTF8", "TAK_UNICODE_To_ANSI", "TAK_ANSI_To_UNICODE", "TAK_UTF8_To_ANSI",
      "TAK_ANSI_To_UTF8",    "TAK_WCSCOPY",         "TAK_STRCOPY",         "TAK_WCSCAT",
      "TAK_STRCAT",          "TAK_EncBase64",       "TAK_DecBase64",       "TAK_EncAES",
      "TAK_DecAES",          "TAK_EncRSA",          "TAK_DecRSA",          "TAK_MD5",
      "TAK_GenerateGUID",    "TAK_GetCPUType",      "TAK_GetWINType",      "TAK_Http_Create",
      "TAK_Http_Delete",     "TAK_Log_Create",      "TAK_Log_CreateEx",    "TAK_Log_Print",
      "TAK_Log_Delete"};
  // Set equality catches both a missing C function and any extra exported symbol.
  EXPECT_EQ(defined, expected) << nm.out;
}

}  // namespace
}  // namespace tessel::tak_test
