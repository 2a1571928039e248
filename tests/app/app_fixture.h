#pragma once
// A temporary application folder with config.ini and one language, an
// emulated bus, a scanner clock that moves only when told and an upgrade
// launcher that records what it was asked to start: enough for the core to
// start and close headless.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_core.h"
#include "app/device_context.h"
#include "app/upgrade_launcher.h"
#include "emulator/emulated_bus.h"
#include "emulator/rockusb_device.h"
#include "fakes/fake_scan_clock.h"
#include "testing/test_files.h"

namespace tessel::testing {

// The single-instance name of the tests; its lock file lies in the test's folder.
inline constexpr const char* kTestInstanceName = "tessel-app-test";

inline constexpr const char* kTestLanguageSection =
    "[Language]\nKinds=1\nSelected=1\nLangPath=Language\nLang1File=en.ini\n";

// Records the contexts it was asked to start; FinishAll ends their runs.
class FakeLauncher : public UpgradeLauncher {
 public:
  explicit FakeLauncher(DeviceContexts& contexts) : contexts_(contexts) {}
  bool Start(int index) override {
    std::lock_guard<std::mutex> lock(mutex_);
    started_.push_back(index);
    return !refuse;
  }
  void JoinAll() override { ++joins; }
  void Finish(int index, int64_t finishTime = 0) { contexts_.MarkNotRunning(index, finishTime); }
  std::vector<int> Started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }

  bool refuse = false;
  int joins = 0;

 private:
  DeviceContexts& contexts_;
  std::mutex mutex_;
  std::vector<int> started_;
};

// A fake launcher put into the core (before Start), which owns it.
inline FakeLauncher* UseFakeLauncher(AppCore& core) {
  auto launcher = std::make_unique<FakeLauncher>(core.Contexts());
  FakeLauncher* fake = launcher.get();
  core.SetUpgradeLauncher(std::move(launcher));
  return fake;
}

// An application folder in a temporary folder; the settings (layers.ini) and
// the lock files inside it too.
class AppFolder {
 public:
  AppFolder() : runtime_("XDG_RUNTIME_DIR", dir.Path().c_str()) {
    std::filesystem::create_directories(dir / "Language");
    WriteUtf16File(dir / "Language/en.ini", "[PROMPT]\nIDS_RUN_TEXT=Run\nIDS_STOP_TEXT=Stop\n");
  }
  void WriteConfig(const std::string& system) {
    WriteUtf16File(dir / "config.ini", std::string(kTestLanguageSection) + "[System]\n" + system);
  }
  AppPaths Paths() const {
    AppPaths p = PortableAppPaths(dir.Path());
    p.layerStoreFile = dir / "settings/layers.ini";
    p.downloadFolder = dir / "KvTesselFW/";
    return p;
  }
  std::vector<std::string> Log(const std::string& prefix) const { return LogTexts(dir / "Log", prefix); }

  TempFolder dir;

 private:
  ScopedEnv runtime_;
};

// A Loader-mode eMMC device with a serial number.
inline std::shared_ptr<emu::RockusbDevice> LoaderDevice(const std::string& serial) {
  emu::RockusbProfile profile;
  emu::RockusbProfile::Builtin("emmc", profile);
  profile.serialNumber = serial;
  profile.timing.configureDelayMs = 0;
  return std::make_shared<emu::RockusbDevice>(profile);
}

// A bus with one USB 2.0 controller of `ports` ports, time running 100 times faster.
inline std::unique_ptr<emu::EmulatedBus> OneControllerBus(uint8_t ports = 4) {
  auto bus = std::make_unique<emu::EmulatedBus>();
  bus->SetTimeScale(0.01);
  bus->AddController(1, emu::UsbSpeed::kHigh, ports);
  return bus;
}

// Core options for a test: the folder's paths, the bus, the fake clock, no
// monitor thread (the test calls Step), no crash handler, an instance name of
// the test's own, and no real pauses in the transport.
inline AppCoreOptions TestCoreOptions(const AppFolder& folder, platform::UsbHost* host, ScanClock* clock) {
  AppCoreOptions o;
  o.paths = folder.Paths();
  o.host = host;
  o.clock = clock;
  o.scanTiming = ScanTiming{0, 0, 0};
  o.commSettings.sleep = [](unsigned) {};
  o.monitorThread = false;
  o.crashHandler = false;
  o.singleInstanceName = kTestInstanceName;
  return o;
}

}  // namespace tessel::testing
