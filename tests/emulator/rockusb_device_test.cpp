#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "emu_test_host.h"

namespace tessel::emu {
namespace {

using namespace emutest;
using platform::UsbLocation;
using platform::UsbPortInfo;
using platform::UsbStatus;

const UsbLocation kPort{1, {1}};

class RockusbDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(RockusbState::kLoader); }

  void Start(RockusbState state, const char* profile = "emmc") {
    handle.reset();
    bus = MakeBus();
    device = MakeDevice(state, profile);
    ASSERT_TRUE(PlugReady(*bus, kPort, device));
    ASSERT_TRUE(bus->WaitQuiet(testing::kHangGuardMs));  // the arrival has been announced
    ASSERT_EQ(bus->Open(kPort, platform::UsbHost::kFirstBulkInterface, handle), UsbStatus::kOk);
  }

  uint16_t BcdUsb() {
    UsbPortInfo info;
    EXPECT_EQ(bus->QueryPort(UsbLocation{1, {}}, 1, info), UsbStatus::kOk);
    return info.device.bcdUsb;
  }

  std::unique_ptr<EmulatedBus> bus;
  std::shared_ptr<RockusbDevice> device;
  std::unique_ptr<platform::UsbDeviceHandle> handle;
};

TEST_F(RockusbDeviceTest, InformationCommandsAnswerWithDataAndStatus) {
  struct Case {
    const char* name;
    Cmd cmd;
    size_t read;                  // what the host asks for
    std::vector<uint8_t> expect;  // what must arrive
  };
  const Case cases[] = {
      {"capability in a 13-byte read", {0xAA, 0, 0, 0, 8}, 13, {0x15, 0, 0, 0, 0, 0, 0, 0}},
      {"flash id", {0x01, 0, 0, 0, 5}, 5, {'E', 'M', 'M', 'C', 0}},
      {"chip info", {0x1B, 0, 0, 0, 16}, 16, {'A', '0', '2', '3', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"flash info in a 512-byte read", {0x1A, 0, 0, 0, 11}, 512, {0x00, 0x00, 0xE9, 0x00, 0x00, 0x04, 4, 16, 40, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Exchange(*handle, c.cmd, {}, c.read, 0xA1B2C3D4);
    EXPECT_EQ(r.data, UsbStatus::kOk);
    EXPECT_EQ(r.in, c.expect);
    ASSERT_TRUE(r.cswValid);
    EXPECT_EQ(r.csw.status, 0);
  }
}

TEST_F(RockusbDeviceTest, LbaWriteReadAndVendorItem) {
  std::vector<uint8_t> data(4 * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  auto w = Exchange(*handle, {0x15, 0, 0x2000, 4, 2048}, data);
  ASSERT_TRUE(w.cswValid);
  EXPECT_EQ(w.csw.status, 0);
  auto r = Exchange(*handle, {0x14, 0, 0x2000, 4, 2048}, {}, 2048);
  ASSERT_TRUE(r.cswValid);
  EXPECT_EQ(r.in, data);

  // Beyond the capacity: the data phase still comes, then status 1.
  auto out = Exchange(*handle, {0x14, 0, 15269888 - 1, 2, 1024}, {}, 1024);
  EXPECT_EQ(out.in.size(), 1024u);
  ASSERT_TRUE(out.cswValid);
  EXPECT_EQ(out.csw.status, 1);

  // Vendor item 1 (the serial number): id, size, data at 8, padded to the length.
  auto sn = Exchange(*handle, {0x27, 0, 0x00010000, 512, 512}, {}, 512);
  ASSERT_EQ(sn.in.size(), 512u);
  EXPECT_EQ(sn.in[0] | sn.in[1] << 8, 1);
  EXPECT_EQ(sn.in[4] | sn.in[5] << 8, 14);  // "TSL0000000001" and its NUL
  EXPECT_STREQ(reinterpret_cast<const char*>(sn.in.data() + 8), "TSL0000000001");
  // The same item through the LBA form.
  auto viaLba = Exchange(*handle, {0x14, 1, 0xFFF00001, 2, 1024}, {}, 1024);
  EXPECT_TRUE(std::equal(sn.in.begin(), sn.in.end(), viaLba.in.begin()));
  // A missing item fails after its data phase.
  auto missing = Exchange(*handle, {0x27, 0, 0x00070000, 512, 512}, {}, 512);
  ASSERT_TRUE(missing.cswValid);
  EXPECT_EQ(missing.csw.status, 1);
}

// Where only the wrapper gives the length, a data phase announced at almost
// 4 GiB is produced as the host reads it, never built in memory first.
TEST_F(RockusbDeviceTest, AnnouncedInLengthCostsNoMemory) {
  constexpr uint32_t kHuge = 0xFFFFFF00;
  const Cmd cmds[] = {
      {0x20, 0, 0, 0, kHuge},  // accepted, zeros
      {0x17, 0, 0, 0, kHuge},  // unknown: zeros and a failing status
  };
  for (const Cmd& c : cmds) {
    SCOPED_TRACE(static_cast<int>(c.opcode));
    size_t n = 0;
    ASSERT_EQ(handle->BulkOut(Cbw(c, 7), n, 1000), UsbStatus::kOk);
    std::vector<uint8_t> head(4096);
    ASSERT_EQ(handle->BulkIn(head, n, 1000), UsbStatus::kOk);
    ASSERT_EQ(n, head.size());
    EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0; }));
  }
  // The next command drops what the host left unread.
  EXPECT_TRUE(Exchange(*handle, {0x00}).cswValid);
}

TEST_F(RockusbDeviceTest, TestReadyCarriesCountersInTheResidue) {
  FaultRule busy = F(FaultKind::kBusy, 0x00, 2);  // current grows by 2 per poll
  busy.count = 2;
  busy.total = 16;
  busy.current = 4;
  device->Faults().Add(busy);
  const std::array<uint8_t, 4> expected[] = {{0x00, 0x10, 0x00, 0x04}, {0x00, 0x10, 0x00, 0x06}, {0x00, 0x00, 0x00, 0x00}};
  for (int i = 0; i < 3; ++i) {
    auto r = Exchange(*handle, {0x00});
    ASSERT_TRUE(r.cswValid);
    EXPECT_EQ(r.csw.status, i < 2 ? 1 : 0);
    EXPECT_EQ(r.csw.residue, expected[i]);
  }
  auto end = Exchange(*handle, {0x00, 0xF9});  // end of the user area, big-endian 32-bit
  EXPECT_EQ(end.csw.residue, (std::array<uint8_t, 4>{0x00, 0xE9, 0x00, 0x00}));
}

TEST_F(RockusbDeviceTest, InvalidWrapperStallsUntilPipeReset) {
  auto bad = Cbw({0x00}, 1);
  bad[0] = 'X';
  size_t n = 0;
  EXPECT_EQ(handle->BulkOut(bad, n, 100), UsbStatus::kOk);  // received, then both endpoints halt
  std::vector<uint8_t> buf(13);
  EXPECT_EQ(handle->BulkIn(buf, n, 100), UsbStatus::kStall);
  EXPECT_EQ(Exchange(*handle, {0x00}).out, UsbStatus::kStall);
  auto shortWrapper = Cbw({0x00}, 1);
  shortWrapper.pop_back();
  ASSERT_EQ(handle->ClearHalt(), UsbStatus::kOk);
  EXPECT_EQ(handle->BulkOut(shortWrapper, n, 100), UsbStatus::kOk);  // 30 bytes are no wrapper either
  EXPECT_EQ(handle->BulkIn(buf, n, 100), UsbStatus::kStall);
  ASSERT_EQ(handle->ClearHalt(), UsbStatus::kOk);
  EXPECT_TRUE(Exchange(*handle, {0x00}).cswValid);
  EXPECT_EQ(bus->GetTrace().Count(TraceKind::kInvalidCommand), 2u);
  EXPECT_EQ(bus->GetTrace().Count(TraceKind::kPipeReset), 2u);
}

// A wrapper whose fields disagree with its opcode or with its own command
// block is a phase error, as on a real device: nothing is executed, both
// endpoints halt until the pipe reset, and the trace says why.
TEST_F(RockusbDeviceTest, WrapperThatDisagreesWithItsCommandIsRefused) {
  struct Case {
    const char* name;
    Cmd cmd;
    size_t at = 0;  // a wrapper byte to change (0: none)
    uint8_t value = 0;
    const char* why;
  };
  const Case cases[] = {
      {"LBA write longer than its sectors", {0x15, 0, 0x2000, 4, 2560}, 0, 0, "data length 2560 where its command block says 2048"},
      {"LBA read shorter than its sectors", {0x14, 0, 0x2000, 4, 1024}, 0, 0, "says 2048"},
      {"raw write in 512-byte units", {0x05, 0, 0, 2, 1024}, 0, 0, "says 1056"},
      {"raw read in 512-byte units", {0x04, 0, 0, 1, 512}, 0, 0, "says 528"},
      {"read announced as a write", {0x14, 0, 0, 1, 512}, 12, 0x00, "flags 0x00 (expects 0x80)"},
      {"write announced as a read", {0x15, 0, 0, 1, 512}, 12, 0x80, "flags 0x80 (expects 0x00)"},
      {"10-byte block for a 6-byte opcode", {0x00}, 14, 10, "command-block length 10 (expects 6)"},
      {"6-byte block for a 10-byte opcode", {0x14, 0, 0, 1, 512}, 14, 6, "command-block length 6 (expects 10)"},
      {"LUN on a logical read", {0x14, 0, 0, 1, 512}, 13, 1, "LUN 1"},
      {"vendor item longer than its count", {0x27, 0, 0x00010000, 512, 1024}, 0, 0, "says 512"},
      {"efuse status read with a count", {0x24, 2, 0, 4, 4}, 0, 0, "mode 2"},
      {"reset with a data length", {0xFF, 0, 0, 0, 4}, 0, 0, "says 0"},
  };
  std::vector<uint8_t> before(4 * 512);
  ASSERT_TRUE(device->Storage().Read(0x2000 * 512, before));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Cbw(c.cmd, 0x5EED);
    if (c.at) w[c.at] = c.value;
    size_t n = 0;
    ASSERT_EQ(handle->BulkOut(w, n, 100), UsbStatus::kOk);  // received, then refused
    const auto refused = bus->GetTrace().Events(TraceKind::kInvalidCommand);
    ASSERT_FALSE(refused.empty());
    EXPECT_NE(refused.back().detail.find(c.why), std::string::npos) << refused.back().detail;
    EXPECT_EQ(refused.back().opcode, c.cmd.opcode);
    std::vector<uint8_t> payload(c.cmd.len, 0xAB);
    if (c.cmd.opcode == 0x15 || c.cmd.opcode == 0x05) {
      EXPECT_EQ(handle->BulkOut(payload, n, 100), UsbStatus::kStall);
    }
    std::vector<uint8_t> status(13);
    EXPECT_EQ(handle->BulkIn(status, n, 100), UsbStatus::kStall);
    ASSERT_EQ(handle->ClearHalt(), UsbStatus::kOk);
    EXPECT_TRUE(Exchange(*handle, {0x00}).cswValid);
  }
  EXPECT_EQ(bus->GetTrace().Count(TraceKind::kCommand), std::size(cases));  // only the readiness tests ran
  EXPECT_EQ(device->State(), RockusbState::kLoader);
  std::vector<uint8_t> after(4 * 512);
  ASSERT_TRUE(device->Storage().Read(0x2000 * 512, after));
  EXPECT_EQ(after, before);
}

TEST_F(RockusbDeviceTest, InDataIsSentAsDiscretePacketTransfers) {
  size_t n = 0;
  // A buffer that ends inside a packet: whole packets arrive, then the next overflows.
  ASSERT_EQ(handle->BulkOut(Cbw({0x14, 0, 0, 2, 1024}, 7), n, 100), UsbStatus::kOk);
  std::vector<uint8_t> buf(700);
  EXPECT_EQ(handle->BulkIn(buf, n, 100), UsbStatus::kOverflow);
  EXPECT_EQ(n, 512u);
  std::vector<uint8_t> csw(13);
  EXPECT_EQ(handle->BulkIn(csw, n, 100), UsbStatus::kOk);
  EXPECT_EQ(n, 13u);

  // Data and status wrapper never merge: a 64-byte read gets the 8 capability bytes only.
  ASSERT_EQ(handle->BulkOut(Cbw({0xAA, 0, 0, 0, 8}, 8), n, 100), UsbStatus::kOk);
  std::vector<uint8_t> big(64);
  EXPECT_EQ(handle->BulkIn(big, n, 100), UsbStatus::kOk);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(handle->BulkIn(big, n, 100), UsbStatus::kOk);
  EXPECT_EQ(n, 13u);
  // Nothing queued: the read ends with a time-out, not a hang.
  EXPECT_EQ(handle->BulkIn(big, n, 100), UsbStatus::kTimeout);
}

TEST_F(RockusbDeviceTest, WrapperAndDataFaults) {
  struct Case {
    const char* name;
    FaultRule rule;
    Cmd cmd;
    size_t read;
    UsbStatus data;      // result of the data read
    size_t got;          // bytes it received
    UsbStatus status;    // result of the status read
    bool cswValid;
    uint8_t cswStatus;
  };
  const Case cases[] = {
      {"bad signature", F(FaultKind::kBadStatusSignature, 0x1B), {0x1B, 0, 0, 0, 16}, 16, UsbStatus::kOk, 16, UsbStatus::kOk, false, 0},
      {"bad tag", F(FaultKind::kBadStatusTag), {0x1B, 0, 0, 0, 16}, 16, UsbStatus::kOk, 16, UsbStatus::kOk, false, 0},
      {"status 1", F(FaultKind::kStatus, 0x14), {0x14, 0, 0, 1, 512}, 512, UsbStatus::kOk, 512, UsbStatus::kOk, true, 1},
      {"short data", F(FaultKind::kShortData, 0x14), {0x14, 0, 0, 1, 512}, 512, UsbStatus::kOk, 511, UsbStatus::kOk, true, 0},
      {"long data", F(FaultKind::kLongData, 0x14), {0x14, 0, 0, 1, 512}, 512, UsbStatus::kOk, 512, UsbStatus::kOverflow, false, 0},
      {"status instead of data", F(FaultKind::kStatusInsteadOfData, 0xAA), {0xAA, 0, 0, 0, 8}, 13, UsbStatus::kOk, 13, UsbStatus::kTimeout, false, 0},
      {"no status", F(FaultKind::kNoStatus), {0x1B, 0, 0, 0, 16}, 16, UsbStatus::kOk, 16, UsbStatus::kTimeout, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device->Faults().Clear();
    device->Faults().Add(c.rule);
    const auto r = Exchange(*handle, c.cmd, {}, c.read);
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(r.in.size(), c.got);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.cswValid, c.cswValid);
    if (r.cswValid) {
      EXPECT_EQ(r.csw.status, c.cswStatus);
    }
    ASSERT_EQ(handle->ClearHalt(), UsbStatus::kOk);  // drop leftovers, as a host's retry would
    EXPECT_TRUE(Exchange(*handle, {0x00}).cswValid) << "the fault fires once";
  }
}

TEST_F(RockusbDeviceTest, OutStallAndFailingPipeReset) {
  device->Faults().Add(F(FaultKind::kOutStall, 0x15));
  device->Faults().Add(F(FaultKind::kPipeResetFails));
  std::vector<uint8_t> data(512);
  EXPECT_EQ(Exchange(*handle, {0x15, 0, 0, 1, 512}, data).out, UsbStatus::kStall);
  EXPECT_EQ(handle->ClearHalt(), UsbStatus::kIo);
  EXPECT_EQ(Exchange(*handle, {0x00}).out, UsbStatus::kStall);  // still halted
  EXPECT_EQ(handle->ClearHalt(), UsbStatus::kOk);
  EXPECT_TRUE(Exchange(*handle, {0x15, 0, 0, 1, 512}, data).cswValid);
}

TEST_F(RockusbDeviceTest, DeviceGoneBeforeOrDuringACommand) {
  device->Faults().Add(F(FaultKind::kGoneDuringData, 0x14));
  size_t n = 0;
  ASSERT_EQ(handle->BulkOut(Cbw({0x14, 0, 0, 8, 4096}, 3), n, 100), UsbStatus::kOk);
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(handle->BulkIn(buf, n, 100), UsbStatus::kNoDevice);
  EXPECT_EQ(n, 2048u);
  ASSERT_TRUE(bus->WaitGone(kPort, testing::kHangGuardMs));

  // Plugged again; now it leaves as the command arrives and returns after 100 ms.
  ASSERT_TRUE(PlugReady(*bus, kPort, device));
  ASSERT_EQ(bus->Open(kPort, 0, handle), UsbStatus::kOk);
  device->Faults().Add(F(FaultKind::kGoneBeforeCommand, 0x00, 100));
  const size_t detachesBefore = bus->GetTrace().Count(TraceKind::kDetach);
  EXPECT_EQ(Exchange(*handle, {0x00}).out, UsbStatus::kNoDevice);
  // The absence is short: a poll of the port can miss it, the trace cannot.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testing::kHangGuardMs);
  while (bus->GetTrace().Count(TraceKind::kDetach) == detachesBefore && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(bus->GetTrace().Count(TraceKind::kDetach), detachesBefore + 1);
  ASSERT_TRUE(bus->WaitConfigured(kPort, testing::kHangGuardMs));
  EXPECT_EQ(device->State(), RockusbState::kLoader);
}

TEST_F(RockusbDeviceTest, OpenFaultsTellPermissionFromBusy) {
  handle.reset();
  device->Faults().Add(F(FaultKind::kOpenNoPermission));
  device->Faults().Add(F(FaultKind::kOpenBusy));
  EXPECT_EQ(bus->Open(kPort, 0, handle), UsbStatus::kNoPermission);
  EXPECT_EQ(bus->Open(kPort, 0, handle), UsbStatus::kBusy);
  EXPECT_EQ(bus->Open(kPort, 0, handle), UsbStatus::kOk);
}

// Reset sub codes: where the device comes back and in which mode.
TEST_F(RockusbDeviceTest, ResetLeavesAndComesBackInTheRequestedMode) {
  struct Case {
    RockusbState from;
    uint8_t sub;
    RockusbState to;
    uint16_t bcd;
  };
  const Case cases[] = {
      {RockusbState::kLoader, 3, RockusbState::kRom, 0x0200},
      {RockusbState::kRamLoader, 0, RockusbState::kRom, 0x0200},  // blank flash: no loader to boot
      {RockusbState::kLoader, 4, RockusbState::kRom, 0x0200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.sub));
    Start(c.from);
    std::vector<std::pair<std::string, bool>> changes;
    std::mutex m;
    bus->Subscribe([&](const UsbLocation& w, bool arrived) {
      std::lock_guard lock(m);
      changes.emplace_back(w.ToLayer(), arrived);
    });
    const auto r = Exchange(*handle, {0xFF, c.sub});
    ASSERT_TRUE(r.cswValid);
    EXPECT_EQ(r.csw.status, 0);
    ASSERT_TRUE(WaitBack(*bus, kPort));
    EXPECT_EQ(device->State(), c.to);
    EXPECT_EQ(BcdUsb(), c.bcd);
    std::lock_guard lock(m);
    EXPECT_EQ(changes, (std::vector<std::pair<std::string, bool>>{{"1-1", false}, {"1-1", true}}));
    size_t n = 0;
    EXPECT_EQ(handle->BulkOut(Cbw({0x00}, 1), n, 100), UsbStatus::kNoDevice);  // old handle is stale
  }
}

TEST_F(RockusbDeviceTest, ReenumerationFaults) {
  bus->AddController(2, UsbSpeed::kFull, 2);
  device->Faults().Add(F(FaultKind::kReattachElsewhere, 0xFF, 0, "2-2"));
  device->Faults().Add(F(FaultKind::kWrongModeReattach, 0xFF, 0, "loader"));
  Exchange(*handle, {0xFF, 3});  // a late read may find the device gone: the status is not the point
  ASSERT_TRUE(bus->WaitConfigured(UsbLocation{2, {2}}, testing::kHangGuardMs));
  EXPECT_EQ(device->State(), RockusbState::kLoader);  // asked for the ROM, came back as loader
  EXPECT_EQ(bus->DeviceAt(kPort), nullptr);

  ASSERT_EQ(bus->Open(UsbLocation{2, {2}}, 0, handle), UsbStatus::kOk);
  device->Faults().Add(F(FaultKind::kDetachBeforeStatus, 0xFF));
  device->Faults().Add(F(FaultKind::kNoReattach, 0xFF));
  const auto r = Exchange(*handle, {0xFF, 0});
  EXPECT_FALSE(r.cswValid);
  EXPECT_NE(r.status, UsbStatus::kOk);
  ASSERT_TRUE(bus->WaitGone(UsbLocation{2, {2}}, testing::kHangGuardMs));
  bus->WaitQuiet(testing::kHangGuardMs);
  EXPECT_TRUE(bus->DeviceLocations().empty());
  EXPECT_EQ(device->State(), RockusbState::kAbsent);
}

TEST_F(RockusbDeviceTest, VendorRequestsOnlyInBootRom) {
  const std::vector<uint8_t> piece(4096, 0xAB);
  EXPECT_EQ(handle->ControlOut(0x40, 0x0C, 0, 0x471, piece, 100), UsbStatus::kStall);  // loader mode
  EXPECT_TRUE(device->ReceivedPieces().empty());

  Start(RockusbState::kRom);
  EXPECT_EQ(Exchange(*handle, {0x00}).out, UsbStatus::kStall);  // the ROM takes no commands
  device->SetRomHandler([](uint16_t index, std::span<const uint8_t> p) {
    return index == 0x472 && p.size() < 4096 ? RomAction::kStartLoader : RomAction::kAccept;
  });
  EXPECT_EQ(handle->ControlOut(0x40, 0x0C, 0, 0x471, piece, 100), UsbStatus::kOk);
  EXPECT_EQ(handle->ControlOut(0x40, 0x0C, 0, 0x473, piece, 100), UsbStatus::kStall);  // unknown index
  EXPECT_EQ(handle->ControlOut(0x40, 0x0C, 0, 0x472, std::vector<uint8_t>(2, 0x11), 100), UsbStatus::kOk);
  const auto pieces = device->ReceivedPieces();
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].index, 0x471);
  EXPECT_EQ(pieces[0].data, piece);
  EXPECT_EQ(pieces[1].data.size(), 2u);
  // The loader starts: the device comes back running it from RAM (bcdUSB bit 0 clear).
  ASSERT_TRUE(WaitBack(*bus, kPort));
  EXPECT_EQ(device->State(), RockusbState::kRamLoader);
  EXPECT_EQ(BcdUsb(), 0x0200);
  EXPECT_EQ(bus->GetTrace().Count(TraceKind::kVendorRequest), 3u);  // this bus: 0x471, 0x473, 0x472
}

TEST_F(RockusbDeviceTest, TraceDecodesTheWrappers) {
  bus->GetTrace().Clear();
  const auto r = Exchange(*handle, {0x14, 0, 0x2000, 4, 2048}, {}, 2048, 0xCAFEF00D);
  ASSERT_TRUE(r.cswValid);
  const auto events = bus->GetTrace().Events();
  std::vector<TraceKind> kinds;
  for (const auto& e : events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<TraceKind>{TraceKind::kCommand, TraceKind::kDataIn, TraceKind::kStatus,
                                           TraceKind::kStatusTaken}));
  const auto& cmd = events[0];
  EXPECT_EQ(cmd.layer, "1-1");
  EXPECT_EQ(cmd.raw, Cbw({0x14, 0, 0x2000, 4, 2048}, 0xCAFEF00D));
  EXPECT_EQ(cmd.opcode, 0x14);
  EXPECT_EQ(cmd.tag, 0xCAFEF00Du);
  EXPECT_EQ(cmd.dataLength, 2048u);
  EXPECT_EQ(cmd.flags, 0x80);
  EXPECT_EQ(cmd.address, 0x2000u);
  EXPECT_EQ(cmd.count, 4);
  EXPECT_EQ(events[1].bytes, 2048u);
  EXPECT_EQ(events[2].raw, r.statusBytes);
  EXPECT_LE(events[0].timeMs, events[2].timeMs);
  EXPECT_NE(bus->GetTrace().Dump().find("op=0x14"), std::string::npos);
}

}  // namespace
}  // namespace tessel::emu
