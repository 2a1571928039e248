#pragma once
// UpgradeBatch: many devices upgraded at once, each on its own thread with its
// own scanner, transport, device object and runner, as a production line
// does. The threads share the USB host, the package, the device log and the
// storage functions; the runners' named mutexes serialise loader downloads
// and resets across them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "discovery/device_descriptor.h"
#include "discovery/device_scanner.h"
#include "flashing/flash_job.h"
#include "platform/usb_host.h"
#include "rockusb/rk_usb_comm.h"

namespace tessel {

struct UpgradeBatchOptions {
  FlashJobOptions job;
  int mscWaitSeconds = 20;       // how long a device may take to come back in mass-storage mode
  int rockusbWaitSeconds = 20;   // ... in Maskrom or Loader mode
  bool includeUsb11Hosts = true;
  uint16_t mscVid = 0, mscPid = 0;  // an extra mass-storage pair the scanners know (0: none)
  // Upgrades of each device: one that passed is upgraded again once it is
  // back, restartPauseMs after its end (endurance rigs); 0: until Stop().
  int rounds = 1;
  unsigned restartPauseMs = 5000;  // through job.timing.sleep when set
  ScanTiming scanTiming;
  ScanClock* clock = nullptr;    // null: the real clock
  RkCommSettings comm;
};

// Time spent in one phase of one device (repeated phases add up).
struct PhaseTime {
  FlashPhase phase;
  double seconds = 0;
};

struct BatchOutcome {
  DeviceDescriptor device;       // as it was found before the upgrade
  int round = 1;                 // which upgrade of the device (rounds)
  FlashJobResult result;
  double seconds = 0;            // the whole upgrade
  std::vector<PhaseTime> phases;  // in the order first entered
};

// The serial number in the USB descriptor of a device in debug-bridge mode:
// the one its debug bridge answers to. Empty for other devices or when it
// cannot be read.
std::string DebugBridgeSerial(platform::UsbHost& host, const DeviceDescriptor& device);

class UpgradeBatch {
 public:
  UpgradeBatch(platform::UsbHost& host, const UpdateImage& image, LogFile* log, UpgradeBatchOptions options);

  // Called from the device threads, with the index of the device in the list
  // given to Run; several threads call them at the same time.
  std::function<void(size_t index, FlashPhase phase)> onPhase;
  std::function<void(size_t index, int step, uint64_t total, uint64_t current, int callState)> onProgress;
  std::function<void(size_t index, uint32_t layerId, int32_t code, uintptr_t data)> onStep;
  std::function<void(size_t index, const BatchOutcome& outcome)> onDone;
  // Before a device's job is made: what this device gets beyond the batch's
  // options (a serial number, hooks). False: the device is not upgraded and
  // fails with `error`.
  std::function<bool(size_t index, const DeviceDescriptor& device, FlashJobOptions& job, std::string& error)>
      prepareJob;

  // A device's next upgrade (round 2 on) begins; its reports follow.
  std::function<void(size_t index, int round)> onRound;

  // Upgrades every device, each on its own thread, and returns when all are
  // done; the outcomes (each device's last) are in the order of the list.
  std::vector<BatchOutcome> Run(const std::vector<DeviceDescriptor>& devices);
  // No device starts another round (any thread); runs under way finish.
  void Stop();

 private:
  BatchOutcome RunOne(size_t index, const DeviceDescriptor& device);
  class DepartureWatch;
  BatchOutcome RunRound(size_t index, const DeviceDescriptor& device, int round, DeviceScanner& scanner,
                        DepartureWatch* departures);

  platform::UsbHost& host_;
  const UpdateImage& image_;
  LogFile* log_;
  UpgradeBatchOptions options_;
  std::atomic<bool> stop_{false};
};

}  // namespace tessel
