#include "flashing/upgrade_batch.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "support/log_file.h"

namespace tessel {

std::string DebugBridgeSerial(platform::UsbHost& host, const DeviceDescriptor& device) {
  platform::UsbLocation where;
  std::string serial;
  // The descriptor's drive letter field carries the string index of a debug-bridge device.
  if (device.usbType != Adb || device.driveLetter == 0 || !platform::UsbLocation::FromLayer(device.layer, where) ||
      host.ReadString(where, static_cast<uint8_t>(device.driveLetter), serial) != platform::UsbStatus::kOk)
    return {};
  return serial;
}

// Whether a device has left its layer since the watch was armed, from the
// host's attach and detach notifications. After its final reset a device in
// Loader mode still answers scans until it goes; looking for it "back" before
// it left would start the next round on a device about to vanish.
class UpgradeBatch::DepartureWatch {
 public:
  explicit DepartureWatch(platform::UsbHost& host) : host_(host), state_(std::make_shared<State>()) {
    // The state outlives the subscription: a notification may be under way while we unsubscribe.
    token_ = host_.Subscribe([state = state_](const platform::UsbLocation& where, bool arrived) {
      if (arrived) return;
      std::lock_guard lock(state->mutex);
      state->left.push_back(where.ToLayer());
      state->changed.notify_all();
    });
  }
  ~DepartureWatch() { host_.Unsubscribe(token_); }
  DepartureWatch(const DepartureWatch&) = delete;
  DepartureWatch& operator=(const DepartureWatch&) = delete;

  // Forgets departures so far (the device is about to be reset).
  void Arm() {
    std::lock_guard lock(state_->mutex);
    state_->left.clear();
  }
  // Waits until a device left `layer` since Arm(); false after timeoutMs of real time.
  bool WaitLeft(const std::string& layer, unsigned timeoutMs) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const auto& l : state_->left)
        if (l == layer) return true;
      return false;
    });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> left;
  };
  platform::UsbHost& host_;
  std::shared_ptr<State> state_;
  uint64_t token_ = 0;
};

UpgradeBatch::UpgradeBatch(platform::UsbHost& host, const UpdateImage& image, LogFile* log,
                           UpgradeBatchOptions options)
    : host_(host), image_(image), log_(log), options_(std::move(options)) {}

std::vector<BatchOutcome> UpgradeBatch::Run(const std::vector<DeviceDescriptor>& devices) {
  std::vector<BatchOutcome> outcomes(devices.size());
  std::vector<std::thread> threads;
  threads.reserve(devices.size());
  for (size_t i = 0; i < devices.size(); ++i)
    threads.emplace_back([this, i, &devices, &outcomes] { outcomes[i] = RunOne(i, devices[i]); });
  for (auto& t : threads) t.join();
  return outcomes;
}

BatchOutcome UpgradeBatch::RunOne(size_t index, const DeviceDescriptor& first) {
  // A scanner is not shared between threads: each device waits with its own.
  DeviceScanner scanner(host_, options_.mscWaitSeconds, options_.rockusbWaitSeconds, options_.includeUsb11Hosts,
                        options_.clock, options_.scanTiming);
  scanner.InitTables();
  if (options_.mscVid != 0 || options_.mscPid != 0) scanner.AddDevice(Msc, options_.mscVid, options_.mscPid);
  std::unique_ptr<DepartureWatch> departures;
  if (options_.rounds != 1) departures = std::make_unique<DepartureWatch>(host_);
  DeviceDescriptor device = first;
  for (int round = 1;; ++round) {
    BatchOutcome outcome = RunRound(index, device, round, scanner, departures.get());
    const bool more = options_.rounds == 0 || round < options_.rounds;
    if (!outcome.result.ok || !more || stop_) return outcome;
    const std::string layer = outcome.result.finalLayer.empty() ? device.layer : outcome.result.finalLayer;
    // The job waited for a device it sent to Maskrom mode or told to boot;
    // otherwise it is still leaving. A host without notifications only costs the wait.
    const bool waited = options_.job.rebootToMaskrom || options_.job.waitForBoot;
    if (outcome.result.deviceReset && !waited &&
        !departures->WaitLeft(layer, static_cast<unsigned>(options_.rockusbWaitSeconds) * 1000) && log_)
      log_->Record("<LAYER %s> no departure seen after the reset", layer.c_str());
    // The device restarts with its new firmware; it is upgraded again once it is back.
    options_.job.timing.Pause(options_.restartPauseMs);
    DeviceDescriptor back;
    back.layer = layer;
    if (stop_) return outcome;
    // Back in Loader mode with its new firmware, or in Maskrom mode when the reset sent it there.
    const uint32_t expected = options_.job.rebootToMaskrom ? Maskrom : Loader;
    if (!scanner.WaitForDevice(back, expected, 0, 0) &&
        !scanner.WaitForDevice(back, expected == Loader ? Maskrom : Loader, 0, 0)) {
      BatchOutcome gone;
      gone.device = device;
      gone.round = round + 1;
      gone.result.error = "the device did not come back on layer " + back.layer + " for its next upgrade";
      if (log_) log_->Record("<LAYER %s> ERROR:%s", back.layer.c_str(), gone.result.error.c_str());
      if (onRound) onRound(index, gone.round);
      if (onDone) onDone(index, gone);
      return gone;
    }
    device = back;
  }
}

void UpgradeBatch::Stop() { stop_ = true; }

BatchOutcome UpgradeBatch::RunRound(size_t index, const DeviceDescriptor& device, int round, DeviceScanner& scanner,
                                    DepartureWatch* departures) {
  using Clock = std::chrono::steady_clock;
  BatchOutcome outcome;
  outcome.device = device;
  outcome.round = round;
  if (round > 1 && onRound) onRound(index, round);
  FlashJobOptions jobOptions = options_.job;
  if (prepareJob && !prepareJob(index, device, jobOptions, outcome.result.error)) {
    if (log_) log_->Record("<LAYER %s> ERROR:%s", device.layer.c_str(), outcome.result.error.c_str());
    if (onDone) onDone(index, outcome);
    return outcome;
  }
  FlashJob job(scanner, image_, log_, jobOptions);
  job.SetUsbSerial(DebugBridgeSerial(host_, device));

  const auto start = Clock::now();
  auto phaseStart = start;
  size_t current = SIZE_MAX;  // index into outcome.phases of the phase under way
  const auto closePhase = [&](Clock::time_point now) {
    if (current != SIZE_MAX) outcome.phases[current].seconds += std::chrono::duration<double>(now - phaseStart).count();
    phaseStart = now;
  };
  job.OnPhase([&](FlashPhase phase) {
    if (phase == FlashPhase::kFinalReset && departures) departures->Arm();
    closePhase(Clock::now());
    current = 0;
    while (current < outcome.phases.size() && outcome.phases[current].phase != phase) ++current;
    if (current == outcome.phases.size()) outcome.phases.push_back({phase, 0});
    if (onPhase) onPhase(index, phase);
  });
  if (onProgress)
    job.OnProgress([this, index](uint32_t, int step, uint64_t total, uint64_t current, int state) {
      onProgress(index, step, total, current, state);
    });
  if (onStep)
    job.OnStep([this, index](uint32_t layerId, int32_t code, uintptr_t data) { onStep(index, layerId, code, data); });

  outcome.result = job.Run(device, std::make_unique<CRKUsbComm>(host_, log_, options_.comm));
  const auto end = Clock::now();
  closePhase(end);
  outcome.seconds = std::chrono::duration<double>(end - start).count();
  if (onDone) onDone(index, outcome);
  return outcome;
}

}  // namespace tessel
