#pragma once
// One device flashed with one package as `tessel flash` does it, for every
// command that ends in a flash (`tessel flash`, `tessel update`): the engine's
// switches from config.ini and the command line, the progress bar or JSON
// events of each phase and step, the stall watchdog, and how the run ended.
#include <functional>
#include <string>

#include "cli/device_report.h"
#include "cli/progress_renderer.h"
#include "cli/usb_host_option.h"
#include "discovery/device_descriptor.h"
#include "flashing/flash_job.h"

namespace tessel {
class DeviceScanner;
class LogFile;
class UpdateImage;
namespace platform {
class UsbHost;
}
}  // namespace tessel

namespace tessel::cli {

class Interrupt;

struct FlashRunOptions {
  const char* command = "flash";  // for "tessel <command>: ..." lines
  FlashJobOptions job;            // as the configuration gives them (ProductionSetup)
  bool json = false;
  bool noVerify = false;
  bool waitBoot = false;
  int band = 0;
  int stallSeconds = 120;
  std::string logDir;             // the device log's folder, for the failure's advice
  Interrupt* interrupt = nullptr; // Ctrl-C: no new command after it, pauses end (borrowed; may be null)
  std::function<void(const JobReport&)> onReport;  // every report of the job (may be empty)
};

class ArgReader;
struct UsbHostSession;

// What a command that flashes one device (tessel flash, tessel update) takes
// from its command line: --json, --layer, --wait, --no-verify, --band,
// --stall-timeout, --wait-boot, --log-dir and, with --emulate, --flash-file.
struct FlashDeviceArgs {
  std::string layer;
  std::string logDir;
  UsbHostOption usb;  // --flash-file is its storage file
  bool json = false;
  bool noVerify = false;
  bool waitBoot = false;
  int band = 0;
  int waitSeconds = 0;
  int stallSeconds = 120;

  // Takes the argument `r` is at when it is one of these (true); `ok` false
  // when its value was bad (the reader has the problem).
  bool Take(ArgReader& r, bool& ok);
  // After the last argument: false, with the reader's problem, for options
  // that do not go together.
  bool Check(ArgReader& r) const;
  // The run: the configuration's job options (paused as the session's
  // devices are, and cut short by the interrupt when there is one) under
  // these options.
  FlashRunOptions Run(const char* command, const FlashJobOptions& job, const UsbHostSession& session,
                      const std::string& logFolder, Interrupt* interrupt = nullptr) const;
};

struct FlashRunOutcome {
  FlashJobResult result;
  DeviceOutcome outcome;   // the result in the command line's words
  uint64_t written = 0;    // partition bytes written
  std::string summary;     // success: what was flashed; failure: the phase, the step, the reason, the byte
  std::string advice;      // failure: what a person can do
  std::string backAgain;   // --wait-boot: when the device came back ("" when it was not waited for)
};

// Flashes `device` through `renderer` (whose phases it sets; in JSON mode the
// step events go to standard output too), with the job options and the
// command line's --no-verify, --band and --wait-boot over them. After an
// interrupt the outcome says "interrupted" and the device log has its line. The stall
// watchdog ends the process with exit status 1 after saying why (with --json
// in a last `result` event). The caller prints the last line or event.
FlashRunOutcome RunFlashJob(const FlashRunOptions& options, DeviceScanner& scanner, platform::UsbHost& host,
                            const DeviceDescriptor& device, const UpdateImage& image, LogFile& log,
                            ProgressRenderer& renderer);

}  // namespace tessel::cli
