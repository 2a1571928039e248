#pragma once
// Packages and upgrade runs for the older device generations: a non-Android
// package for the RK28 family or a nano package (loader entries "NandBoot1"
// and "NandBoot2"), and the steps of an upgrade driven on the device object
// against an emulated device, as the upgrade runner drives them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "flash_rig.h"
#include "flashing/rk28_device.h"
#include "flashing/rk_nano_device.h"
#include "image/le_bytes.h"

namespace tessel::testing {

inline constexpr uint32_t kRk28Chip = 0x20;  // "RK28", chip information "82KR"
inline constexpr uint32_t kNanoChip = 0x30;  // "RKNANO", chip information "onan"

struct OldPackageOptions {
  bool nano = false;
  uint64_t firmwareBytes = 0;  // exact firmware package size; 0: one file of 600 KiB and a bit
  uint16_t firstDiskMb = 8, secondDiskMb = 0;
  bool rc4 = false;
};

struct OldPackage {
  std::string path;
  std::vector<uint8_t> loaderFile;
  std::vector<uint8_t> file;  // the whole image file
  uint64_t firmwareOffset = 0, firmwareSize = 0;

  std::vector<uint8_t> Firmware() const {
    return {file.begin() + static_cast<ptrdiff_t>(firmwareOffset),
            file.begin() + static_cast<ptrdiff_t>(firmwareOffset + firmwareSize)};
  }
};

// A 0x471 entry of 4094 bytes and a 0x472 entry of 4095 bytes: the two frame
// lengths at which the generations' framings differ.
inline LoaderSpec OldLoader(bool nano, bool rc4) {
  LoaderSpec loader;
  loader.version = 0x0127;
  loader.chip = nano ? kNanoChip : kRk28Chip;
  loader.rc4 = rc4;
  ReleaseTime::FromText("2012-03-04 05:06:07", loader.releaseTime);
  loader.entries471.push_back({"DDR", {RandomBytes(4094, 21), {}}, 1, 0});
  loader.entries472.push_back({"usbplug", {RandomBytes(4095, 22), {}}, 0, 0});
  if (nano) {
    loader.loaderEntries.push_back({"NandBoot1", {RandomBytes(3000, 23), {}}, 0, 0});
    loader.loaderEntries.push_back({"NandBoot2", {RandomBytes(4608, 24), {}}, 0, 0});  // 9 sectors: 32-sector ID block
  } else {
    loader.loaderEntries.push_back({"FlashData", {RandomBytes(2049, 23), {}}, 0, 0});
    loader.loaderEntries.push_back({"FlashBoot", {RandomBytes(6000, 24), {}}, 0, 0});
  }
  return loader;
}

inline OldPackage BuildOldPackage(const std::string& folder, const OldPackageOptions& o = {}) {
  PackageSpec spec;
  spec.version = 0x02030011;
  spec.chip = o.nano ? kNanoChip : kRk28Chip;
  spec.osType = 0;
  spec.firstDiskSizeMb = o.firstDiskMb;
  spec.secondDiskSizeMb = o.secondDiskMb;
  ReleaseTime::FromText("2012-03-04 05:06:07", spec.releaseTime);
  spec.loader = OldLoader(o.nano, o.rc4);
  OldPackage pkg;
  pkg.path = folder + (o.nano ? "nano.img" : "rk28.img");
  const auto build = [&](size_t systemBytes) {
    spec.files = {{"system", {RandomBytes(systemBytes, 25), {}}, {}, kNoFlashAddress, 0, false}};
    std::string error;
    EXPECT_TRUE(BuildPackage(spec, pkg.path, &error)) << error;
    UpdateImage image;
    EXPECT_EQ(image.Open(pkg.path, true), 0) << image.LastError();
    pkg.firmwareOffset = image.FirmwareOffset();
    pkg.firmwareSize = image.FirmwareSize();
  };
  build(600 * 1024 + 77);
  if (o.firmwareBytes != 0) {
    // The package ends with the file's last byte: the file's size sets the package's.
    const uint64_t around = pkg.firmwareSize - (600 * 1024 + 77);
    build(static_cast<size_t>(o.firmwareBytes - around));
    EXPECT_EQ(pkg.firmwareSize, o.firmwareBytes);
  }
  std::ifstream in(pkg.path, std::ios::binary);
  pkg.file.assign(std::istreambuf_iterator<char>(in), {});
  std::string error;
  EXPECT_TRUE(BuildLoader(spec.loader, pkg.loaderFile, &error)) << error;
  return pkg;
}

// An older-generation device on layer 1-1: "rk28" or "nano" profile keys.
inline std::string OldScene(const std::string& profileKeys, const std::string& faults = "[]") {
  return SceneText(R"({"layer": "1-1", )" + profileKeys + R"(, "faults": )" + faults + "}");
}

// The device object for the device on 1-1, bound to the rig's package and log.
template <class Device>
std::unique_ptr<Device> MakeOldDevice(FlashRig& rig, uint32_t chip) {
  DeviceDescriptor d;
  EXPECT_TRUE(rig.Find(d)) << "no device";
  d.deviceType = chip;
  auto device = std::make_unique<Device>(d);
  device->SetObject(rig.image.get(), rig.Comm(), rig.log.get());
  device->SetTiming({.sleep = rig.clock->Pause()});
  device->SetJobKind(1);
  return device;
}

// Where an upgrade stopped ("" when it went through) and the failing code.
struct Outcome {
  std::string step;
  int code = 0;
};

// Follows the device to its new mode on layer 1-1, once it has left after its
// reset: until then the scan would find it still there in its old mode.
inline bool FollowDevice(FlashRig& rig, CRKDevice& d, uint32_t type) {
  if (!rig.bus->WaitQuiet(kHangGuardMs)) return false;
  DeviceDescriptor found;
  found.layer = d.GetLayerName();
  if (!rig.scanner->WaitForDevice(found, type, 0, 0)) return false;
  d.SetDescriptor(found);
  return true;
}

// The steps of an upgrade plan for one device: the loader for a device in
// Maskrom mode, the ID block, the reset into the new loader and the package.
// `beforeIdBlock` runs between PrepareIDB and DownloadIDBlock.
inline Outcome Upgrade(FlashRig& rig, CRKDevice& d, const std::function<void(CRKDevice&)>& beforeIdBlock = {}) {
  int rc = 0;
  if (d.GetUsbType() == Maskrom) {
    if ((rc = d.DownloadBoot()) != 0) return {"download-boot", rc};
    if (!FollowDevice(rig, d, Maskrom)) return {"wait-ram-loader", -1};
  }
  if (!d.TestDevice()) return {"test-device", -1};
  d.ReadCapability();  // the older loaders do not answer it: every bit stays clear
  if (!d.CheckChip()) return {"check-chip", -1};
  if (!d.GetFlashInfo()) return {"flash-info", -1};
  int blank = 0;
  if ((rc = d.PrepareIDB(blank)) != 0) return {"prepare-idb", rc};
  if (beforeIdBlock) beforeIdBlock(d);
  int byLba = 0;
  if ((rc = d.DownloadIDBlock(byLba)) != 0) return {"download-idblock", rc};
  if (!d.ResetDevice(kResetPlain)) return {"reset", -1};
  if (!FollowDevice(rig, d, Loader)) return {"wait-loader", -1};
  if (!d.TestDevice()) return {"test-device", -1};
  if ((rc = d.DownloadImage()) != 0) return {"download-image", rc};
  return {};
}

}  // namespace tessel::testing
