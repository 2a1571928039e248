// Preparing a raw-NAND device in Loader mode for a new ID block when the
// copies found do not fit what is to be written: a new loader whose copies
// need more blocks than the flash has free runs for, and a rewrite that keeps
// the old loader but would put its last copy past the reserved area. Each is
// refused with its own code and line before anything is written. And the
// sector-3 backup that is left alone where it is not needed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "checkers/device_checkers.h"
#include "flash_rig.h"

namespace tessel::testing {
namespace {

// Blocks first..last, as scene JSON.
std::string BlockList(uint32_t first, uint32_t last, uint32_t step = 1) {
  std::string out;
  for (uint32_t b = first; b <= last; b += step) out += (out.empty() ? "" : ",") + std::to_string(b);
  return "[" + out + "]";
}

struct PrepareCase {
  const char* name;
  std::string badBlocks;
  uint32_t jobKind;          // 1: new loader; 5: rewrite keeping the loader
  size_t bootBytes;          // the package loader's FlashBoot
  std::function<void(emu::RockusbDevice&)> before;  // what happened to the flash since the factory
  int code;
  const char* line;          // the error line, or none
  std::array<int, 5> positions;  // where the copies go when it succeeds
};

// The factory copies are one block each (about 10 KB of loader code). A
// FlashBoot of 140000 bytes makes a copy of two blocks (256 valid sectors each).
const PrepareCase kPrepareCases[] = {
    {"BiggerLoaderFindsNoTwoBlockRuns", BlockList(1, 47, 2), 1, 140000, nullptr, -15,
     "<LAYER 1-1> ERROR:PrepareIDB-->Loader-->ReserveIDBlock2 failed", {}},
    {"BiggerLoaderMovesAllCopies", BlockList(1, 7, 2), 1, 140000, nullptr, 0, nullptr, {8, 10, 12, 14, 16}},
    // Copy 4 lost (its block went bad): it is reserved again after copy 3,
    // past blocks 4-11, at block 12, which the old reserved count (12) no
    // longer covers.
    {"LastCopyPastTheReservedArea", BlockList(5, 11), 5, 6000,
     [](emu::RockusbDevice& d) {
       ASSERT_EQ(d.Nand().Erase(0, 4, 1, false), emu::NandFlash::Result::kOk);
       d.Nand().MarkBad(0, 4);
     },
     -17, "<LAYER 1-1> ERROR:PrepareIDB-->ReserveIDBlock beyond reserved block limit", {}},
    {"LastCopyJustInsideTheReservedArea", BlockList(5, 10), 5, 6000,
     [](emu::RockusbDevice& d) {
       ASSERT_EQ(d.Nand().Erase(0, 4, 1, false), emu::NandFlash::Result::kOk);
       d.Nand().MarkBad(0, 4);
     },
     0, nullptr, {0, 1, 2, 3, 11}},
};

void PrintTo(const PrepareCase& c, std::ostream* out) { *out << c.name; }

// The device on 1-1 as the engine sees it before PrepareIDB: ready, with its
// capability and flash information read. None when one of them failed.
std::unique_ptr<CRKAndroidDevice> ReadyDevice(FlashRig& rig, uint32_t jobKind) {
  DeviceDescriptor d;
  if (!rig.Find(d)) return nullptr;
  EXPECT_EQ(d.usbType, Loader);
  d.deviceType = kEmuChip;
  auto device = std::make_unique<CRKAndroidDevice>(d);
  device->SetObject(rig.image.get(), rig.Comm(), rig.log.get());
  device->SetTiming({.sleep = rig.clock->Pause()});
  device->SetJobKind(jobKind);
  if (!device->TestDevice() || !device->ReadCapability() || !device->GetFlashInfo()) return nullptr;
  return device;
}

class PrepareInLoader : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(PrepareInLoader, CopiesThatDoNotFitAreRefused) {
  const PrepareCase& c = GetParam();
  FlashRig rig(SceneText(R"({"layer": "1-1", "profile": "nand", "state": "flash", "badBlocks": )" + c.badBlocks +
                         R"(, "idBlock": {"serial": "TSLPREP"}})"));
  PackageOptions po;
  po.bootBytes = c.bootBytes;
  const TestPackage pkg = BuildTestPackage(rig.folder.Path(), po);
  ASSERT_TRUE(rig.Open(pkg.path));
  if (c.before) c.before(rig.Device());
  const auto flashBefore = emu::check::CheckIdBlock(rig.Device(), emu::check::IdBlockExpect::Of({}, {}, 0));

  const auto ready = ReadyDevice(rig, c.jobKind);
  ASSERT_TRUE(ready) << rig.LogText();
  CRKAndroidDevice& device = *ready;
  int blank = -1;
  EXPECT_EQ(device.PrepareIDB(blank), c.code) << rig.LogText();
  EXPECT_EQ(blank, 0);
  if (c.line) {
    EXPECT_TRUE(rig.Logged(c.line)) << rig.LogText();
  } else {
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(device.GetIdbPositions()[i], c.positions[i]) << "copy " << i;
  }
  // Preparing in Loader mode writes nothing: the copies found are as they were.
  const auto flashAfter = emu::check::CheckIdBlock(rig.Device(), emu::check::IdBlockExpect::Of({}, {}, 0));
  ASSERT_EQ(flashAfter.copies.size(), flashBefore.copies.size());
  for (size_t i = 0; i < flashAfter.copies.size(); ++i) {
    EXPECT_EQ(flashAfter.copies[i].position, flashBefore.copies[i].position);
    EXPECT_TRUE(flashAfter.copies[i].data == flashBefore.copies[i].data);
  }
}

INSTANTIATE_TEST_SUITE_P(Nand, PrepareInLoader, ::testing::ValuesIn(kPrepareCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The sector-3 backup is written only where it is needed: not while an ID
// block is on the flash, and not when there are no records to keep.
TEST(BufferWriteBack, WritesNothingBesideAnIdBlockOrWithoutRecords) {
  FlashRig rig(SceneText(R"({"layer": "1-1", "profile": "nand", "state": "flash", "idBlock": {"serial": "KEEP"}})"));
  const TestPackage pkg = BuildTestPackage(rig.folder.Path());
  ASSERT_TRUE(rig.Open(pkg.path));
  const auto ready = ReadyDevice(rig, 1);
  ASSERT_TRUE(ready) << rig.LogText();
  CRKAndroidDevice& device = *ready;
  int blank = 0;
  ASSERT_EQ(device.PrepareIDB(blank), 0) << rig.LogText();

  EXPECT_EQ(device.BufferWriteBack(), 1);
  EXPECT_TRUE(rig.Logged("<LAYER 1-1> ERROR:BufferWriteBack-->Found IDB")) << rig.LogText();
  EXPECT_FALSE(emu::check::CheckBackupRecord(rig.Device()).Ok()) << "a backup beside the ID block";

  // The ID block gone under the running loader: nothing found, no records, nothing to keep.
  ASSERT_EQ(rig.Device().Nand().Erase(0, 0, 50, true), emu::NandFlash::Result::kOk);
  EXPECT_EQ(device.PrepareIDB(blank), -12);
  EXPECT_EQ(device.BufferWriteBack(), 1);
  EXPECT_TRUE(rig.Logged("<LAYER 1-1> INFO:BufferWriteBack-->Crc is zero")) << rig.LogText();
  for (uint32_t b = 0; b < 50; ++b) EXPECT_TRUE(rig.Device().Nand().IsErased(0, b)) << "block " << b;
}

}  // namespace
}  // namespace tessel::testing
