/*
 * Maps the report codes of an upgrade to PROMPT keys through three fixed tables and turns each
 * found entry into a row text and a device-log line. StepPrompt and KeyHashPrompt look up an entry
 * with a linear scan and pass it to Line. Line fetches the text through the caller's lookup,
 * appends a given text for a few codes and builds the log line. ProgressPrompt does not use the
 * tables: it computes a percentage from total and current and fills the kind's format text with
 * it.
 */
#include "app/report_prompts.h"

#include <array>

#include "app/multi_language.h"
#include "flashing/progress.h"
#include "flashing/upgrade_step.h"
#include "support/text_util.h"

namespace tessel {

namespace {

// Each entry pairs a report code with its PROMPT key and a flag that marks it as a failure. Codes
// are matched by value, so a code in one of the gaps of the numbering has no text, and
// StepPromptEntry returns null for it.
constexpr PromptEntry kStepPrompts[] = {
    {1, "IDS_DOWNLOADBOOT_START", false},           {2, "IDS_DOWNLOADBOOT_FAIL", true},
    {3, "IDS_DOWNLOADBOOT_PASS", false},            {4, "IDS_DOWNLOADIDBLOCK_START", false},
    {5, "IDS_DOWNLOADIDBLOCK_FAIL", true},          {6, "IDS_DOWNLOADIDBLOCK_PASS", false},
    {7, "IDS_DOWNLOADIMAGE_START", false},          {8, "IDS_DOWNLOADIMAGE_FAIL", true},
    {9, "IDS_DOWNLOADIMAGE_PASS", false},           {10, "IDS_TESTDEVICE_START", false},
    {11, "IDS_TESTDEVICE_FAIL", true},              {12, "IDS_TESTDEVICE_PASS", false},
    {13, "IDS_RESETDEVICE_START", false},           {14, "IDS_RESETDEVICE_FAIL", true},
    {15, "IDS_RESETDEVICE_PASS", false},            {16, "IDS_FORMATDISK_START", false},
    {17, "IDS_FORMATDISK_FAIL", true},              {18, "IDS_FORMATDISK_PASS", false},
    {19, "IDS_COPYDATA_START", false},              {20, "IDS_COPYDATA_FAIL", true},
    {21, "IDS_COPYDATA_PASS", false},               {22, "IDS_WAITMSC_START", false},
    {23, "IDS_WAITMSC_FAIL", true},                 {24, "IDS_WAITMSC_PASS", false},
    {25, "IDS_WAITLOADER_START", false},            {26, "IDS_WAITLOADER_FAIL", true},
    {27, "IDS_WAITLOADER_PASS", false},             {28, "IDS_WAITMASKROM_START", false},
    {29, "IDS_WAITMASKROM_FAIL", true},             {30, "IDS_WAITMASKROM_PASS", false},
    {31, "IDS_ERASEIDB_START", false},              {32, "IDS_ERASEIDB_FAIL", true},
    {33, "IDS_ERASEIDB_PASS", false},               {34, "IDS_SWITCHMSC_START", false},
    {35, "IDS_SWITCHMSC_FAIL", true},               {36, "IDS_SWITCHMSC_PASS", false},
    {37, "IDS_CHECKCHIP_START", false},             {38, "IDS_CHECKCHIP_FAIL", true},
    {39, "IDS_CHECKCHIP_PASS", false},              {40, "IDS_PREPAREIDB_START", false},
    {41, "IDS_PREPAREIDB_FAIL", true},              {42, "IDS_PREPAREIDB_PASS", false},
    {43, "IDS_MUTEXRESETDEVICE_START", false},      {44, "IDS_MUTEXRESETDEVICE_FAIL", true},
    {45, "IDS_MUTEXRESETDEVICE_PASS", false},       {49, "IDS_READSN_START", false},
    {50, "IDS_READSN_FAIL", true},                  {51, "IDS_READSN_PASS", false},
    {55, "IDS_ERASEALLBLOCKS_START", false},        {56, "IDS_ERASEALLBLOCKS_FAIL", true},
    {57, "IDS_ERASEALLBLOCKS_PASS", false},         {61, "IDS_GETFLASHINFO_START", false},
    {62, "IDS_GETFLASHINFO_FAIL", true},            {63, "IDS_GETFLASHINFO_PASS", false},
    {67, "IDS_FINDUSERDISK_START", false},          {68, "IDS_FINDUSERDISK_FAIL", true},
    {69, "IDS_FINDUSERDISK_PASS", false},           {70, "IDS_SHOWUSERDISK_START", false},
    {71, "IDS_SHOWUSERDISK_FAIL", true},            {72, "IDS_SHOWUSERDISK_PASS", false},
    {85, "IDS_LOWERFORMATDEVICE_START", false},     {86, "IDS_LOWERFORMATDEVICE_FAIL", true},
    {87, "IDS_LOWERFORMATDEVICE_PASS", false},      {115, "IDS_SETRESETFLAG_START", false},
    {116, "IDS_SETRESETFLAG_FAIL", true},           {117, "IDS_SETRESETFLAG_PASS", false},
    {127, "IDS_RESETMSC_START", false},             {128, "IDS_RESETMSC_FAIL", true},
    {129, "IDS_RESETMSC_PASS", false},              {136, "IDS_DOWNLOADDEMO_START", false},
    {137, "IDS_DOWNLOADDEMO_FAIL", true},           {138, "IDS_DOWNLOADDEMO_PASS", false},
    {142, "IDS_DOWNDLOAD_START", false},            {143, "IDS_RESETDEVICE_SUBCODE_START", false},
    // A failure, though the table of the reports lists it without the mark.
    {144, "IDS_RESETDEVICE_SUBCODE_FAIL", true},    {145, "IDS_SWITCHUVC_START", false},
    {146, "IDS_SWITCHUVC_FAIL", true},              {147, "IDS_SWITCHUVC_PASS", false},
    {190, "IDS_EFUSENOTMATCH", true},
};

// 34-36 with flag 1: the switch out of the debug bridge.
constexpr PromptEntry kDebugBridgePrompts[] = {
    {34, "IDS_SWITCHADB_START", false},
    {35, "IDS_SWITCHADB_FAIL", true},
    {36, "IDS_SWITCHADB_PASS", false},
};

// Codes 69 and 190 also appear in kStepPrompts. Each table is searched on its own, so the lookup
// the caller uses decides which entry applies.
constexpr PromptEntry kKeyHashPrompts[] = {
    {69, "IDS_FINDUSERDISK_PASS", false},     {180, "IDS_COMPAREKEYHASH_FAIL", true},
    {181, "IDS_READKEYHASH_FAIL", true},      {182, "IDS_NOBURNEFUSE", true},
    {183, "IDS_READKEYHASH_START", false},    {184, "IDS_WRITEKEYHASH_PASS", false},
    {185, "IDS_WRITEKEYHASH_FAIL", true},     {186, "IDS_WRITEKEYHASH_START", false},
    {187, "IDS_SWITCHMASKROM_START", false},  {188, "IDS_SWITCHMASKROM_FAIL", true},
    {189, "IDS_SWITCHMASKROM_PASS", false},   {190, "IDS_EFUSENOTMATCH", true},
    {191, "IDS_READKEYHASH_SUCCESS", false},  {192, "IDS_READEFUSENOTMATCH", true},
    {193, "IDS_READEFUSETMATCH", false},      {194, "IDS_CHIP_EFUSED", false},
};

// Indexed directly by the progress kind, so the order of these keys is the kind numbering.
// ProgressPromptKey keeps the index within the 11 entries.
constexpr std::array<const char*, 11> kProgressKeys = {
    "IDS_TESTDEVICEPROGRESSINFO",   "IDS_DOWNLOADIMAGEPROGRESSINFO", "IDS_CHECKIMAGEPROGRESSINFO",
    "IDS_TAGBADBLOCKPROGRESSINFO",  "IDS_TESTBLOCKPROGRESSINFO",     "IDS_ERASEFLASHPROGRESSINFO",
    "IDS_ERASESYSTEMPROGRESSINFO",  "IDS_LOWERFORMATPROGRESSINFO",   "IDS_ERASEUSERDATAPROGRESSINFO",
    "IDS_DOWNLOADDEMOPROGRESSINFO", "IDS_CHECKDEMOPROGRESSINFO",
};

// Returns the first entry with the code, or null. The tables are small and fixed, so no sorted
// index is kept.
template <size_t N>
const PromptEntry* Find(const PromptEntry (&table)[N], int32_t code) {
  for (const auto& e : table)
    if (e.code == code) return &e;
  return nullptr;
}

// The only codes whose prompt is followed by the caller's given text; for every other code the
// given text is dropped.
bool AppendsGivenText(int32_t code) {
  return code == kStepReadSn + kReportPass || code == kReportRunStart || code == kReportSubcodeReset ||
         code == kReportSubcodeResetFailed;
}

ReportLine Line(const PromptLookup& texts, const PromptEntry* entry, const std::string& given,
                const ReportPlace& place) {
  ReportLine out;
  // A null entry or an empty lookup function gives an empty line, which callers treat as nothing
  // to show or log.
  if (entry == nullptr || !texts) return out;
  out.text = texts(entry->key);
  // The given text is added only when it is non-empty, so an empty given text adds no space.
  if (!given.empty() && AppendsGivenText(entry->code)) out.text += " " + given;
  // An unknown key gives empty text, so the line stays empty, with failure false and no log line.
  if (out.text.empty()) return out;
  out.failure = entry->failure;
  // A device found again on another layer logs both names, with no layer number and no error
  // prefix. For example, old "1-1" and new "1-3" give "Layer<1-1 --> 1-3>:text". Every other
  // report goes through LayerLogLine.
  if (entry->code == kReportDeviceFoundAgain && !place.oldLayer.empty())
    out.logLine = "Layer<" + place.oldLayer + " --> " + place.layer + ">:" + out.text;
  else
    out.logLine = LayerLogLine(place.layerNumber, place.layer, out.text, out.failure);
  return out;
}

}  // namespace

const PromptEntry* StepPromptEntry(int32_t code, uintptr_t flag) {
  // Flag 1 tries the debug-bridge texts first and falls back to the step table for any code they
  // lack. Any other flag uses the step table only.
  if (flag == 1)
    if (const PromptEntry* e = Find(kDebugBridgePrompts, code)) return e;
  return Find(kStepPrompts, code);
}

const PromptEntry* KeyHashPromptEntry(int32_t code) { return Find(kKeyHashPrompts, code); }

const char* ProgressPromptKey(int kind) {
  // A negative kind, or a kind of 11 or more, gives null instead of reading past the array.
  return kind >= 0 && kind < static_cast<int>(kProgressKeys.size()) ? kProgressKeys[static_cast<size_t>(kind)]
                                                                      : nullptr;
}

ReportLine StepPrompt(const PromptLookup& texts, int32_t code, uintptr_t flag, const std::string& given,
                      const ReportPlace& place) {
  return Line(texts, StepPromptEntry(code, flag), given, place);
}

ReportLine KeyHashPrompt(const PromptLookup& texts, int32_t code, const ReportPlace& place) {
  return Line(texts, KeyHashPromptEntry(code), {}, place);
}

std::optional<ProgressLine> ProgressPrompt(const PromptLookup& texts, int kind, uint64_t total, uint64_t current,
                                           int callState) {
  // A zero total would divide by zero below, so no progress line is produced.
  if (total == 0) return std::nullopt;
  ProgressLine out;
  // These two kinds report 100 on their final call whatever current says, so the row ends full
  // even if the last counts fall short.
  if ((kind == kProgressTestDevice || kind == kProgressLowerFormat) && callState == kProgressFinal) {
    out.percent = 100;
  } else {
    // In 128 bits: a current near the top of 64 bits times 100 must not wrap.
    const unsigned __int128 percent = static_cast<unsigned __int128>(current) * 100 / total;
    // The result is capped at 100 when current exceeds total. With total 200, a current of 50
    // gives 25 and a current of 300 gives 100.
    out.percent = static_cast<int>(percent > 100 ? 100 : percent);
  }
  const char* key = ProgressPromptKey(kind);
  // Without a key or a lookup, the percentage is still returned with empty text, so the caller can
  // update the row's number alone.
  if (key && texts) out.text = FormatLanguageText(texts(key), {out.percent});
  return out;
}

std::string LayerLogLine(uint32_t layerNumber, const std::string& layer, const std::string& text, bool failure) {
  // For example, number 3, layer "1-2", text "done" and a failure give "[Error]
  // Layer<3,1-2>:done".
  return StringPrintf("%sLayer<%u,%s>:%s", failure ? "[Error] " : "", layerNumber, layer.c_str(), text.c_str());
}

}  // namespace tessel
