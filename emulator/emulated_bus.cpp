/*
 * Emulates a USB topology of controllers, hubs and plugged devices that a host-side scanner
 * enumerates and opens as if it were hardware. A shared State holds the topology under one mutex,
 * a queue of timed events that the bus's own thread runs (enumeration calls also run what is due
 * before they look), and per-controller link accounting. Plug, Unplug, Move, PowerCycle and
 * device-requested re-enumeration change slots through Attach, Configure and Detach. These collect
 * arrival and departure changes, which subscribers receive only after the topology lock is
 * released. Open returns Handles that keep State alive and check the device's attachment number on
 * every call, so a handle from an earlier attachment gets kNoDevice. Delays follow an emulated
 * clock that is either scaled real time or advanced by hand.
 */
#include "emulator/emulated_bus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <queue>

namespace tessel::emu {

using platform::UsbControllerInfo;
using platform::UsbDeviceHandle;
using platform::UsbDeviceInfo;
using platform::UsbLocation;
using platform::UsbPortInfo;
using platform::UsbStatus;
using Clock = std::chrono::steady_clock;

namespace {

// Map ordering: bus first, then ports compared one by one, with a prefix sorting before its
// extensions. So {1,[2]} < {1,[2,1]} < {1,[3]}, and a hub's location sorts just before everything
// beneath it.
struct LocationLess {
  bool operator()(const UsbLocation& a, const UsbLocation& b) const {
    if (a.bus != b.bus) return a.bus < b.bus;
    const size_t n = std::min(a.ports.size(), b.ports.size());
    for (size_t i = 0; i < n; ++i)
      if (a.ports[i] != b.ports[i]) return a.ports[i] < b.ports[i];
    return a.ports.size() < b.ports.size();
  }
};

// Strictly below on the same bus: outer's ports must be a proper prefix of inner's. For example
// [2,1] is below [2], but [2] is not below itself and [3,1] is not below [2].
bool IsBelow(const UsbLocation& inner, const UsbLocation& outer) {
  return inner.bus == outer.bus && inner.ports.size() > outer.ports.size() &&
         std::equal(outer.ports.begin(), outer.ports.end(), inner.ports.begin());
}

// Location of the hub that owns this port, e.g. {1,[2,4]} gives {1,[2]} and {1,[3]} gives the root
// hub {1,[]}. A root-hub location comes back unchanged.
UsbLocation Parent(const UsbLocation& at) {
  UsbLocation p = at;
  if (!p.ports.empty()) p.ports.pop_back();
  return p;
}

// An external hub as the bus shows it on its parent's port.
class HubDevice : public EmulatedDevice {
 public:
  explicit HubDevice(UsbSpeed speed) : speed_(speed) {}
  std::string Name() const override { return "hub"; }
  // The max packet size argument is ignored. Speed picks the product id and a bcdUsb of 0x0110 for
  // full speed or 0x0200 otherwise, with a single interface carrying one interrupt IN endpoint
  // 0x81.
  UsbDeviceInfo Descriptor(uint16_t) const override {
    UsbDeviceInfo info;
    info.vid = 0x1D6B;  // generic hub identity
    info.pid = speed_ == UsbSpeed::kFull ? 0x0001 : 0x0002;
    info.bcdUsb = speed_ == UsbSpeed::kFull ? 0x0110 : 0x0200;
    info.deviceClass = 9;
    platform::UsbInterfaceInfo iface;
    iface.interfaceClass = 9;
    iface.endpoints.push_back({0x81, platform::UsbTransferType::kInterrupt, 1});
    info.interfaces.push_back(iface);
    return info;
  }
  void Attached(BusPort*) override {}
  void Detached() override {}
  // Hubs carry no bulk data. The comma expression zeroes the byte count before kNotSupported is
  // returned.
  UsbStatus BulkOut(uint8_t, std::span<const uint8_t>, size_t& t) override { return t = 0, UsbStatus::kNotSupported; }
  UsbStatus BulkIn(uint8_t, std::span<uint8_t>, size_t& t) override { return t = 0, UsbStatus::kNotSupported; }
  UsbStatus ClearHalt(uint8_t) override { return UsbStatus::kNotSupported; }

 private:
  UsbSpeed speed_;
};

}  // namespace

// State is held by shared_ptr so Handles can outlive the EmulatedBus. Scheduled lambdas hold a
// weak_ptr and return once it has expired.
struct EmulatedBus::State : std::enable_shared_from_this<EmulatedBus::State> {
  // busyUntil is the time this controller's shared wire is next free, so transfers from different
  // devices on one bus queue behind each other in Account.
  struct Controller {
    UsbSpeed speed = UsbSpeed::kHigh;
    LinkModel link;
    LinkStats stats;
    Clock::time_point busyUntil{};
  };
  // ports is the hub's port count, and PortExists accepts 1..ports. speed caps every device below
  // the hub through SpeedAt.
  struct Hub {
    uint8_t ports = 0;
    UsbSpeed speed = UsbSpeed::kHigh;
    int unreachable = 0;  // port-count queries that still fail; negative: all of them
  };
  using Change = std::pair<UsbLocation, bool>;
  // attachment is a new increasing id per Attach, copied into the device's Binding. Configure,
  // Handles and delayed events compare it, so work meant for an earlier attachment does nothing.
  struct Slot {
    std::shared_ptr<EmulatedDevice> device;
    std::unique_ptr<Port> port;
    bool configured = false;
    uint64_t attachment = 0;
    // A departure that waits until the host has seen the configured device
    // `leaveAfterSightings` more times (port queries).
    std::function<void(std::vector<Change>&)> leave;
    uint64_t leaveAfterSightings = 0;
  };
  // Earlier deadlines run first. Ties fall back to seq, so events scheduled for the same instant
  // run in scheduling order. std::greater on this operator turns the priority_queue into a
  // min-heap.
  struct Event {
    Clock::time_point when;
    uint64_t seq;
    std::function<void()> run;
    bool operator>(const Event& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };

  // Set by the bus constructor to the bus's own trace and cleared at the end of its destructor.
  // Record drops events once it is null.
  std::atomic<Trace*> trace{nullptr};
  const Clock::time_point start = Clock::now();
  std::atomic<double> timeScale{1.0};
  // One emulated clock (EmulatedNowMs) for the bus's events and the devices'
  // own windows. It runs with real time divided by the scale (not at all at
  // scale 0) plus what AdvanceClock added, so a host whose pauses do not sleep
  // moves the devices' windows on with them. With the manual clock it is only
  // what AdvanceClock added: events fall due when it reaches them, and device
  // delays take no real time. advancedMs changes under eventMutex.
  std::atomic<bool> manualClock{false};
  std::atomic<double> advancedMs{0};

  mutable std::mutex mutex;  // topology; taken before any device's wire mutex
  std::map<uint8_t, Controller> controllers;
  std::map<UsbLocation, Hub, LocationLess> hubs;  // root hubs ({bus}) and external hubs
  // External hubs also occupy a slot on their parent's port, which is why DeviceLocations filters
  // hub locations out.
  std::map<UsbLocation, Slot, LocationLess> slots;
  // Starts at 1 so that 0 in a device's Binding means detached.
  uint64_t nextAttachment = 1;
  // Signalled by Attach, Configure and Detach. WaitConfigured and WaitGone wait on it under mutex.
  std::condition_variable topologyChanged;
  // Returns that wait until the host has found their empty port a number of times.
  struct Arrival {
    unsigned looks = 0;
    std::function<void(std::vector<Change>&)> run;
  };
  // Keyed by target port: a later Depart to the same port replaces a pending arrival there.
  std::map<UsbLocation, Arrival, LocationLess> arrivals;

  std::mutex linkMutex;  // controller link reservations and statistics

  std::mutex subscriberMutex;
  // Tokens start at 1 and are never reused, so Unsubscribe of a stale token removes nothing.
  std::map<uint64_t, ChangeCallback> subscribers;
  uint64_t nextToken = 1;

  // The bus's own thread runs delayed events: configure, detach, re-attach. The
  // host's enumeration calls and opens run the ones that are due themselves
  // first, so that what a scan sees never lags behind the devices' own timing
  // however late the bus's thread gets to run.
  std::mutex runMutex;  // held while an event runs: one at a time, in their order
  std::mutex eventMutex;
  std::condition_variable eventCv;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
  uint64_t nextSeq = 0;
  // Lets Quiet tell an event that was popped but is still running apart from an empty queue.
  bool running = false;  // an event is being run
  // Because the flag is thread_local, RunDue returns at once when called from inside an event.
  // Locking the non-recursive runMutex again would deadlock.
  inline static thread_local bool inEvent = false;  // this thread runs an event now
  bool stopping = false;
  // NewPlan bumps the count here, and lambdas capture the number they were made with. Any later
  // Plug, Unplug, Introduce or Reenumerate of the device therefore cancels earlier pending
  // departures and returns.
  std::map<const EmulatedDevice*, uint64_t> plans;  // latest re-enumeration plan per device
  std::thread thread;

  // Real milliseconds since State was built. It ignores scale and manual mode.
  double NowMs() const { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }
  // Example: scale 2, 1000 real ms elapsed and advancedMs 50 give 550. With the manual clock or
  // scale 0 the result is just 50.
  double EmulatedNowMs() const {
    const double scale = timeScale.load();
    return advancedMs.load() + (manualClock || scale <= 0 ? 0 : NowMs() / scale);
  }
  // Real duration for an emulated delay. 100 ms at scale 2 takes 200 real ms, and scale 0 makes
  // delays pass at once.
  Clock::duration Scaled(double emulatedMs) const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(emulatedMs * timeScale.load()));
  }
  // Anchors manual milliseconds on the steady clock's axis at start, so manual deadlines sort as
  // time_points like real ones. They are not real deadlines.
  Clock::time_point AtManualMs(double ms) const {  // caller holds eventMutex
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
  }
  bool Due(const Event& e) const {  // caller holds eventMutex
    return e.when <= (manualClock ? AtManualMs(advancedMs) : Clock::now());
  }
  // In real-time mode any queued event, however distant, counts as not quiet. With the manual
  // clock only due events count.
  bool Quiet() const {  // caller holds eventMutex: nothing due and nothing running
    return !running && (events.empty() || (manualClock && !Due(events.top())));
  }

  // Stamps real, unscaled time. It fills layer from the location and device from its name only
  // when the caller left them empty.
  void Record(TraceEvent e, const UsbLocation& at, const EmulatedDevice* device) {
    Trace* t = trace.load();
    if (!t) return;  // the bus is gone; handles may outlive it
    e.timeMs = NowMs();
    if (e.layer.empty()) e.layer = at.ToLayer();
    if (e.device.empty() && device) e.device = device->Name();
    t->Add(std::move(e));
  }

  // Example with the manual clock: advancedMs 100 and a 30 ms delay give start+130 ms, which falls
  // due once AdvanceClock brings the total to 130. The notify lets RunEvents shorten its wait for
  // an earlier deadline.
  void Schedule(double emulatedMs, std::function<void()> fn) {
    std::lock_guard lock(eventMutex);
    const auto when = manualClock ? AtManualMs(advancedMs + emulatedMs) : Clock::now() + Scaled(emulatedMs);
    events.push(Event{when, nextSeq++, std::move(fn)});
    eventCv.notify_all();
  }

  // Runs the first event if it is due (caller holds runMutex); false when none is.
  bool RunOneDue() {
    std::function<void()> fn;
    {
      std::lock_guard lock(eventMutex);
      if (stopping || events.empty() || !Due(events.top())) return false;
      // Copied, not moved, because top() is const. The event then runs without eventMutex, so it
      // may Schedule more, and running keeps Quiet false meanwhile.
      fn = events.top().run;
      events.pop();
      running = true;
    }
    inEvent = true;
    fn();
    inEvent = false;
    // Relocked to clear running. The notify wakes WaitQuiet and the bus thread.
    std::lock_guard lock(eventMutex);
    running = false;
    eventCv.notify_all();
    return true;
  }

  // Every change that is due, before the host looks (not from inside an event:
  // a subscriber called from one may scan the bus).
  void RunDue() {
    if (inEvent) return;
    // runMutex is held across the whole loop, so the bus thread cannot slip an event in between.
    // Zero-delay events scheduled by one that just ran are due at once and run in this same loop.
    std::lock_guard run(runMutex);
    while (RunOneDue()) {
    }
  }

  // The bus thread's loop. With the manual clock there is no real deadline, so it waits for a
  // notify from AdvanceClock or Schedule; otherwise it sleeps until the head's deadline. It drops
  // eventMutex before taking runMutex to keep the runMutex-then-eventMutex order of RunOneDue,
  // which rechecks due-ness because a host call may have run the event meanwhile.
  void RunEvents() {
    while (true) {
      {
        std::unique_lock lock(eventMutex);
        if (stopping) return;
        if (events.empty()) {
          eventCv.wait(lock);
          continue;
        }
        // Copy the deadline: a Schedule() while waiting reorders the queue under us.
        const auto due = events.top().when;
        if (!Due(events.top())) {
          if (manualClock) eventCv.wait(lock);
          else eventCv.wait_until(lock, due);
          continue;
        }
      }
      std::lock_guard run(runMutex);
      RunOneDue();
    }
  }

  // Callbacks are copied under subscriberMutex and called with no lock held, so a callback may
  // subscribe, unsubscribe or scan the bus. Callers invoke this after releasing the topology
  // mutex.
  void Notify(const std::vector<Change>& changes) {
    if (changes.empty()) return;
    std::vector<ChangeCallback> callbacks;
    {
      std::lock_guard lock(subscriberMutex);
      for (const auto& [token, cb] : subscribers) callbacks.push_back(cb);
    }
    for (const auto& [where, arrived] : changes)
      for (const auto& cb : callbacks) cb(where, arrived);
  }

  // Minimum, in UsbSpeed's order, of the controller's speed and each hub on the path, excluding
  // the location itself. For a device at [2,3], only hub {bus,[2]} is consulted.
  UsbSpeed SpeedAt(const UsbLocation& at) const {  // caller holds mutex
    UsbSpeed speed = controllers.at(at.bus).speed;
    UsbLocation hub{at.bus, {}};
    for (size_t i = 0; i + 1 < at.ports.size(); ++i) {
      hub.ports.push_back(at.ports[i]);
      const auto it = hubs.find(hub);
      if (it != hubs.end()) speed = std::min(speed, it->second.speed);
    }
    return speed;
  }

  // Whether `at` names an existing port of an existing hub.
  bool PortExists(const UsbLocation& at) const {
    // The root hub's own location is not a port. Port numbers are 1-based, so 0 and numbers above
    // the hub's count are rejected.
    if (at.ports.empty()) return false;
    const auto it = hubs.find(Parent(at));
    return it != hubs.end() && at.ports.back() >= 1 && at.ports.back() <= it->second.ports;
  }

  UsbStatus Attach(const UsbLocation& at, std::shared_ptr<EmulatedDevice> device, std::vector<Change>& changes,
                   bool configure = true);
  void Detach(const UsbLocation& at, bool powerLost, std::vector<Change>& changes);
  // Detach now (unless an earlier plan took it off already) and schedule the
  // return the plan asks for (caller holds mutex).
  void Return(const UsbLocation& target, const std::shared_ptr<EmulatedDevice>& device, uint64_t plan,
              const std::function<void()>& before, bool configure, std::vector<Change>& changes);
  void Depart(const UsbLocation& at, const std::shared_ptr<EmulatedDevice>& device, uint64_t plan,
              ReenumeratePlan& how, std::vector<Change>& changes);
  void Configure(const UsbLocation& at, const std::shared_ptr<EmulatedDevice>& device, uint64_t attachment,
                 std::vector<Change>& changes);
  std::shared_ptr<EmulatedDevice> RemoveTree(const UsbLocation& at, std::vector<Change>& changes);
  void Reenumerate(const UsbLocation& at, const std::shared_ptr<EmulatedDevice>& device, ReenumeratePlan plan);
  void Introduce(const UsbLocation& at, std::shared_ptr<EmulatedDevice> device, unsigned staySightings);
  // First call for a device returns 1.
  uint64_t NewPlan(const EmulatedDevice* device) {
    std::lock_guard lock(eventMutex);
    return ++plans[device];
  }
  // Where the device is plugged, if anywhere (caller holds mutex).
  const UsbLocation* SlotOf(const std::shared_ptr<EmulatedDevice>& device) const {
    for (const auto& [loc, slot] : slots)
      if (slot.device == device) return &loc;
    return nullptr;
  }
  // operator[] inserts 0 for an unknown device. Since NewPlan ids start at 1, a missing entry
  // never matches.
  bool PlanCurrent(const EmulatedDevice* device, uint64_t plan) {
    std::lock_guard lock(eventMutex);
    return plans[device] == plan;
  }
};

// BusPort handed to the device on Attach. It holds weak references, so a device keeping it after
// the bus is gone gets no-ops and an emulated time of 0. Its speed is fixed at attach time.
class EmulatedBus::Port : public BusPort {
 public:
  Port(std::weak_ptr<State> state, UsbLocation at, UsbSpeed speed, std::weak_ptr<EmulatedDevice> device)
      : state_(std::move(state)), at_(std::move(at)), speed_(speed), device_(std::move(device)) {}
  UsbLocation Location() const override { return at_; }
  uint16_t MaxPacketSize() const override { return speed_ == UsbSpeed::kFull ? 64 : 512; }
  void Record(TraceEvent event) override {
    if (auto s = state_.lock()) s->Record(std::move(event), at_, device_.lock().get());
  }
  void Reenumerate(ReenumeratePlan plan) override {
    auto s = state_.lock();
    auto d = device_.lock();
    if (s && d) s->Reenumerate(at_, d, std::move(plan));
  }
  double EmulatedNowMs() const override {
    auto s = state_.lock();
    return s ? s->EmulatedNowMs() : 0;
  }
  void Introduce(const UsbLocation& at, std::shared_ptr<EmulatedDevice> device, unsigned staySightings) override {
    if (auto s = state_.lock()) s->Introduce(at, std::move(device), staySightings);
  }

 private:
  std::weak_ptr<State> state_;
  UsbLocation at_;
  UsbSpeed speed_;
  std::weak_ptr<EmulatedDevice> device_;
};

// Caller holds mutex. Rejects a null device (kInvalidArgument), a nonexistent port (kNotFound) and
// an occupied one (kBusy). With configure false the device stays connected with configuration 0
// and never produces an arrival change.
UsbStatus EmulatedBus::State::Attach(const UsbLocation& at, std::shared_ptr<EmulatedDevice> device,
                                     std::vector<Change>& changes, bool configure) {
  if (!device) return UsbStatus::kInvalidArgument;
  if (!PortExists(at)) return UsbStatus::kNotFound;
  if (slots.count(at)) return UsbStatus::kBusy;
  Slot& slot = slots[at];
  slot.device = device;
  slot.attachment = nextAttachment++;
  slot.port = std::make_unique<Port>(weak_from_this(), at, SpeedAt(at), device);
  {
    // The Binding is reset under the wire lock before Attached, so the device never sees the
    // previous attachment's claims or configured flag.
    std::lock_guard wire(device->WireMutex());
    device->Binding().attachment = slot.attachment;
    device->Binding().configured = false;
    device->Binding().claimed.clear();
    device->Attached(slot.port.get());
  }
  TraceEvent e;
  e.kind = TraceKind::kAttach;
  Record(std::move(e), at, device.get());
  const unsigned delay = device->ConfigureDelayMs();
  if (!configure) {
    TraceEvent f;
    f.kind = TraceKind::kFault;
    f.detail = "never configured";
    Record(std::move(f), at, device.get());
  } else if (delay == 0) {
    Configure(at, device, slot.attachment, changes);
  } else {
    const uint64_t attachment = slot.attachment;
    std::weak_ptr<State> weak = weak_from_this();
    // Captures the attachment number: after an unplug and replug within the delay, Configure sees
    // a different number and does nothing.
    Schedule(delay, [weak, at, device, attachment] {
      auto s = weak.lock();
      if (!s) return;
      std::vector<Change> c;
      {
        std::lock_guard lock(s->mutex);
        s->Configure(at, device, attachment, c);
      }
      s->Notify(c);
    });
  }
  topologyChanged.notify_all();
  return UsbStatus::kOk;
}

// The arrival change is produced here rather than in Attach, so subscribers learn of a device only
// once it is configured. A stale slot, device or attachment makes this a no-op.
void EmulatedBus::State::Configure(const UsbLocation& at, const std::shared_ptr<EmulatedDevice>& device,
                                   uint64_t attachment, std::vector<Change>& changes) {
  const auto it = slots.find(at);
  if (it == slots.end() || it->second.device != device || it->second.attachment != attachment) return;
  it->second.configured = true;
  {
    std::lock_guard wire(device->WireMutex());
    device->Binding().configured = true;
  }
  TraceEvent e;
  e.kind = TraceKind::kConfigured;
  Record(std::move(e), at, device.get());
  changes.emplace_back(at, true);
  topologyChanged.notify_all();
}

// Caller holds mutex. Clearing the Binding makes open Handles return kNoDevice. A departure change
// is reported only if the device had been configured, mirroring Configure. powerLost is false only
// for device-requested departures.
void EmulatedBus::State::Detach(const UsbLocation& at, bool powerLost, std::vector<Change>& changes) {
  const auto it = slots.find(at);
  if (it == slots.end()) return;
  auto device = it->second.device;
  const bool wasConfigured = it->second.configured;
  {
    std::lock_guard wire(device->WireMutex());
    device->Binding().attachment = 0;
    device->Binding().configured = false;
    device->Binding().claimed.clear();
    device->Detached();
    if (powerLost) device->PowerLost();
  }
  TraceEvent e;
  e.kind = TraceKind::kDetach;
  Record(std::move(e), at, device.get());
  slots.erase(it);
  if (wasConfigured) changes.emplace_back(at, false);
  topologyChanged.notify_all();
}

// Returns null for an empty port. For a hub, devices below are detached deepest first so each
// leaves before its hub, then hub entries for it and nested hubs are erased so their ports stop
// existing.
std::shared_ptr<EmulatedDevice> EmulatedBus::State::RemoveTree(const UsbLocation& at, std::vector<Change>& changes) {
  const auto it = slots.find(at);
  if (it == slots.end()) return nullptr;
  auto device = it->second.device;
  if (hubs.count(at)) {
    std::vector<UsbLocation> below;
    for (const auto& [loc, slot] : slots)
      if (IsBelow(loc, at)) below.push_back(loc);
    std::stable_sort(below.begin(), below.end(), [](const UsbLocation& a, const UsbLocation& b) {
      return a.ports.size() > b.ports.size();  // deepest first
    });
    for (const auto& loc : below) Detach(loc, true, changes);
    for (auto h = hubs.begin(); h != hubs.end();)
      h = (h->first == at || IsBelow(h->first, at)) ? hubs.erase(h) : std::next(h);
  }
  NewPlan(device.get());  // a pending re-enumeration does not survive an unplug
  Detach(at, true, changes);
  return device;
}

// Skips when a newer plan exists or the device is plugged somewhere. before runs under the wire
// lock ahead of Attach. A failed Attach is only recorded as a fault and yields no change.
void EmulatedBus::State::Return(const UsbLocation& target, const std::shared_ptr<EmulatedDevice>& device,
                                uint64_t plan, const std::function<void()>& before, bool configure,
                                std::vector<Change>& changes) {
  if (!PlanCurrent(device.get(), plan) || SlotOf(device)) return;  // plugged back meanwhile
  if (before) {
    std::lock_guard wire(device->WireMutex());
    before();
  }
  if (Attach(target, device, changes, configure) != UsbStatus::kOk) {
    TraceEvent e;
    e.kind = TraceKind::kFault;
    e.detail = "re-attach failed: port missing or occupied";
    Record(std::move(e), target, device.get());
  }
}

// Detaches only if this device is still on the port, since an earlier plan may have taken it off
// already. A negative reattachAfterMs means it leaves for good. When reattachAfterLooks is
// positive, the return waits on empty-port sightings instead of time.
void EmulatedBus::State::Depart(const UsbLocation& at, const std::shared_ptr<EmulatedDevice>& device, uint64_t plan,
                                ReenumeratePlan& how, std::vector<Change>& changes) {
  const auto it = slots.find(at);
  if (it != slots.end() && it->second.device == device) Detach(at, false, changes);
  if (how.reattachAfterMs < 0) return;
  const UsbLocation target = how.reattachAt.value_or(at);
  std::weak_ptr<State> weak = weak_from_this();
  if (how.reattachAfterLooks > 0) {
    // Back once the host has found the port empty that many times.
    arrivals[target] = Arrival{how.reattachAfterLooks,
                               [weak, target, device, plan, before = how.beforeReattach,
                                configure = how.configure](std::vector<Change>& c) {
                                 if (auto s = weak.lock()) s->Return(target, device, plan, before, configure, c);
                               }};
    return;
  }
  Schedule(how.reattachAfterMs, [weak, target, device, plan, before = std::move(how.beforeReattach),
                                 configure = how.configure] {
    auto s = weak.lock();
    if (!s) return;
    std::vector<Change> c;
    {
      std::lock_guard lock(s->mutex);
      s->Return(target, device, plan, before, configure, c);
    }
    s->Notify(c);
  });
}

// The new plan id cancels pending plans for the device. The lambda is mutable so its plan copy can
// go to Depart by non-const reference, which moves beforeReattach out of it.
void EmulatedBus::State::Reenumerate(const UsbLocation& at, const std::shared_ptr<EmulatedDevice>& device,
                                     ReenumeratePlan plan) {
  const uint64_t id = NewPlan(device.get());
  std::weak_ptr<State> weak = weak_from_this();
  Schedule(plan.detachAfterMs, [weak, at, device, id, plan = std::move(plan)]() mutable {
    auto s = weak.lock();
    if (!s) return;
    std::vector<Change> changes;
    {
      // The plan is checked under the topology lock, which Plug, Unplug and Move
      // hold while they replace it. The device itself may replace it at any time
      // (a reset asks to leave at once when the host took the status): if the
      // plan it replaced had already taken the device off its port, this plan
      // still has to bring it back.
      std::lock_guard lock(s->mutex);
      if (!s->PlanCurrent(device.get(), id)) return;
      const auto it = s->slots.find(at);
      const bool here = it != s->slots.end() && it->second.device == device;
      if (!here && s->SlotOf(device)) return;  // on another port by now: its plan is not this one
      // The plan is copied into leave, and QueryPort runs it when the configured device's sighting
      // count reaches zero.
      if (here && plan.lingerSightings > 0) {
        // It stays until the host has seen it that many more times.
        it->second.leaveAfterSightings = plan.lingerSightings;
        std::weak_ptr<State> w = s;
        it->second.leave = [w, at, device, id, plan](std::vector<Change>& c) mutable {
          auto s2 = w.lock();
          if (s2 && s2->PlanCurrent(device.get(), id)) s2->Depart(at, device, id, plan, c);
        };
        return;
      }
      s->Depart(at, device, id, plan, changes);
    }
    s->Notify(changes);
  });
}

// Attaches a new device from the event thread at zero delay. A failed Attach returns quietly. With
// staySightings above 0 it is detached, with power loss, after that many QueryPort sightings while
// configured.
void EmulatedBus::State::Introduce(const UsbLocation& at, std::shared_ptr<EmulatedDevice> device,
                                   unsigned staySightings) {
  std::weak_ptr<State> weak = weak_from_this();
  Schedule(0, [weak, at, device, staySightings] {
    auto s = weak.lock();
    if (!s) return;
    std::vector<Change> changes;
    {
      std::lock_guard lock(s->mutex);
      s->NewPlan(device.get());
      if (s->Attach(at, device, changes) != UsbStatus::kOk) return;
      if (staySightings > 0) {
        auto& slot = s->slots[at];
        slot.leaveAfterSightings = staySightings;
        std::weak_ptr<State> w = s;
        slot.leave = [w, at](std::vector<Change>& c) {
          if (auto s2 = w.lock()) s2->Detach(at, true, c);
        };
      }
    }
    s->Notify(changes);
  });
}

// A host's open device: one claimed interface (or none) of one attachment.
class EmulatedBus::Handle : public UsbDeviceHandle {
 public:
  // interfaceNumber is the claimed interface, or -1 when Open claimed none.
  Handle(std::shared_ptr<State> state, std::shared_ptr<EmulatedDevice> device, UsbLocation at,
         uint64_t attachment, int interfaceNumber)
      : state_(std::move(state)), device_(std::move(device)), at_(std::move(at)),
        attachment_(attachment), interface_(interfaceNumber) {}

  // The claim is released only if the device still has this handle's attachment. Detach already
  // cleared the claims, and a newer attachment may own the same number.
  ~Handle() override {
    {
      std::lock_guard wire(device_->WireMutex());
      if (device_->Binding().attachment == attachment_) device_->Binding().claimed.erase(interface_);
    }
    TraceEvent e;
    e.kind = TraceKind::kClose;
    state_->Record(std::move(e), at_, device_.get());
  }

  // The timeout is ignored: the device and the link model decide how long the call takes.
  UsbStatus BulkOut(std::span<const uint8_t> data, size_t& transferred, unsigned) override {
    transferred = 0;
    return Transfer(transferred, [&](EmulatedDevice& d, uint8_t iface) {
      return d.BulkOut(iface, data, transferred);
    });
  }

  UsbStatus BulkIn(std::span<uint8_t> data, size_t& transferred, unsigned) override {
    transferred = 0;
    return Transfer(transferred, [&](EmulatedDevice& d, uint8_t iface) {
      return d.BulkIn(iface, data, transferred);
    });
  }

  // Bit 0x80 of requestType is the direction. OUT requires it clear and IN requires it set, and a
  // mismatch fails before the device is touched. On success the whole buffer counts as transferred
  // for accounting.
  UsbStatus ControlOut(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                       std::span<const uint8_t> data, unsigned) override {
    if (requestType & 0x80) return UsbStatus::kInvalidArgument;
    size_t transferred = 0;
    return Locked(transferred, [&](EmulatedDevice& d) {
      const UsbStatus st = d.ControlOut(requestType, request, value, index, data);
      if (st == UsbStatus::kOk) transferred = data.size();
      return st;
    }, Wire::kControl);
  }

  UsbStatus ControlIn(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                      std::span<uint8_t> data, size_t& transferred, unsigned) override {
    transferred = 0;
    if (!(requestType & 0x80)) return UsbStatus::kInvalidArgument;
    return Locked(transferred, [&](EmulatedDevice& d) {
      return d.ControlIn(requestType, request, value, index, data, transferred);
    }, Wire::kControl);
  }

  // Clears the halt on the claimed interface. There is no link charge.
  UsbStatus ClearHalt() override {
    if (interface_ < 0) return UsbStatus::kNotFound;
    size_t none = 0;
    return Locked(none, [&](EmulatedDevice& d) { return d.ClearHalt(static_cast<uint8_t>(interface_)); });
  }

 private:
  // Runs one device call under the wire lock, then sleeps what the device asked
  // for (slow answers) and what the link model charges, without the lock.
  enum class Wire { kNone, kBulk, kControl };  // what the link model charges

  // Checks attachment and configured under the wire lock, then calls the device and accounts.
  // Account takes linkMutex inside the wire lock. Both sleeps happen after unlocking, so other
  // handles on the device are not held up. Response delays are skipped with the manual clock, but
  // link waits are not.
  template <class Fn>
  UsbStatus Locked(size_t& transferred, Fn&& fn, Wire charge = Wire::kNone) {
    UsbStatus st;
    unsigned delayMs = 0;
    {
      std::lock_guard wire(device_->WireMutex());
      auto& b = device_->Binding();
      if (b.attachment != attachment_ || !b.configured) return UsbStatus::kNoDevice;
      st = fn(*device_);
      delayMs = device_->TakeResponseDelayMs();
      if (charge != Wire::kNone) Account(transferred, b.link, charge == Wire::kControl);
    }
    // Example: a 20 ms response delay at scale 0.5 sleeps 10 real ms.
    if (delayMs && !state_->manualClock) std::this_thread::sleep_for(state_->Scaled(delayMs));
    // wait_ is set only by Account with the link enabled. It is reset so the next call does not
    // wait on a stale deadline.
    if (wait_ != Clock::time_point{}) {
      std::this_thread::sleep_until(wait_);
      wait_ = {};
    }
    return st;
  }

  template <class Fn>
  UsbStatus Transfer(size_t& transferred, Fn&& fn) {
    // A handle without a claimed interface cannot make bulk transfers.
    if (interface_ < 0) return UsbStatus::kNotFound;
    return Locked(transferred, [&](EmulatedDevice& d) { return fn(d, static_cast<uint8_t>(interface_)); }, Wire::kBulk);
  }

  // Charges one transfer to the controller's link (shared by its devices).
  void Account(size_t bytes, LinkStats& device, bool control) {
    std::lock_guard lock(state_->linkMutex);
    auto it = state_->controllers.find(at_.bus);
    if (it == state_->controllers.end()) return;
    auto& c = it->second;
    c.stats.transfers++;
    c.stats.bytes += bytes;
    device.transfers++;
    device.bytes += bytes;
    if (!c.link.enabled) return;
    // Packet size comes from the controller's speed, not from the device's port speed.
    const uint16_t mps = c.speed == UsbSpeed::kFull ? 64 : 512;
    const double wire = control ? c.link.ControlWireSeconds(bytes) : c.link.WireSeconds(bytes, mps);
    const auto wireDur = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wire));
    const auto latency = std::chrono::microseconds(c.link.latencyUs);
    const auto now = Clock::now();
    const auto begin = std::max(now, c.busyUntil);
    c.busyUntil = begin + wireDur;
    c.stats.wireSeconds += wire;
    device.wireSeconds += wire + c.link.latencyUs * 1e-6;
    wait_ = c.busyUntil + latency;
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<EmulatedDevice> device_;
  UsbLocation at_;
  uint64_t attachment_;
  int interface_;
  Clock::time_point wait_{};
};

// The thread captures a raw State pointer, which stays valid because the destructor joins the
// thread while state_ still holds State.
EmulatedBus::EmulatedBus() : state_(std::make_shared<State>()) {
  state_->trace = &trace_;
  state_->thread = std::thread([s = state_.get()] { s->RunEvents(); });
}

// The thread is stopped first so no event runs during teardown. Every slot is then detached,
// deepest first, with power loss, and no subscriber hears of it. trace is cleared last so these
// detaches are still traced.
EmulatedBus::~EmulatedBus() {
  {
    std::lock_guard lock(state_->eventMutex);
    state_->stopping = true;
    state_->eventCv.notify_all();
  }
  state_->thread.join();
  // Detach everything so that devices drop their ports; handles that outlive
  // the bus then report kNoDevice.
  std::vector<State::Change> ignored;
  std::lock_guard lock(state_->mutex);
  std::vector<UsbLocation> all;
  for (const auto& [loc, slot] : state_->slots) all.push_back(loc);
  std::stable_sort(all.begin(), all.end(), [](const UsbLocation& a, const UsbLocation& b) {
    return a.ports.size() > b.ports.size();
  });
  for (const auto& loc : all) state_->Detach(loc, true, ignored);
  state_->trace = nullptr;
}

// Bus 0 is refused. The controller's root hub is registered at {bus} with the given port count,
// under linkMutex as well because Account reads controllers under it alone.
bool EmulatedBus::AddController(uint8_t bus, UsbSpeed speed, uint8_t ports, std::string* error) {
  std::lock_guard lock(state_->mutex);
  std::lock_guard link(state_->linkMutex);  // transfers read the controller table under it
  if (bus == 0 || state_->controllers.count(bus)) {
    if (error) *error = bus == 0 ? "bus numbers start at 1" : "bus " + std::to_string(bus) + " exists already";
    return false;
  }
  state_->controllers[bus].speed = speed;
  state_->hubs[UsbLocation{bus, {}}] = State::Hub{ports, speed};
  return true;
}

// Registers the hub in hubs and attaches a HubDevice on its parent's port. Its arrival is notified
// after the lock is released.
bool EmulatedBus::AddHub(const UsbLocation& at, uint8_t ports, UsbSpeed speed, std::string* error) {
  std::vector<State::Change> changes;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->PortExists(at) || state_->slots.count(at)) {
      if (error) *error = "no free port " + at.ToLayer() + " for a hub";
      return false;
    }
    auto hub = std::make_shared<HubDevice>(speed);
    state_->hubs[at] = State::Hub{ports, speed};
    state_->Attach(at, hub, changes);
  }
  state_->Notify(changes);
  return true;
}

// The new plan cancels any pending re-enumeration of the device before it is attached.
UsbStatus EmulatedBus::Plug(const UsbLocation& at, std::shared_ptr<EmulatedDevice> device) {
  std::vector<State::Change> changes;
  UsbStatus st;
  {
    std::lock_guard lock(state_->mutex);
    state_->NewPlan(device.get());
    st = state_->Attach(at, std::move(device), changes);
  }
  state_->Notify(changes);
  return st;
}

// An empty port returns null with no change. Removing a hub removes everything below it.
std::shared_ptr<EmulatedDevice> EmulatedBus::Unplug(const UsbLocation& at) {
  std::vector<State::Change> changes;
  std::shared_ptr<EmulatedDevice> device;
  {
    std::lock_guard lock(state_->mutex);
    device = state_->RemoveTree(at, changes);
  }
  state_->Notify(changes);
  return device;
}

// Hubs are refused. offMs 0 replugs at once; otherwise the replug is an event after offMs
// emulated, and true only means it was scheduled.
bool EmulatedBus::PowerCycle(const UsbLocation& at, unsigned offMs) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->hubs.count(at)) return false;  // hubs stay where they are
  }
  auto device = Unplug(at);
  if (!device) return false;
  if (offMs == 0) return Plug(at, device) == UsbStatus::kOk;
  std::weak_ptr<State> weak = state_;
  state_->Schedule(offMs, [weak, at, device] {
    auto s = weak.lock();
    if (!s) return;
    std::vector<State::Change> changes;
    {
      std::lock_guard lock(s->mutex);
      s->Attach(at, device, changes);
    }
    s->Notify(changes);
  });
  return true;
}

// Checks that the target is free and the source is not a hub before unplugging. A failed Plug
// leaves the device unplugged and returns false.
bool EmulatedBus::Move(const UsbLocation& from, const UsbLocation& to) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->PortExists(to) || state_->slots.count(to) || state_->hubs.count(from)) return false;
  }
  auto device = Unplug(from);
  return device && Plug(to, device) == UsbStatus::kOk;
}

std::shared_ptr<EmulatedDevice> EmulatedBus::DeviceAt(const UsbLocation& at) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->slots.find(at);
  return it == state_->slots.end() ? nullptr : it->second.device;
}

std::vector<UsbLocation> EmulatedBus::DeviceLocations() const {
  std::lock_guard lock(state_->mutex);
  std::vector<UsbLocation> out;
  for (const auto& [loc, slot] : state_->slots)
    if (!state_->hubs.count(loc)) out.push_back(loc);
  return out;
}

bool EmulatedBus::IsConfigured(const UsbLocation& at) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->slots.find(at);
  return it != state_->slots.end() && it->second.configured;
}

// Waits in real time on topologyChanged and does not run due events itself. With the manual clock,
// configuration comes only after AdvanceClock.
bool EmulatedBus::WaitConfigured(const UsbLocation& at, unsigned realTimeoutMs) {
  std::unique_lock lock(state_->mutex);
  return state_->topologyChanged.wait_for(lock, std::chrono::milliseconds(realTimeoutMs), [&] {
    const auto it = state_->slots.find(at);
    return it != state_->slots.end() && it->second.configured;
  });
}

bool EmulatedBus::WaitGone(const UsbLocation& at, unsigned realTimeoutMs) {
  std::unique_lock lock(state_->mutex);
  return state_->topologyChanged.wait_for(lock, std::chrono::milliseconds(realTimeoutMs),
                                          [&] { return !state_->slots.count(at); });
}

// True once nothing is due or running, judged by Quiet, within the real timeout.
bool EmulatedBus::WaitQuiet(unsigned realTimeoutMs) {
  std::unique_lock lock(state_->eventMutex);
  return state_->eventCv.wait_for(lock, std::chrono::milliseconds(realTimeoutMs), [&] { return state_->Quiet(); });
}

void EmulatedBus::UseManualClock() {
  std::lock_guard lock(state_->eventMutex);
  state_->manualClock = true;
}

// Non-positive values and NaN are rejected by the negated comparison. The notify lets the bus
// thread run what fell due.
void EmulatedBus::AdvanceClock(double emulatedMs) {
  if (!(emulatedMs > 0)) return;
  std::lock_guard lock(state_->eventMutex);
  state_->advancedMs = state_->advancedMs.load() + emulatedMs;
  state_->eventCv.notify_all();
}

// Negative scales are clamped to 0, which stops the emulated clock and makes delays take no real
// time.
void EmulatedBus::SetTimeScale(double scale) { state_->timeScale = scale < 0 ? 0 : scale; }
double EmulatedBus::EmulatedNowMs() const { return state_->EmulatedNowMs(); }

// failures counts HubPortCount calls that still fail: positive counts down, negative fails
// forever, and 0 restores the hub.
bool EmulatedBus::SetHubUnreachable(const UsbLocation& hub, int failures) {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->hubs.find(hub);
  if (it == state_->hubs.end()) return false;
  it->second.unreachable = failures;
  return true;
}
double EmulatedBus::TimeScale() const { return state_->timeScale; }
double EmulatedBus::NowMs() const { return state_->NowMs(); }

void EmulatedBus::SetLinkModel(uint8_t bus, const LinkModel& model) {
  std::lock_guard lock(state_->mutex);
  std::lock_guard link(state_->linkMutex);
  const auto it = state_->controllers.find(bus);
  if (it != state_->controllers.end()) it->second.link = model;
}

LinkStats EmulatedBus::ControllerLinkStats(uint8_t bus) const {
  std::lock_guard link(state_->linkMutex);
  const auto it = state_->controllers.find(bus);
  return it == state_->controllers.end() ? LinkStats{} : it->second.stats;
}

// Read under linkMutex because Account writes the device's link figures under it.
LinkStats EmulatedBus::DeviceLinkStats(const UsbLocation& at) const {
  auto device = DeviceAt(at);
  if (!device) return {};
  std::lock_guard link(state_->linkMutex);  // the link figures are written under it
  return device->Binding().link;
}

// Runs due events first. Names follow speed, e.g. a high-speed bus 2 is "USB#ROOT_HUB20#2".
std::vector<UsbControllerInfo> EmulatedBus::Controllers() {
  state_->RunDue();
  std::lock_guard lock(state_->mutex);
  std::vector<UsbControllerInfo> out;
  for (const auto& [bus, c] : state_->controllers) {
    const char* kind = c.speed == UsbSpeed::kFull ? "ROOT_HUB" : c.speed == UsbSpeed::kHigh ? "ROOT_HUB20" : "ROOT_HUB30";
    out.push_back({bus, std::string("USB#") + kind + "#" + std::to_string(bus)});
  }
  return out;
}

// -1 means no such hub. While unreachable, each call records a fault and returns -5, and a
// positive count drops by one.
int EmulatedBus::HubPortCount(const UsbLocation& hub) {
  state_->RunDue();
  std::lock_guard lock(state_->mutex);
  const auto it = state_->hubs.find(hub);
  if (it == state_->hubs.end()) return -1;
  if (it->second.unreachable != 0) {
    if (it->second.unreachable > 0) --it->second.unreachable;
    TraceEvent e;
    e.kind = TraceKind::kFault;
    e.detail = "hub unreachable";
    state_->Record(std::move(e), hub, nullptr);
    return -5;  // an I/O error, as an opening that fails
  }
  return it->second.ports;
}

// Sightings count only while the slot is configured. Example: lingerSightings 2 means the second
// such query triggers leave, which detaches within this call although out still shows the device
// connected. An empty port counts down its pending arrival the same way, and that query still
// reports the port empty.
UsbStatus EmulatedBus::QueryPort(const UsbLocation& hub, uint8_t port, UsbPortInfo& out) {
  out = UsbPortInfo{};
  state_->RunDue();
  std::vector<State::Change> changes;
  {
    std::lock_guard lock(state_->mutex);
    const UsbLocation at = hub.Child(port);
    if (!state_->PortExists(at)) return UsbStatus::kNotFound;
    const auto it = state_->slots.find(at);
    if (it != state_->slots.end()) {
      out.connected = true;
      auto& device = *it->second.device;
      {
        std::lock_guard wire(device.WireMutex());
        out.device = device.Descriptor(it->second.port->MaxPacketSize());
        out.device.activeConfiguration = it->second.configured ? 1 : 0;
      }
      // A device that lingers, or a newcomer, leaves once the host has seen it enough.
      if (it->second.leave && it->second.configured && --it->second.leaveAfterSightings == 0) {
        auto leave = std::move(it->second.leave);
        leave(changes);
      }
    } else if (const auto a = state_->arrivals.find(at); a != state_->arrivals.end() && --a->second.looks == 0) {
      auto arrive = std::move(a->second.run);
      state_->arrivals.erase(a);
      arrive(changes);
    }
  }
  state_->Notify(changes);
  return UsbStatus::kOk;
}

// Requires a configured device. Index 0 and strings the device does not supply both return kStall.
UsbStatus EmulatedBus::ReadString(const UsbLocation& at, uint8_t index, std::string& out) {
  out.clear();
  state_->RunDue();
  std::lock_guard lock(state_->mutex);
  const auto it = state_->slots.find(at);
  if (it == state_->slots.end() || !it->second.configured) return UsbStatus::kNoDevice;
  std::lock_guard wire(it->second.device->WireMutex());
  return index != 0 && it->second.device->ReadString(index, out) ? UsbStatus::kOk : UsbStatus::kStall;
}

// OnOpen runs first. kNoInterface opens without claiming, kFirstBulkInterface takes the first
// interface with both bulk IN and OUT endpoints, and any other value matches an interface number.
// An interface already claimed gives kBusy and no match gives kNotFound. Every attempt is traced,
// failed ones included.
UsbStatus EmulatedBus::Open(const UsbLocation& at, int interfaceNumber, std::unique_ptr<UsbDeviceHandle>& out) {
  out.reset();
  state_->RunDue();
  std::shared_ptr<EmulatedDevice> device;
  uint64_t attachment = 0;
  int claimed = -1;
  UsbStatus st = UsbStatus::kOk;
  {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->slots.find(at);
    if (it == state_->slots.end() || !it->second.configured) return UsbStatus::kNoDevice;
    device = it->second.device;
    attachment = it->second.attachment;
    std::lock_guard wire(device->WireMutex());
    st = device->OnOpen();
    if (st == UsbStatus::kOk && interfaceNumber != kNoInterface) {
      const UsbDeviceInfo info = device->Descriptor(it->second.port->MaxPacketSize());
      st = UsbStatus::kNotFound;
      for (const auto& iface : info.interfaces) {
        bool in = false, outEp = false;
        for (const auto& ep : iface.endpoints)
          if (ep.type == platform::UsbTransferType::kBulk) (ep.IsIn() ? in : outEp) = true;
        const bool wanted = interfaceNumber == kFirstBulkInterface ? (in && outEp) : iface.number == interfaceNumber;
        if (!wanted) continue;
        if (device->Binding().claimed.count(iface.number)) {
          st = UsbStatus::kBusy;
        } else {
          device->Binding().claimed.insert(iface.number);
          claimed = iface.number;
          st = UsbStatus::kOk;
        }
        break;
      }
    }
  }
  TraceEvent e;
  e.kind = TraceKind::kOpen;
  e.detail = "interface " + std::to_string(claimed) + ": " + platform::UsbStatusText(st);
  state_->Record(std::move(e), at, device.get());
  if (st != UsbStatus::kOk) return st;
  out = std::make_unique<Handle>(state_, device, at, attachment, claimed);
  return UsbStatus::kOk;
}

// Callbacks receive each change's location and whether it arrived, after the topology lock is
// released.
uint64_t EmulatedBus::Subscribe(ChangeCallback callback) {
  std::lock_guard lock(state_->subscriberMutex);
  const uint64_t token = state_->nextToken++;
  state_->subscribers[token] = std::move(callback);
  return token;
}

void EmulatedBus::Unsubscribe(uint64_t token) {
  std::lock_guard lock(state_->subscriberMutex);
  state_->subscribers.erase(token);
}

}  // namespace tessel::emu
