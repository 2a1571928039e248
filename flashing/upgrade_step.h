#pragma once
// One step of an upgrade plan and the numbers that name steps and reports.
// A step reports through the runner's callback with its id when it starts,
// id + 1 when it fails and id + 2 when it succeeds.
#include <cstdint>

namespace tessel {

// A plain record, copied by value into a plan.
struct UpgradeStep {
  int32_t id = 0;
  // USB device types in which the step runs (1 Maskrom, 2 Loader, 4 mass
  // storage); 0 disables it.
  int32_t modeMask = 0;
  int32_t reserved = 0;
  // Marks the loader downloads and the hand-over to mass-storage mode; the
  // runner does not read it.
  int32_t tag = 0;
  // In sync mode the runners of a group meet before this step.
  int32_t syncBefore = 0;
  // When the step succeeds and its out flag is set, the next skipCount steps
  // are skipped.
  int32_t skipEnabled = 0;
  uint8_t skipCount = 0;
  // When the step fails on a device without direct-LBA capability, the saved
  // ID-block data go back through BufferWriteBack.
  int32_t restoreOnFail = 0;
  // Resets: the USB type to wait for afterwards (0 none). FINDUSERDISK and
  // FINDUSERDISK2: nonzero tolerates a failure. A plan builder also reads it
  // as the marker record (low byte 0xFF), see plan_builders.h.
  int32_t waitMode = 0;
};

enum StepId : int32_t {
  kStepDownloadBoot = 1,
  kStepDownloadIdBlock = 4,
  kStepDownloadImage = 7,
  kStepTestDevice = 10,
  kStepResetDevice = 13,
  kStepFormatDisk = 16,
  kStepCopyData = 19,
  kStepWaitMsc = 22,
  kStepWaitLoader = 25,
  kStepWaitMaskrom = 28,
  kStepEraseIdb = 31,
  kStepSwitchAdb = 34,
  kStepCheckChip = 37,
  kStepPrepareIdb = 40,
  kStepMutexResetDevice = 43,
  kStepGetOldDiskSize = 46,
  kStepReadSn = 49,
  kStepWriteSn = 52,
  kStepEraseAllBlocks = 55,
  kStepGetBlocksState = 58,
  kStepGetFlashInfo = 61,
  kStepBufferWriteBack = 64,
  kStepFindUserDisk = 67,
  kStepShowUserDisk = 70,
  kStepReadMac = 73,
  kStepWriteMac = 76,
  kStepReadBtAddr = 79,
  kStepWriteBtAddr = 82,
  kStepLowerFormatDevice = 85,
  kStepReadImei = 88,
  kStepWriteImei = 91,
  kStepShowUserDisk2 = 94,
  kStepFindUserDisk2 = 97,
  kStepFormatDisk2 = 100,
  kStepCopyData2 = 103,
  kStepReadUid = 106,
  kStepReadCustomData = 109,
  kStepWriteCustomData = 112,
  kStepSetResetFlag = 115,
  kStepReadAllInfo = 121,
  kStepWriteAllInfo = 124,
  kStepResetMsc = 127,
  kStepReadWifi = 130,
  kStepWriteWifi = 133,
  kStepReadCapability = 136,
  kStepClearAllInfo = 139,
};

// Offsets of the three reports from the step id.
inline constexpr int32_t kReportStart = 0;
inline constexpr int32_t kReportFail = 1;
inline constexpr int32_t kReportPass = 2;

// Reports of the resets besides their own codes: a reset with the search for
// the device among the others failed (44); the device was reset and found
// again, the data carrying a layer id (45). They are MUTEXRESETDEVICE's FAIL
// and PASS codes.
inline constexpr int32_t kReportResetFailed = kStepMutexResetDevice + kReportFail;
inline constexpr int32_t kReportDeviceFoundAgain = kStepMutexResetDevice + kReportPass;

// The report of a switch out of camera mode before a plan (START; FAIL and
// PASS follow as for steps). No plan step has this id.
inline constexpr int32_t kReportSwitchCamera = 145;

// Reports of the work a job does around the plan. Demo data written after the
// plan (START; FAIL and PASS follow; no report of the runner's READCAPABILITY,
// which shares the number, ever reaches a callback). The start of the plan's
// run (with the serial-number text), and the extra reset with a sub code.
inline constexpr int32_t kReportDownloadDemo = 136;
inline constexpr int32_t kReportRunStart = 142;
inline constexpr int32_t kReportSubcodeReset = 143;
inline constexpr int32_t kReportSubcodeResetFailed = 144;

// The key-hash (efuse) sequence and the switch into Maskrom mode before the
// plan. These have a table of texts of their own.
enum KeyHashReport : int32_t {
  kKeyHashCompareFailed = 180,   // the burned bits read back differ
  kKeyHashReadFailed = 181,
  kKeyHashNoBurn = 182,          // a blank chip, and burning is not allowed
  kKeyHashReadStart = 183,
  kKeyHashWritePassed = 184,
  kKeyHashWriteFailed = 185,
  kKeyHashWriteStart = 186,
  kKeyHashSwitchMaskrom = 187,   // START; FAIL and PASS follow
  kKeyHashNotMatching = 190,
  kKeyHashReadPassed = 191,
  kKeyHashReadDiffers = 192,     // the chip carries another key's hash
  kKeyHashReadMatches = 193,
  kKeyHashChipEfused = 194,
};

// USB types a reset waits for (waitMode) and the marker of plan builders.
inline constexpr int32_t kWaitNone = 0;
inline constexpr int32_t kWaitMaskrom = 1;
inline constexpr int32_t kWaitLoader = 2;
inline constexpr int32_t kWaitMsc = 4;
inline constexpr int32_t kPlanMarker = 0xFF;

}  // namespace tessel
