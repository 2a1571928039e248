// The shipped language files (as the build writes them into build/bin) have a
// text for every key the application looks up, in each of the three languages,
// and the placeholders the safe formatter fills.
#include <gtest/gtest.h>

#include <sstream>

#include "app/multi_language.h"
#include "shipped_languages.h"

namespace tessel {
namespace {

// The PROMPT keys the application reads: start-up, firmware loading, the
// legacy captions, the report codes, the key-hash sequence, the progress
// kinds, the thread's setup and result texts, and the pool's file failure.
constexpr const char* kPromptKeys =
    "IDS_CREATEUIDFAIL IDS_LOADING_FW IDS_LOADFWFAIL IDS_ERRGETKEYHASH IDS_FWUNSIGNED IDS_CHECKFWPARTITIONSIZEFAIL "
    "IDS_DEVICELIST IDS_DEVICETYPE IDS_ID IDS_PROCESS IDS_PROMPT IDS_MYCOMPUTER IDS_RUN_TEXT IDS_STOP_TEXT "
    "IDS_FAIL_TEXT IDS_SUCCESS_TEXT IDS_RESULT_TEXT IDS_TIME_TEXT IDS_HELP "
    "IDS_DOWNLOADBOOT_START IDS_DOWNLOADBOOT_FAIL IDS_DOWNLOADBOOT_PASS "
    "IDS_DOWNLOADIDBLOCK_START IDS_DOWNLOADIDBLOCK_FAIL IDS_DOWNLOADIDBLOCK_PASS "
    "IDS_DOWNLOADIMAGE_START IDS_DOWNLOADIMAGE_FAIL IDS_DOWNLOADIMAGE_PASS "
    "IDS_TESTDEVICE_START IDS_TESTDEVICE_FAIL IDS_TESTDEVICE_PASS "
    "IDS_RESETDEVICE_START IDS_RESETDEVICE_FAIL IDS_RESETDEVICE_PASS "
    "IDS_FORMATDISK_START IDS_FORMATDISK_FAIL IDS_FORMATDISK_PASS IDS_COPYDATA_START IDS_COPYDATA_FAIL "
    "IDS_COPYDATA_PASS IDS_WAITMSC_START IDS_WAITMSC_FAIL IDS_WAITMSC_PASS IDS_WAITLOADER_START "
    "IDS_WAITLOADER_FAIL IDS_WAITLOADER_PASS IDS_WAITMASKROM_START IDS_WAITMASKROM_FAIL IDS_WAITMASKROM_PASS "
    "IDS_ERASEIDB_START IDS_ERASEIDB_FAIL IDS_ERASEIDB_PASS IDS_SWITCHADB_START IDS_SWITCHADB_FAIL "
    "IDS_SWITCHADB_PASS IDS_SWITCHMSC_START IDS_SWITCHMSC_FAIL IDS_SWITCHMSC_PASS IDS_CHECKCHIP_START "
    "IDS_CHECKCHIP_FAIL IDS_CHECKCHIP_PASS IDS_PREPAREIDB_START IDS_PREPAREIDB_FAIL IDS_PREPAREIDB_PASS "
    "IDS_MUTEXRESETDEVICE_START IDS_MUTEXRESETDEVICE_FAIL IDS_MUTEXRESETDEVICE_PASS IDS_READSN_START "
    "IDS_READSN_FAIL IDS_READSN_PASS IDS_ERASEALLBLOCKS_START IDS_ERASEALLBLOCKS_FAIL IDS_ERASEALLBLOCKS_PASS "
    "IDS_GETFLASHINFO_START IDS_GETFLASHINFO_FAIL IDS_GETFLASHINFO_PASS IDS_FINDUSERDISK_START "
    "IDS_FINDUSERDISK_FAIL IDS_FINDUSERDISK_PASS IDS_SHOWUSERDISK_START IDS_SHOWUSERDISK_FAIL "
    "IDS_SHOWUSERDISK_PASS IDS_LOWERFORMATDEVICE_START IDS_LOWERFORMATDEVICE_FAIL IDS_LOWERFORMATDEVICE_PASS "
    "IDS_SETRESETFLAG_START IDS_SETRESETFLAG_FAIL IDS_SETRESETFLAG_PASS IDS_RESETMSC_START IDS_RESETMSC_FAIL "
    "IDS_RESETMSC_PASS IDS_DOWNLOADDEMO_START IDS_DOWNLOADDEMO_FAIL IDS_DOWNLOADDEMO_PASS IDS_DOWNDLOAD_START "
    "IDS_RESETDEVICE_SUBCODE_START IDS_RESETDEVICE_SUBCODE_FAIL IDS_SWITCHUVC_START IDS_SWITCHUVC_FAIL "
    "IDS_SWITCHUVC_PASS IDS_EFUSENOTMATCH "
    "IDS_COMPAREKEYHASH_FAIL IDS_READKEYHASH_FAIL IDS_NOBURNEFUSE IDS_READKEYHASH_START IDS_WRITEKEYHASH_PASS "
    "IDS_WRITEKEYHASH_FAIL IDS_WRITEKEYHASH_START IDS_SWITCHMASKROM_START IDS_SWITCHMASKROM_FAIL "
    "IDS_SWITCHMASKROM_PASS IDS_READKEYHASH_SUCCESS IDS_READEFUSENOTMATCH IDS_READEFUSETMATCH IDS_CHIP_EFUSED "
    "IDS_ERRCHECKDEMOIMAGE IDS_ERRCHECKDEMOCONFIGFILE IDS_ERRGETSNFAIL IDS_ERRSNFILEFAIL IDS_ERRBYCREATESTEPFAIL "
    "IDS_ERRBYCREATESCANFAIL IDS_ERRBYCREATECOMMFAIL IDS_ERRBYCREATEDEVICEFAIL IDS_ERRBYCREATEUPGRADEFAIL "
    "IDS_ERRBYSETOBJECTFAIL IDS_UPGRADE_SUCCESS IDS_RESTORE_SUCCESS IDS_WRITE_SUCCESS";

// The format texts of the progress kinds 0 to 10: one percentage each.
constexpr const char* kProgressKeys =
    "IDS_TESTDEVICEPROGRESSINFO IDS_DOWNLOADIMAGEPROGRESSINFO IDS_CHECKIMAGEPROGRESSINFO "
    "IDS_TAGBADBLOCKPROGRESSINFO IDS_TESTBLOCKPROGRESSINFO IDS_ERASEFLASHPROGRESSINFO "
    "IDS_ERASESYSTEMPROGRESSINFO IDS_LOWERFORMATPROGRESSINFO IDS_ERASEUSERDATAPROGRESSINFO "
    "IDS_DOWNLOADDEMOPROGRESSINFO IDS_CHECKDEMOPROGRESSINFO";

// Splits a key list at whitespace, so each constant above can be one long string broken across
// lines.
std::vector<std::string> Words(const char* text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Counts every occurrence, overlaps included, because the search resumes one character after each
// hit. For example, Count("%d%%d", "%d") is 2.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The shipped files are found through TESSEL_BUILD_DIR. Without it, the test fails at once.
TEST(ShippedLanguages, EveryKeyInEveryLanguage) {
  const auto shipped = testing::LoadShippedLanguages();
  ASSERT_NE(shipped, nullptr) << "TESSEL_BUILD_DIR is not set";
  MultiLanguage& language = *shipped;
  // Ok is false when the language folder or the language list is missing.
  ASSERT_TRUE(language.Ok());
  // Each of the three shipped languages is chosen by index and applied before its lookups.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(testing::kShippedLanguages[i].file);
    language.SetLanguage(i);
    ASSERT_TRUE(language.SetLanguageString());
    for (const std::string& key : Words(kPromptKeys)) {
      const std::string text = language.GetPromptText(key);
      // An empty text fails, whether the key is missing from the section or present without a
      // value.
      EXPECT_FALSE(text.empty()) << key;
      // Only the partition check names something; no text expects a number.
      EXPECT_EQ(Count(text, "%s"), key == "IDS_CHECKFWPARTITIONSIZEFAIL" ? 1u : 0u) << key << ": " << text;
      // Any %d counts, even one written after %% as in %%d, so a prompt text cannot hold a number
      // placeholder in any form.
      EXPECT_EQ(Count(text, "%d"), 0u) << key << ": " << text;
    }
    for (const std::string& key : Words(kProgressKeys)) {
      const std::string text = language.GetPromptText(key);
      // Each progress text takes exactly one number.
      EXPECT_EQ(Count(text, "%d"), 1u) << key << ": " << text;
      // Filled with 57, the text must show 57%, so the number has to be followed directly by a
      // percent sign.
      EXPECT_NE(FormatLanguageText(text, {57}).find("57%"), std::string::npos) << key << ": " << text;
    }
    // The partition text must show the name it is given, so its single %s is really filled.
    EXPECT_NE(FormatLanguageText(language.GetPromptText("IDS_CHECKFWPARTITIONSIZEFAIL"), {"system"}).find("system"),
              std::string::npos);
    for (const char* key : {"DIALOG_TITLE", "LABEL_1016", "LABEL_1017", "LABEL_1018"}) {
      std::string text;
      // GetString succeeds with an empty text for a key missing from a present section. The
      // emptiness check is what catches a missing label.
      EXPECT_TRUE(language.GetString("DIALOG_102", key, text));
      EXPECT_FALSE(text.empty()) << key;
    }
    // The same rule applies to the three top items of menu 500.
    for (const char* key : {"MENU_500_0", "MENU_500_1", "MENU_500_2"}) {
      std::string text;
      EXPECT_TRUE(language.GetString("MENU_500", key, text));
      EXPECT_FALSE(text.empty()) << key;
    }
  }
}

}  // namespace
}  // namespace tessel
