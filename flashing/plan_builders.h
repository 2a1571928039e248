#pragma once
// The plans a device goes through: the loader-only plan, the normal upgrade,
// the upgrade after erasing the whole flash, and single jobs (block states,
// erasing, reading and writing device records, format and download).
//
// Every builder clears the plan it is given, appends its steps and returns 1;
// the job builders that refuse a chip return 0 and leave the plan as it was.
#include <cstdint>

#include "flashing/step_plan.h"

namespace tessel {

// Bits of diskFlags: what the mass-storage stage after an upgrade does.
inline constexpr int kDiskFormatUser = 1;
inline constexpr int kDiskCopyUser = 2;
inline constexpr int kDiskFormatSecond = 4;
inline constexpr int kDiskCopySecond = 8;

// The record a caller puts first into the plan before building an upgrade
// plan with disk flags, so that the plan hands over to mass-storage mode with
// SETRESETFLAG (for Android images) instead of a reset.
UpgradeStep PlanMarker();

// For a firmware file that is a bare loader: the ID block only.
int BuildLoaderPlan(uint32_t chipCode, StepPlan& plan);
// The normal upgrade; with diskFlags, the mass-storage stage follows.
int BuildUpgradePlan(uint32_t chipCode, StepPlan& plan, int diskFlags);
// Erases the ID block and then the whole flash before the upgrade.
int BuildEraseAllUpgradePlan(uint32_t chipCode, StepPlan& plan, int diskFlags);

// Single jobs.
int BuildBlockStatesPlan(uint32_t chipCode, StepPlan& plan);
int BuildEraseAllPlan(uint32_t chipCode, StepPlan& plan);
int BuildEraseIdbPlan(uint32_t chipCode, StepPlan& plan);
// Writes one kind of device record: writeStep is WRITESN, WRITEALLINFO,
// CLEARALLINFO, WRITECUSTOMDATA, WRITEMAC, WRITEBTADDR, WRITEIMEI or
// WRITEWIFI (the last two refused for the nano family); 0 for other ids.
int BuildWriteRecordPlan(uint32_t chipCode, StepPlan& plan, int32_t writeStep);
// Reads one: READUID, READALLINFO, READCUSTOMDATA, READSN, READMAC,
// READBTADDR, GETOLDDISKSIZE, READIMEI or READWIFI (the last two refused for
// the nano family); 0 for other ids.
int BuildReadRecordPlan(uint32_t chipCode, StepPlan& plan, int32_t readStep);
int BuildFormatAndDownloadPlan(uint32_t chipCode, StepPlan& plan);

}  // namespace tessel
