#pragma once
// A step plan: the ordered steps one device goes through, and the names of
// steps and reports as logs and front ends show them.
#include <cstdint>
#include <string>
#include <vector>

#include "flashing/upgrade_step.h"

namespace tessel {

// Owned by whoever built it; a runner keeps its own copy.
using StepPlan = std::vector<UpgradeStep>;

// "DOWNLOADBOOT", "WAITMSC", ...; nullptr for an id that names no step.
const char* StepName(int32_t id);

// What a report code says: the step it belongs to and whether the step
// started, failed or passed.
struct StepReport {
  int32_t step = 0;
  int32_t kind = kReportStart;  // kReportStart, kReportFail or kReportPass
  bool known = false;           // the step is one of the table
};
StepReport DecodeReport(int32_t code);

// "DOWNLOADBOOT_START", "RESETDEVICE_FAIL", "SWITCHUVC_PASS", ...; "CODE_<n>"
// for an unknown code.
std::string ReportName(int32_t code);

}  // namespace tessel
