// The upgrade runner step by step, with a scripted device: the reports every
// step gives, the waits and resets against an emulated bus, the mass-storage
// steps against scripted disks, skips, restore-on-fail, unknown ids, mode
// masks and the barrier of a group of runners.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <thread>

#include "discovery/device_scanner.h"
#include "discovery/usb_storage.h"
#include "emulator/scene.h"
#include "fakes/fake_scan_clock.h"
#include "flashing/plan_builders.h"
#include "runner_fakes.h"
#include "testing/hang_guard.h"
#include "testing/test_files.h"

namespace tessel::testing {
namespace {

using Codes = std::vector<int32_t>;

// One controller, bus 1 with four ports; Loader on 1-1, a mass-storage device with one 8 MiB disk
// on 1-2, and Maskrom on 1-3.
constexpr char kScene[] = R"({"timeScale": 0.01, "controllers": [{"bus": 1, "speed": "high", "ports": 4}],
  "devices": [
    {"layer": "1-1", "profile": "emmc", "state": "loader"},
    {"layer": "1-2", "type": "msc", "persona": {"disks": [{"sizeMiB": 8}]}},
    {"layer": "1-3", "profile": "emmc", "state": "rom"}]})";

// A step with only its id and mode mask set; the default 3 is what PlanText prints as /3, and
// tests pass Loader, Msc or Maskrom to tie a step to one mode.
UpgradeStep S(int32_t id, int32_t mask = 3) {
  UpgradeStep s;
  s.id = id;
  s.modeMask = mask;
  return s;
}

// Copies the step and sets how it waits; the runner reads the value, e.g. waitMode 1 lets
// FINDUSERDISK pass with no disk found.
UpgradeStep Wait(UpgradeStep s, int32_t waitMode) {
  s.waitMode = waitMode;
  return s;
}

// Enables skipping of the next count steps; whether they are actually skipped depends on the
// step's out flag, as SkipCountsFollowTheOutFlag shows.
UpgradeStep Skip(UpgradeStep s, uint8_t count) {
  s.skipEnabled = 1;
  s.skipCount = count;
  return s;
}

// An emulated bus with a Loader device on 1-1, a mass-storage device on 1-2
// and a Maskrom device on 1-3 for the waits; a scanner whose clock moves only
// with its scans; scripted disks for the storage steps.
class RunnerBench {
 public:
  // Builds the whole bench once per object; on a scene error it records a test failure and
  // returns, leaving scanner and storage unset.
  RunnerBench() {
    std::string error;
    bus = emu::LoadSceneText(kScene, error);
    if (!bus) {
      ADD_FAILURE() << error;
      return;
    }
    // Waits, for at most kHangGuardMs, for the bus to go quiet before scanning, so the search
    // below sees all three devices that the size check expects.
    bus->WaitQuiet(kHangGuardMs);
    // Each clock reading advances it by 5, so time passes only as the scanner reads the clock, and
    // timed waits end without real sleeping.
    clock.stepPerReading = 5;
    scanner = std::make_unique<DeviceScanner>(*bus, 1, 1, true, &clock);
    scanner->InitTables();
    // found is keyed by layer string; a second device on the same layer would replace the first.
    const int n = scanner->Search(Maskrom | Loader | Msc);
    for (int i = 0; i < n; ++i) {
      DeviceDescriptor d;
      scanner->GetDevice(i, d);
      found[d.layer] = d;
    }
    EXPECT_EQ(found.size(), 3u);
    StorageSettings settings;
    settings.formatAttempts = 1;
    settings.formatPauseMs = 0;
    // One format attempt without a pause, and mkfs as the program true, which exits 0 at once, so
    // formatting succeeds without touching a disk.
    settings.mkfsProgram = "true";
    storage = std::make_unique<UsbStorage>(disks, settings);
  }

  // A copy of the scanned descriptor with the chip type set to kFakeChip; for a layer that was not
  // found, operator[] inserts and returns a default descriptor.
  DeviceDescriptor At(const std::string& layer) {
    DeviceDescriptor d = found[layer];
    d.deviceType = kFakeChip;
    return d;
  }

  // Reports are held through a shared_ptr because the callback lambda stores its own copy of the
  // pointer; both see the same vector of (layer, code, data) tuples.
  struct Outcome {
    bool ok = false;
    std::shared_ptr<std::vector<std::tuple<uint32_t, int32_t, uintptr_t>>> reports =
        std::make_shared<std::vector<std::tuple<uint32_t, int32_t, uintptr_t>>>();
    std::unique_ptr<UpgradeRunner> runner;
    FakeDevice* device = nullptr;

    Codes codes() const {
      Codes out;
      for (const auto& r : *reports) out.push_back(std::get<1>(r));
      return out;
    }
  };

  // Setup runs on the device before Init, because Init takes ownership; o.device stays usable only
  // while o.runner holds the device. Sync mode is off so no group is needed, pauses call onPause
  // instead of sleeping, and the callback is set after Init, so only what Run reports is recorded.
  Outcome Run(const StepPlan& plan, const DeviceDescriptor& d, const std::function<void(FakeDevice&)>& setup = {},
              int32_t jobKind = 1) {
    Outcome o;
    auto device = std::make_unique<FakeDevice>(d);
    o.device = device.get();
    if (setup) setup(*device);
    o.runner = std::make_unique<UpgradeRunner>(plan, jobKind);
    o.runner->SetSyncMode(false);
    RunnerTiming timing;
    timing.sleep = [this](unsigned) {
      if (onPause) onPause();
    };
    o.runner->SetTiming(timing);
    o.runner->SetStorage(storage.get());
    EXPECT_TRUE(o.runner->Init(std::move(device), *scanner));
    o.runner->SetCallback([reports = o.reports](uint32_t layer, int32_t code, uintptr_t data) {
      reports->emplace_back(layer, code, data);
    });
    o.ok = o.runner->Run();
    return o;
  }

  std::unique_ptr<emu::EmulatedBus> bus;
  fakes::FakeScanClock clock;
  std::unique_ptr<DeviceScanner> scanner;
  std::map<std::string, DeviceDescriptor> found;
  FakeStorage disks;
  std::unique_ptr<UsbStorage> storage;
  std::function<void()> onPause;  // what changes while the runner pauses
};

// ---- ordinary steps -------------------------------------------------------------------

struct OrdinaryStep {
  int32_t id;
  const char* operation;  // the device operation; empty: a base operation through the transport
};

// Each step with the fake operation whose result decides it; steps with an empty name pass or fail
// with the fake's transport.
constexpr OrdinaryStep kOrdinarySteps[] = {
    {kStepDownloadBoot, "DownloadBoot"},   {kStepDownloadIdBlock, "DownloadIDBlock"},
    {kStepDownloadImage, "DownloadImage"}, {kStepEraseIdb, "EraseIDB"},
    {kStepPrepareIdb, "PrepareIDB"},       {kStepGetOldDiskSize, "GetOldDiskSize"},
    {kStepReadSn, "ReadSN"},               {kStepWriteSn, "WriteSN"},
    {kStepEraseAllBlocks, "EraseAllBlocks"}, {kStepGetBlocksState, "GetBlocksState"},
    {kStepReadMac, "ReadMac"},             {kStepWriteMac, "WriteMac"},
    {kStepReadBtAddr, "ReadBTAddr"},       {kStepWriteBtAddr, "WriteBTAddr"},
    {kStepReadImei, "ReadImei"},           {kStepWriteImei, "WriteImei"},
    {kStepReadUid, "ReadUID"},             {kStepReadCustomData, "ReadCustomData"},
    {kStepWriteCustomData, "WriteCustomData"}, {kStepReadAllInfo, "ReadAllInfo"},
    {kStepWriteAllInfo, "WriteAllInfo"},   {kStepReadWifi, "ReadWifi"},
    {kStepWriteWifi, "WriteWifi"},         {kStepClearAllInfo, "ClearAllInfo"},
    {kStepTestDevice, ""},                 {kStepCheckChip, ""},
    {kStepGetFlashInfo, ""},               {kStepLowerFormatDevice, ""},
};

// Each step runs alone on 1-1 in Loader mode, once working and once failing. For READSN (49) the
// reports are 49 then 51 on success or 50 on failure, all with layer value 0x11; a failing device
// operation leaves result -3 in LastFailure and a failing transport leaves -1.
TEST(UpgradeRunnerSteps, EveryOrdinaryStepReportsStartThenPassOrFail) {
  RunnerBench bench;
  for (const OrdinaryStep& step : kOrdinarySteps) {
    for (bool works : {true, false}) {
      SCOPED_TRACE(std::string(StepName(step.id)) + (works ? " succeeding" : " failing"));
      auto o = bench.Run({S(step.id, Loader)}, bench.At("1-1"), [&](FakeDevice& d) {
        if (*step.operation) d.results[step.operation] = works ? 0 : -3;
        else d.commWorks = works;
      });
      EXPECT_EQ(o.ok, works);
      EXPECT_EQ(o.codes(), (Codes{step.id, step.id + (works ? kReportPass : kReportFail)}));
      for (const auto& r : *o.reports) EXPECT_EQ(std::get<0>(r), 0x11u);
      if (!works) {
        EXPECT_EQ(o.runner->LastFailure().step, step.id);
        EXPECT_EQ(o.runner->LastFailure().result, *step.operation ? -3 : -1);
        EXPECT_FALSE(o.runner->LastFailure().message.empty());
      }
    }
  }
}

// READCAPABILITY and BUFFERWRITEBACK report nothing; the capability step never
// fails, and its out flag (direct LBA, in Maskrom mode on eMMC) skips.
TEST(UpgradeRunnerSteps, SilentStepsReportNothing) {
  RunnerBench bench;
  const struct {
    const char* name;
    const char* layer;
    bool comm;
    Codes codes;
  } cases[] = {
      {"MaskromEmmcWithDirectLbaSkips", "1-3", true, {kStepGetFlashInfo, kStepGetFlashInfo + 2}},
      {"LoaderDoesNotSkip", "1-1", true,
       {kStepGetFlashInfo, kStepGetFlashInfo + 2, kStepTestDevice, kStepTestDevice + 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan is flash information, READCAPABILITY with a skip of one, then TESTDEVICE;
    // READCAPABILITY adds no codes, and on 1-3 its out flag skips TESTDEVICE.
    auto o = bench.Run({S(kStepGetFlashInfo), Skip(S(kStepReadCapability), 1), S(kStepTestDevice)},
                       bench.At(c.layer), [&](FakeDevice& d) { d.commWorks = c.comm; });
    EXPECT_EQ(o.codes(), c.codes);
  }
  // Flash information first fails the run; READCAPABILITY alone passes even so.
  auto alone = bench.Run({S(kStepReadCapability)}, bench.At("1-1"), [](FakeDevice& d) { d.commWorks = false; });
  EXPECT_TRUE(alone.ok);
  EXPECT_TRUE(alone.codes().empty());

  auto writeBack = bench.Run({S(kStepBufferWriteBack)}, bench.At("1-1"),
                             [](FakeDevice& d) { d.results["BufferWriteBack"] = 0; });
  // Even with the device returning 0 for BufferWriteBack the run fails with no report codes, and
  // LastFailure still names the step.
  EXPECT_FALSE(writeBack.ok);
  EXPECT_TRUE(writeBack.codes().empty());
  EXPECT_EQ(writeBack.runner->LastFailure().step, kStepBufferWriteBack);
}

// ---- mass-storage steps ---------------------------------------------------------------

TEST(UpgradeRunnerSteps, MassStorageCommandsGoToTheFirstDisk) {
  // Each command is ten bytes, FF E0 FF FF FF, then the step's code byte and four zeros, sent once
  // to the only disk; a new bench per case keeps the recorded commands to one run.
  const struct {
    int32_t id;
    uint8_t code;  // the last byte of FF E0 FF FF FF xx
  } cases[] = {{kStepSwitchAdb, 0xFE}, {kStepShowUserDisk, 0xFB}, {kStepShowUserDisk2, 0xF6}, {kStepResetMsc, 0xFD}};
  for (const auto& c : cases) {
    for (bool works : {true, false}) {
      SCOPED_TRACE(std::string(StepName(c.id)) + (works ? " taken" : " refused"));
      RunnerBench bench;
      bench.disks.disks = {FakeStorage::Disk("/dev/sdb1", 8)};
      // EIO from the disk makes the step report failure (id + 1) and the run fail.
      bench.disks.commandError = works ? 0 : EIO;
      auto o = bench.Run({S(c.id, Msc)}, bench.At("1-2"));
      EXPECT_EQ(o.ok, works);
      EXPECT_EQ(o.codes(), (Codes{c.id, c.id + (works ? kReportPass : kReportFail)}));
      ASSERT_EQ(bench.disks.commands.size(), 1u);
      EXPECT_EQ(bench.disks.commands[0],
                (std::vector<uint8_t>{0xFF, 0xE0, 0xFF, 0xFF, 0xFF, c.code, 0, 0, 0, 0}));
    }
  }
}

// FINDUSERDISK's looks are counted by listCalls: with one sized disk it looks once and
// SHOWUSERDISK once more (2); two disks fail at the first look; a zero-size disk alone is looked
// at three times and fails, or with waitMode 1 passes after those three looks plus SHOWUSERDISK's
// (4).
TEST(UpgradeRunnerSteps, FindUserDiskTakesTheOneDiskWithASize) {
  const struct {
    const char* name;
    std::vector<platform::BlockDisk> disks;
    int32_t waitMode;
    bool ok;
    int listings;  // of the device's disks, SHOWUSERDISK's included
    Codes codes;
  } cases[] = {
      {"OneDisk", {FakeStorage::Disk("/dev/sdb1", 8)}, 0, true, 2,
       {kStepFindUserDisk, kStepFindUserDisk + 2, kStepShowUserDisk, kStepShowUserDisk + 2}},
      {"TwoDisksFailAfterOneLook", {FakeStorage::Disk("/dev/sdb1", 8), FakeStorage::Disk("/dev/sdc1", 4, 1)}, 0, false,
       1, {kStepFindUserDisk, kStepFindUserDisk + 1}},
      {"NoDiskAfterThreeLooks", {FakeStorage::Disk("/dev/sdb", 0)}, 0, false, 3,
       {kStepFindUserDisk, kStepFindUserDisk + 1}},
      {"NoDiskTolerated", {FakeStorage::Disk("/dev/sdb", 0)}, 1, true, 4,
       {kStepFindUserDisk, kStepFindUserDisk + 1, kStepShowUserDisk, kStepShowUserDisk + 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerBench bench;
    bench.disks.disks = c.disks;
    auto o = bench.Run({Wait(S(kStepFindUserDisk, Msc), c.waitMode), S(kStepShowUserDisk, Msc)}, bench.At("1-2"));
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.codes(), c.codes);
    EXPECT_EQ(bench.disks.listCalls, c.listings);
    // The out flag is 1 only when a disk was found with waitMode 0; a tolerated miss leaves it at
    // 0.
    EXPECT_EQ(o.runner->OutFlagOf(kStepFindUserDisk), c.ok && c.waitMode == 0 ? 1 : 0);
  }
}

TEST(UpgradeRunnerSteps, FormatAndCopyWorkOnTheDiskFound) {
  TempFolder folder;
  const std::string source = folder / "data.txt";
  WriteBytes(source, "hello");
  // The copy program stands in for mcopy: it notes the image it was given.
  const std::string copied = folder / "copied";
  // The script writes its arguments into copied, so the test can check what it was called with;
  // owner_all makes it executable.
  WriteBytes(folder / "mcopy", "#!/bin/sh\necho \"$@\" > '" + copied + "'\n");
  std::filesystem::permissions(folder / "mcopy", std::filesystem::perms::owner_all);
  WriteBytes(folder / "disk.img", std::string(4096, '\0'));
  // mkfs as false fails the format step, so COPYDATA never runs and copied is not created; with
  // true both steps pass.
  for (const char* mkfs : {"false", "true"}) {
    SCOPED_TRACE(mkfs);
    std::filesystem::remove(copied);
    RunnerBench bench;
    StorageSettings settings;
    settings.formatAttempts = 1;
    settings.formatPauseMs = 0;
    settings.mkfsProgram = mkfs;
    settings.mcopyProgram = folder / "mcopy";
    bench.storage = std::make_unique<UsbStorage>(bench.disks, settings);
    bench.disks.disks = {FakeStorage::Disk("/dev/sdb1", 8)};
    bench.disks.volumeFile = folder / "disk.img";
    const bool formats = std::string(mkfs) == "true";
    auto o = bench.Run({S(kStepFindUserDisk, Msc), S(kStepFormatDisk, Msc), S(kStepCopyData, Msc)}, bench.At("1-2"),
                       [&](FakeDevice& d) {
                         d.SetUserDiskVolume("TESSEL");
                         d.SetUserDiskSource(source);
                       });
    EXPECT_EQ(o.ok, formats);
    Codes expected = {kStepFindUserDisk, kStepFindUserDisk + 2, kStepFormatDisk,
                      kStepFormatDisk + (formats ? kReportPass : kReportFail)};
    if (formats) expected.insert(expected.end(), {kStepCopyData, kStepCopyData + 2});
    EXPECT_EQ(o.codes(), expected);
    // The found disk's path is written into the runner's descriptor whether or not the format
    // passes.
    EXPECT_EQ(o.runner->Descriptor().drivePath, "/dev/sdb1");
    EXPECT_EQ(std::filesystem::exists(copied), formats);
    if (formats) {
      // The image is passed as /dev/fd/3 rather than as the disk's path, with the source file and
      // ::/ as the target.
      EXPECT_EQ(ReadBytes(copied), "-i /dev/fd/3 -s -o -Q " + source + " ::/\n");
    }
  }
  // A disk that is no longer the one found is neither formatted nor filled: the step
  // fails with the reason.
  {
    RunnerBench bench;
    StorageSettings settings;
    settings.formatAttempts = 1;
    settings.mkfsProgram = "true";
    bench.storage = std::make_unique<UsbStorage>(bench.disks, settings);
    bench.disks.disks = {FakeStorage::Disk("/dev/sdb1", 8)};
    bench.disks.volumeFile = folder / "disk.img";
    // The format step pauses before it starts: another disk takes the name meanwhile.
    bench.onPause = [&] { bench.disks.disks[0].volumeId = 0x999; };
    auto o = bench.Run({S(kStepFindUserDisk, Msc), S(kStepFormatDisk, Msc)}, bench.At("1-2"));
    // The volume id now differs from the one FINDUSERDISK saw, so FORMATDISK fails and its message
    // names the disk and the layer.
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.runner->LastFailure().message.find("/dev/sdb1 on layer 1-2 is another disk now than the one found"),
              std::string::npos)
        << o.runner->LastFailure().message;
  }
  // Without a disk found first there is nothing to format.
  RunnerBench bench;
  // FORMATDISK as the first step has no disk to work on and reports failure (id + 1).
  auto o = bench.Run({S(kStepFormatDisk, Msc)}, bench.At("1-2"));
  EXPECT_EQ(o.codes(), (Codes{kStepFormatDisk, kStepFormatDisk + 1}));
}

// ---- waits and resets -----------------------------------------------------------------

TEST(UpgradeRunnerSteps, WaitsLookAtTheDevicesLayer) {
  // Each wait runs with mask 7 while the descriptor says Loader; path starts as "stale", so a pass
  // must replace it with the bus's current path for that layer, and a failure message starts with
  // "no ". A Loader pid that differs from the device's fails the wait, while WAITMSC ignores the
  // pid.
  const struct {
    const char* name;
    int32_t id;
    const char* layer;
    uint16_t pid;  // 0: the device's own
    bool ok;
  } cases[] = {
      {"LoaderThere", kStepWaitLoader, "1-1", 0, true},
      {"LoaderWithOtherPid", kStepWaitLoader, "1-1", 0x1234, false},
      {"MaskromWhereALoaderIs", kStepWaitMaskrom, "1-1", 0, false},
      {"MaskromThere", kStepWaitMaskrom, "1-3", 0, true},
      {"MassStorageWithoutFilter", kStepWaitMsc, "1-2", 0x1234, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerBench bench;
    DeviceDescriptor d = bench.At(c.layer);
    if (c.pid) d.pid = c.pid;
    d.usbType = Loader;  // the step runs in any mode of its mask
    d.path = "stale";
    auto o = bench.Run({S(c.id, 7)}, d);
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.codes(), (Codes{c.id, c.id + (c.ok ? kReportPass : kReportFail)}));
    if (c.ok) EXPECT_EQ(o.runner->Descriptor().path, bench.found[c.layer].path);
    else EXPECT_EQ(o.runner->LastFailure().message.find("no "), 0u);
  }
}

TEST(UpgradeRunnerSteps, ResetsReportAsTheirVariantSays) {
  // R, F and M are the start codes of the three reset steps; fastHost 0 cases (Serial*) report M
  // first and end with kReportDeviceFoundAgain or kReportResetFailed instead of a wait step's
  // codes.
  constexpr int32_t R = kStepResetDevice, F = kStepSetResetFlag, M = kStepMutexResetDevice;
  const struct {
    const char* name;
    int32_t id;
    uint32_t fastHost;
    int32_t waitMode;
    const char* layer;
    bool resets;  // the device takes the reset
    bool ok;
    Codes codes;
  } cases[] = {
      {"NoWait", R, 1, 0, "1-1", true, true, {R, R + 2}},
      {"WaitLoader", R, 1, 2, "1-1", true, true, {R, R + 2, kStepWaitLoader, kStepWaitLoader + 2}},
      {"WaitMaskromNotThere", R, 1, 1, "1-1", true, false, {R, R + 2, kStepWaitMaskrom, kStepWaitMaskrom + 1}},
      {"WaitMassStorage", R, 1, 4, "1-2", true, true, {R, R + 2, kStepWaitMsc, kStepWaitMsc + 2}},
      {"Refused", R, 1, 2, "1-1", false, false, {R, R + 1}},
      {"SerialNoWait", R, 0, 0, "1-1", true, true, {M, R, R + 2, kReportDeviceFoundAgain}},
      {"SerialWaitLoader", R, 0, 2, "1-1", true, true, {M, R, R + 2, kReportDeviceFoundAgain}},
      {"SerialWaitMaskromNotThere", R, 0, 1, "1-1", true, false, {M, R, R + 2, kReportResetFailed}},
      {"SerialRefused", R, 0, 2, "1-1", false, false, {M, R, R + 1, kReportResetFailed}},
      {"SerialDeviceNotOnTheBus", R, 0, 2, "2-1", true, false, {M, kReportResetFailed}},
      {"FlagToMassStorage", F, 1, 4, "1-2", true, true, {F, F + 2, kStepWaitMsc, kStepWaitMsc + 2}},
      {"FlagWithoutMassStorageWait", F, 1, 2, "1-1", true, false, {F, F + 2}},
      {"FlagRefused", F, 1, 4, "1-2", false, false, {F, F + 1}},
      {"SerialFlagWithoutMassStorageWait", F, 0, 0, "1-1", true, false, {M, F, F + 2, kReportResetFailed}},
      {"MutexResetFindsTheDevice", M, 1, 2, "1-1", true, true, {M, R, R + 2, kReportDeviceFoundAgain}},
      {"MutexResetNeedsAWait", M, 1, 0, "1-1", true, false, {M, R, R + 2, kReportResetFailed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerBench bench;
    DeviceDescriptor d = bench.At(c.layer);
    // Only 2-1 is absent from the scan, so At returns a default descriptor and the layer is filled
    // in by hand; that case stops after M with kReportResetFailed.
    if (d.layer.empty()) d.layer = c.layer;
    d.fastHost = c.fastHost;
    d.usbType = Loader;
    // commWorks decides whether the device takes the reset; a refused reset reports id + 1 and no
    // wait follows.
    auto o = bench.Run({Wait(S(c.id, 7), c.waitMode)}, d, [&](FakeDevice& f) { f.commWorks = c.resets; });
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.codes(), c.codes);
    const auto& reports = *o.reports;
    // When the device is found again, the report's data is the layer id the device had before the
    // reset.
    if (!reports.empty() && std::get<1>(reports.back()) == kReportDeviceFoundAgain) {
      EXPECT_EQ(std::get<2>(reports.back()), CRKDevice::LayerIdOf(c.layer));  // the old layer id
    }
  }
}

// ---- plan mechanics ----------------------------------------------------------------------

TEST(UpgradeRunnerPlan, SkipCountsFollowTheOutFlag) {
  // PREPAREIDB (codes 40, 42) carries a skip count; with out flag 1 it skips the next two steps,
  // with 0 it skips none, and a count past the plan's end simply ends the run, which still passes.
  RunnerBench bench;
  const struct {
    const char* name;
    int outFlag;
    StepPlan plan;
    Codes codes;
  } cases[] = {
      {"SetSkipsTwo", 1, {Skip(S(kStepPrepareIdb), 2), S(kStepReadSn), S(kStepWriteSn), S(kStepReadMac)},
       {40, 42, kStepReadMac, kStepReadMac + 2}},
      {"ClearSkipsNothing", 0, {Skip(S(kStepPrepareIdb), 2), S(kStepReadSn), S(kStepWriteSn)},
       {40, 42, 49, 51, 52, 54}},
      {"PastTheEnd", 1, {Skip(S(kStepPrepareIdb), 5), S(kStepReadSn)}, {40, 42}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = bench.Run(c.plan, bench.At("1-1"), [&](FakeDevice& d) { d.outFlags["PrepareIDB"] = c.outFlag; });
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.codes(), c.codes);
  }
}

TEST(UpgradeRunnerPlan, RestoreOnFailWritesBackOnlyWithoutDirectLba) {
  RunnerBench bench;
  UpgradeStep idBlock = S(kStepDownloadIdBlock);
  idBlock.restoreOnFail = 1;
  // DOWNLOADIDBLOCK fails with restoreOnFail set: on raw NAND the runner then calls
  // BufferWriteBack, with direct LBA it does not. Either way the reports are only 4 and 5, so
  // DOWNLOADIMAGE never runs and the write-back reports nothing.
  for (bool directLba : {false, true}) {
    SCOPED_TRACE(directLba ? "direct LBA" : "raw NAND");
    auto o = bench.Run({idBlock, S(kStepDownloadImage)}, bench.At("1-1"), [&](FakeDevice& d) {
      d.results["DownloadIDBlock"] = -5;
      d.SetDirectLba(directLba);
    });
    EXPECT_FALSE(o.ok);
    const std::vector<std::string> expected =
        directLba ? std::vector<std::string>{"DownloadIDBlock"}
                  : std::vector<std::string>{"DownloadIDBlock", "BufferWriteBack"};
    EXPECT_EQ(o.device->calls, expected);
    EXPECT_EQ(o.codes(), (Codes{4, 5}));
  }
}

TEST(UpgradeRunnerPlan, UnknownIdsFollowTheStepBefore) {
  RunnerBench bench;
  // An unknown id (200) as the first step fails the run before any report or device call.
  auto first = bench.Run({S(200), S(kStepReadSn)}, bench.At("1-1"));
  EXPECT_FALSE(first.ok);
  EXPECT_TRUE(first.codes().empty());
  EXPECT_TRUE(first.device->calls.empty());
  // After READSN passes, ids 200 and 2 add no reports and do not stop the run; WRITESN follows
  // with 52 and 54.
  auto after = bench.Run({S(kStepReadSn), S(200), S(2), S(kStepWriteSn)}, bench.At("1-1"));
  EXPECT_TRUE(after.ok);
  EXPECT_EQ(after.codes(), (Codes{49, 51, 52, 54}));
}

TEST(UpgradeRunnerPlan, StepsOfOtherModesAreSkippedSilently) {
  RunnerBench bench;
  // Steps whose mask excludes the device's Loader mode are skipped without reports; if none runs,
  // the run fails.
  auto none = bench.Run({S(kStepReadSn, Msc), S(kStepFormatDisk, Msc)}, bench.At("1-1"));
  EXPECT_FALSE(none.ok);
  EXPECT_TRUE(none.codes().empty());
  // Mask 0 matches no mode, so only READSN runs here.
  auto some = bench.Run({S(kStepDownloadBoot, Maskrom), S(kStepReadSn, Loader), S(kStepWriteSn, 0)}, bench.At("1-1"));
  EXPECT_TRUE(some.ok);
  EXPECT_EQ(some.codes(), (Codes{49, 51}));
  auto empty = bench.Run({}, bench.At("1-1"));
  EXPECT_FALSE(empty.ok);
}

TEST(UpgradeRunnerPlan, SetStepMaskChangesTheFirstStepOfThatIdOnly) {
  StepPlan plan;
  // The erase-all upgrade plan holds three DOWNLOADBOOT steps and only the first gets mask 0;
  // SetStepMask returns false for an id the plan lacks, here FORMATDISK.
  BuildEraseAllUpgradePlan(kFakeChip, plan, 0);
  UpgradeRunner runner(plan, 2);
  EXPECT_TRUE(runner.SetStepMask(kStepDownloadBoot, 0));
  EXPECT_FALSE(runner.SetStepMask(kStepFormatDisk, 0));
  std::vector<int32_t> masks;
  for (const auto& s : runner.Plan())
    if (s.id == kStepDownloadBoot) masks.push_back(s.modeMask);
  EXPECT_EQ(masks, (std::vector<int32_t>{0, 1, 1}));
}

// An eMMC device in Maskrom mode with direct LBA goes from READCAPABILITY
// straight to erasing all blocks, and the job kind reaches the device.
TEST(UpgradeRunnerPlan, EraseAllPlanOnAnEmmcInMaskromSkipsTheIdBlockErase) {
  RunnerBench bench;
  StepPlan plan;
  BuildEraseAllUpgradePlan(kFakeChip, plan, 0);
  // With 1-3 in Maskrom mode EraseIDB never runs, the erase of all blocks runs once, DownloadBoot
  // is called for two of the plan's three steps, and the run ends with DownloadImage.
  auto o = bench.Run(plan, bench.At("1-3"), [](FakeDevice& d) { d.outFlags["DownloadIDBlock"] = 1; }, 2);
  EXPECT_TRUE(o.ok) << o.runner->LastFailure().message;
  EXPECT_EQ(o.device->GetJobKind(), 2u);
  const auto& calls = o.device->calls;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "EraseIDB"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "EraseAllBlocks"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DownloadBoot"), 2);  // the second one is skipped too
  EXPECT_EQ(calls.back(), "DownloadImage");
}

// Init fails without a device, without a scanner, in the default sync mode without a group, and
// with a group whose copyCount is already 1; with a fresh group of 2 it succeeds, and a plan with
// no barrier runs alone to a pass.
TEST(UpgradeRunnerPlan, InitRefusesWhatIsMissing) {
  RunnerBench bench;
  const auto device = [&] { return std::make_unique<FakeDevice>(bench.At("1-1")); };
  UpgradeRunner noDevice({S(kStepReadSn)}, 1);
  noDevice.SetSyncMode(false);
  EXPECT_FALSE(noDevice.Init(nullptr, *bench.scanner));
  UpgradeRunner noScanner({S(kStepReadSn)}, 1);
  noScanner.SetSyncMode(false);
  EXPECT_FALSE(noScanner.Init(device(), std::unique_ptr<DeviceScanner>()));
  UpgradeRunner noGroup({S(kStepReadSn)}, 1);  // sync mode is on after construction
  EXPECT_FALSE(noGroup.Init(device(), *bench.scanner));
  SyncGroup started(2);
  started.copyCount = 1;
  UpgradeRunner badGroup({S(kStepReadSn)}, 1);
  EXPECT_FALSE(badGroup.Init(device(), *bench.scanner, &started));
  SyncGroup fresh(2);
  UpgradeRunner good({S(kStepReadSn)}, 1);
  EXPECT_TRUE(good.Init(device(), *bench.scanner, &fresh));
  EXPECT_TRUE(good.Run());
}

// ---- the barrier --------------------------------------------------------------------------

// Three runners in sync mode: none starts the step after a barrier before all
// have finished the step before it, and a member that fails leaves the group
// without holding the others up.
TEST(UpgradeRunnerSync, MembersMeetAtBarriersAndAFailingOneLeaves) {
  for (bool oneFails : {false, true}) {
    SCOPED_TRACE(oneFails ? "one fails" : "all pass");
    RunnerBench bench;
    SyncGroup group(3);
    // Barriers stand before WRITESN and READMAC, so the members meet after READSN and again after
    // WRITESN.
    UpgradeStep second = S(kStepWriteSn), third = S(kStepReadMac);
    second.syncBefore = third.syncBefore = 1;
    const StepPlan plan = {S(kStepReadSn), second, third};
    std::mutex lock;
    std::condition_variable changed;
    // order and barrierPolls are shared by all three threads and touched only while holding lock.
    std::vector<std::pair<int, std::string>> order;  // (device, operation) as they start
    std::vector<int> barrierPolls(3, 0);
    const auto did = [&](int device, const char* op) {
      return std::find(order.begin(), order.end(), std::pair<int, std::string>(device, op)) != order.end();
    };
    // Device 0 is the last to finish its first step: it goes on only once each
    // other member polls the barrier, has left the group, or has gone past the
    // barrier (which a broken barrier would let it do).
    const auto othersWait = [&] {
      // Member 2, when it fails, never reaches the barrier, so having done ReadSN is enough for
      // it.
      for (int k = 1; k < 3; ++k)
        if (barrierPolls[k] == 0 && !(oneFails && k == 2 && did(k, "ReadSN")) && !did(k, "WriteSN")) return false;
      return true;
    };
    std::vector<std::unique_ptr<UpgradeRunner>> runners;
    for (int i = 0; i < 3; ++i) {
      auto device = std::make_unique<FakeDevice>(bench.At("1-1"));
      // Every device call is recorded in order; device 0 holds back its ReadSN until othersWait is
      // true, waiting on changed, which releases lock in the meantime.
      device->onCall = [&, i](const std::string& op) {
        std::unique_lock guard(lock);
        if (i == 0 && op == "ReadSN") changed.wait(guard, othersWait);
        order.emplace_back(i, op);
        changed.notify_all();
      };
      // Device 2's failing ReadSN makes its runner fail at the first step.
      if (oneFails && i == 2) device->results["ReadSN"] = -1;
      auto runner = std::make_unique<UpgradeRunner>(plan, 1);
      RunnerTiming timing;
      timing.syncPollMs = 1;
      // The pauses after the first step are the barrier's polls.
      timing.sleep = [&, i](unsigned) {
        {
          std::lock_guard guard(lock);
          if (did(i, "ReadSN")) ++barrierPolls[i];
          changed.notify_all();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      };
      runner->SetTiming(timing);
      ASSERT_TRUE(runner->Init(std::move(device), *bench.scanner, &group));
      runners.push_back(std::move(runner));
    }
    std::vector<int> results(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&, i] { results[i] = runners[i]->Run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(results, (std::vector<int>{1, 1, oneFails ? 0 : 1}));
    // Every first step comes before any second step.
    size_t lastRead = 0, firstWrite = order.size();
    for (size_t k = 0; k < order.size(); ++k) {
      if (order[k].second == "ReadSN") lastRead = k;
      if (order[k].second == "WriteSN") firstWrite = std::min(firstWrite, k);
    }
    EXPECT_LT(lastRead, firstWrite);
    // READMAC runs once per member that passed: three, or two when device 2 fails.
    EXPECT_EQ(std::count_if(order.begin(), order.end(), [](const auto& o) { return o.second == "ReadMac"; }),
              oneFails ? 2 : 3);
  }
}

// ---- plans -----------------------------------------------------------------------------------

// A plan as text: ID/mask with the flags t(ag) S(ync) kN (skip) R(estore) wN (wait).
std::string PlanText(const StepPlan& plan) {
  // A step with no name prints as "?"; for example Skip(S(kStepPrepareIdb), 2) prints
  // PREPAREIDB/3k2.
  std::string out;
  for (const auto& s : plan) {
    if (!out.empty()) out += ' ';
    out += (StepName(s.id) ? StepName(s.id) : "?") + std::string("/") + std::to_string(s.modeMask);
    if (s.tag) out += 't';
    if (s.syncBefore) out += 'S';
    if (s.skipEnabled) out += 'k' + std::to_string(s.skipCount);
    if (s.restoreOnFail) out += 'R';
    if (s.waitMode) out += 'w' + std::to_string(s.waitMode);
  }
  return out;
}

// Each builder replaces the whole plan; the expected texts are assembled from shared pieces, with
// head as the two steps every plan here starts with and upgrade adding the steps up to
// DOWNLOADIMAGE.
TEST(PlanBuilders, PlansAreTheTablesSteps) {
  const std::string head = "DOWNLOADBOOT/1t WAITMASKROM/1S ";
  const std::string upgrade = head +
                              "TESTDEVICE/3 READCAPABILITY/3 CHECKCHIP/3 GETFLASHINFO/3 PREPAREIDB/3 "
                              "DOWNLOADIDBLOCK/3k2R RESETDEVICE/3Sw2 TESTDEVICE/2S DOWNLOADIMAGE/3 ";
  const std::string mscStage =
      "FINDUSERDISK/4Sk3w1 SHOWUSERDISK/4 WAITMSC/4 FINDUSERDISK/4 FORMATDISK/4 COPYDATA/4";
  const std::string eraseHead = head +
                                "TESTDEVICE/3 GETFLASHINFO/3 READCAPABILITY/3k8 PREPAREIDB/3k7 ERASEIDB/3R "
                                "BUFFERWRITEBACK/3 RESETDEVICE/3Sw1 " + head +
                                "TESTDEVICE/1 GETFLASHINFO/1 ERASEALLBLOCKS/1R BUFFERWRITEBACK/1 RESETDEVICE/1Sw1 ";
  StepPlan plan;
  BuildLoaderPlan(0x33353638, plan);
  EXPECT_EQ(PlanText(plan), head +
                                "TESTDEVICE/3 READCAPABILITY/3 CHECKCHIP/3 GETFLASHINFO/3 PREPAREIDB/3 "
                                "DOWNLOADIDBLOCK/3R RESETDEVICE/3S");
  // The two chip values differ in the mask of the first TESTDEVICE after head: 3 for the first
  // value, 1 for 0x30.
  BuildLoaderPlan(0x30, plan);
  EXPECT_EQ(PlanText(plan).substr(head.size(), 12), "TESTDEVICE/1");
  // A last argument of 0 ends the plan with a plain RESETDEVICE/3S; 3 and 15 instead add a tagged
  // reset step that waits (w4), followed by mass-storage steps.
  BuildUpgradePlan(0, plan, 0);
  EXPECT_EQ(PlanText(plan), upgrade + "RESETDEVICE/3S");
  // The PlanMarker set here is not in the output, which begins with head.
  plan = {PlanMarker()};
  BuildUpgradePlan(0, plan, 3);
  EXPECT_EQ(PlanText(plan), upgrade + "SETRESETFLAG/2tSw4 " + mscStage);
  BuildUpgradePlan(0, plan, 15);  // the marker went with the plan it was in
  // 15 adds a second mass-storage stage of ...2 steps after the first.
  EXPECT_EQ(PlanText(plan), upgrade + "RESETDEVICE/2tSw4 " + mscStage +
                                " SHOWUSERDISK2/4 WAITMSC/4 FINDUSERDISK2/4 FORMATDISK2/4 COPYDATA2/4");
  BuildEraseAllUpgradePlan(0, plan, 0);
  // The erase-all upgrade plan is the erase stages, then a second DOWNLOADBOOT, now with S, then
  // the upgrade steps.
  EXPECT_EQ(PlanText(plan), eraseHead + "DOWNLOADBOOT/1tS WAITMASKROM/1S " + upgrade.substr(head.size()) +
                                "RESETDEVICE/3S");
  BuildEraseAllPlan(0, plan);
  // substr drops the last three characters, "w1 ", so the final RESETDEVICE/1S has no wait.
  EXPECT_EQ(PlanText(plan), eraseHead.substr(0, eraseHead.size() - 3));  // the last reset waits for nothing
}

TEST(PlanBuilders, JobPlansRefuseWhatTheNanoFamilyHasNot) {
  // Refused requests return 0 and leave the plan as it was, accepted ones return 1 and replace it;
  // here 0x30 refuses WRITEIMEI, 0x31 READWIFI and 0x50 FORMATDISK.
  StepPlan plan = {S(kStepReadSn)};
  EXPECT_EQ(BuildWriteRecordPlan(0x30, plan, kStepWriteImei), 0);
  EXPECT_EQ(BuildReadRecordPlan(0x31, plan, kStepReadWifi), 0);
  EXPECT_EQ(BuildWriteRecordPlan(0x50, plan, kStepFormatDisk), 0);
  EXPECT_EQ(PlanText(plan), "READSN/3");  // untouched
  EXPECT_EQ(BuildWriteRecordPlan(0x50, plan, kStepWriteImei), 1);
  // A write plan marks PREPAREIDB and the write step with R; the read plan below has no R.
  EXPECT_EQ(PlanText(plan), "TESTDEVICE/2 GETFLASHINFO/2 PREPAREIDB/2R WRITEIMEI/2R");
  EXPECT_EQ(BuildReadRecordPlan(0x30, plan, kStepReadSn), 1);
  EXPECT_EQ(PlanText(plan), "TESTDEVICE/2 GETFLASHINFO/2 PREPAREIDB/2 READSN/2");
}

}  // namespace
}  // namespace tessel::testing
