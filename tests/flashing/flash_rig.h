#pragma once
// A bench for the flashing tests: a package built on the fly from known
// content, an emulated device on an emulated bus, the scanner and transport of
// the real host stack, and helpers that look at what ended up on the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "checkers/wire_checker.h"
#include "discovery/device_scanner.h"
#include "emulator/rockusb_device.h"
#include "emulator/scene.h"
#include "fakes/fake_scan_clock.h"
#include "flashing/flash_job.h"
#include "image/package_builder.h"
#include "image/parameter_file.h"
#include "image/update_image.h"
#include "rockusb/rk_usb_comm.h"
#include "support/log_file.h"
#include "testing/hang_guard.h"
#include "testing/sample_bytes.h"
#include "testing/settling_clock.h"
#include "testing/test_files.h"

namespace tessel::testing {

// The chip of the emulator's built-in profiles: RK32, whose loader answers "A023".
inline constexpr uint32_t kEmuChip = 0x80;

// The Rockusb device on `layer`, once every re-enumeration under way has ended
// and it is back and configured (right after a reset it may still be about to
// leave); none, with the failure noted, when it does not come back.
inline std::shared_ptr<emu::RockusbDevice> SettledDevice(emu::EmulatedBus& bus, const std::string& layer) {
  platform::UsbLocation at;
  platform::UsbLocation::FromLayer(layer, at);
  EXPECT_TRUE(bus.WaitQuiet(kHangGuardMs)) << "the bus never settled";
  EXPECT_TRUE(bus.WaitConfigured(at, kHangGuardMs)) << "the device on " << layer << " did not come back";
  auto device = bus.DeviceAs<emu::RockusbDevice>(at);
  if (!device) ADD_FAILURE() << "no Rockusb device on " << layer;
  return device;
}

// A raw image with runs that the sparse maker turns into raw, fill and zero chunks.
inline std::vector<uint8_t> SparseFriendly(size_t blocks, uint32_t seed) {
  std::vector<uint8_t> out(blocks * 4096, 0);
  for (size_t b = 0; b < blocks; ++b) {
    if (b % 5 == 1) continue;  // zeros
    if (b % 5 == 3) {          // one repeated word
      for (size_t i = 0; i < 4096; i += 4) std::memcpy(&out[b * 4096 + i], "\x11\x22\x33\x44", 4);
      continue;
    }
    const auto data = RandomBytes(4096, seed + static_cast<uint32_t>(b));
    std::copy(data.begin(), data.end(), out.begin() + static_cast<ptrdiff_t>(b * 4096));
  }
  return out;
}

struct TestFile {
  std::string name;
  std::vector<uint8_t> content;  // as it must end up on the flash (expanded)
  bool sparse = false;
};

// What a test package holds and where its files must land.
struct TestPackage {
  std::string path;
  std::string parameterText;
  std::vector<uint8_t> loaderFile;  // the loader as a file
  std::vector<TestFile> files;
  PartitionList partitions;
  bool gpt = false;

  const TestFile* File(const std::string& name) const {
    for (const auto& f : files)
      if (f.name == name) return &f;
    return nullptr;
  }
  uint32_t Offset(const std::string& name) const {
    for (const auto& p : partitions)
      if (p.name == name || p.name.rfind(name + ":", 0) == 0) return p.offset;
    return 0;
  }
};

// flashData: the FlashData entry as the loader carries it (empty: random bytes).
inline LoaderSpec TestLoader(bool rc4 = false, size_t bootBytes = 6000, size_t dataBytes = 2049,
                             const std::vector<uint8_t>& flashData = {}) {
  LoaderSpec loader;
  loader.version = 0x0245;
  loader.chip = kEmuChip;
  loader.rc4 = rc4;
  ReleaseTime::FromText("2024-05-01 12:30:00", loader.releaseTime);
  loader.entries471.push_back({"DDR", {RandomBytes(4095, 1), {}}, 1, 0});
  loader.entries471.push_back({"Empty", {{}, {}}, 0, 0});
  loader.entries472.push_back({"usbplug", {RandomBytes(9000, 2), {}}, 0, 0});
  loader.loaderEntries.push_back({"FlashData", {flashData.empty() ? RandomBytes(dataBytes, 3) : flashData, {}}, 0, 0});
  loader.loaderEntries.push_back({"FlashBoot", {RandomBytes(bootBytes, 4), {}}, 0, 0});
  return loader;
}

struct PackageOptions {
  bool gpt = false;
  bool rc4 = false;
  bool withUser = false;      // a FAT32 "user" image
  size_t bootBytes = 6000;    // FlashBoot
  std::vector<uint8_t> flashData;  // the loader's FlashData entry as stored (empty: random)
  std::vector<uint8_t> signature;
  bool ubiUserdata = false;   // userdata a raw UBI image instead of a sparse one
  std::string partitions;     // the mtdparts list of the same five partitions (empty: the default)
  std::vector<uint8_t> flashHead;  // a "FlashHead" loader entry (the new ID-block layout); empty: none
  uint16_t backupSize = 0;    // the header's system-disk size (MB)
};

// uboot, misc, boot raw; system and userdata sparse. Offsets in sectors.
inline TestPackage BuildTestPackage(const std::string& folder, const PackageOptions& o = {}) {
  TestPackage pkg;
  pkg.gpt = o.gpt;
  std::string parts =
      "0x00002000@0x00002000(uboot),0x00002000@0x00004000(misc),0x00008000@0x00006000(boot),"
      "0x00020000@0x0000E000(system)";
  if (o.withUser) parts += ",0x00010000@0x0002E000(user)";
  parts += o.gpt ? ",-@0x0003E000(userdata:grow)" : ",-@0x0003E000(userdata)";
  if (!o.partitions.empty()) parts = o.partitions;
  pkg.parameterText = "FIRMWARE_VER:1.0.0\nMACHINE_MODEL:Tessel\n";
  if (o.gpt) pkg.parameterText += "TYPE: GPT\n";
  pkg.parameterText += "CMDLINE:console=ttyS2 mtdparts=rk29xxnand:" + parts + "\n";
  if (o.gpt) pkg.parameterText += "uuid:system=614e0000-0000-4b53-8000-1d28000054a9\n";
  parse_parameter(pkg.parameterText, pkg.partitions);

  pkg.files.push_back({"uboot", RandomBytes(64 * 1024 + 700, 10)});
  pkg.files.push_back({"misc", RandomBytes(48 * 1024, 11)});
  pkg.files.push_back({"boot", RandomBytes(1024 * 1024 + 1234, 12)});
  pkg.files.push_back({"system", SparseFriendly(600, 13), true});
  if (o.withUser) {
    std::vector<uint8_t> fat = RandomBytes(64 * 1024, 14);
    fat[0] = 0xEB, fat[1] = 0x58, fat[2] = 0x90;
    const uint32_t sectors = 0x10000;
    std::memcpy(&fat[0x20], &sectors, 4);
    std::memcpy(&fat[0xC20], &sectors, 4);
    pkg.files.push_back({"user", fat});
  }
  if (o.ubiUserdata) {
    std::vector<uint8_t> ubi = RandomBytes(96 * 1024, 15);
    std::memcpy(ubi.data(), "UBI#", 4);
    pkg.files.push_back({"userdata", ubi});
  } else {
    pkg.files.push_back({"userdata", SparseFriendly(300, 15), true});
  }

  PackageSpec spec;
  spec.version = 0x01020003;
  spec.chip = kEmuChip;
  ReleaseTime::FromText("2024-05-01 12:30:00", spec.releaseTime);
  spec.loader = TestLoader(o.rc4, o.bootBytes, 2049, o.flashData);
  if (!o.flashHead.empty()) spec.loader.loaderEntries.push_back({"FlashHead", {o.flashHead, {}}, 0, 0});
  spec.backupSize = o.backupSize;
  spec.parameterText = pkg.parameterText;
  for (const auto& f : pkg.files) {
    PackageFileSpec file;
    file.name = f.name;
    file.data.bytes = f.content;
    file.partition = f.name;
    file.makeSparse = f.sparse;
    spec.files.push_back(file);
  }
  spec.files.push_back({"notes", {std::vector<uint8_t>{'h', 'i'}, {}}, {}, kNoFlashAddress, 0, false});
  spec.signature.bytes = o.signature;
  pkg.path = folder + "package.img";
  std::string error;
  EXPECT_TRUE(BuildPackage(spec, pkg.path, &error)) << error;
  EXPECT_TRUE(BuildLoader(spec.loader, pkg.loaderFile, &error)) << error;
  return pkg;
}

// Device delays take no time.
inline std::string SceneText(const std::string& deviceJson, const std::string& extra = "") {
  return R"({"timeScale": 0, "controllers": [{"bus": 1, "speed": "high", "ports": 4}], )" + extra +
         R"("devices": [)" + deviceJson + "]}";
}

// The host stack against one emulated device on layer 1-1.
class FlashRig {
 public:
  // waitSeconds: how long the scanner waits for a device to come back.
  explicit FlashRig(const std::string& sceneText, const std::string& storageFile = "", int waitSeconds = 5) {
    std::string error;
    emu::SceneOptions options;
    options.storageFile = storageFile;
    bus = emu::LoadSceneText(sceneText, error, options);
    if (!bus) {
      ADD_FAILURE() << error;
      return;
    }
    bus->WaitQuiet(kHangGuardMs);
    // The scanner's waits run on a clock of their own whose pauses let the bus
    // settle: a device that does not come back is given up without the seconds
    // passing, and one about to leave is never taken for one that came back.
    clock = std::make_unique<SettlingClock>(*bus);
    scanner = std::make_unique<DeviceScanner>(*bus, waitSeconds, waitSeconds, true, clock.get());
    scanner->InitTables();
    log = std::make_unique<LogFile>(folder.Path(), "Log", true);
  }

  // Whatever the test did, the host left no refused wrapper, stall or unread
  // reply on the wire (the recovery from injected faults aside), but for the
  // problems the test names in `wireAllowed` (a text each problem contains).
  ~FlashRig() {
    if (!bus) return;
    bus->WaitQuiet(kHangGuardMs);
    auto wire = emu::check::CheckWire(bus->GetTrace());
    std::erase_if(wire.problems, [this](const std::string& p) {
      return std::any_of(wireAllowed.begin(), wireAllowed.end(),
                         [&](const std::string& a) { return p.find(a) != std::string::npos; });
    });
    EXPECT_TRUE(wire.Ok()) << wire.Text();
  }

  // The device on 1-1, once every re-enumeration under way has ended and it is
  // back on the bus: right after a reset it may still be about to leave.
  emu::RockusbDevice& Device() {
    const auto device = SettledDevice(*bus, "1-1");
    if (!device) std::abort();
    return *device;
  }

  bool Find(DeviceDescriptor& d) {
    const int n = scanner->Search(Maskrom | Loader);
    return n > 0 && scanner->GetDevice(0, d);
  }

  std::unique_ptr<CRKUsbComm> Comm() {
    RkCommSettings settings;
    settings.sleep = clock->Pause();
    settings.statusTimeoutMs = 2000;
    return std::make_unique<CRKUsbComm>(*bus, log.get(), settings);
  }

  static FlashJobOptions FastOptions() {
    FlashJobOptions o;
    o.timing.sleep = [](unsigned) {};
    o.resetSettleMs = 0;
    o.finalResetPauseMs = 0;
    return o;
  }

  bool Open(const std::string& packagePath) {
    image = std::make_unique<UpdateImage>();
    const int rc = image->Open(packagePath, true);
    EXPECT_EQ(rc, 0) << image->LastError();
    return rc == 0;
  }

  // FastOptions whose pauses move the devices' clock instead of sleeping.
  FlashJobOptions Options() const {
    FlashJobOptions o = FastOptions();
    o.timing.sleep = [bus = bus.get()](unsigned ms) { bus->AdvanceClock(ms); };
    return o;
  }

  FlashJobResult Flash() { return Flash(Options()); }
  FlashJobResult Flash(FlashJobOptions options) {
    DeviceDescriptor d;
    if (!Find(d)) {
      ADD_FAILURE() << "no device";
      return {};
    }
    // Whatever else the pauses do, the bus settles after each.
    options.timing.sleep = [this, pause = options.timing.sleep](unsigned ms) {
      if (pause) pause(ms);
      clock->Settle();
    };
    job = std::make_unique<FlashJob>(*scanner, *image, log.get(), options);
    job->OnPhase([this](FlashPhase p) { phases.push_back(p); });
    job->OnProgress([this](uint32_t, int step, uint64_t total, uint64_t current, int state) {
      progress.push_back({step, total, current, state});
    });
    return job->Run(d, Comm());
  }

  std::vector<std::string> LogLines() const { return LogTexts(folder.Path(), "Log"); }
  bool Logged(const std::string& text) const {
    const auto lines = LogLines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l == text; });
  }
  std::string LogText() const {
    std::string all;
    for (const auto& l : LogLines()) all += l + "\n";
    return all;
  }

  std::vector<uint8_t> ReadDisk(uint64_t lba, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    EXPECT_TRUE(Device().Storage().Read(lba * 512, out));
    return out;
  }

  struct Report {
    int step;
    uint64_t total, current;
    int state;
  };

  TempFolder folder;
  std::vector<std::string> wireAllowed;
  std::unique_ptr<emu::EmulatedBus> bus;
  std::unique_ptr<SettlingClock> clock;  // the scanner's; every pause lets the bus settle
  std::unique_ptr<DeviceScanner> scanner;
  std::unique_ptr<LogFile> log;
  std::unique_ptr<UpdateImage> image;
  std::unique_ptr<FlashJob> job;
  std::vector<FlashPhase> phases;
  std::vector<Report> progress;
};

// Every file of the package lies on the disk at its partition (shifted by
// `shift` sectors), expanded, and the rest of its sector reads zero.
inline void ExpectFilesOnDisk(FlashRig& rig, const TestPackage& pkg, uint32_t shift) {
  for (const auto& f : pkg.files) {
    const uint64_t lba = uint64_t{pkg.Offset(f.name)} + shift;
    const auto got = rig.ReadDisk(lba, f.content.size());
    EXPECT_TRUE(got == f.content) << f.name << " differs on the flash at LBA " << lba;
  }
}

}  // namespace tessel::testing
