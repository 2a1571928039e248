#include "flashing/upgrade_batch.h"

#include <chrono>
#include <cstdint>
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

BatchOutcome UpgradeBatch::RunOne(size_t index, const DeviceDescriptor& device) {
  using Clock = std::chrono::steady_clock;
  BatchOutcome outcome;
  outcome.device = device;
  // A scanner is not shared between threads: each device waits with its own.
  DeviceScanner scanner(host_, options_.mscWaitSeconds, options_.rockusbWaitSeconds, options_.includeUsb11Hosts,
                        options_.clock, options_.scanTiming);
  scanner.InitTables();
  if (options_.mscVid != 0 || options_.mscPid != 0) scanner.AddDevice(Msc, options_.mscVid, options_.mscPid);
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
