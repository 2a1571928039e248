/*
 * Watches the USB bus on one thread: the host's change callback and NotifyChange add to a pending
 * count, and Loop runs Step, then sleeps up to 200 ms or until a change or Stop. Each Step that
 * finds a pending change rescans with the shared scanner, syncs hub port rows and device rows into
 * the layer table, and routes each arrival to HandleNewDevice and each departure to
 * OnDeviceRemoved. Queued devices wait in pending_ until StartPendingDevices or StartPendingDevice
 * binds them to a context and Launch hands them to the launcher. BindFree is called with lock_
 * held, so the context table's lock nests inside it.
 */
#include "app/device_monitor.h"

#include <algorithm>
#include <chrono>

#include "app/app_config.h"
#include "app/device_context.h"
#include "app/event_queue.h"
#include "app/layer_map.h"
#include "app/layer_table.h"
#include "app/upgrade_launcher.h"
#include "support/log_file.h"

namespace tessel {

namespace {

// Between two passes of the loop when nothing wakes it earlier.
constexpr std::chrono::milliseconds kLoopPause(200);

bool HasLayer(const std::vector<DeviceDescriptor>& list, const std::string& layer) {
  return std::any_of(list.begin(), list.end(), [&](const DeviceDescriptor& d) { return d.layer == layer; });
}

}  // namespace

DeviceMonitor::DeviceMonitor(Parts parts) : p_(parts), signal_(std::make_shared<ChangeSignal>()) {
  std::weak_ptr<ChangeSignal> weak = signal_;
  // The callback holds only a weak pointer, so a notification arriving after this object is gone
  // finds no signal and does nothing.
  subscription_ = p_.host.Subscribe([weak](const platform::UsbLocation&, bool) {
    if (auto signal = weak.lock()) {
      std::lock_guard<std::mutex> lock(signal->lock);
      ++signal->pending;
      signal->wake.notify_all();
    }
  });
}

DeviceMonitor::~DeviceMonitor() {
  // Unsubscribing first stops new notifications before the loop is stopped and joined.
  p_.host.Unsubscribe(subscription_);
  Stop();
}

void DeviceMonitor::SetLoaderArrived(std::function<void(const DeviceDescriptor&)> handler) {
  loaderArrived_ = std::move(handler);
}

void DeviceMonitor::SetLauncher(UpgradeLauncher* launcher) { launcher_ = launcher; }

void DeviceMonitor::BuildLayerTable() {
  std::vector<HostControllerEntry> controllers;
  p_.scanner.GetHostControllers(controllers);
  p_.layerTable.Build(controllers, p_.settings.supportLowUsb, p_.layerMap);
  std::lock_guard<std::mutex> lock(signal_->lock);
  // Sets the count to exactly 1 rather than adding, so notifications that came before the table
  // was built collapse into a single scan of the rebuilt table.
  signal_->pending = 1;
  signal_->wake.notify_all();
}

void DeviceMonitor::Start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(signal_->lock);
    signal_->stop = false;
  }
  thread_ = std::thread([this] { Loop(); });
}

void DeviceMonitor::Stop() {
  {
    std::lock_guard<std::mutex> lock(signal_->lock);
    signal_->stop = true;
    signal_->wake.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

bool DeviceMonitor::Running() const { return thread_.joinable(); }

void DeviceMonitor::Loop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(signal_->lock);
      if (signal_->stop) return;
    }
    Step();
    std::unique_lock<std::mutex> lock(signal_->lock);
    // Step consumes only one pending change per pass, so the predicate is already true while more
    // remain: three notifications give three scans back to back, and with none the loop still
    // wakes every 200 ms for the loop test.
    signal_->wake.wait_for(lock, kLoopPause, [this] { return signal_->stop || signal_->pending > 0; });
  }
}

void DeviceMonitor::NotifyChange() {
  std::lock_guard<std::mutex> lock(signal_->lock);
  ++signal_->pending;
  signal_->wake.notify_all();
}

bool DeviceMonitor::Step() {
  bool scan = false;
  {
    std::lock_guard<std::mutex> lock(signal_->lock);
    if (signal_->pending > 0) {
      --signal_->pending;
      scan = true;
    }
  }
  if (scan) {
    const int count = p_.scanner.Search(kMonitorScanMask);
    std::vector<HubEntry> hubs;
    p_.scanner.GetHubs(hubs);
    std::vector<DeviceDescriptor> now;
    DeviceDescriptor d;
    // Reading stops at the first device GetDevice cannot return, so now may hold fewer than count
    // entries.
    for (int i = 0; i < count && p_.scanner.GetDevice(i, d); ++i) now.push_back(d);

    std::vector<HubEntry> knownHubs;
    std::vector<DeviceDescriptor> present;
    {
      std::lock_guard<std::mutex> lock(lock_);
      knownHubs = hubs_;
      present = present_;
    }
    auto hubIn = [](const std::vector<HubEntry>& list, const std::string& layer) {
      return std::any_of(list.begin(), list.end(), [&](const HubEntry& h) { return h.layer == layer; });
    };
    // Hubs that vanished lose their port rows; a new hub with a negative port count is skipped and
    // not remembered, so it is seen as new again on the next scan.
    std::erase_if(knownHubs, [&](const HubEntry& h) {
      if (hubIn(hubs, h.layer)) return false;
      p_.layerTable.RemoveHubPorts(h.layer);
      return true;
    });
    for (const HubEntry& h : hubs) {
      if (hubIn(knownHubs, h.layer) || h.portCount < 0) continue;
      p_.layerTable.AddHubPorts(h, p_.layerMap);
      knownHubs.push_back(h);
    }
    {
      std::lock_guard<std::mutex> lock(lock_);
      hubs_ = knownHubs;
    }

    // A device stays only if its layer shows the same USB type; one that changes type on its layer
    // counts as gone here and, once its entry is erased, arrives again as new below.
    for (const DeviceDescriptor& old : present) {
      const bool stays = std::any_of(now.begin(), now.end(), [&](const DeviceDescriptor& n) {
        return n.layer == old.layer && n.usbType == old.usbType;
      });
      if (stays) continue;
      p_.layerTable.ClearRow(old.layer);
      {
        std::lock_guard<std::mutex> lock(lock_);
        std::erase_if(present_, [&](const DeviceDescriptor& x) { return x.layer == old.layer && x.usbType == old.usbType; });
      }
      OnDeviceRemoved(old);
    }
    for (const DeviceDescriptor& fresh : now) {
      {
        std::lock_guard<std::mutex> lock(lock_);
        // Arrivals are keyed by layer alone, so a second device reported on a layer already
        // present is ignored.
        if (HasLayer(present_, fresh.layer)) continue;
        present_.push_back(fresh);
      }
      p_.layerTable.SetDevice(fresh.layer, fresh.usbType, p_.layerMap.NumberOf(fresh.layer));
      HandleNewDevice(fresh);
    }
  }
  // Loop-test restarts run on every pass, whether or not this pass scanned.
  if (p_.settings.loopTest) RestartLoopTests();
  return scan;
}

bool DeviceMonitor::Served(uint32_t usbType) const {
  if (usbType == Maskrom || usbType == Loader) return true;
  return p_.settings.mscUpgradeSupport && (usbType == Msc || usbType == Adb || usbType == UVC);
}

void DeviceMonitor::HandleNewDevice(const DeviceDescriptor& device) {
  // With no context running, every arrival is queued for a later start, and a Loader arrival also
  // goes to the handler, called outside lock_.
  if (!p_.contexts.AnyRunning()) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      pending_.push_back(device);
    }
    if (device.usbType == Loader && loaderArrived_) loaderArrived_(device);
    return;
  }
  // Its thread follows a device that comes back on its own layer.
  if (p_.contexts.FindByLayer(device.layer) >= 0) return;
  if (p_.contexts.ResetInProgress()) return;
  // A free context means the device is not one of the line's: a thread that
  // waits for its device after a reset finds it itself.
  if (p_.contexts.FindFree() >= 0) return;
  if (p_.deviceLog) p_.deviceLog->Record("<Layer:%s>Error:HandleNewDevice no available context", device.layer.c_str());
  std::lock_guard<std::mutex> lock(lock_);
  pending_.push_back(device);
}

void DeviceMonitor::OnDeviceRemoved(const DeviceDescriptor& device) {
  p_.events.Post(AppEvent{AppEventKind::kDeviceRemoved, device.usbType, 0, {}, device.layer});
  const int index = p_.contexts.FindByLayer(device.layer);
  if (index >= 0) {
    // A running context stays bound so its thread can follow its device back; only an idle one is
    // freed.
    if (!p_.contexts.Get(index).running) p_.contexts.Release(index);
    return;
  }
  std::lock_guard<std::mutex> lock(lock_);
  // Only the first queued entry of the layer is dropped, whatever its type.
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const DeviceDescriptor& d) { return d.layer == device.layer; });
  if (it != pending_.end()) pending_.erase(it);
}

bool DeviceMonitor::Launch(int index) {
  // launcher_ is read once, so a concurrent SetLauncher cannot change the launcher between the
  // null test and the call.
  UpgradeLauncher* launcher = launcher_;
  if (launcher != nullptr && launcher->Start(index)) return true;
  // With finish time 0 the context stays bound but RestartLoopTests skips it, since it restarts
  // only contexts with a positive finish time.
  p_.contexts.MarkNotRunning(index);
  return false;
}

int DeviceMonitor::StartPendingDevices() {
  int started = 0;
  for (;;) {
    int index = -1;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (pending_.empty()) break;
      // Unserved devices at the front are dropped, so only a full table stops the loop with
      // devices still queued: three served devices and two free contexts bind two and leave the
      // third queued.
      if (!Served(pending_.front().usbType)) {
        pending_.erase(pending_.begin());
        continue;
      }
      index = p_.contexts.BindFree(pending_.front());
      if (index < 0) break;
      pending_.erase(pending_.begin());
    }
    if (Launch(index)) ++started;
  }
  return started;
}

int DeviceMonitor::StartPendingDevice(const std::string& layer, uint32_t usbType) {
  int index = -1;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const DeviceDescriptor& d) { return d.layer == layer && d.usbType == usbType; });
    // An unserved entry is not erased here and stays queued.
    if (it == pending_.end() || !Served(usbType)) return -1;
    index = p_.contexts.BindFree(*it);
    if (index < 0) return -1;
    pending_.erase(it);
  }
  // When the launch fails the context remains bound, so -1 here does not mean nothing was bound.
  return Launch(index) ? index : -1;
}

void DeviceMonitor::RestartLoopTests() {
  const int64_t now = NowSeconds();
  const auto contexts = p_.contexts.Snapshot();
  for (int i = 0; i < kDeviceContextCount; ++i) {
    const DeviceContext& c = contexts[i];
    // With a restartTimeout of 10 and a run that ended at second 100, now 109 skips the context
    // and now 110 restarts it.
    if (!c.inUse || c.running || c.finishTime <= 0 || now - c.finishTime < p_.settings.restartTimeout) continue;
    // The loop test repeats every served type but the camera.
    const bool served = c.device.usbType != UVC && Served(c.device.usbType);
    // The snapshot may be stale, so Restart checks again under the table lock and returns false if
    // the context was freed or started meanwhile.
    if (served && p_.contexts.Restart(i)) Launch(i);
  }
}

bool DeviceMonitor::IsDeviceAlive(const std::string& layer, bool& present) {
  present = false;
  // A scanner of its own keeps this call, which may come from any thread, off the monitor's
  // scanner.
  DeviceScanner scanner(p_.host, p_.settings.mscTimeout, p_.settings.rockusbTimeout, p_.settings.supportLowUsb,
                        &p_.clock);
  scanner.InitTables();
  scanner.AddDevice(Msc, static_cast<uint16_t>(p_.settings.mscVid), static_cast<uint16_t>(p_.settings.mscPid));
  const int count = scanner.Search(Maskrom | Loader | Msc | Adb);
  DeviceDescriptor d;
  for (int i = 0; i < count && scanner.GetDevice(i, d); ++i) {
    if (d.layer == layer) present = true;
  }
  return true;
}

bool DeviceMonitor::LoaderPresent() const {
  std::lock_guard<std::mutex> lock(lock_);
  return std::any_of(present_.begin(), present_.end(), [](const DeviceDescriptor& d) { return d.usbType == Loader; });
}

std::vector<DeviceDescriptor> DeviceMonitor::Present() const {
  std::lock_guard<std::mutex> lock(lock_);
  return present_;
}

std::vector<DeviceDescriptor> DeviceMonitor::Pending() const {
  std::lock_guard<std::mutex> lock(lock_);
  return pending_;
}

// Integer division truncates: 1999 ms is second 1.
int64_t DeviceMonitor::NowSeconds() const { return p_.clock.NowMs() / 1000; }

}  // namespace tessel
