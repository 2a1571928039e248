#pragma once
// What the window's tests share: an application folder with the shipped
// language files, the firmware service as a program of its own on the
// loopback, a core over an emulated bus with its monitor and upgrade threads,
// and a loop that drives the window's events until something shows.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTest>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_fixture.h"
#include "emulator/persona_backends.h"
#include "flashing/flash_rig.h"
#include "testing/run_program.h"
#include "ui/main_window.h"
#include "ui/wizard_page.h"

namespace tessel::testing {

// config.ini with the three shipped languages (English selected) and these
// System lines; the language files as the build made them.
inline void WriteShippedConfig(AppFolder& folder, const std::string& system) {
  for (const char* file : {"en.ini", "zh-CN.ini", "zh-TW.ini"}) {
    std::filesystem::copy_file(BuildDir() + "/bin/Language/" + file, folder.dir / ("Language/" + std::string(file)),
                               std::filesystem::copy_options::overwrite_existing);
  }
  WriteUtf16File(folder.dir / "config.ini",
                 "[Language]\nKinds=3\nSelected=1\nLangPath=Language/\n"
                 "Lang1File=en.ini\nLang1FontName=\nLang1FontSize=9\n"
                 "Lang2File=zh-CN.ini\nLang2FontName=Noto Sans CJK SC\nLang2FontSize=9\n"
                 "Lang3File=zh-TW.ini\nLang3FontName=Noto Sans CJK TC\nLang3FontSize=9\n"
                 "[System]\n" +
                     system);
}

// tessel-fwservice serving a catalogue folder over HTTPS on a free loopback
// port with a throw-away certificate; stopped with the object.
class ServiceProcess {
 public:
  bool Start(const std::string& catalogueFolder, std::string& error, const std::vector<std::string>& extra = {}) {
    DropProxyVariables();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    const std::string program = BuildDir() + "/bin/tessel-fwservice";
    std::vector<std::string> argv{program, catalogueFolder, "--self-signed", "--port", "0", "--host", "127.0.0.1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      pid_ = 0;
      error = "cannot start " + program;
      return false;
    }
    // It prints FW_SERVICE_URL=... and FW_SERVICE_CAINFO=... once it serves.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((url.empty() || caFile.empty()) && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{out[0], POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      url = Value(text, "FW_SERVICE_URL=");
      caFile = Value(text, "FW_SERVICE_CAINFO=");
    }
    ::close(out[0]);
    if (url.empty() || caFile.empty()) error = "tessel-fwservice said: " + text;
    return !url.empty() && !caFile.empty();
  }
  ~ServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  std::string url;
  std::string caFile;

 private:
  static std::string Value(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return {};
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return {};
    return text.substr(at + key.size(), end - at - key.size());
  }
  static void DropProxyVariables() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
  }
  pid_t pid_ = 0;
};

// A catalogue folder with one test package for the serial numbers of `prefix`.
inline TestPackage WriteCatalogue(const std::string& folder, const std::string& prefix, const std::string& version) {
  std::filesystem::create_directories(folder);
  TestPackage pkg = BuildTestPackage(folder + "/");
  const std::string file = std::filesystem::path(pkg.path).filename();
  WriteBytes(folder + "/catalogue.json", "{\"packages\":[{\"prefix\":\"" + prefix + "\",\"version\":\"" + version +
                                             "\",\"file\":\"" + file + "\"}]}");
  return pkg;
}

// The core of a window test: the folder's paths, the emulated bus with its
// disks and switches, the monitor on its own thread and the real upgrade
// threads, the engine's pauses shortened with the bus's time scale.
inline AppCoreOptions WindowCoreOptions(const AppFolder& folder, emu::EmulatedBus* bus, const std::string& lang) {
  AppCoreOptions o = TestCoreOptions(folder, bus, nullptr);
  o.clock = nullptr;
  o.monitorThread = bus != nullptr;
  o.uiLanguage = lang;
  if (bus) {
    o.backends = emu::CreatePersonaBackends(*bus);
    const double scale = bus->TimeScale();
    o.engineSleep = [scale](unsigned ms) {
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms * scale));
    };
  }
  return o;
}

// A production line: sixteen Loader devices on two 8-port hubs (1-1-1 to
// 1-2-8), serial numbers TSL2026001001 on; `faults` (JSON rules) go to the
// device on `faultyLayer`. A link of `megabits` per second on the controller
// (0: none) makes the runs take a while in real time.
struct LineSceneOptions {
  double timeScale = 0.01;
  int megabits = 0;
  std::string faultyLayer;
  std::string faults;
};

inline std::string LineScene(const LineSceneOptions& o) {
  std::string devices;
  for (int i = 0; i < 16; ++i) {
    const std::string layer = "1-" + std::to_string(i / 8 + 1) + "-" + std::to_string(i % 8 + 1);
    devices += std::string(i ? "," : "") + "{\"layer\": \"" + layer + "\", \"serial\": \"TSL20260010" +
               (i < 9 ? "0" : "") + std::to_string(i + 1) + "\"" +
               (layer == o.faultyLayer ? ", \"faults\": [" + o.faults + "]" : "") + "}";
  }
  const std::string link = o.megabits > 0 ? ", \"link\": {\"megabitsPerSecond\": " + std::to_string(o.megabits) + "}" : "";
  return "{\"timeScale\": " + std::to_string(o.timeScale) + ", \"controllers\": [{\"bus\": 1, \"ports\": 4" + link +
         "}], \"hubs\": [{\"layer\": \"1-1\", \"ports\": 8}, {\"layer\": \"1-2\", \"ports\": 8}],"
         " \"devices\": [" + devices + "]}";
}

// The wizard window over a started core with the firmware service (its
// catalogue gives the serial numbers TSL2026... version 1.2.3) and an emulated
// bus of one four-port controller; Plug puts a device on port 1-1. Base is the
// GoogleTest class of the fixture.
template <class Base>
class ServicedWindow : public Base {
 protected:
  // serviceArgs: more options for tessel-fwservice. ownInstanceName: the
  // program's own instance name, so that a second TesselUpgrade meets this one.
  void StartWindow(const std::string& lang, const std::vector<std::string>& serviceArgs, bool ownInstanceName) {
    WriteCatalogue(service_dir_ / "catalogue", "TSL2026", "1.2.3");
    std::string error;
    ASSERT_TRUE(service_.Start(service_dir_ / "catalogue", error, serviceArgs)) << error;
    WriteShippedConfig(folder_, "FW_SERVICE_URL=" + service_.url + "\nFW_SERVICE_CAINFO=" + service_.caFile + "\n");
    bus_ = OneControllerBus(4);
    AppCoreOptions options = WindowCoreOptions(folder_, bus_.get(), lang);
    if (ownInstanceName) options.singleInstanceName.clear();
    core_ = std::make_unique<AppCore>(options);
    ASSERT_EQ(core_->Start(), AppCore::StartResult::kStarted);
    window_ = std::make_unique<ui::MainWindow>(*core_, ui::MainWindowOptions{});
    window_->show();
  }
  void TearDown() override {
    window_.reset();
    core_.reset();
  }

  void Plug(std::shared_ptr<emu::RockusbDevice> device) {
    ASSERT_EQ(bus_->Plug({1, {1}}, std::move(device)), platform::UsbStatus::kOk);
  }
  int State() const { return core_->Wizard().State(); }
  ui::WizardPage& Page() { return *window_->Wizard(); }

  TempFolder service_dir_;
  ServiceProcess service_;
  AppFolder folder_;
  std::unique_ptr<emu::EmulatedBus> bus_;
  std::unique_ptr<AppCore> core_;
  std::unique_ptr<ui::MainWindow> window_;
};

// Drives the event loop until done() holds; false when the guard ran out.
inline bool RunUntil(const std::function<bool()>& done, int guardMs = 90000) {
  return QTest::qWaitFor(done, guardMs);
}

}  // namespace tessel::testing
