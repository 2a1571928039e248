#pragma once
// An emulated eMMC device in Loader mode on layer 1-1 with the device object
// an upgrade thread would hand to the production extras, and a firmware
// package (with a "user" partition) for the partition lookups.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/misc_command.h"
#include "flashing/flash_rig.h"
#include "flashing/rk_android_device.h"

namespace tessel::testing {

// Sectors of the test package's partitions and where they lie on an eMMC
// device that shifts partitions by 8192 sectors (no GUID table).
inline constexpr uint32_t kMiscFirst = 0x4000;
inline constexpr uint32_t kUserFirst = 0x2E000;
inline constexpr uint32_t kUserdataFirst = 0x3E000;
inline constexpr uint32_t kShift = 8192;
inline constexpr uint64_t kMiscBlockByte = (uint64_t{kMiscFirst} + kShift + 32) * 512;

struct ExtrasRig {
  // deviceExtra: further scene keys of the device (faults, userAreaEnd).
  explicit ExtrasRig(const std::string& deviceExtra = "")
      : rig(SceneText(R"({"layer": "1-1", "profile": "emmc", "state": "flash", "idBlock": {})" + deviceExtra + "}")) {
    PackageOptions options;
    options.withUser = true;
    pkg = BuildTestPackage(rig.folder.Path(), options);
    rig.Open(pkg.path);
    DeviceDescriptor d;
    EXPECT_TRUE(rig.Find(d));
    d.deviceType = kEmuChip;
    device = std::make_unique<CRKAndroidDevice>(d);
    device->SetObject(rig.image.get(), rig.Comm(), rig.log.get());
    device->SetTiming({.sleep = rig.clock->Pause()});
    EXPECT_TRUE(device->ReadCapability());
  }

  ExtrasTarget Target(bool readBackCheckOff = false) {
    return ExtrasTarget{*device, *device->GetComm(), rig.log.get(), "1-1",
                        [this](uint32_t, int kind, uint64_t total, uint64_t current, int state) {
                          progress.push_back({kind, total, current, state});
                        },
                        readBackCheckOff};
  }

  std::vector<uint8_t> Disk(uint64_t byte, size_t length) {
    std::vector<uint8_t> out(length);
    EXPECT_TRUE(rig.Device().Storage().Read(byte, out));
    return out;
  }
  void PutDisk(uint64_t byte, const std::vector<uint8_t>& data) {
    EXPECT_TRUE(rig.Device().Storage().Write(byte, data));
  }

  // The misc block as the device holds it: command and recovery arguments.
  void PutMisc(const std::string& command, const std::string& recovery) {
    std::vector<uint8_t> block(2048, 0);
    std::copy(command.begin(), command.end(), block.begin());
    std::copy(recovery.begin(), recovery.end(), block.begin() + 64);
    PutDisk(kMiscBlockByte, block);
  }
  std::string MiscCommand() { return Text(Disk(kMiscBlockByte, 64)); }
  std::string MiscRecovery() { return Text(Disk(kMiscBlockByte + 64, 1984)); }
  static std::string Text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), std::find(bytes.begin(), bytes.end(), 0));
  }

  // The command wrappers of one opcode that crossed the wire.
  std::vector<emu::TraceEvent> Commands(uint8_t opcode) {
    std::vector<emu::TraceEvent> out;
    for (const auto& e : rig.bus->GetTrace().Events(emu::TraceKind::kCommand))
      if (e.opcode == opcode) out.push_back(e);
    return out;
  }

  struct Report {
    int kind;
    uint64_t total, current;
    int state;
  };

  FlashRig rig;
  TestPackage pkg;
  std::unique_ptr<CRKAndroidDevice> device;
  std::vector<Report> progress;
};

}  // namespace tessel::testing
