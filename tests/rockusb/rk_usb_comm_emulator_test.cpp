// The transport against the emulated device: real wrappers, real data phases,
// faults injected by the device model, and a device that resets and comes back.
#include <gtest/gtest.h>

#include "discovery/device_scanner.h"
#include "emulator/rockusb_device.h"
#include "emulator/scene.h"
#include "rockusb/rk_usb_comm.h"
#include "rockusb/vendor_item.h"
#include "testing/hang_guard.h"

namespace tessel {
namespace {

using Bytes = std::vector<uint8_t>;
// The interface path of the emulated device on layer 1-1. After a reset and re-scan, the scanner
// reports this same string (see the last test).
const char* kPath = "usb:1-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

// Builds a scene with one high-speed controller of four ports and an eMMC-profile device on 1-1.
// deviceExtra is spliced inside the device object, so it must start with a comma, e.g. `,
// "serial": "KV-0042"`.
std::unique_ptr<emu::EmulatedBus> Scene(const std::string& deviceExtra) {
  const std::string json = R"({"timeScale": 0.01,
    "controllers": [{"bus": 1, "speed": "high", "ports": 4}],
    "devices": [{"layer": "1-1", "profile": "emmc")" + deviceExtra + "}]}";
  std::string error;
  // A parse error is recorded as a test failure and a null bus is returned. Otherwise the bus is
  // given up to the hang guard to settle before any command is sent.
  auto bus = emu::LoadSceneText(json, error);
  EXPECT_TRUE(bus) << error;
  if (bus) {
    EXPECT_TRUE(bus->WaitQuiet(testing::kHangGuardMs));
  }
  return bus;
}

// The bus is declared before the transport, so it is built first and outlives it. The sleep
// records into `pauses`, so retries cost no real time and can be checked.
struct EmulatorComm {
  explicit EmulatorComm(const std::string& deviceExtra = "", RkCommSettings s = {}) : bus(Scene(deviceExtra)) {
    // The caller's settings are kept except the sleep, which always records into this object's
    // vector.
    s.sleep = [this](unsigned ms) { pauses.push_back(ms); };
    comm = std::make_unique<CRKUsbComm>(*bus, nullptr, s);
  }
  std::unique_ptr<emu::EmulatedBus> bus;
  std::unique_ptr<CRKUsbComm> comm;
  std::vector<unsigned> pauses;
};

Bytes Pattern(size_t n) {
  Bytes b(n);
  // Byte i is 13·i + i/512 modulo 256. Since 13·512 = 6656 is a multiple of 256, the second term
  // is what makes sectors differ: byte 512 is 1 and byte 1024 is 2. Without it every sector would
  // be identical, and a misplaced sector would go unseen.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + i / 512);
  return b;
}

TEST(RkUsbCommEmulator, WritesAndReadsBackLogicalSectors) {
  EmulatorComm e;
  const Bytes data = Pattern(64 * 512);
  ASSERT_EQ(e.comm->RKU_WriteLBA(kPath, 0x2000, 64, data), kRkSuccess);
  Bytes back(64 * 512);
  ASSERT_EQ(e.comm->RKU_ReadLBA(kPath, 0x2000, 64, back), kRkSuccess);
  EXPECT_EQ(back, data);
  // After the erase, the first sector must read back as zeros. An empty pause list shows that no
  // step was retried.
  ASSERT_EQ(e.comm->RKU_EraseLBA(kPath, 0x2000, 64), kRkSuccess);
  ASSERT_EQ(e.comm->RKU_ReadLBA(kPath, 0x2000, 1, back), kRkSuccess);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 512), Bytes(512, 0));
  EXPECT_TRUE(e.pauses.empty());
}

TEST(RkUsbCommEmulator, InformationCommandsAndSerialNumber) {
  EmulatorComm e(R"(, "serial": "KV-0042", "flashInfo": {"replyLength": 512})");
  uint32_t total = 1, current = 1;
  EXPECT_EQ(e.comm->RKU_TestDeviceReady(kPath, &total, &current), kRkSuccess);
  Bytes caps(8), id(5), chip(16), info(512);
  EXPECT_EQ(e.comm->RKU_ReadCapability(kPath, caps), kRkSuccess);
  EXPECT_EQ(caps, (Bytes{0x15, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(e.comm->RKU_ReadFlashID(kPath, 0, id), kRkSuccess);
  EXPECT_EQ(id, (Bytes{'E', 'M', 'M', 'C', 0}));
  EXPECT_EQ(e.comm->RKU_ReadChipInfo(kPath, chip), kRkSuccess);
  EXPECT_EQ(Bytes(chip.begin(), chip.begin() + 4), (Bytes{'A', '0', '2', '3'}));
  uint32_t length = 0;
  EXPECT_EQ(e.comm->RKU_ReadFlashInfo(kPath, info, &length), kRkSuccess);
  EXPECT_EQ(length, 512u);
  std::string serial;
  EXPECT_EQ(ReadSerialNumber(*e.comm, kPath, serial, nullptr), kVendorItemOk);
  EXPECT_EQ(serial, "KV-0042");
}

// Each row loads its own scene with the listed faults. A single pause of 2000 ms marks a retried
// command. A further 1000 ms before a retried data read shows up in "short data, then fine". Rows
// with no pauses fail at once.
TEST(RkUsbCommEmulator, InjectedFaultsGiveTheirCodes) {
  struct Case {
    const char* name;
    const char* device;  // scene keys added to the device
    std::function<int(CRKComm&)> call;
    int result;
    std::vector<unsigned> pauses;
  };
  // Static, so the captureless lambdas can use it without a capture. 20·528 bytes cover every call
  // in the table.
  static Bytes buffer(20 * 528);
  const Case cases[] = {
      {"tag wrong twice", R"(, "faults": [{"kind": "bad-status-tag", "opcode": 0, "count": 2}])",
       [](CRKComm& c) { return c.RKU_TestDeviceReady(kPath); }, kRkBadStatus, {2000}},
      {"tag wrong once", R"(, "faults": [{"kind": "bad-status-tag", "opcode": 0}])",
       [](CRKComm& c) { return c.RKU_TestDeviceReady(kPath); }, kRkSuccess, {2000}},
      {"pipe reset fails", R"(, "faults": [{"kind": "bad-status-signature", "opcode": 0}, {"kind": "pipe-reset-fails"}])",
       [](CRKComm& c) { return c.RKU_TestDeviceReady(kPath); }, kRkBadStatus, {2000}},
      {"wrapper refused twice", R"(, "faults": [{"kind": "out-stall", "opcode": 20, "count": 2}])",
       [](CRKComm& c) { return c.RKU_ReadLBA(kPath, 0, 1, buffer); }, kRkWriteFailed, {2000}},
      {"short data, then fine", R"(, "faults": [{"kind": "short-data", "opcode": 20}])",
       [](CRKComm& c) { return c.RKU_ReadLBA(kPath, 0, 1, buffer); }, kRkSuccess, {2000, 1000}},
      {"flash info of 10 bytes", R"(, "faults": [{"kind": "short-data", "opcode": 26, "count": 2}])",
       [](CRKComm& c) { uint32_t n; return c.RKU_ReadFlashInfo(kPath, buffer, &n); }, kRkReadFailed, {2000}},
      {"sector read refused", R"(, "faults": [{"kind": "status-instead-of-data", "opcode": 4}])",
       [](CRKComm& c) { return c.RKU_ReadSector(kPath, 0, 4, buffer); }, kRkCommandFailed, {}},
      {"capability unsupported", R"(, "capabilitySupported": false)",
       [](CRKComm& c) { return c.RKU_ReadCapability(kPath, buffer); }, kRkCommandFailed, {}},
      {"status 1 on a logical read", R"(, "faults": [{"kind": "status", "opcode": 20}])",
       [](CRKComm& c) { return c.RKU_ReadLBA(kPath, 0, 1, buffer); }, kRkCommandFailed, {}},
      {"no permission", R"(, "faults": [{"kind": "open-no-permission"}])",
       [](CRKComm& c) { return c.RKU_TestDeviceReady(kPath); }, kRkOpenOutFailed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatorComm e(c.device);
    EXPECT_EQ(c.call(*e.comm), c.result);
    EXPECT_EQ(e.pauses, c.pauses);
  }
}

// A vendor item that is not the one asked for, or larger than the buffer, as
// the device itself sends it, through both ways of reading it.
TEST(RkUsbCommEmulator, VendorItemOfAnotherIdOrTooLargeIsRefused) {
  struct Case {
    const char* name;
    const char* device;
    int result;
  };
  const Case cases[] = {
      {"vendor command, other id", R"(, "faults": [{"kind": "item-id-mismatch", "opcode": "0x27"}])", kVendorItemIdMismatch},
      {"vendor command, 600 bytes", R"(, "faults": [{"kind": "item-oversize", "opcode": "0x27"}])", kVendorItemTooLarge},
      {"logical read, other id",
       R"(, "capability": [1, 0, 0, 0, 0, 0, 0, 0], "faults": [{"kind": "item-id-mismatch", "opcode": "0x14"}])",
       kVendorItemIdMismatch},
      {"logical read, 600 bytes",
       R"(, "capability": [1, 0, 0, 0, 0, 0, 0, 0], "faults": [{"kind": "item-oversize", "opcode": "0x14"}])",
       kVendorItemTooLarge},
      {"logical read, sound item", R"(, "capability": [1, 0, 0, 0, 0, 0, 0, 0])", kVendorItemOk},
  };
  // Every row starts from the serial "KV-0042" plus its own faults. Per the case names, a
  // capability first byte of 1 sends ReadSerialNumber through the logical read (0x14) instead of
  // the vendor command (0x27).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatorComm e(std::string(R"(, "serial": "KV-0042")") + c.device);
    std::string serial;
    EXPECT_EQ(ReadSerialNumber(*e.comm, kPath, serial, nullptr), c.result);
    // A refused item leaves the serial empty rather than partly filled.
    EXPECT_EQ(serial, c.result == kVendorItemOk ? "KV-0042" : "");
  }
}

TEST(RkUsbCommEmulator, BusyDeviceReportsItsProgress) {
  // The busy fault answers once with total 16 and current 4. The next ready test succeeds.
  EmulatorComm e(R"(, "faults": [{"kind": "busy", "opcode": 0, "total": 16, "current": 4}])");
  uint32_t total = 0, current = 0;
  EXPECT_EQ(e.comm->RKU_TestDeviceReady(kPath, &total, &current), kRkBusy);
  EXPECT_EQ(total, 16u);
  EXPECT_EQ(current, 4u);
  EXPECT_EQ(e.comm->RKU_TestDeviceReady(kPath, &total, &current), kRkSuccess);
}

TEST(RkUsbCommEmulator, DeviceThatResetsIsFoundAgainAndAnswersOnItsLayer) {
  EmulatorComm e(R"(, "resetTarget": "loader")");
  ASSERT_EQ(e.comm->RKU_TestDeviceReady(kPath), kRkSuccess);
  const int reset = e.comm->RKU_ResetDevice(kPath);
  // The device may leave before its status is read, so an open or read failure is as acceptable as
  // success.
  EXPECT_TRUE(reset == kRkSuccess || reset == kRkOpenInFailed || reset == kRkReadFailed) << reset;
  ASSERT_TRUE(e.bus->WaitQuiet(testing::kHangGuardMs));  // gone, and maybe back already

  DeviceScanner scanner(*e.bus, 5, 5, true);
  scanner.InitTables();
  DeviceDescriptor record;
  record.layer = "1-1";
  // The wait fills in the record's path from the fresh scan. That path must equal the one used
  // before the reset.
  ASSERT_TRUE(scanner.WaitForDevice(record, Loader, 0x2207, 0x320A));
  EXPECT_EQ(record.path, kPath);
  // The handle kept from before the reset is not used again.
  EXPECT_EQ(e.comm->RKU_TestDeviceReady(record.path), kRkSuccess);

  // Into Maskrom: the boot ROM is found on the same layer in its other mode.
  e.comm->RKU_ResetDevice(kPath, kResetToMaskrom);
  ASSERT_TRUE(e.bus->WaitQuiet(testing::kHangGuardMs));  // gone, and maybe back already
  // Once the bus is quiet the device is sought as Maskrom with the same IDs. The record must still
  // point to layer 1-1.
  ASSERT_TRUE(scanner.WaitForDevice(record, Maskrom, 0x2207, 0x320A));
  EXPECT_EQ(record.layer, "1-1");
}

}  // namespace
}  // namespace tessel
