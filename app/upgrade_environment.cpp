/*
 * Fills an UpgradeEnvironment from the core. Plain members are pointers to, or copies of, core
 * state taken once. The callbacks capture the core by reference and ask it again at each call, so
 * the core must outlive every thread that uses the environment.
 */
#include "app/app_core.h"
#include "app/device_monitor.h"
#include "app/upgrade_thread.h"

namespace tessel {

UpgradeEnvironment MakeUpgradeEnvironment(AppCore& core, platform::DeviceBackends backends,
                                          std::function<void(unsigned ms)> engineSleep) {
  UpgradeEnvironment env;
  env.contexts = &core.Contexts();
  env.rows = &core.LayerRows();
  env.layers = &core.Layers();
  env.events = &core.Events();
  env.deviceLog = core.DeviceLog();
  env.host = core.Host();
  env.backends = std::move(backends);
  env.settings = core.Settings();
  env.snPool = &core.SerialPool();
  env.uidPossible = core.UidPossible();
  env.firmware = [&core] { return core.Firmware(); };
  env.dropFirmware = [&core] {
    // No firmware loading under way: nothing is dropped.
    if (FirmwareLoading* loading = core.Loading()) loading->Drop();
  };
  env.promptText = [&core](std::string_view key) { return core.PromptText(key); };
  env.choices = [&core] { return core.Choices(); };
  env.nowSeconds = [&core] { return core.NowSeconds(); };
  env.waitDeviceFree = [&core](const std::string& layer) { core.Reads().WaitIdle(layer); };
  env.isDeviceAlive = [&core](const std::string& layer, bool& present) {
    DeviceMonitor* monitor = core.Monitor();
    // A missing monitor counts as a failed look: false is returned and present is left as the
    // caller set it.
    return monitor != nullptr && monitor->IsDeviceAlive(layer, present);
  };
  // The same sleep serves the engine's timing and the USB transport; the copy comes first because
  // the second use moves it.
  env.timing.sleep = engineSleep;
  env.comm.sleep = std::move(engineSleep);
  return env;
}

}  // namespace tessel
