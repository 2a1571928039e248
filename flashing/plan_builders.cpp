/*
 * Builds the step lists the upgrade engine runs. Each public builder clears the plan it is given
 * and appends UpgradeStep records through Add, reusing shared pieces: the loader download, the
 * checks with the ID block and image, the erase-all sequence and the final mass-storage stage. The
 * upgrade builders look for a PlanMarker at the front before clearing, so the caller must place it
 * before the call. The record jobs share BuildRecordPlan, which returns 0 without touching the
 * plan for step ids it does not take.
 */
#include "flashing/plan_builders.h"

#include <algorithm>

#include "flashing/device_factory.h"

namespace tessel {

namespace {

// Mode masks are bits: kRomOrLoader is kRom | kLoaderMode, so a step with it runs in either mode.
constexpr int32_t kRom = 1, kLoaderMode = 2, kRomOrLoader = 3, kMsc = 4;

// A step with the flags the plan tables give it.
struct Flags {
  int32_t tag = 0;
  int32_t sync = 0;
  int32_t skip = 0;   // nonzero: skipEnabled with this count
  int32_t restore = 0;
  int32_t wait = 0;
};

void Add(StepPlan& plan, int32_t id, int32_t mask, Flags f = {}) {
  UpgradeStep s;
  s.id = id;
  s.modeMask = mask;
  s.tag = f.tag;
  s.syncBefore = f.sync;
  s.skipEnabled = f.skip != 0;
  // Only the low byte is kept; the counts used here (2, 3, 7, 8) fit.
  s.skipCount = static_cast<uint8_t>(f.skip);
  s.restoreOnFail = f.restore;
  s.waitMode = f.wait;
  plan.push_back(s);
}

// The loader download and the wait for the loader running from RAM.
void AddLoaderDownload(StepPlan& plan, int32_t syncOnDownload = 0) {
  Add(plan, kStepDownloadBoot, kRom, {.tag = 1, .sync = syncOnDownload});
  Add(plan, kStepWaitMaskrom, kRom, {.sync = 1});
}

// PlanMarker sets waitMode to kPlanMarker, and only the low byte is compared. Callers must read
// this before plan.clear() wipes the marker.
bool HasMarker(const StepPlan& plan) { return !plan.empty() && (plan.front().waitMode & 0xFF) == kPlanMarker; }

// Steps 3-11 of the upgrade plan: the checks, the ID block, the reset into
// Loader mode (skipped with the test after it when the ID block went by LBA)
// and the partitions.
void AddIdBlockAndImage(StepPlan& plan) {
  Add(plan, kStepTestDevice, kRomOrLoader);
  Add(plan, kStepReadCapability, kRomOrLoader);
  Add(plan, kStepCheckChip, kRomOrLoader);
  Add(plan, kStepGetFlashInfo, kRomOrLoader);
  Add(plan, kStepPrepareIdb, kRomOrLoader);
  // A skip of 2 passes over the reset and the Loader-mode test that follow, the case the comment
  // above names.
  Add(plan, kStepDownloadIdBlock, kRomOrLoader, {.skip = 2, .restore = 1});
  Add(plan, kStepResetDevice, kRomOrLoader, {.sync = 1, .wait = kWaitLoader});
  Add(plan, kStepTestDevice, kLoaderMode, {.sync = 1});
  Add(plan, kStepDownloadImage, kRomOrLoader);
}

// The final step, and with disk flags the mass-storage stage.
void AddFinalStage(StepPlan& plan, int diskFlags, bool marker) {
  if (diskFlags == 0) {
    Add(plan, kStepResetDevice, kRomOrLoader, {.sync = 1, .wait = kWaitNone});
    return;
  }
  // With the marker, SETRESETFLAG hands over to mass-storage mode; otherwise a reset does, and
  // both wait for kWaitMsc.
  Add(plan, marker ? kStepSetResetFlag : kStepResetDevice, kLoaderMode, {.tag = 1, .sync = 1, .wait = kWaitMsc});
  // The user disk may show already: then the show, the wait and the second look are skipped.
  Add(plan, kStepFindUserDisk, kMsc, {.sync = 1, .skip = 3, .wait = 1});
  Add(plan, kStepShowUserDisk, kMsc);
  Add(plan, kStepWaitMsc, kMsc);
  Add(plan, kStepFindUserDisk, kMsc);
  // For example, diskFlags 5 (format user, format second) adds FormatDisk, then the second disk's
  // show, wait and find, then FormatDisk2.
  if (diskFlags & kDiskFormatUser) Add(plan, kStepFormatDisk, kMsc);
  if (diskFlags & kDiskCopyUser) Add(plan, kStepCopyData, kMsc);
  if (diskFlags & (kDiskFormatSecond | kDiskCopySecond)) {
    Add(plan, kStepShowUserDisk2, kMsc);
    Add(plan, kStepWaitMsc, kMsc);
    Add(plan, kStepFindUserDisk2, kMsc);
    if (diskFlags & kDiskFormatSecond) Add(plan, kStepFormatDisk2, kMsc);
    if (diskFlags & kDiskCopySecond) Add(plan, kStepCopyData2, kMsc);
  }
}

// Steps 1-16 of the erase-all plan: the ID block erased (or skipped where
// the device can take a new one by LBA), then the whole flash from Maskrom.
void AddEraseAll(StepPlan& plan) {
  AddLoaderDownload(plan);
  Add(plan, kStepTestDevice, kRomOrLoader);
  Add(plan, kStepGetFlashInfo, kRomOrLoader);
  // The eight steps after this one run from PrepareIdb through the second GetFlashInfo, so
  // skipping lands on EraseAllBlocks.
  Add(plan, kStepReadCapability, kRomOrLoader, {.skip = 8});
  // Seven steps, EraseIdb through the second GetFlashInfo, also lead to EraseAllBlocks.
  Add(plan, kStepPrepareIdb, kRomOrLoader, {.skip = 7});
  Add(plan, kStepEraseIdb, kRomOrLoader, {.restore = 1});
  Add(plan, kStepBufferWriteBack, kRomOrLoader);
  Add(plan, kStepResetDevice, kRomOrLoader, {.sync = 1, .wait = kWaitMaskrom});
  AddLoaderDownload(plan);
  Add(plan, kStepTestDevice, kRom);
  Add(plan, kStepGetFlashInfo, kRom);
  Add(plan, kStepEraseAllBlocks, kRom, {.restore = 1});
  Add(plan, kStepBufferWriteBack, kRom);
  Add(plan, kStepResetDevice, kRom, {.sync = 1, .wait = kWaitMaskrom});
}

bool IsOneOf(int32_t id, std::initializer_list<int32_t> ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// TESTDEVICE, GETFLASHINFO, PREPAREIDB in Loader mode, then the record step;
// a writer restores the saved ID-block data when it fails.
int BuildRecordPlan(uint32_t chipCode, StepPlan& plan, int32_t step, std::initializer_list<int32_t> steps,
                    std::initializer_list<int32_t> notForNano, bool write) {
  // The refusal returns before plan.clear(), so a refused id leaves the caller's plan as it was.
  if (!IsOneOf(step, steps) || (IsOneOf(step, notForNano) && IsNanoChipFamily(chipCode))) return 0;
  // Only writers restore the saved ID-block data on failure; readers change nothing on the device.
  const int32_t restore = write ? 1 : 0;
  plan.clear();
  Add(plan, kStepTestDevice, kLoaderMode);
  Add(plan, kStepGetFlashInfo, kLoaderMode);
  Add(plan, kStepPrepareIdb, kLoaderMode, {.restore = restore});
  Add(plan, step, kLoaderMode, {.restore = restore});
  return 1;
}

}  // namespace

UpgradeStep PlanMarker() {
  UpgradeStep s;
  s.waitMode = kPlanMarker;
  return s;
}

int BuildLoaderPlan(uint32_t chipCode, StepPlan& plan) {
  // For the nano family, every step after the loader download runs only in Maskrom mode.
  const int32_t m = IsNanoChipFamily(chipCode) ? kRom : kRomOrLoader;
  plan.clear();
  AddLoaderDownload(plan);
  Add(plan, kStepTestDevice, m);
  Add(plan, kStepReadCapability, m);
  Add(plan, kStepCheckChip, m);
  Add(plan, kStepGetFlashInfo, m);
  Add(plan, kStepPrepareIdb, m);
  Add(plan, kStepDownloadIdBlock, m, {.restore = 1});
  Add(plan, kStepResetDevice, m, {.sync = 1, .wait = kWaitNone});
  return 1;
}

int BuildUpgradePlan(uint32_t, StepPlan& plan, int diskFlags) {
  // The marker is taken before clearing; see HasMarker.
  const bool marker = HasMarker(plan);
  plan.clear();
  AddLoaderDownload(plan);
  AddIdBlockAndImage(plan);
  AddFinalStage(plan, diskFlags, marker);
  return 1;
}

int BuildEraseAllUpgradePlan(uint32_t, StepPlan& plan, int diskFlags) {
  const bool marker = HasMarker(plan);
  plan.clear();
  AddEraseAll(plan);
  // The erase-all part ends with a reset into Maskrom, so the loader goes down again, this time
  // with sync before the download.
  AddLoaderDownload(plan, 1);
  AddIdBlockAndImage(plan);
  AddFinalStage(plan, diskFlags, marker);
  return 1;
}

int BuildBlockStatesPlan(uint32_t, StepPlan& plan) {
  plan.clear();
  AddLoaderDownload(plan);
  Add(plan, kStepTestDevice, kRomOrLoader);
  Add(plan, kStepGetFlashInfo, kRomOrLoader);
  Add(plan, kStepGetBlocksState, kRomOrLoader);
  return 1;
}

int BuildEraseAllPlan(uint32_t, StepPlan& plan) {
  plan.clear();
  AddEraseAll(plan);
  // As a standalone job, the final reset waits for no mode, since no upgrade follows.
  plan.back().waitMode = kWaitNone;
  return 1;
}

int BuildEraseIdbPlan(uint32_t, StepPlan& plan) {
  plan.clear();
  AddLoaderDownload(plan);
  Add(plan, kStepTestDevice, kRomOrLoader);
  Add(plan, kStepReadCapability, kRomOrLoader);
  Add(plan, kStepGetFlashInfo, kRomOrLoader);
  Add(plan, kStepPrepareIdb, kRomOrLoader);
  Add(plan, kStepEraseIdb, kRomOrLoader, {.restore = 1});
  Add(plan, kStepBufferWriteBack, kRomOrLoader);
  Add(plan, kStepResetDevice, kRomOrLoader, {.sync = 1, .wait = kWaitNone});
  return 1;
}

int BuildWriteRecordPlan(uint32_t chipCode, StepPlan& plan, int32_t writeStep) {
  return BuildRecordPlan(chipCode, plan, writeStep,
                         {kStepWriteSn, kStepWriteAllInfo, kStepClearAllInfo, kStepWriteCustomData, kStepWriteMac,
                          kStepWriteBtAddr, kStepWriteImei, kStepWriteWifi},
                         {kStepWriteImei, kStepWriteWifi}, true);
}

int BuildReadRecordPlan(uint32_t chipCode, StepPlan& plan, int32_t readStep) {
  return BuildRecordPlan(chipCode, plan, readStep,
                         {kStepReadUid, kStepReadAllInfo, kStepReadCustomData, kStepReadSn, kStepReadMac,
                          kStepReadBtAddr, kStepGetOldDiskSize, kStepReadImei, kStepReadWifi},
                         {kStepReadImei, kStepReadWifi}, false);
}

int BuildFormatAndDownloadPlan(uint32_t, StepPlan& plan) {
  plan.clear();
  // These steps run only in Loader mode, and no loader download comes before them.
  for (int32_t id : {kStepTestDevice, kStepReadCapability, kStepCheckChip, kStepGetFlashInfo, kStepLowerFormatDevice,
                     kStepDownloadImage})
    Add(plan, id, kLoaderMode);
  // The closing reset waits for no mode.
  Add(plan, kStepResetDevice, kLoaderMode, {.sync = 1, .wait = kWaitNone});
  return 1;
}

}  // namespace tessel
