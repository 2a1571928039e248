/*
 * Turns step ids and report codes into the names shown in logs and front ends. StepName scans the
 * step table for an exact id. DecodeReport splits a report code into the step it belongs to and
 * whether that step started, failed or passed, relying on step ids being one modulo three.
 * ReportName first tries codes that have fixed names of their own, then a decoded step, then the
 * camera switch, and otherwise falls back to "CODE_" and the number.
 */
#include "flashing/step_plan.h"

namespace tessel {

namespace {

// Pairs a numeric id with the text shown for it.
struct NamedStep {
  int32_t id;
  const char* name;
};

// Steps a plan can contain; each id is the start code of its step.
constexpr NamedStep kStepNames[] = {
    {kStepDownloadBoot, "DOWNLOADBOOT"},       {kStepDownloadIdBlock, "DOWNLOADIDBLOCK"},
    {kStepDownloadImage, "DOWNLOADIMAGE"},     {kStepTestDevice, "TESTDEVICE"},
    {kStepResetDevice, "RESETDEVICE"},         {kStepFormatDisk, "FORMATDISK"},
    {kStepCopyData, "COPYDATA"},               {kStepWaitMsc, "WAITMSC"},
    {kStepWaitLoader, "WAITLOADER"},           {kStepWaitMaskrom, "WAITMASKROM"},
    {kStepEraseIdb, "ERASEIDB"},               {kStepSwitchAdb, "SWITCHADB"},
    {kStepCheckChip, "CHECKCHIP"},             {kStepPrepareIdb, "PREPAREIDB"},
    {kStepMutexResetDevice, "MUTEXRESETDEVICE"}, {kStepGetOldDiskSize, "GETOLDDISKSIZE"},
    {kStepReadSn, "READSN"},                   {kStepWriteSn, "WRITESN"},
    {kStepEraseAllBlocks, "ERASEALLBLOCKS"},   {kStepGetBlocksState, "GETBLOCKSSTATE"},
    {kStepGetFlashInfo, "GETFLASHINFO"},       {kStepBufferWriteBack, "BUFFERWRITEBACK"},
    {kStepFindUserDisk, "FINDUSERDISK"},       {kStepShowUserDisk, "SHOWUSERDISK"},
    {kStepReadMac, "READMAC"},                 {kStepWriteMac, "WRITEMAC"},
    {kStepReadBtAddr, "READBTADDR"},           {kStepWriteBtAddr, "WRITEBTADDR"},
    {kStepLowerFormatDevice, "LOWERFORMATDEVICE"}, {kStepReadImei, "READIMEI"},
    {kStepWriteImei, "WRITEIMEI"},             {kStepShowUserDisk2, "SHOWUSERDISK2"},
    {kStepFindUserDisk2, "FINDUSERDISK2"},     {kStepFormatDisk2, "FORMATDISK2"},
    {kStepCopyData2, "COPYDATA2"},             {kStepReadUid, "READUID"},
    {kStepReadCustomData, "READCUSTOMDATA"},   {kStepWriteCustomData, "WRITECUSTOMDATA"},
    {kStepSetResetFlag, "SETRESETFLAG"},       {kStepReadAllInfo, "READALLINFO"},
    {kStepWriteAllInfo, "WRITEALLINFO"},       {kStepResetMsc, "RESETMSC"},
    {kStepReadWifi, "READWIFI"},               {kStepWriteWifi, "WRITEWIFI"},
    {kStepReadCapability, "READCAPABILITY"},   {kStepClearAllInfo, "CLEARALLINFO"},
};

// Reports that are not a plan step's, by their own names.
constexpr NamedStep kJobReportNames[] = {
    {kReportDownloadDemo, "DOWNLOADDEMO_START"},
    {kReportDownloadDemo + kReportFail, "DOWNLOADDEMO_FAIL"},
    {kReportDownloadDemo + kReportPass, "DOWNLOADDEMO_PASS"},
    {kReportRunStart, "DOWNLOAD_START"},
    {kReportSubcodeReset, "RESETDEVICE_SUBCODE_START"},
    {kReportSubcodeResetFailed, "RESETDEVICE_SUBCODE_FAIL"},
    {kKeyHashCompareFailed, "COMPAREKEYHASH_FAIL"},
    {kKeyHashReadFailed, "READKEYHASH_FAIL"},
    {kKeyHashNoBurn, "NOBURNEFUSE"},
    {kKeyHashReadStart, "READKEYHASH_START"},
    {kKeyHashWritePassed, "WRITEKEYHASH_PASS"},
    {kKeyHashWriteFailed, "WRITEKEYHASH_FAIL"},
    {kKeyHashWriteStart, "WRITEKEYHASH_START"},
    {kKeyHashSwitchMaskrom, "SWITCHMASKROM_START"},
    {kKeyHashSwitchMaskrom + kReportFail, "SWITCHMASKROM_FAIL"},
    {kKeyHashSwitchMaskrom + kReportPass, "SWITCHMASKROM_PASS"},
    {kKeyHashNotMatching, "EFUSENOTMATCH"},
    {kKeyHashReadPassed, "READKEYHASH_SUCCESS"},
    {kKeyHashReadDiffers, "READEFUSENOTMATCH"},
    {kKeyHashReadMatches, "READEFUSETMATCH"},
    {kKeyHashChipEfused, "CHIP_EFUSED"},
};

}  // namespace

// Linear scan that returns the first match, or nullptr when no entry has the id.
const char* StepName(int32_t id) {
  for (const auto& s : kStepNames)
    if (s.id == id) return s.name;
  return nullptr;
}

// Codes below 1 return the defaults: step 0, kind start, known false.
StepReport DecodeReport(int32_t code) {
  StepReport r;
  if (code < 1) return r;
  // Every step id is 1 modulo 3, so a code belongs to the id at or below it.
  r.kind = (code - 1) % 3;
  // For example, if 7 is a step id, code 8 gives kind (8 - 1) % 3 = 1 and step 8 - 1 = 7, so it is
  // that step's fail report.
  r.step = code - r.kind;
  // Known only when the decoded step is in the step table.
  r.known = StepName(r.step) != nullptr;
  return r;
}

// Exact names win over decoding, so a code listed here never gets a suffix.
std::string ReportName(int32_t code) {
  for (const auto& r : kJobReportNames)
    if (r.id == code) return r.name;
  const StepReport r = DecodeReport(code);
  // The camera switch is not in the step table but still decodes into its three reports.
  const char* name = r.known ? StepName(r.step) : r.step == kReportSwitchCamera ? "SWITCHUVC" : nullptr;
  if (!name) return "CODE_" + std::to_string(code);
  static constexpr const char* kKinds[] = {"_START", "_FAIL", "_PASS"};
  // kind is always 0, 1 or 2 here because code is at least 1.
  return std::string(name) + kKinds[r.kind];
}

}  // namespace tessel
