/*
 * Shares opened, claimed device handles per USB host and marks them for reopening when the host
 * reports a change at or above their port. For hands out one cache per host through a registry of
 * weak pointers. The constructor subscribes to change notifications, which only flag entries stale
 * and count changes in the shared State. Acquire returns a fresh cached handle or opens a new one,
 * and Invalidate drops one entry. State has its own shared_ptr, so a notification arriving after
 * the cache is gone finds nothing to lock.
 */
#include "rockusb/usb_pipe_cache.h"

#include <algorithm>
#include <map>

namespace tessel {

using platform::UsbLocation;
using platform::UsbStatus;

namespace {

// True when inner is at or below outer (a hub that leaves takes its ports along).
bool AtOrBelow(const UsbLocation& inner, const UsbLocation& outer) {
  // Outer's ports must be a prefix of inner's on the same bus: outer bus 1 ports {2} covers inner
  // {2, 3}, but not {3}, and not {2} on bus 2.
  if (inner.bus != outer.bus || inner.ports.size() < outer.ports.size()) return false;
  return std::equal(outer.ports.begin(), outer.ports.end(), inner.ports.begin());
}

std::mutex g_registryMutex;
std::map<platform::UsbHost*, std::weak_ptr<UsbPipeCache>>& Registry() {
  static std::map<platform::UsbHost*, std::weak_ptr<UsbPipeCache>> registry;
  return registry;
}

}  // namespace

std::shared_ptr<UsbPipeCache> UsbPipeCache::For(platform::UsbHost& host) {
  std::lock_guard lock(g_registryMutex);
  auto& slot = Registry()[&host];
  std::shared_ptr<UsbPipeCache> cache = slot.lock();
  if (!cache) {
    // new is used because the constructor is private.
    cache.reset(new UsbPipeCache(host));
    slot = cache;
  }
  return cache;
}

UsbPipeCache::UsbPipeCache(platform::UsbHost& host)
    : host_(host), state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  token_ = host_.Subscribe([weak](const UsbLocation& where, bool) {
    if (auto state = weak.lock()) OnChange(*state, where);
  });
}

UsbPipeCache::~UsbPipeCache() {
  host_.Unsubscribe(token_);
  {
    std::lock_guard lock(state_->mutex);
    state_->entries.clear();
  }
  std::lock_guard lock(g_registryMutex);
  auto it = Registry().find(&host_);
  // The slot is erased only if it has expired. A For call made while this cache was being
  // destroyed may already have stored a new cache there.
  if (it != Registry().end() && it->second.expired()) Registry().erase(it);
}

void UsbPipeCache::OnChange(State& state, const UsbLocation& where) {
  // Runs on the backend's thread: only marks, the owners' threads reopen.
  std::lock_guard lock(state.mutex);
  ++state.changes;
  for (auto& e : state.entries) {
    if (AtOrBelow(e.where, where)) e.stale = true;
  }
}

UsbStatus UsbPipeCache::Acquire(const UsbLocation& where, int interfaceNumber,
                                std::shared_ptr<platform::UsbDeviceHandle>& out) {
  std::shared_ptr<platform::UsbDeviceHandle> old;
  uint64_t changesBefore = 0;
  {
    std::lock_guard lock(state_->mutex);
    auto it = std::find_if(state_->entries.begin(), state_->entries.end(), [&](const Entry& e) {
      return e.where == where && e.interfaceNumber == interfaceNumber;
    });
    if (it != state_->entries.end()) {
      if (!it->stale && it->handle) {
        out = it->handle;
        return UsbStatus::kOk;
      }
      // Moving the handle out lets it be released after the mutex is freed. The reset below only
      // drops the cache's share, so a caller still holding the same handle keeps the claim alive.
      old = std::move(it->handle);
      state_->entries.erase(it);
    }
    changesBefore = state_->changes;
  }
  // The old claim must be released before the interface can be claimed again.
  old.reset();

  std::unique_ptr<platform::UsbDeviceHandle> opened;
  const UsbStatus status = host_.Open(where, interfaceNumber, opened);
  if (status != UsbStatus::kOk || !opened) {
    out.reset();
    // An Open that reports success without a handle is turned into kOther, so callers never see
    // kOk with a null out.
    return status == UsbStatus::kOk ? UsbStatus::kOther : status;
  }
  out = std::shared_ptr<platform::UsbDeviceHandle>(std::move(opened));
  std::lock_guard lock(state_->mutex);
  // A change that raced with the open may concern this device: trust the handle
  // for this command only.
  state_->entries.push_back({where, interfaceNumber, out, state_->changes != changesBefore});
  return UsbStatus::kOk;
}

void UsbPipeCache::Invalidate(const UsbLocation& where, int interfaceNumber) {
  std::shared_ptr<platform::UsbDeviceHandle> old;
  {
    std::lock_guard lock(state_->mutex);
    auto it = std::find_if(state_->entries.begin(), state_->entries.end(), [&](const Entry& e) {
      return e.where == where && e.interfaceNumber == interfaceNumber;
    });
    if (it == state_->entries.end()) return;
    // The handle is destroyed when old goes out of scope at return, after the lock is released.
    old = std::move(it->handle);
    state_->entries.erase(it);
  }
}

}  // namespace tessel
