// The upgrade threads on the emulator: a Loader device reported from the start
// of the run to the final reset and counted as a success; the key-hash matrix;
// a camera that refuses its switch and a debug-bridge device that never comes
// back as a Loader; two devices at once where one fails in the middle of
// writing and the other passes on the firmware the failure dropped; serial
// numbers from sn.dat in the devices' ID blocks.
#include "app/upgrade_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "app/demo_data.h"
#include "app/device_context.h"
#include "app/event_queue.h"
#include "app/firmware_loader.h"
#include "app/layer_map.h"
#include "app/layer_table.h"
#include "app/sn_pool.h"
#include "checkers/device_checkers.h"
#include "emulator/persona_backends.h"
#include "fakes/fake_scan_clock.h"
#include "flashing/flash_rig.h"
#include "flashing/key_fixture.h"
#include "testing/sn_file.h"

namespace tessel::testing {
namespace {

// Texts that show their key.
std::string Bracketed(std::string_view key) { return "<" + std::string(key) + ">"; }

// One eMMC device already in flash state at layer 1-1, with an empty ID block.
constexpr char kLoader[] = R"({"layer": "1-1", "profile": "emmc", "state": "flash", "idBlock": {}})";

// An emulated bus, the core's pieces the threads work on, the package loaded
// as the application's current firmware.
class ThreadBench {
 public:
  // Order matters: the scene must settle before the clock wraps it and before scanning, and the
  // firmware is loaded before any thread asks for it. The scan then builds rows for controllers
  // and hub ports. If the scene fails to load, the test is marked failed and the rest is left
  // empty.
  explicit ThreadBench(const std::string& scene, const PackageOptions& po = {}, const FirmwareLoadOptions& load = {}) {
    std::string error;
    bus = emu::LoadSceneText(scene, error);
    if (!bus) {
      ADD_FAILURE() << error;
      return;
    }
    bus->WaitQuiet(kHangGuardMs);
    clock = std::make_unique<SettlingClock>(*bus);
    pkg = BuildTestPackage(folder.Path(), po);
    // The load options reach the loader, so a bench built with checkEfuse loads only firmware
    // those options accept. The result becomes the firmware every thread shares.
    const FirmwareLoadOutcome outcome = LoadFirmwareFile(pkg.path, load, nullptr, nullptr, nullptr);
    EXPECT_TRUE(outcome.Ok()) << outcome.message;
    firmware = outcome.firmware;
    log = std::make_unique<LogFile>(folder.Path(), "Log", true);
    DeviceScanner scanner(*bus, 5, 5, true);
    scanner.InitTables();
    scanner.Search(Maskrom | Loader);  // controllers and hubs are found on the way
    std::vector<HostControllerEntry> controllers;
    scanner.GetHostControllers(controllers);
    rows.Build(controllers, true, layers);
    std::vector<HubEntry> hubs;
    scanner.GetHubs(hubs);
    // Hub ports get their rows only here, so layers such as "1-1-2" exist in the table before any
    // thread reports on them.
    for (const auto& hub : hubs) rows.AddHubPorts(hub, layers);
  }

  // The environment points at the bench's members, so the bench must outlive every thread that
  // uses it.
  UpgradeEnvironment Env() {
    UpgradeEnvironment env;
    env.contexts = &contexts;
    env.rows = &rows;
    env.layers = &layers;
    env.events = &events;
    env.deviceLog = log.get();
    env.host = bus.get();
    env.backends = emu::CreatePersonaBackends(*bus);
    env.settings.mscTimeout = env.settings.rockusbTimeout = 5;
    // Each call returns a copy of the shared pointer, taken under the lock, so a thread can keep
    // using firmware the application has since dropped.
    env.firmware = [this] {
      std::lock_guard<std::mutex> lock(firmwareLock);
      return firmware;
    };
    // Counts the drops, which the tests use to check that only a failure drops the firmware.
    env.dropFirmware = [this] {
      std::lock_guard<std::mutex> lock(firmwareLock);
      firmware.reset();
      ++drops;
    };
    env.promptText = Bracketed;
    // A fixed clock, so durations do not depend on wall time.
    env.nowSeconds = [] { return int64_t{1000}; };
    // Every device is reported as present.
    env.isDeviceAlive = [](const std::string&, bool& present) {
      present = true;
      return true;
    };
    // Every pause of the engine and the scanners lets the bus settle: a device
    // has left before it is waited for.
    env.clock = clock.get();
    env.timing.sleep = clock->Pause();
    env.comm.sleep = clock->Pause();
    env.comm.statusTimeoutMs = 2000;
    return env;
  }

  // Binds the device on the layer to a free context.
  int Bind(const std::string& layer) {
    // Each Bind scans all device kinds again and binds the first device found on the layer. It
    // returns -1 and fails the test if there is none.
    DeviceScanner scanner(*bus, 5, 5, true);
    scanner.InitTables();
    for (int i = 0, n = scanner.Search(Maskrom | Loader | Msc | Adb | UVC); i < n; ++i) {
      DeviceDescriptor d;
      if (scanner.GetDevice(i, d) && d.layer == layer) return contexts.BindFree(d);
    }
    ADD_FAILURE() << "no device on " << layer;
    return -1;
  }

  // The texts the layer's log lines carry, in order ("<KEY>..." for prompts).
  std::vector<std::string> Texts(const std::string& layer) const {
    std::vector<std::string> out;
    const std::string tag = "," + layer + ">:";
    for (const auto& line : LogTexts(folder.Path(), "Log")) {
      const size_t at = line.find(tag);
      if (line.rfind("Layer<", 0) == 0 && at != std::string::npos) out.push_back(line.substr(at + tag.size()));
    }
    return out;
  }
  std::vector<std::string> Lines() const { return LogTexts(folder.Path(), "Log"); }
  // Gives -1 for a missing line, so order checks with EXPECT_LT and EXPECT_GT still compare
  // something.
  ptrdiff_t LineAt(const std::string& line) const {
    const auto lines = Lines();
    const auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : it - lines.begin();
  }
  std::string LogText() const {
    std::string all;
    for (const auto& l : Lines()) all += l + "\n";
    return all;
  }
  // Drain empties the queue: events of other kinds are thrown away, and a second call sees only
  // newer events.
  std::vector<AppEvent> Progress() {
    std::vector<AppEvent> out;
    for (auto& e : events.Drain())
      if (e.kind == AppEventKind::kUpgradeProgress) out.push_back(e);
    return out;
  }
  // Aborts the test program if the layer has no settled device.
  emu::RockusbDevice& Device(const std::string& layer) {
    const auto device = SettledDevice(*bus, layer);
    if (!device) std::abort();
    return *device;
  }

  TempFolder folder;
  std::unique_ptr<emu::EmulatedBus> bus;
  std::unique_ptr<SettlingClock> clock;
  TestPackage pkg;
  EventQueue events;
  DeviceContexts contexts{&events};
  LayerTable rows{&events};
  LayerMap layers{KeyStore(folder / "layers.ini", "Brennix"), nullptr};
  std::unique_ptr<LogFile> log;
  std::mutex firmwareLock;
  std::shared_ptr<const LoadedFirmware> firmware;
  int drops = 0;
};

// The row's texts run from the download start, through the reset's pass, to the success. The final
// progress event has 0 and 100. The counters show total 1, success 1, failure 0, and a success
// drops no firmware.
TEST(UpgradeThread, LoaderDeviceFromTheStartOfTheRunToTheFinalResetAndASuccess) {
  ThreadBench b(SceneText(kLoader));
  UpgradeThreads threads(b.Env());
  const int index = b.Bind("1-1");
  threads.Run(index);

  const auto texts = b.Texts("1-1");
  ASSERT_GE(texts.size(), 3u) << b.LogText();
  EXPECT_EQ(texts.front(), "<IDS_DOWNDLOAD_START>");
  EXPECT_EQ(texts[texts.size() - 2], "<IDS_RESETDEVICE_PASS>");
  EXPECT_EQ(texts.back(), "<IDS_UPGRADE_SUCCESS>");
  const auto progress = b.Progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().wParam, 0);
  EXPECT_EQ(progress.back().lParam, 100);
  // The write went through its percentages, one event each.
  std::vector<int64_t> percents;
  // The last event is the final result, so only the ones before it count as write percentages.
  for (size_t i = 0; i + 1 < progress.size(); ++i) percents.push_back(progress[i].wParam);
  EXPECT_GT(percents.size(), 10u);
  // Exactly two events reach 100: one when the write ends and one when the check ends.
  EXPECT_EQ(std::count(percents.begin(), percents.end(), 100), 2);  // written, then checked

  EXPECT_FALSE(b.contexts.Get(index).running);
  ASSERT_EQ(b.contexts.Successes().size(), 1u);
  EXPECT_EQ(b.contexts.Successes()[0].layer, "1-1");
  EXPECT_EQ(b.contexts.Counters(), (RunCounters{"00001", "00001", "00000"}));
  // The device was reset and comes back: its row waits for it without text.
  EXPECT_EQ(b.rows.Text("1-1"), "");
  EXPECT_EQ(b.drops, 0);
}

TEST(UpgradeThread, KeyHashCheckedOrBurned) {
  const SigningKey key(5);
  const auto otherHash = key.OtherHash();
  const uint8_t* other = otherHash.data();
  enum Chip { kBlank, kSame, kOther };
  const struct {
    const char* name;
    bool burn;
    Chip chip;
    const char* result;  // the row's last text
    bool burned;
  } cases[] = {
      {"CheckOnlyRefusesABlankChip", false, kBlank, "<IDS_NOBURNEFUSE>", false},
      {"BurnWritesTheHash", true, kBlank, "", true},
      {"MatchingChip", false, kSame, "", true},
      {"ChipOfAnotherKey", true, kOther, "<IDS_READEFUSENOTMATCH>", false},
  };
  // Blank chip, check only: refused, fuse stays blank. Blank chip, burn: passes, fuse holds the
  // key's hash. Matching chip: passes. Chip of another key: refused even with burning on, fuse
  // keeps the other hash.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // nullptr gives a chip with nothing in its efuse.
    const std::string device = EfuseDevice(c.chip == kBlank ? nullptr : c.chip == kSame ? key.hash.data() : other);
    PackageOptions po;
    po.flashData = key.FlashData();
    po.signature = RandomBytes(256, 6);  // the efuse options load signed firmware only
    FirmwareLoadOptions load;
    load.checkEfuse = true;
    ThreadBench b(SceneText(device), po, load);
    UpgradeEnvironment env = b.Env();
    env.settings.checkEfuse = true;
    env.settings.burnEfuse = c.burn;
    UpgradeThreads threads(env);
    threads.Run(b.Bind("1-1"));

    // An empty expected text means the run must succeed.
    const bool ok = *c.result == 0;
    EXPECT_EQ(b.contexts.Successes().size(), ok ? 1u : 0u) << b.LogText();
    if (!ok) {
      ASSERT_EQ(b.contexts.Failures().size(), 1u);
      EXPECT_EQ(b.contexts.Failures()[0].message, c.result);
      EXPECT_EQ(b.rows.Row("1-1")->colour, 0xFF0000u);
      // Each refused run drops the shared firmware exactly once.
      EXPECT_EQ(b.drops, 1);
    }
    if (c.chip == kBlank) {
      // The refusal comes after the chip was found blank.
      EXPECT_LT(b.LineAt("Info:Chip no efuse"), ok ? b.LineAt("Layer<1,1-1>:<IDS_UPGRADE_SUCCESS>")
                                                   : b.LineAt("[Error] Layer<1,1-1>:<IDS_NOBURNEFUSE>"));
    }
    const auto fuse = b.Device("1-1").Efuse();
    const auto want = EfuseBits(c.chip == kOther ? other : key.hash.data(), 32);
    // With want drawn from the other hash when the chip has it and from the key's hash otherwise,
    // the fuse matches want only after a burn or a match, or when it already held the other key's
    // hash.
    EXPECT_EQ(std::equal(want.begin(), want.end(), fuse.begin()), c.burned || c.chip == kOther);
  }
}

TEST(UpgradeThread, DemoDataFollowTheFirmware) {
  // Each expected LBA is the partition's sector plus this shift, read at LBA × 512 bytes.
  constexpr uint32_t kShift = 8192;          // the eMMC profile's partition shift
  constexpr uint32_t kUserdata = 0x3E000;    // the test package's userdata partition
  constexpr uint32_t kDcfSector = 0x60000;
  // 300 × 1024 + 17 = 307217 bytes, 600 sectors plus 17 bytes, so the last sector is only partly
  // filled.
  const std::vector<uint8_t> data = RandomBytes(300 * 1024 + 17, 31);
  const struct {
    const char* name;
    bool image;  // a demo image for "userdata", else a demo configuration
    uint64_t lba;
    std::vector<std::string> after;  // the texts after the partitions were written
  } cases[] = {
      {"DemoImage", true, uint64_t{kUserdata} + kShift,
       {"<IDS_DOWNLOADDEMO_START>", "<IDS_DOWNLOADDEMO_PASS>", "<IDS_RESETDEVICE_START>", "<IDS_RESETDEVICE_PASS>",
        "<IDS_UPGRADE_SUCCESS>"}},
      {"DemoConfiguration", false, uint64_t{kDcfSector} + kShift,
       {"<IDS_DOWNLOADDEMO_START>", "<IDS_DOWNLOADDEMO_PASS>", "<IDS_RESETDEVICE_START>", "<IDS_RESETDEVICE_PASS>",
        "<IDS_UPGRADE_SUCCESS>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadBench b(SceneText(kLoader));
    UpgradeChoices choices;
    choices.demoTicked = true;
    if (c.image) {
      DemoImageHeader header;
      header.partition = "userdata";
      header.dataSize = data.size();
      std::string bytes(DemoImageHeader::kSize, '\0');
      header.Encode(reinterpret_cast<uint8_t*>(bytes.data()));
      bytes.append(data.begin(), data.end());
      choices.demoPath = b.folder / "data.demo";
      WriteBytes(choices.demoPath, bytes);
    } else {
      WriteBytes(b.folder / "file.bin", std::string(data.begin(), data.end()));
      auto config = std::make_shared<DemoConfig>();
      config->entries.push_back({kDcfSector, data.size(), b.folder / "file.bin"});
      config->totalSize = data.size();
      choices.demoPath = b.folder / "demo.DCF";
      choices.demoConfig = config;
    }
    UpgradeEnvironment env = b.Env();
    // The lambda copies choices by reference on each call, so choices must live until Run returns.
    env.choices = [&choices] { return choices; };
    UpgradeThreads threads(env);
    threads.Run(b.Bind("1-1"));

    const auto texts = b.Texts("1-1");
    // Only the texts after the partition write are compared, and that list must be exact: demo
    // start and pass, reset start and pass, success.
    const auto written = std::find(texts.begin(), texts.end(), "<IDS_DOWNLOADIMAGE_PASS>");
    ASSERT_NE(written, texts.end()) << b.LogText();
    EXPECT_EQ(std::vector<std::string>(written + 1, texts.end()), c.after) << b.LogText();
    std::vector<uint8_t> got(data.size());
    ASSERT_TRUE(b.Device("1-1").Storage().Read(c.lba * 512, got));
    EXPECT_TRUE(got == data);
  }
}

TEST(UpgradeThread, ModeSwitchesThatNeverSucceed) {
  const struct {
    const char* name;
    const char* device;
    const char* result;
    std::vector<std::string> lines;
  } cases[] = {
      {"CameraRefusesThreeTimes",
       R"({"layer": "1-3", "type": "uvc", "profile": "emmc", "switchFaults": [{"kind": "refuse", "count": 0}]})",
       "<IDS_SWITCHUVC_FAIL>",
       {"Error: uvc switch loader fail, try 1", "Error: uvc switch loader fail, try 2",
        "Error: uvc switch loader fail, try 3"}},
      {"DebugBridgeNeverReturns",
       R"({"layer": "1-3", "type": "adb", "profile": "emmc", "switchFaults": [{"kind": "no-reattach", "count": 0}]})",
       "<IDS_WAITLOADER_FAIL>",
       {"Error:wait loader fail, retry 3", "Error:wait loader fail, retry 2", "Error:wait loader fail, retry 1",
        "Error:wait loader fail, retry 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadBench b(SceneText(c.device));
    fakes::FakeScanClock clock;
    // Waits end at once, so both cases exhaust their retries without real delays.
    clock.stepPerReading = 100;  // the waits run out at once
    UpgradeEnvironment env = b.Env();
    env.clock = &clock;
    // Lets the threads take devices that are not in Loader mode.
    env.settings.mscUpgradeSupport = true;
    UpgradeThreads threads(env);
    threads.Run(b.Bind("1-3"));
    ASSERT_EQ(b.contexts.Failures().size(), 1u) << b.LogText();
    EXPECT_EQ(b.contexts.Failures()[0].message, c.result);
    ptrdiff_t previous = -1;
    for (const auto& line : c.lines) {
      // Each line must exist and come later than the one before it. The bridge's waits count down
      // from 3 to 0.
      const ptrdiff_t at = b.LineAt(line);
      EXPECT_GT(at, previous) << line << "\n" << b.LogText();
      previous = at;
    }
    // Total 1, successes 0, failures 1.
    EXPECT_EQ(b.contexts.Counters(), (RunCounters{"00001", "00000", "00001"}));
  }
}

// Sixteen eMMC devices in Loader mode behind two hubs; `failing` fails to
// write into its boot partition.
std::string Line(int devices, const std::string& failing) {
  std::string out;
  for (int n = 1; n <= devices; ++n) {
    // Devices 1 to 8 go on hub 1-1 and 9 onwards on hub 1-2. For example, n = 10 gives "1-2-2".
    const std::string layer = "1-" + std::to_string((n - 1) / 8 + 1) + "-" + std::to_string((n - 1) % 8 + 1);
    out += (out.empty() ? "" : ", ") + std::string(R"({"layer": ")") + layer +
           R"(", "profile": "emmc", "state": "flash", "idBlock": {})";
    // Only the device on `failing` gets the status fault. An empty `failing` gives a line where
    // every device passes.
    if (layer == failing) out += R"(, "faults": [{"kind": "status", "opcode": "0x15", "first": 32800, "last": 32800}])";
    out += "}";
  }
  return out;
}

std::string HubScene(const std::string& devices) {
  // Time scale 0, one four-port controller, and two eight-port hubs on its ports 1 and 2.
  return R"({"timeScale": 0, "controllers": [{"bus": 1, "speed": "high", "ports": 4}],
    "hubs": [{"layer": "1-1", "ports": 8}, {"layer": "1-2", "ports": 8}], "devices": [)" +
         devices + "]}";
}

// Both devices run at once on the same firmware. The failing one drops it once, but the passing
// one finishes from its own copy, which is released only when its thread ends.
TEST(UpgradeThread, OneDeviceFailsMidWriteAndTheOtherPassesOnTheSharedFirmware) {
  ThreadBench b(HubScene(Line(2, "1-1-2")));
  UpgradeThreads threads(b.Env());
  const int good = b.Bind("1-1-1"), bad = b.Bind("1-1-2");
  // The weak pointer expires only when the bench and every thread have let go of the firmware.
  std::weak_ptr<const LoadedFirmware> watch = b.firmware;
  ASSERT_TRUE(threads.Start(good));
  ASSERT_TRUE(threads.Start(bad));
  threads.JoinAll();

  ASSERT_EQ(b.contexts.Failures().size(), 1u) << b.LogText();
  EXPECT_EQ(b.contexts.Failures()[0].layer, "1-1-2");
  EXPECT_EQ(b.contexts.Failures()[0].message, "<IDS_DOWNLOADIMAGE_FAIL>");
  ASSERT_EQ(b.contexts.Successes().size(), 1u);
  EXPECT_EQ(b.contexts.Successes()[0].layer, "1-1-1");
  EXPECT_EQ(b.drops, 1);
  EXPECT_FALSE(b.contexts.Get(good).running);
  EXPECT_FALSE(b.contexts.Get(bad).running);
  // The application dropped the firmware; the last thread let go of it.
  EXPECT_TRUE(watch.expired());
  // Everything the passing device got came from the firmware the failure dropped.
  auto& device = b.Device("1-1-1");
  for (const auto& f : b.pkg.files) {
    std::vector<uint8_t> got(f.content.size());
    // Each package file sits at its partition offset plus the 8192-sector shift.
    ASSERT_TRUE(device.Storage().Read((uint64_t{b.pkg.Offset(f.name)} + 8192) * 512, got));
    EXPECT_TRUE(got == f.content) << f.name;
  }
}

TEST(UpgradeThread, SerialNumbersFromTheFileGoIntoTheIdBlocksAndAreMarkedUsed) {
  ThreadBench b(HubScene(Line(3, "")));
  const std::string path = b.folder / "sn.dat";
  // Record 0 is already used, so the three devices must receive serials 1, 2 and 3, in any order.
  const std::vector<uint8_t> bytes = SnFile{{1, 0, 0, 0, 0}}.Bytes();
  WriteBytes(path, std::string(bytes.begin(), bytes.end()));
  SnPool pool;
  ASSERT_TRUE(pool.LoadSnRes(path));
  UpgradeEnvironment env = b.Env();
  env.settings.snDllOn = true;
  env.snPool = &pool;
  UpgradeThreads threads(env);
  // The threads run concurrently and take numbers from the same pool.
  for (const char* layer : {"1-1-1", "1-1-2", "1-1-3"}) ASSERT_TRUE(threads.Start(b.Bind(layer)));
  threads.JoinAll();

  ASSERT_EQ(b.contexts.Successes().size(), 3u) << b.LogText();
  std::set<std::string> serials;
  for (const char* layer : {"1-1-1", "1-1-2", "1-1-3"}) {
    emu::check::DeviceRecords records;
    ASSERT_TRUE(emu::check::ReadDeviceRecords(b.Device(layer), records)) << layer;
    serials.insert(records.serial);
  }
  EXPECT_EQ(serials, (std::set<std::string>{SnFile::Serial(1), SnFile::Serial(2), SnFile::Serial(3)}));
  const std::string after = ReadBytes(path);
  // Records 1 to 3 are marked used after the runs. Record 4 stays free.
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 24, after.begin() + 29), (std::vector<uint8_t>{1, 1, 1, 1, 0}));
}

}  // namespace
}  // namespace tessel::testing
