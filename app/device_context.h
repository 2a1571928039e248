#pragma once
// The 16 device contexts (one per device being upgraded at the same time), the
// results of the runs (success and failure lists, the three counters) and the
// shared run flags.
//
// Locks: the context table has one lock, each result list its own, and the
// counters theirs; every call takes only the lock it needs, for the call, and
// hands out copies. Any thread may call anything here. "Running" is not a flag
// of its own: it is true exactly while some context runs, so it can neither
// stay set after the last run nor be cleared under a run that still goes on.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "discovery/device_descriptor.h"

namespace tessel {

class EventQueue;

inline constexpr int kDeviceContextCount = 16;

// One context, as copied out of the table.
struct DeviceContext {
  bool inUse = false;      // bound to a layer
  bool running = false;    // an upgrade thread works on it
  // Seconds on the core's clock (AppCore::NowSeconds) at the end of the last
  // run, for the loop test; 0 none.
  int64_t finishTime = 0;
  std::optional<uint32_t> snIndex;  // the number taken from sn.dat for this run
  DeviceDescriptor device;          // the bound device (deviceType: the firmware's chip once started)
};

// A layer whose run succeeded, with the run's duration.
struct SuccessRecord {
  std::string layer;
  uint32_t layerNumber = 0;
  int64_t seconds = 0;
  // "%d:%d": minutes and seconds.
  std::string DurationText() const;
};

// A layer whose run failed, with the reason.
struct FailureRecord {
  std::string layer;
  uint32_t layerNumber = 0;
  std::string message;
};

// Five-digit decimal texts, each incremented as text.
struct RunCounters {
  std::string total = "00000";
  std::string success = "00000";
  std::string failure = "00000";
  bool operator==(const RunCounters&) const = default;
};

class DeviceContexts {
 public:
  // events (borrowed, may be null) receives kRefreshLists whenever a result
  // list changes (lParam 0 success list, 1 failure list).
  explicit DeviceContexts(EventQueue* events = nullptr);
  DeviceContexts(const DeviceContexts&) = delete;
  DeviceContexts& operator=(const DeviceContexts&) = delete;

  // --- Contexts ---------------------------------------------------------
  // A copy of context `index` (0..15); an empty context for any other index.
  DeviceContext Get(int index) const;
  std::array<DeviceContext, kDeviceContextCount> Snapshot() const;
  // The first context not in use; -1 when all 16 are.
  int FindFree() const;
  // The context in use on `layer`; -1 when none.
  int FindByLayer(const std::string& layer) const;
  // Binds the first free context to the device: in use, running, finish time
  // 0, no serial number. Returns its index, or -1 when all are in use.
  int BindFree(const DeviceDescriptor& device);
  // Starts a bound, idle context again (the loop test): running, finish time 0.
  // False unless it is in use and not running.
  bool Restart(int index);
  // The run of the context ended (or its device was reset for good): not
  // running; finishTime (seconds, 0 for none) is kept for the loop test.
  void MarkNotRunning(int index, int64_t finishTime = 0);
  // Frees the context: not in use, not running, finish time 0.
  void Release(int index);
  // The device record after a re-enumeration or with the firmware's chip code.
  void SetDevice(int index, const DeviceDescriptor& device);
  void SetSnIndex(int index, std::optional<uint32_t> snIndex);
  // All 16 free.
  void Clear();
  // The running flag: some context runs.
  bool AnyRunning() const;

  // --- Shared flags -----------------------------------------------------------
  // Set between the reports of a serialised reset (43 and 44/45); new devices
  // are not bound meanwhile.
  void SetResetInProgress(bool on) { resetInProgress_ = on; }
  bool ResetInProgress() const { return resetInProgress_; }

  // --- Results ----------------------------------------------------------
  // Drops the layer from both lists (a run starts on it).
  void RemoveResults(const std::string& layer);
  void AddSuccess(SuccessRecord record);
  void AddFailure(FailureRecord record);
  std::vector<SuccessRecord> Successes() const;
  std::vector<FailureRecord> Failures() const;
  // The total and the success (or failure) counter go up by one.
  void CountSuccess();
  void CountFailure();
  RunCounters Counters() const;

 private:
  static bool Valid(int index) { return index >= 0 && index < kDeviceContextCount; }
  void ListChanged(int list);

  EventQueue* events_;
  mutable std::mutex contextLock_;
  std::array<DeviceContext, kDeviceContextCount> contexts_;
  std::atomic<bool> resetInProgress_{false};
  mutable std::mutex successLock_;
  std::vector<SuccessRecord> successes_;
  mutable std::mutex failureLock_;
  std::vector<FailureRecord> failures_;
  mutable std::mutex counterLock_;
  RunCounters counters_;
};

// The next value of a five-digit counter text: the last digit that is not 9
// goes up by one and the 9s after it become 0 ("00099" -> "00100",
// "99999" -> "00000").
std::string IncrementCounterText(const std::string& text);

}  // namespace tessel
