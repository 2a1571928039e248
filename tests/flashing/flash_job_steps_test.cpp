// The work a flash job does around its plan, on the emulator: the chip's key
// hash (efuse) checked or burned after the switch into Maskrom mode, that
// switch on its own, the serial number read first, the application's hooks
// after the plan, the extra reset with a sub code, and the final reset's
// variants with the pauses around it.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>

#include "checkers/device_checkers.h"
#include "flash_rig.h"
#include "key_fixture.h"

namespace tessel::testing {
namespace {

using Codes = std::vector<int32_t>;

constexpr char kLoaderDevice[] = R"({"layer": "1-1", "profile": "emmc", "state": "flash", "idBlock": {}})";

// One emulated device, the test package and everything the job reported,
// paused and called, in order.
struct JobBench {
  explicit JobBench(const std::string& device, const PackageOptions& po = {}) : JobBench(SceneText(device), po, 0) {}
  JobBench(const std::string& scene, const PackageOptions& po, int) : rig(scene) {
    pkg = BuildTestPackage(rig.folder.Path(), po);
    rig.Open(pkg.path);
  }

  FlashJobOptions Options() {
    FlashJobOptions o = FlashRig::FastOptions();
    // Every pause lets the bus settle, so that a device has left before it is waited for.
    o.timing.sleep = rig.clock->Pause([this](unsigned ms) { events.push_back("sleep " + std::to_string(ms)); });
    return o;
  }

  FlashJobResult Run(const FlashJobOptions& options) {
    DeviceDescriptor d;
    if (!rig.Find(d)) {
      ADD_FAILURE() << "no device";
      return {};
    }
    FlashJob job(*rig.scanner, *rig.image, rig.log.get(), options);
    job.OnReport([this](const JobReport& r) {
      reports.push_back(r);
      events.push_back("report " + std::to_string(r.code));
    });
    return job.Run(d, rig.Comm());
  }

  Codes CodesUntil(int32_t last) const {
    Codes out;
    for (const auto& r : reports) {
      out.push_back(r.code);
      if (r.code == last) break;
    }
    return out;
  }
  Codes CodesAfter(int32_t first) const {
    Codes out;
    bool on = false;
    for (const auto& r : reports) {
      if (on) out.push_back(r.code);
      on = on || r.code == first;
    }
    return out;
  }
  const JobReport* Find(int32_t code) const {
    for (const auto& r : reports)
      if (r.code == code) return &r;
    return nullptr;
  }
  // Where the event is in the order of things; -1 when it never happened.
  ptrdiff_t At(const std::string& event) const {
    const auto it = std::find(events.begin(), events.end(), event);
    return it == events.end() ? -1 : it - events.begin();
  }
  std::vector<uint8_t> ResetSubcodes() {
    std::vector<uint8_t> out;
    for (const auto& e : rig.bus->GetTrace().Events(emu::TraceKind::kCommand))
      if (e.opcode == 0xFF) out.push_back(e.subcode);
    return out;
  }

  FlashRig rig;
  TestPackage pkg;
  std::vector<JobReport> reports;
  std::vector<std::string> events;
};

// The switch into Maskrom mode of a Loader device: reset with sub code 3, the
// loader sent by the job, the device back running it from RAM.
const Codes kSwitchToMaskrom = {187, 189, 28, 30, 1, 3, 28, 30};

TEST(FlashJobKeyHash, CheckedOrBurnedAfterTheSwitchIntoMaskromMode) {
  const SigningKey key(77);
  const uint8_t* hash = key.hash.data();
  const auto otherHash = key.OtherHash();
  const uint8_t* other = otherHash.data();

  enum Chip { kBlank, kSame, kOther };
  const struct {
    const char* name;
    EfuseMode mode;
    Chip chip;
    bool ok;
    Codes keyHashCodes;  // after the switch, before the run
    const char* line;
    Chip after;
  } cases[] = {
      {"CheckOnBlankChipFails", EfuseMode::kCheck, kBlank, false, {183, 191, 182}, "Info:Chip no efuse", kBlank},
      {"BurnOnBlankChip", EfuseMode::kBurn, kBlank, true, {183, 191, 186, 184}, "Info:Chip no efuse", kSame},
      {"CheckOnMatchingChip", EfuseMode::kCheck, kSame, true, {183, 191, 193}, "Info:Chip efused", kSame},
      {"BurnOnMatchingChipBurnsNothing", EfuseMode::kBurn, kSame, true, {183, 191, 193}, "Info:Chip efused", kSame},
      {"ChipOfAnotherKeyFails", EfuseMode::kBurn, kOther, false, {183, 191, 192}, "Error:efused compare failed.",
       kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device = EfuseDevice(c.chip == kBlank ? nullptr : c.chip == kSame ? hash : other);
    PackageOptions po;
    po.flashData = key.FlashData();
    JobBench b(device, po);
    FlashJobOptions o = b.Options();
    o.efuse = c.mode;
    const FlashJobResult result = b.Run(o);
    EXPECT_EQ(result.ok, c.ok) << result.error << "\n" << b.rig.LogText();
    EXPECT_EQ(result.efuseBurned, c.mode == EfuseMode::kBurn && c.chip == kBlank && c.ok);
    Codes expected = kSwitchToMaskrom;
    expected.insert(expected.end(), c.keyHashCodes.begin(), c.keyHashCodes.end());
    if (c.ok) expected.push_back(kReportRunStart);
    EXPECT_EQ(b.CodesUntil(kReportRunStart), expected);
    ASSERT_NE(b.Find(183), nullptr);
    EXPECT_TRUE(b.Find(183)->keyHash);
    EXPECT_TRUE(b.rig.Logged(c.line)) << b.rig.LogText();
    EXPECT_TRUE(b.rig.Logged("Info:SWITCH_TO_MARKROM in m_bBurnEfuse||m_bCheckEfuse"));
    if (c.ok) {
      // The plan does not send the loader a second time.
      const Codes run = b.CodesAfter(kReportRunStart);
      EXPECT_EQ(std::count(run.begin(), run.end(), kStepDownloadBoot), 0);
    } else {
      EXPECT_EQ(result.failedPhase, FlashPhase::kKeyHash);
      EXPECT_EQ(b.Find(kReportRunStart), nullptr);
    }

    std::vector<uint8_t> want(1024, 0);
    if (c.after != kBlank) {
      const auto image = EfuseBits(c.after == kSame ? hash : other, 32);
      std::copy(image.begin(), image.end(), want.begin());
    }
    EXPECT_EQ(b.rig.Device().Efuse(), want);
    size_t burns = 0;
    for (const auto& e : b.rig.bus->GetTrace().Events(emu::TraceKind::kCommand)) burns += e.opcode == 0x23;
    EXPECT_EQ(burns, c.mode == EfuseMode::kBurn && c.chip == kBlank ? 1u : 0u);
  }
}

TEST(FlashJobKeyHash, APackageWithoutSigningKeyLeavesTheDeviceAlone) {
  JobBench b(kLoaderDevice);
  FlashJobOptions o = b.Options();
  o.efuse = EfuseMode::kBurn;
  const FlashJobResult result = b.Run(o);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.failedPhase, FlashPhase::kKeyHash);
  EXPECT_TRUE(b.reports.empty());
  EXPECT_TRUE(b.ResetSubcodes().empty());
}

TEST(FlashJobMaskrom, EnforcedSwitchSendsTheLoaderOnceBeforeThePlan) {
  const struct {
    const char* name;
    const char* device;
    Codes before;
  } cases[] = {
      {"FromLoader", kLoaderDevice, kSwitchToMaskrom},
      {"FromMaskrom", R"({"layer": "1-1", "profile": "emmc", "state": "rom"})", {1, 3, 28, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobBench b(c.device);
    FlashJobOptions o = b.Options();
    o.enforceMaskrom = true;
    const FlashJobResult result = b.Run(o);
    ASSERT_TRUE(result.ok) << result.error << "\n" << b.rig.LogText();
    Codes expected = c.before;
    expected.push_back(kReportRunStart);
    EXPECT_EQ(b.CodesUntil(kReportRunStart), expected);
    const Codes run = b.CodesAfter(kReportRunStart);
    EXPECT_EQ(std::count(run.begin(), run.end(), kStepDownloadBoot), 0);
    // The loader goes after the device had its pause in Maskrom mode.
    EXPECT_LT(b.At("sleep 4000"), b.At("report 1"));
    EXPECT_TRUE(b.rig.Logged("Info:SWITCH_TO_MARKROM in m_bSparse"));
    EXPECT_EQ(b.ResetSubcodes().front(), c.before.front() == 187 ? kResetToMaskrom : kResetPlain);
  }
}

TEST(FlashJobMaskrom, ARefusedResetIntoMaskromEndsTheRun) {
  // Emulated time runs (at 5 %): the device answers the refused reset before it could leave.
  JobBench b(R"({"timeScale": 0.05, "controllers": [{"bus": 1, "speed": "high", "ports": 4}],
                 "devices": [{"layer": "1-1", "profile": "emmc", "state": "flash", "idBlock": {},
                              "faults": [{"kind": "status", "opcode": "0xFF"}]}]})",
             {}, 0);
  FlashJobOptions o = b.Options();
  o.enforceMaskrom = true;
  const FlashJobResult result = b.Run(o);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(b.CodesUntil(kReportRunStart), (Codes{187, 188}));
  EXPECT_TRUE(b.rig.Logged("Error:RKU_ResetDevice to maskrom failed,err=-8")) << b.rig.LogText();
}

TEST(FlashJobSerial, ReadBeforeTheRunWithItsReportsAndTheRunGoesOnWithout) {
  const struct {
    const char* name;
    const char* device;
    Codes codes;
    std::string serial;
  } cases[] = {
      {"LoaderWithSerial", R"({"layer": "1-1", "profile": "emmc", "state": "flash", "idBlock": {}, "serial": "TSL-0042"})",
       {49, 51, kReportRunStart}, "TSL-0042"},
      {"MaskromAnswersNothing", R"({"layer": "1-1", "profile": "emmc", "state": "rom"})", {49, 50, kReportRunStart},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobBench b(c.device);
    // The serial read goes out whatever the mode: a boot ROM refuses it.
    if (c.serial.empty()) b.rig.wireAllowed = {"boot ROM takes no commands"};
    FlashJobOptions o = b.Options();
    o.readSerialBeforeFlash = true;
    const FlashJobResult result = b.Run(o);
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(b.CodesUntil(kReportRunStart), c.codes);
    EXPECT_EQ(b.Find(kReportRunStart)->text, c.serial);
    EXPECT_EQ(result.serialNumber, c.serial);
    if (!c.serial.empty()) {
      EXPECT_EQ(b.Find(51)->text, c.serial);
    }
  }
}

TEST(FlashJobRecords, SerialNumberFromAPoolAndAFreshUidGoIntoTheIdBlock) {
  JobBench b(R"({"layer": "1-1", "profile": "emmc", "state": "flash", "idBlock": {"serial": "OLD-1"}})");
  FlashJobOptions o = b.Options();
  o.serialNumber = "POOL-000123";
  o.uidPrefix = "TSL";
  const FlashJobResult result = b.Run(o);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(b.Find(kReportRunStart)->text, "POOL-000123");
  emu::check::DeviceRecords records;
  std::string error;
  ASSERT_TRUE(emu::check::ReadDeviceRecords(b.rig.Device(), records, &error)) << error;
  EXPECT_EQ(records.serial, "POOL-000123");
  ASSERT_TRUE(records.uid.has_value());
  EXPECT_EQ(std::string(records.uid->begin(), records.uid->begin() + 3), "TSL");
  EXPECT_TRUE(records.uidCrcOk);
}

TEST(FlashJobAfterPlan, HooksRunInOrderAndAFailingOneEndsTheRun) {
  const struct {
    const char* name;
    const char* failing;  // the hook that fails, or ""
    Codes tail;           // the reports after the last partition
    std::vector<std::string> called;
    const char* line;
  } cases[] = {
      {"AllPass", "", {136, 138, 136, 138, 143, 13, 15}, {"demo", "pcba", "dcf"}, nullptr},
      {"DemoImageFails", "demo", {136, 137}, {"demo"}, nullptr},
      {"PcbaFails", "pcba", {136, 138}, {"demo", "pcba"}, "Layer<1-1> ERROR:HandlePcbaMisc-->HandlePcbaMisc failed"},
      {"DemoConfigFails", "dcf", {136, 138, 136, 137}, {"demo", "pcba", "dcf"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobBench b(kLoaderDevice);
    FlashJobOptions o = b.Options();
    std::vector<std::string> called;
    const auto hook = [&](const char* name) {
      return [&called, &c, name](CRKDevice& d) {
        called.push_back(name);
        EXPECT_EQ(d.GetLayerName(), "1-1");
        return std::string(c.failing) != name;
      };
    };
    o.hooks.demoImage = hook("demo");
    o.hooks.pcbaMisc = hook("pcba");
    o.hooks.demoConfig = hook("dcf");
    o.additionSubcode = 5;
    const FlashJobResult result = b.Run(o);
    EXPECT_EQ(result.ok, *c.failing == 0) << result.error;
    if (*c.failing) {
      EXPECT_EQ(result.failedPhase, FlashPhase::kDemoData);
    }
    EXPECT_EQ(b.CodesAfter(kStepDownloadImage + kReportPass), c.tail);
    EXPECT_EQ(called, c.called);
    if (c.line) {
      EXPECT_TRUE(b.rig.Logged(c.line)) << b.rig.LogText();
    }
    // The extra reset carries its sub code; the final one follows only a passed run.
    const std::vector<uint8_t> resets = *c.failing ? std::vector<uint8_t>{} : std::vector<uint8_t>{5, kResetPlain};
    EXPECT_EQ(b.ResetSubcodes(), resets);
  }
}

TEST(FlashJobAfterPlan, FinalResetVariantsAndThePausesAroundThem) {
  const struct {
    const char* name;
    bool reset, msc, toMaskrom;
    Codes tail;
    uint8_t firstSubcode;  // of the resets after the plan (0xFF: none)
    bool leaving;          // the application hears that the device leaves for good
    std::vector<std::string> lines;
  } cases[] = {
      {"Plain", true, false, false, {13, 15}, kResetPlain, true, {"Layer<1-1> ResetDevice"}},
      {"FromMassStorageSupport", true, true, false, {13, 15}, kResetDisconnectUsb, false,
       {"Layer<1-1> DisconnectUsbReset", "Layer<1-1> ResetDevice"}},
      {"RebootToMaskrom", true, false, true, {13, 15, 28, 30}, kResetDisconnectUsb, true, {"Layer<1-1> ResetDevice"}},
      {"NoReset", false, false, true, {}, 0xFF, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobBench b(kLoaderDevice);
    // The plain reset follows the disconnect reset at once: a device whose
    // disconnect reset leads to the boot ROM (not to its system) refuses it.
    if (c.msc) b.rig.wireAllowed = {"boot ROM takes no commands"};
    FlashJobOptions o = b.Options();
    o.finalReset = c.reset;
    o.mscUpgradeSupport = c.msc;
    o.rebootToMaskrom = c.toMaskrom;
    o.beforeResetDelayMs = 700;
    o.afterResetDelayMs = 900;
    o.hooks.deviceLeaving = [&b] { b.events.push_back("leaving"); };
    const FlashJobResult result = b.Run(o);
    ASSERT_TRUE(result.ok) << result.error << "\n" << b.rig.LogText();
    EXPECT_EQ(b.CodesAfter(kStepDownloadImage + kReportPass), c.tail);
    EXPECT_EQ(result.deviceReset, c.reset);
    const auto subcodes = b.ResetSubcodes();
    EXPECT_EQ(subcodes.empty() ? 0xFF : subcodes.front(), c.firstSubcode);
    EXPECT_EQ(b.At("leaving") >= 0, c.leaving);
    for (const auto& line : c.lines) EXPECT_TRUE(b.rig.Logged(line)) << line << "\n" << b.rig.LogText();
    // The pause before the reset comes after the last partition, the one after it follows the reset.
    EXPECT_LT(b.At("report " + std::to_string(kStepDownloadImage + kReportPass)), b.At("sleep 700"));
    if (c.reset) {
      EXPECT_LT(b.At("sleep 700"), b.At("report 13"));
      EXPECT_LT(b.At("report 15"), b.At("sleep 900"));
    }
    if (c.reset && c.toMaskrom) {
      EXPECT_EQ(b.rig.Device().State(), emu::RockusbState::kRom);
    }
  }
}

}  // namespace
}  // namespace tessel::testing
