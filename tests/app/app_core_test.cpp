// The core headless: start-up and close on a temporary application folder and
// an emulated bus, with a fake clock and the monitor driven step by step.
#include "app/app_core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/device_monitor.h"
#include "app_fixture.h"
#include "flashing/flash_rig.h"
#include "support/ini_file.h"
#include "testing/run_program.h"

namespace tessel {
namespace {

using testing::AppFolder;
using testing::FakeLauncher;

// Collects the text of each event of one kind, in queue order; an empty result means that no event
// of that kind was posted.
std::vector<std::string> Texts(const std::vector<AppEvent>& events, AppEventKind kind) {
  std::vector<std::string> out;
  for (const AppEvent& e : events) {
    if (e.kind == kind) out.push_back(e.text);
  }
  return out;
}

// Each test gets a fresh temporary application folder, a fake scan clock and a one-controller
// emulated bus with 4 ports; launcher_ stays null until MakeCore runs.
class AppCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { bus_ = testing::OneControllerBus(4); }
  // Builds a core on the fixture's folder, bus and clock, then swaps in a fake upgrade launcher
  // before Start and keeps a raw pointer to it. The core owns the launcher, so launcher_ is valid
  // only while the returned core lives.
  std::unique_ptr<AppCore> MakeCore() {
    auto core = std::make_unique<AppCore>(testing::TestCoreOptions(folder_, bus_.get(), &clock_));
    launcher_ = testing::UseFakeLauncher(*core);
    return core;
  }

  AppFolder folder_;
  fakes::FakeScanClock clock_;
  std::unique_ptr<emu::EmulatedBus> bus_;
  FakeLauncher* launcher_ = nullptr;
};

TEST_F(AppCoreTest, StartWritesTheLogsAndCloseWritesProjectIniWithSevenKeys) {
  folder_.WriteConfig("MSC_VID=0x1234\n");
  auto core = MakeCore();
  ASSERT_EQ(core->Start(), AppCore::StartResult::kStarted);
  EXPECT_TRUE(core->ConfigLoaded());
  ASSERT_NE(core->Monitor(), nullptr);
  EXPECT_TRUE(Texts(core->Events().Drain(), AppEventKind::kErrorBox).empty());

  // The first AppLog line must begin with the start marker and must name the config.ini path that
  // the core read.
  const auto appLog = folder_.Log("AppLog");
  ASSERT_FALSE(appLog.empty());
  EXPECT_EQ(appLog[0].rfind("Info:Start v", 0), 0u) << appLog[0];
  EXPECT_NE(appLog[0].find(folder_.dir / "config.ini"), std::string::npos);
  // No Project.ini yet: its line, and it is made at close.
  EXPECT_NE(std::find(appLog.begin(), appLog.end(), "LoadProject-->PathFileExists failed"), appLog.end());
  // The scanner logs one line with its settings. The VID comes from config.ini, and the other four
  // values are the ones used when the file gives none.
  const auto scanLog = folder_.Log("ScanLog");
  ASSERT_EQ(scanLog.size(), 1u);
  EXPECT_EQ(scanLog[0], "Info:Scanner MSC_VID=0x1234 MSC_PID=0x0000 MSC_TIMEOUT=20 ROCKUSB_TIMEOUT=20 SUPPORTLOWUSB=FALSE");
  EXPECT_EQ(folder_.Log("Log"), std::vector<std::string>{"Brennix" + AppVersionText() + " start run"});
  // The layer table holds one row per port plus one for the root hub, so the 4-port bus gives 5
  // rows.
  EXPECT_EQ(core->LayerRows().Rows().size(), 5u) << "root hub and 4 ports";

  // Close must join the launcher exactly once before Project.ini is checked.
  ASSERT_TRUE(core->Close());
  EXPECT_EQ(launcher_->joins, 1);
  IniFile project;
  ASSERT_TRUE(project.Load(folder_.dir / "Project.ini", false));
  const IniSection* prj = project.GetSection("PRJ");
  ASSERT_NE(prj, nullptr);
  std::vector<std::string> keys;
  // The names are compared as an ordered list, so the order in which PRJ returns its keys matters
  // as well as the set of keys.
  for (const IniKey* k : prj->Keys(false)) keys.push_back(k->Name());
  EXPECT_EQ(keys, (std::vector<std::string>{"ADDTION_SUBCODE", "AFTER_RESETING_DELAY", "BEFORE_RESETING_DELAY",
                                            "FORCESKIPIDB", "PREDEMO", "PREFIRMWARE", "REBOOT_TO_MASKROM"}));
  EXPECT_EQ(prj->GetKeyValue("REBOOT_TO_MASKROM"), "FALSE");
}

// With no config.ini, Start still reports kStarted. It leaves the monitor unstarted, posts one
// error box, and writes neither ScanLog nor Log.
TEST_F(AppCoreTest, MissingConfigShowsTheBoxAndStartsNoMonitor) {
  auto core = MakeCore();
  ASSERT_EQ(core->Start(), AppCore::StartResult::kStarted);
  EXPECT_FALSE(core->ConfigLoaded());
  EXPECT_EQ(core->Monitor(), nullptr);
  EXPECT_EQ(Texts(core->Events().Drain(), AppEventKind::kErrorBox),
            std::vector<std::string>{"Loading config file failed!"});
  EXPECT_TRUE(folder_.Log("ScanLog").empty());
  EXPECT_TRUE(folder_.Log("Log").empty());
  const auto appLog = folder_.Log("AppLog");
  EXPECT_NE(std::find(appLog.begin(), appLog.end(), "LoadConfig-->PathFileExists failed"), appLog.end());
  // Close succeeds without a loaded config and still creates Project.ini.
  EXPECT_TRUE(core->Close()) << "Project.ini is still written";
  EXPECT_TRUE(std::filesystem::exists(folder_.dir / "Project.ini"));
}

// A context bound through BindFree counts as running until the fake launcher's Finish marks it not
// running. In between, Close refuses, the core stays open, and Project.ini is not written.
TEST_F(AppCoreTest, CloseIsRefusedWhileAContextRunsAndAcceptedAfter) {
  folder_.WriteConfig("");
  auto core = MakeCore();
  ASSERT_EQ(core->Start(), AppCore::StartResult::kStarted);
  DeviceDescriptor d;
  d.layer = "1-1";
  d.usbType = Loader;
  // BindFree returns the index of the slot it took; a negative value would mean that no slot was
  // free.
  const int index = core->Contexts().BindFree(d);
  ASSERT_GE(index, 0);
  EXPECT_FALSE(core->Close());
  EXPECT_FALSE(core->Closed());
  EXPECT_FALSE(std::filesystem::exists(folder_.dir / "Project.ini"));
  // Finish calls MarkNotRunning on the core's contexts, and that is what lets the second Close
  // through.
  launcher_->Finish(index);
  EXPECT_TRUE(core->Close());
  EXPECT_TRUE(std::filesystem::exists(folder_.dir / "Project.ini"));
}

// Each case gets its own folder and core, so events from one case never reach the next. Only an
// existing file with an exact lower-case .img or .bin name posts the load event.
TEST_F(AppCoreTest, DefaultFirmwareIsLoadedOnlyForAnImgOrBinFile) {
  struct Case {
    const char* file;  // made in the folder; empty: none
    const char* value;
    bool posted;
  };
  const Case cases[] = {
      {"fw.img", "fw.img", true},
      {"loader.bin", "loader.bin", true},
      {"FW.IMG", "FW.IMG", false},  // the search is case-sensitive
      {"", "missing.img", false},
      {"dir.img/x", "dir.img", false},  // a folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    AppFolder folder;
    // An empty file name creates nothing, so the configured path does not exist. For "dir.img/x"
    // the directory dir.img is created, and the config names that directory rather than a file.
    if (*c.file) {
      std::filesystem::create_directories(std::filesystem::path(folder.dir / c.file).parent_path());
      testing::WriteBytes(folder.dir / c.file, "x");
    }
    folder.WriteConfig("DEFAULT_FIRMWARE=" + (folder.dir / c.value) + "\n");
    // The core is built without MakeCore, so it keeps its own launcher; only Start and the posted
    // events are checked.
    AppCore core(testing::TestCoreOptions(folder, bus_.get(), &clock_));
    ASSERT_EQ(core.Start(), AppCore::StartResult::kStarted);
    const auto events = core.Events().Drain();
    const bool posted = std::any_of(events.begin(), events.end(), [](const AppEvent& e) {
      return e.kind == AppEventKind::kLoadDefaultFirmware;
    });
    EXPECT_EQ(posted, c.posted);
  }
}

// When DEMOPATH names an existing path, the demo choice is ticked and the path is kept as written.
TEST_F(AppCoreTest, DemoPathIsChosenWhenItExists) {
  folder_.WriteConfig("DEMOPATH=" + (folder_.dir / "Language") + "\n");
  auto core = MakeCore();
  ASSERT_EQ(core->Start(), AppCore::StartResult::kStarted);
  EXPECT_TRUE(core->Choices().demoTicked);
  EXPECT_EQ(core->Choices().demoPath, folder_.dir / "Language");
}

// All three cases share one config.ini. A URL or CA file given in the options replaces the
// configured one, each on its own. For example, the second case takes its URL from the options and
// its CA file from config.ini.
TEST_F(AppCoreTest, TheStartOptionsServiceWinsOverConfigIni) {
  folder_.WriteConfig("FW_SERVICE_URL=https://file.example/v\nFW_SERVICE_CAINFO=/file/ca.pem\n");
  struct Case {
    std::string url, caInfo, wantUrl, wantCaInfo;
  };
  const Case cases[] = {
      {"", "", "https://file.example/v", "/file/ca.pem"},
      {"https://127.0.0.1:8443/v", "", "https://127.0.0.1:8443/v", "/file/ca.pem"},
      {"https://127.0.0.1:8443/v", "/tmp/ca.pem", "https://127.0.0.1:8443/v", "/tmp/ca.pem"},
  };
  for (const Case& c : cases) {
    AppCoreOptions options = testing::TestCoreOptions(folder_, bus_.get(), &clock_);
    options.serviceUrl = c.url;
    options.serviceCaInfo = c.caInfo;
    AppCore core(options);
    ASSERT_EQ(core.Start(), AppCore::StartResult::kStarted);
    EXPECT_EQ(core.Settings().fwServiceUrl, c.wantUrl);
    EXPECT_EQ(core.Settings().fwServiceCaInfo, c.wantCaInfo);
    EXPECT_TRUE(core.Close());
  }
}

// With monitorThread on, the monitor runs on its own thread, so the test waits on the queue's
// wakeup instead of calling Step.
TEST_F(AppCoreTest, TheMonitorThreadReportsAPluggedLoaderAndCloseJoinsIt) {
  folder_.WriteConfig("");
  AppCoreOptions options = testing::TestCoreOptions(folder_, bus_.get(), &clock_);
  options.monitorThread = true;
  AppCore core(options);
  std::mutex mutex;
  std::condition_variable posted;
  std::vector<AppEvent> seen;
  // The front end's side: drain whenever the queue wakes it.
  core.Events().SetWakeup([&] {
    std::lock_guard<std::mutex> lock(mutex);
    posted.notify_all();
  });
  ASSERT_EQ(core.Start(), AppCore::StartResult::kStarted);
  // Location {1, {4}} is port 4 of controller 1, which the core reports as layer "1-4".
  ASSERT_EQ(bus_->Plug({1, {4}}, testing::LoaderDevice("KV-7")), platform::UsbStatus::kOk);
  // Appends every drained event to seen and reports whether any event gathered so far is a
  // kSerialRead, so events drained at earlier wakeups still count.
  auto serialSeen = [&] {
    for (auto& e : core.Events().Drain()) seen.push_back(e);
    return std::any_of(seen.begin(), seen.end(), [](const AppEvent& e) { return e.kind == AppEventKind::kSerialRead; });
  };
  {
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for with a predicate checks serialSeen before it sleeps, so an event posted before the
    // wait is not missed; 20 seconds bounds a hang.
    ASSERT_TRUE(posted.wait_for(lock, std::chrono::seconds(20), serialSeen));
  }
  const auto read = std::find_if(seen.begin(), seen.end(), [](const AppEvent& e) { return e.kind == AppEventKind::kSerialRead; });
  EXPECT_EQ(read->text, "KV-7");
  EXPECT_EQ(read->layer, "1-4");
  EXPECT_TRUE(core.Close());
  // After Close the monitor pointer is null.
  EXPECT_FALSE(core.Monitor());
}

// config.ini lists two languages and selects the second at start. SelectLanguage takes a
// zero-based index and returns false both for the current index and for an index past the two
// listed.
TEST_F(AppCoreTest, LanguagesFromConfigAndTheLanguageMenu) {
  testing::WriteUtf16File(folder_.dir / "Language/zh.ini", "[PROMPT]\nIDS_RUN_TEXT=运行\n");
  testing::WriteUtf16File(folder_.dir / "config.ini",
                          "[Language]\nKinds=2\nSelected=2\nLangPath=Language\nLang1File=en.ini\n"
                          "Lang2File=zh.ini\n[System]\n");
  auto core = MakeCore();
  ASSERT_EQ(core->Start(), AppCore::StartResult::kStarted);
  ASSERT_NE(core->Languages(), nullptr);
  EXPECT_EQ(core->PromptText("IDS_RUN_TEXT"), "运行");
  EXPECT_TRUE(core->SelectLanguage(0));
  EXPECT_EQ(core->PromptText("IDS_RUN_TEXT"), "Run");
  EXPECT_FALSE(core->SelectLanguage(0)) << "already the current one";
  EXPECT_FALSE(core->SelectLanguage(5));
}

// SN_DLL_ON asks for the serial pool, but no sn.dat is written in the folder. The start therefore
// turns the setting off and posts exactly one error box.
TEST_F(AppCoreTest, AnUnusableSerialPoolSwitchesItselfOffWithItsBox) {
  folder_.WriteConfig("SN_DLL_ON=TRUE\n");
  auto core = MakeCore();
  ASSERT_EQ(core->Start(), AppCore::StartResult::kStarted);
  EXPECT_FALSE(core->Settings().snDllOn);
  EXPECT_EQ(Texts(core->Events().Drain(), AppEventKind::kErrorBox), std::vector<std::string>{"Loading sn.dat failed!"});
}

// good.dcf lists one file with its offset. bad.DCF declares Count=2 but gives one entry, so its
// load leaves no entries. The demo is still ticked and demoConfig is still set, and the upper-case
// extension is accepted too.
TEST_F(AppCoreTest, ADemoConfigurationIsLoadedAndABrokenOneLeavesNoEntries) {
  testing::WriteBytes(folder_.dir / "demo.bin", std::string(1000, 'd'));
  testing::WriteUtf16File(folder_.dir / "good.dcf", "[Demo]\nCount=1\nFile_1_Path=" + (folder_.dir / "demo.bin") +
                                                        "\nFile_1_Offset=0x8000\n");
  testing::WriteUtf16File(folder_.dir / "bad.DCF", "[Demo]\nCount=2\nFile_1_Path=" + (folder_.dir / "demo.bin") + "\n");
  for (const char* name : {"good.dcf", "bad.DCF"}) {
    SCOPED_TRACE(name);
    testing::AppFolder folder;
    folder.WriteConfig("DEMOPATH=" + (folder_.dir / name) + "\n");
    AppCore core(testing::TestCoreOptions(folder, bus_.get(), &clock_));
    ASSERT_EQ(core.Start(), AppCore::StartResult::kStarted);
    EXPECT_TRUE(core.Choices().demoTicked);
    const bool good = std::string(name) == "good.dcf";
    // The choices are copied once, so both checks see the same values.
    const UpgradeChoices choices = core.Choices();
    ASSERT_TRUE(choices.demoConfig);
    ASSERT_EQ(choices.demoConfig->entries.size(), good ? 1u : 0u);
    if (good) {
      EXPECT_EQ(choices.demoConfig->entries[0].firstSector, 0x8000u);
    }
  }
}

// broken.img is 600 bytes of filler and cannot load, while the built package can. In either case
// the sequence ends with a kFirmwareLoaded event whose wParam is 1 only on success. Close records
// PREFIRMWARE only for firmware that loaded, and leaves it empty otherwise.
TEST_F(AppCoreTest, TheDefaultFirmwareLoadsAndIsRememberedAtClose) {
  const testing::TestPackage pkg = testing::BuildTestPackage(folder_.dir.Path());
  testing::WriteBytes(folder_.dir / "broken.img", std::string(600, 'x'));
  for (const std::string& firmware : {folder_.dir / "broken.img", pkg.path}) {
    SCOPED_TRACE(firmware);
    testing::AppFolder folder;
    folder.WriteConfig("DEFAULT_FIRMWARE=" + firmware + "\n");
    AppCore core(testing::TestCoreOptions(folder, bus_.get(), &clock_));
    ASSERT_EQ(core.Start(), AppCore::StartResult::kStarted);
    std::vector<AppEvent> seen;
    // The first drain hands the load request to HandleEvent, which starts the load. Wait blocks
    // until the load ends, and the second drain collects the result events.
    for (const AppEvent& e : core.Events().Drain()) core.HandleEvent(e);
    core.Loading()->Wait();
    for (const AppEvent& e : core.Events().Drain()) {
      seen.push_back(e);
      core.HandleEvent(e);
    }
    const bool good = firmware == pkg.path;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().kind, AppEventKind::kFirmwareLoaded);
    EXPECT_EQ(seen.back().wParam, good ? 1 : 0);
    EXPECT_EQ(core.Firmware() != nullptr, good);
    EXPECT_EQ(Texts(seen, AppEventKind::kErrorBox).size(), good ? 0u : 1u);
    ASSERT_TRUE(core.Close());
    IniFile project;
    ASSERT_TRUE(project.Load(folder.dir / "Project.ini", false));
    EXPECT_EQ(project.GetSection("PRJ")->GetKeyValue("PREFIRMWARE"), good ? firmware : "");
  }
}

// The second copy: started by the test below in a child process.
TEST(AppCoreSecondInstance, Child) {
  // Runs only when the parent test sets this variable to a folder; in a normal run of the suite it
  // is skipped.
  const char* folder = std::getenv("TESSEL_TEST_SECOND_INSTANCE");
  if (folder == nullptr) GTEST_SKIP() << "run by SecondCopyEndsAtOnce";
  AppCoreOptions options;
  options.paths = PortableAppPaths(folder);
  // The instance name comes from the parent, so this child tries to take the lock that the parent
  // already holds.
  options.singleInstanceName = std::getenv("TESSEL_TEST_INSTANCE");
  options.crashHandler = false;
  AppCore core(options);
  // std::exit hands the result to the parent as the exit code: 42 for kSecondInstance and 1
  // otherwise.
  std::exit(core.Start() == AppCore::StartResult::kSecondInstance ? 42 : 1);
}

// The parent holds the lock by having started. The child is this same binary filtered to the Child
// test, with XDG_RUNTIME_DIR set to the parent's folder so both look for the lock in one place.
TEST_F(AppCoreTest, SecondCopyEndsAtOnce) {
  folder_.WriteConfig("");
  // A name no other test of this process took yet: its lock is in this folder.
  const std::string name = "tessel-app-test-second";
  AppCoreOptions options = testing::TestCoreOptions(folder_, bus_.get(), &clock_);
  options.singleInstanceName = name;
  AppCore core(options);
  ASSERT_EQ(core.Start(), AppCore::StartResult::kStarted);
  // The trailing slash lets other + "Log" form a path inside that folder.
  const std::string other = folder_.dir / "other/";
  std::filesystem::create_directories(other);
  const auto run = testing::RunProgram({"/proc/self/exe", "--gtest_filter=AppCoreSecondInstance.Child"},
                                       {{"TESSEL_TEST_SECOND_INSTANCE", other}, {"TESSEL_TEST_INSTANCE", name}, {"XDG_RUNTIME_DIR", folder_.dir.Path()}});
  EXPECT_EQ(run.exitCode, 42) << run.out << run.err;
  EXPECT_FALSE(std::filesystem::exists(other + "Log")) << "the second copy makes nothing";
}

// A single-instance lock that cannot be taken stops the start with the reason, instead
// of running without the guard (or ending silently as if another copy ran).
TEST_F(AppCoreTest, LockThatCannotBeTakenStopsTheStartWithItsReason) {
  folder_.WriteConfig("");
  // AppFolder already set XDG_RUNTIME_DIR for folder_. badRuntime is made afterwards, so the core
  // sees a folder that does not exist and cannot create its lock file there.
  const testing::ScopedEnv badRuntime("XDG_RUNTIME_DIR", "/proc/no-such-folder");
  AppCoreOptions options = testing::TestCoreOptions(folder_, bus_.get(), &clock_);
  options.singleInstanceName = "tessel-app-test-no-lock";
  AppCore core(options);
  // The reason is kept in StartError and must name the folder that failed, and Started stays
  // false.
  EXPECT_EQ(core.Start(), AppCore::StartResult::kLockFailed);
  EXPECT_NE(core.StartError().find("/proc/no-such-folder"), std::string::npos) << core.StartError();
  EXPECT_FALSE(core.Started());
}

}  // namespace
}  // namespace tessel
