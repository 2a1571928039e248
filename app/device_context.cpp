/*
 * Keeps the table of 16 device contexts, the success and failure lists and the run counters, each
 * behind its own mutex, and hands out copies so no caller holds a reference into guarded state.
 * Context calls check the index with Valid before locking, so an out-of-range index gives a no-op,
 * -1, false or an empty context. Result changes post kRefreshLists through ListChanged only after
 * the list's lock is released. The counters are texts advanced by IncrementCounterText.
 */
#include "app/device_context.h"

#include <algorithm>
#include <utility>

#include "app/event_queue.h"
#include "support/text_util.h"

namespace tessel {

std::string SuccessRecord::DurationText() const {
  // Minutes and remaining seconds, without zero padding: 125 seconds gives 2 and 5, so "2:5".
  return StringPrintf("%d:%d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
}

std::string IncrementCounterText(const std::string& text) {
  // When IncrementDecimalText returns an empty string, the counter keeps its old text rather than
  // becoming empty.
  std::string next = IncrementDecimalText(text);
  return next.empty() ? text : next;
}

DeviceContexts::DeviceContexts(EventQueue* events) : events_(events) {}

DeviceContext DeviceContexts::Get(int index) const {
  // Valid is static and needs no lock, so a bad index returns a default context (not in use, not
  // running) without touching the table.
  if (!Valid(index)) return {};
  std::lock_guard<std::mutex> lock(contextLock_);
  return contexts_[index];
}

std::array<DeviceContext, kDeviceContextCount> DeviceContexts::Snapshot() const {
  std::lock_guard<std::mutex> lock(contextLock_);
  return contexts_;
}

int DeviceContexts::FindFree() const {
  std::lock_guard<std::mutex> lock(contextLock_);
  for (int i = 0; i < kDeviceContextCount; ++i) {
    if (!contexts_[i].inUse) return i;
  }
  return -1;
}

int DeviceContexts::FindByLayer(const std::string& layer) const {
  std::lock_guard<std::mutex> lock(contextLock_);
  for (int i = 0; i < kDeviceContextCount; ++i) {
    if (contexts_[i].inUse && contexts_[i].device.layer == layer) return i;
  }
  return -1;
}

int DeviceContexts::BindFree(const DeviceDescriptor& device) {
  std::lock_guard<std::mutex> lock(contextLock_);
  // Searching and binding under one lock means two callers can never bind the same free slot,
  // which FindFree followed by a separate call could not promise.
  for (int i = 0; i < kDeviceContextCount; ++i) {
    DeviceContext& c = contexts_[i];
    if (c.inUse) continue;
    // Resetting the whole context first clears the snIndex and finishTime left from an earlier
    // binding, since Release keeps the old device and serial number.
    c = DeviceContext{};
    c.inUse = true;
    c.running = true;
    c.device = device;
    return i;
  }
  return -1;
}

bool DeviceContexts::Restart(int index) {
  if (!Valid(index)) return false;
  std::lock_guard<std::mutex> lock(contextLock_);
  DeviceContext& c = contexts_[index];
  // Only a bound, idle context restarts; a running one returns false, so a second run is never
  // started on it.
  if (!c.inUse || c.running) return false;
  c.running = true;
  c.finishTime = 0;
  return true;
}

void DeviceContexts::MarkNotRunning(int index, int64_t finishTime) {
  if (!Valid(index)) return;
  std::lock_guard<std::mutex> lock(contextLock_);
  contexts_[index].running = false;
  contexts_[index].finishTime = finishTime;
}

void DeviceContexts::Release(int index) {
  if (!Valid(index)) return;
  std::lock_guard<std::mutex> lock(contextLock_);
  DeviceContext& c = contexts_[index];
  // device and snIndex stay as they were; BindFree overwrites them on the next binding.
  c.inUse = false;
  c.running = false;
  c.finishTime = 0;
}

void DeviceContexts::SetDevice(int index, const DeviceDescriptor& device) {
  if (!Valid(index)) return;
  std::lock_guard<std::mutex> lock(contextLock_);
  contexts_[index].device = device;
}

void DeviceContexts::SetSnIndex(int index, std::optional<uint32_t> snIndex) {
  if (!Valid(index)) return;
  std::lock_guard<std::mutex> lock(contextLock_);
  contexts_[index].snIndex = snIndex;
}

void DeviceContexts::Clear() {
  std::lock_guard<std::mutex> lock(contextLock_);
  contexts_.fill(DeviceContext{});
}

bool DeviceContexts::AnyRunning() const {
  std::lock_guard<std::mutex> lock(contextLock_);
  return std::any_of(contexts_.begin(), contexts_.end(), [](const DeviceContext& c) { return c.running; });
}

void DeviceContexts::ListChanged(int list) {
  if (events_) events_->Post(AppEventKind::kRefreshLists, 0, list);
}

void DeviceContexts::RemoveResults(const std::string& layer) {
  bool successChanged = false;
  bool failureChanged = false;
  {
    std::lock_guard<std::mutex> lock(successLock_);
    successChanged = std::erase_if(successes_, [&](const SuccessRecord& r) { return r.layer == layer; }) > 0;
  }
  {
    std::lock_guard<std::mutex> lock(failureLock_);
    failureChanged = std::erase_if(failures_, [&](const FailureRecord& r) { return r.layer == layer; }) > 0;
  }
  if (successChanged) ListChanged(0);
  if (failureChanged) ListChanged(1);
}

void DeviceContexts::AddSuccess(SuccessRecord record) {
  {
    std::lock_guard<std::mutex> lock(successLock_);
    successes_.push_back(std::move(record));
  }
  ListChanged(0);
}

void DeviceContexts::AddFailure(FailureRecord record) {
  {
    std::lock_guard<std::mutex> lock(failureLock_);
    failures_.push_back(std::move(record));
  }
  ListChanged(1);
}

std::vector<SuccessRecord> DeviceContexts::Successes() const {
  std::lock_guard<std::mutex> lock(successLock_);
  return successes_;
}

std::vector<FailureRecord> DeviceContexts::Failures() const {
  std::lock_guard<std::mutex> lock(failureLock_);
  return failures_;
}

void DeviceContexts::CountSuccess() {
  // Total and the success counter move under one lock, so Counters never sees one advanced without
  // the other.
  std::lock_guard<std::mutex> lock(counterLock_);
  counters_.total = IncrementCounterText(counters_.total);
  counters_.success = IncrementCounterText(counters_.success);
}

void DeviceContexts::CountFailure() {
  std::lock_guard<std::mutex> lock(counterLock_);
  counters_.total = IncrementCounterText(counters_.total);
  counters_.failure = IncrementCounterText(counters_.failure);
}

RunCounters DeviceContexts::Counters() const {
  std::lock_guard<std::mutex> lock(counterLock_);
  return counters_;
}

}  // namespace tessel
