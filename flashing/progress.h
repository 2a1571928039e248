#pragma once
// Progress of long device operations, from the engine to whoever shows it.
#include <cstdint>
#include <functional>

namespace tessel {

// (layer id, step, total, current, call state). Called on the device's upgrade
// thread; several devices call it from their own threads at the same time.
using ProgressCallback =
    std::function<void(uint32_t layerId, int step, uint64_t total, uint64_t current, int callState)>;

// What a progress report is about.
enum ProgressStep : int {
  kProgressTestDevice = 0,    // the device is busy (total and current from the device)
  kProgressDownloadImage = 1,
  kProgressCheckImage = 2,
  kProgressTagBadBlock = 3,   // the device is busy after a failed comparison
  kProgressTestBlock = 4,
  kProgressEraseFlash = 5,
  kProgressEraseSystem = 6,
  kProgressLowerFormat = 7,
  kProgressEraseUserData = 8,
  kProgressDownloadDemo = 9,  // demo data written after the firmware
  kProgressCheckDemo = 10,    // demo data read back
};

// Call states: first report of an operation, further reports, final report.
enum ProgressCallState : int { kProgressFirst = 0, kProgressMore = 1, kProgressFinal = 2 };

}  // namespace tessel
