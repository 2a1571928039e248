// Many devices upgraded at once on the emulator, each on its own thread: a
// production line of sixteen, Maskrom and Loader, eMMC and NAND, with loader
// downloads and resets one at a time across devices; one device that fails in
// the middle fails alone. A device behind a USB 1.1 host that a reset brings
// back on another port is followed there. A device in mass-storage mode is
// switched, upgraded, and its user disk formatted and filled.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "discovery/usb_storage.h"
#include "emulator/persona_backends.h"
#include "fakes/fake_scan_clock.h"
#include "flash_rig.h"
#include "flashing/plan_builders.h"
#include "flashing/upgrade_batch.h"
#include "testing/disk_tool.h"

namespace tessel::testing {
namespace {

using Codes = std::vector<int32_t>;

// Options for a batch on an emulated bus at 1 % of real time: every pause of
// the engine, the transport and the scanners first lets the bus settle (a
// device has left before it is waited for), and the scanners' waits count
// those pauses instead of real time.
UpgradeBatchOptions SettlingOptions(SettlingClock& clock) {
  UpgradeBatchOptions o;
  o.job.timing.sleep = clock.Pause();
  o.mscWaitSeconds = o.rockusbWaitSeconds = 10;
  o.clock = &clock;
  o.comm.sleep = clock.Pause();
  o.comm.statusTimeoutMs = 5000;
  return o;
}

// The reports of every device, by the device's index.
struct Reports {
  std::mutex lock;
  std::map<size_t, std::vector<std::tuple<uint32_t, int32_t, uintptr_t>>> byDevice;

  void Add(size_t index, uint32_t layer, int32_t code, uintptr_t data) {
    std::lock_guard guard(lock);
    byDevice[index].emplace_back(layer, code, data);
  }
  Codes CodesOf(size_t index) {
    Codes out;
    for (const auto& r : byDevice[index]) out.push_back(std::get<1>(r));
    return out;
  }
};

// A time span of one kind of work of one device, from the trace.
struct Span {
  std::string layer;
  double from, to;
};

// Names the pairs of spans that overlap; empty when none do.
std::string Overlaps(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
  std::string out;
  for (size_t i = 1; i < spans.size(); ++i)
    if (spans[i].from < spans[i - 1].to) out += spans[i - 1].layer + " and " + spans[i].layer + " overlap; ";
  return out;
}

// From the first to the last loader piece of each device.
std::vector<Span> LoaderDownloads(const emu::Trace& trace) {
  std::map<std::string, Span> byLayer;
  for (const auto& e : trace.Events(emu::TraceKind::kVendorRequest)) {
    auto [it, fresh] = byLayer.try_emplace(e.layer, Span{e.layer, e.timeMs, e.timeMs});
    if (!fresh) it->second.to = e.timeMs;
  }
  std::vector<Span> out;
  for (auto& [layer, span] : byLayer) out.push_back(span);
  return out;
}

// From each reset command to the status the device gave for it.
std::vector<Span> Resets(const emu::Trace& trace) {
  std::vector<Span> out;
  std::map<std::string, size_t> open;
  for (const auto& e : trace.Events()) {
    if (e.kind == emu::TraceKind::kCommand && e.opcode == 0xFF) {
      open[e.layer] = out.size();
      out.push_back({e.layer, e.timeMs, e.timeMs});
    } else if (e.kind == emu::TraceKind::kStatus && open.count(e.layer)) {
      out[open[e.layer]].to = e.timeMs;
      open.erase(e.layer);
    }
  }
  return out;
}

// A scene on an emulated bus, the test package and its image.
struct BatchBench {
  ~BatchBench() {
    if (!bus) return;
    bus->WaitQuiet(kHangGuardMs);
    const auto wire = emu::check::CheckWire(bus->GetTrace());
    EXPECT_TRUE(wire.Ok()) << wire.Text();
  }
  bool Load(const std::string& sceneText) {
    std::string error;
    bus = emu::LoadSceneText(sceneText, error);
    if (!bus) {
      ADD_FAILURE() << error;
      return false;
    }
    bus->WaitQuiet(kHangGuardMs);
    clock = std::make_unique<SettlingClock>(*bus);
    pkg = BuildTestPackage(folder.Path());
    if (image.Open(pkg.path, true) == 0) return true;
    ADD_FAILURE() << image.LastError();
    return false;
  }
  // The devices of these types a scan finds.
  std::vector<DeviceDescriptor> Find(uint32_t mask) {
    DeviceScanner scanner(*bus, 5, 5, true);
    scanner.InitTables();
    std::vector<DeviceDescriptor> out;
    for (int i = 0, n = scanner.Search(mask); i < n; ++i) {
      DeviceDescriptor d;
      if (scanner.GetDevice(i, d)) out.push_back(d);
    }
    return out;
  }

  UpgradeBatchOptions Options() { return SettlingOptions(*clock); }

  TempFolder folder;
  std::unique_ptr<emu::EmulatedBus> bus;
  std::unique_ptr<SettlingClock> clock;
  TestPackage pkg;
  UpdateImage image;
};

// Sixteen devices behind two hubs: device n (1-16) is NAND when n is even,
// starts in Maskrom mode when n / 2 is even, else in Loader mode.
std::string LineScene(const std::string& failingLayer) {
  std::string devices;
  for (int hub = 1; hub <= 2; ++hub) {
    for (int port = 1; port <= 8; ++port) {
      const int n = (hub - 1) * 8 + port;
      const std::string layer = "1-" + std::to_string(hub) + "-" + std::to_string(port);
      const bool nand = n % 2 == 0, rom = (n / 2) % 2 == 0;
      std::string d = R"({"layer": ")" + layer + R"(", "profile": ")" + (nand ? "nand" : "emmc") + R"(", )" +
                      (rom ? R"("state": "rom")" : R"("state": "flash", "idBlock": {})");
      // Writes into the boot partition fail on this one device.
      if (layer == failingLayer)
        d += R"(, "faults": [{"kind": "status", "opcode": "0x15", "first": 24640, "last": 40000}])";
      devices += (devices.empty() ? "" : ", ") + d + "}";
    }
  }
  return R"({"timeScale": 0.01, "controllers": [{"bus": 1, "speed": "high", "ports": 4}],
    "hubs": [{"layer": "1-1", "ports": 8}, {"layer": "1-2", "ports": 8}], "devices": [)" +
         devices + "]}";
}

TEST(UpgradeBatch, SixteenDevicesAtOnceWithLoaderDownloadsAndResetsOneAtATime) {
  const std::string failing = "1-2-4";  // NAND, from Maskrom
  BatchBench b;
  ASSERT_TRUE(b.Load(LineScene(failing)));
  auto& bus = b.bus;
  const TestPackage& pkg = b.pkg;
  LogFile log(b.folder.Path(), "Log", true);
  const std::vector<DeviceDescriptor> devices = b.Find(Maskrom | Loader);
  ASSERT_EQ(devices.size(), 16u);
  EXPECT_EQ(std::count_if(devices.begin(), devices.end(), [](const auto& d) { return d.usbType == Maskrom; }), 8);

  UpgradeBatch batch(*bus, b.image, &log, b.Options());
  Reports reports;
  batch.onStep = [&](size_t i, uint32_t layer, int32_t code, uintptr_t data) { reports.Add(i, layer, code, data); };
  const auto outcomes = batch.Run(devices);

  for (size_t i = 0; i < outcomes.size(); ++i) {
    const auto& o = outcomes[i];
    const Codes codes = reports.CodesOf(i);
    SCOPED_TRACE(o.device.layer);
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[0], kReportRunStart);
    EXPECT_EQ(codes[1], o.device.usbType == Maskrom ? kStepDownloadBoot : kStepTestDevice);
    if (o.device.layer == failing) {
      EXPECT_FALSE(o.result.ok);
      EXPECT_EQ(o.result.failedStep, kStepDownloadImage);
      EXPECT_EQ(o.result.failedPhase, FlashPhase::kDownloadImage);
      EXPECT_EQ(Codes(codes.end() - 2, codes.end()), (Codes{kStepDownloadImage, kStepDownloadImage + kReportFail}));
      continue;
    }
    ASSERT_TRUE(o.result.ok) << o.result.error;
    // NAND devices were reset into Loader mode; every device ends with the
    // partitions and the final reset, and nothing failed on the way.
    const bool nand = o.device.layer.back() % 2 == 0;
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kStepWaitLoader + kReportPass), nand ? 1 : 0);
    EXPECT_EQ(Codes(codes.end() - 3, codes.end()),
              (Codes{kStepDownloadImage + kReportPass, kStepResetDevice, kStepResetDevice + kReportPass}));
    EXPECT_EQ(std::count_if(codes.begin(), codes.end(), [](int32_t c) { return DecodeReport(c).kind == kReportFail; }),
              0);
    // After the final reset: once the device has left and come back.
    const auto device = SettledDevice(*bus, o.device.layer);
    ASSERT_TRUE(device);
    for (const auto& f : pkg.files) {
      const uint64_t lba = uint64_t{pkg.Offset(f.name)} + (nand ? 0 : 8192);
      std::vector<uint8_t> got(f.content.size());
      ASSERT_TRUE(device->Storage().Read(lba * 512, got));
      EXPECT_TRUE(got == f.content) << f.name;
    }
  }
  const auto& trace = bus->GetTrace();
  const auto downloads = LoaderDownloads(trace);
  EXPECT_EQ(downloads.size(), 8u);
  EXPECT_EQ(Overlaps(downloads), "");
  const auto resets = Resets(trace);
  EXPECT_EQ(resets.size(), 8u + 15u);  // the NAND devices' resets into Loader mode, every final reset
  EXPECT_EQ(Overlaps(resets), "");
}

// Behind a USB 1.1 root hub a reset runs the serialised way: the device comes
// back on another port and is recognised there as the one new device; report
// 45 comes under the new layer id with the old one as data, and every report
// after it carries the new one.
TEST(UpgradeBatch, DeviceBackOnAnotherLayerAfterAResetIsFollowed) {
  BatchBench b;
  ASSERT_TRUE(b.Load(R"({"timeScale": 0.01,
      "controllers": [{"bus": 1, "speed": "high", "ports": 2}, {"bus": 2, "speed": "full", "ports": 4}],
      "devices": [{"layer": "1-1", "profile": "emmc", "state": "flash", "idBlock": {}},
                  {"layer": "2-1", "profile": "nand", "state": "flash", "idBlock": {},
                   "faults": [{"kind": "reattach-elsewhere", "opcode": "0xFF", "count": 1, "text": "2-3"}]}]})"));
  auto& bus = b.bus;
  const TestPackage& pkg = b.pkg;
  const auto found = b.Find(Loader);
  const auto device = std::find_if(found.begin(), found.end(), [](const auto& d) { return d.layer == "2-1"; });
  ASSERT_NE(device, found.end());
  EXPECT_EQ(device->fastHost, 0u);

  UpgradeBatch batch(*bus, b.image, nullptr, b.Options());
  Reports reports;
  batch.onStep = [&](size_t i, uint32_t layer, int32_t code, uintptr_t data) { reports.Add(i, layer, code, data); };
  const auto outcomes = batch.Run({*device});
  ASSERT_TRUE(outcomes[0].result.ok) << outcomes[0].result.error;
  EXPECT_EQ(outcomes[0].result.finalLayer, "2-3");

  const auto& r = reports.byDevice[0];
  const auto moved = std::find_if(r.begin(), r.end(), [](const auto& x) { return std::get<1>(x) == 45; });
  ASSERT_NE(moved, r.end());
  EXPECT_EQ(std::get<0>(*moved), 0x23u);
  EXPECT_EQ(std::get<2>(*moved), 0x21u);
  Codes before;
  for (auto it = r.begin(); it != moved; ++it) {
    before.push_back(std::get<1>(*it));
    EXPECT_EQ(std::get<0>(*it), 0x21u);
  }
  ASSERT_GE(before.size(), 4u);
  EXPECT_EQ(Codes(before.end() - 4, before.end()),
            (Codes{kStepDownloadIdBlock + kReportPass, kStepMutexResetDevice, kStepResetDevice,
                   kStepResetDevice + kReportPass}));
  for (auto it = moved; it != r.end(); ++it) EXPECT_EQ(std::get<0>(*it), 0x23u);
  // The package landed on the device that moved.
  const auto landed = SettledDevice(*bus, "2-3");
  ASSERT_TRUE(landed);
  const TestFile* boot = pkg.File("boot");
  std::vector<uint8_t> got(boot->content.size());
  ASSERT_TRUE(landed->Storage().Read(uint64_t{pkg.Offset("boot")} * 512, got));
  EXPECT_TRUE(got == boot->content);
}

// Devices in debug-bridge and camera mode are switched into Loader mode before
// the plan; a switch that keeps failing ends the device's run with the
// switch's own reports and log lines.
TEST(UpgradeBatch, DebugBridgeAndCameraDevicesAreSwitchedFirst) {
  const struct {
    const char* name;
    const char* device;
    bool slowClock;  // the waits time out at once
    bool ok;
    Codes first;     // the first reports
    std::vector<uintptr_t> data;
    std::vector<std::string> lines;
  } cases[] = {
      {"DebugBridge", R"("type": "adb", "persona": {"usbSerial": "TSL 0042"})", false, true, {34, 36, 25, 27},
       {1, 1, 0, 0}, {}},
      {"Camera", R"("type": "uvc")", false, true, {145, 147, 25, 27}, {0, 0, 0, 0}, {}},
      {"CameraRefusesThrice", R"("type": "uvc", "switchFaults": [{"kind": "refuse", "count": 0}])", false, false,
       {145, 146}, {0, 0},
       {"Error: uvc switch loader fail, try 1", "Error: uvc switch loader fail, try 2",
        "Error: uvc switch loader fail, try 3"}},
      {"DebugBridgeLoaderNeverComes", R"("type": "adb", "switchFaults": [{"kind": "no-reattach", "count": 0}])", true,
       false, {34, 36, 25, 36, 25, 36, 25, 36, 25, 26}, {1, 1, 0, 1, 0, 1, 0, 1, 0, 0},
       {"Error:wait loader fail, retry 3", "Error:wait loader fail, retry 2", "Error:wait loader fail, retry 1",
        "Error:wait loader fail, retry 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchBench b;
    ASSERT_TRUE(b.Load(std::string(R"({"timeScale": 0.01, "controllers": [{"bus": 1, "speed": "high", "ports": 4}],
        "devices": [{"layer": "1-3", "profile": "emmc", )") + c.device + "}]}"));
    const auto devices = b.Find(Maskrom | Loader | Adb | UVC);
    ASSERT_EQ(devices.size(), 1u);
    const platform::DeviceBackends backends = emu::CreatePersonaBackends(*b.bus);
    UpgradeBatchOptions options = b.Options();
    options.job.debugBridge = backends.debugBridge.get();
    options.job.camera = backends.camera.get();
    fakes::FakeScanClock clock;
    clock.stepPerReading = 100;
    if (c.slowClock) options.clock = &clock;
    LogFile log(b.folder.Path(), "Log", true);
    UpgradeBatch batch(*b.bus, b.image, &log, options);
    Reports reports;
    batch.onStep = [&](size_t i, uint32_t layer, int32_t code, uintptr_t data) { reports.Add(i, layer, code, data); };
    const auto outcomes = batch.Run(devices);
    EXPECT_EQ(outcomes[0].result.ok, c.ok) << outcomes[0].result.error;
    const Codes codes = reports.CodesOf(0);
    ASSERT_GE(codes.size(), c.first.size());
    EXPECT_EQ(Codes(codes.begin(), codes.begin() + static_cast<ptrdiff_t>(c.first.size())), c.first);
    if (!c.ok) {
      EXPECT_EQ(codes.size(), c.first.size());
    }
    for (size_t k = 0; k < c.data.size(); ++k) EXPECT_EQ(std::get<2>(reports.byDevice[0][k]), c.data[k]) << k;
    const auto lines = LogTexts(b.folder.Path(), "Log");
    for (const auto& line : c.lines)
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
}

// A device in mass-storage mode with disk flags 3: switched into Loader mode
// by the vendor command, upgraded, handed back to mass-storage mode with the
// reset flag, its user disk shown (the first look tolerated to fail), found,
// formatted FAT32 and filled with the user data.
TEST(UpgradeBatch, MassStorageDeviceIsSwitchedUpgradedAndItsUserDiskFilled) {
  BatchBench b;
  const TempFolder& folder = b.folder;
  const std::string disk = folder / "user.img";
  ASSERT_TRUE(b.Load(R"({"timeScale": 0.01, "controllers": [{"bus": 1, "speed": "high", "ports": 4}],
      "devices": [{"layer": "1-2", "type": "msc", "profile": "emmc",
                   "persona": {"disks": [{"file": ")" + disk + R"(", "sizeMiB": 64}], "view": "none"}}]})"));
  const platform::DeviceBackends backends = emu::CreatePersonaBackends(*b.bus);
  UsbStorage storage(*backends.storage);
  std::filesystem::create_directories(folder / "data/notes");
  WriteBytes(folder / "data/readme.txt", "Tessel user data\n");
  WriteBytes(folder / "data/notes/a.txt", "a");

  const auto devices = b.Find(Maskrom | Loader | Msc);
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_EQ(devices[0].usbType, Msc);

  UpgradeBatchOptions options = b.Options();
  options.job.storage = &storage;
  options.job.diskFlags = kDiskFormatUser | kDiskCopyUser;
  options.job.userDiskVolume = "TESSEL";
  options.job.userDiskSource = folder / "data";
  LogFile log(folder.Path(), "Log", true);
  UpgradeBatch batch(*b.bus, b.image, &log, options);
  Reports reports;
  batch.onStep = [&](size_t i, uint32_t layer, int32_t code, uintptr_t data) { reports.Add(i, layer, code, data); };
  const auto outcomes = batch.Run(devices);
  ASSERT_TRUE(outcomes[0].result.ok) << outcomes[0].result.error;

  const Codes codes = reports.CodesOf(0);
  EXPECT_EQ(Codes(codes.begin(), codes.begin() + 4), (Codes{34, 36, 25, 27}));  // the switch into Loader mode
  const auto image_ = std::find(codes.begin(), codes.end(), kStepDownloadImage + kReportPass);
  ASSERT_NE(image_, codes.end());
  EXPECT_EQ(Codes(image_ + 1, codes.end()), (Codes{115, 117, 22, 24,   // reset flag, back in mass-storage mode
                                                   67, 68,              // no user disk shown yet: tolerated
                                                   70, 72, 22, 24,      // shown, and back
                                                   67, 69, 16, 18, 19, 21}));
  const ProgramRun fsck = RunDiskTool("fsck.vfat", {"-n", disk});
  EXPECT_EQ(fsck.exitCode, 0) << fsck.out << fsck.err;
  const ProgramRun label = RunDiskTool("mlabel", {"-i", disk, "-s", "::"});
  EXPECT_NE(label.out.find("TESSEL"), std::string::npos) << label.out << label.err;
  EXPECT_EQ(RunDiskTool("mtype", {"-i", disk, "::/readme.txt"}).out, "Tessel user data\n");
  EXPECT_EQ(RunDiskTool("mtype", {"-i", disk, "::/notes/a.txt"}).out, "a");
}

}  // namespace
}  // namespace tessel::testing
