/*
 * Tests CRKUsbComm against a scripted USB host. Each test queues the device's answers step by step
 * (wrapper out, data in or out, status in) and runs one command. It then checks what went out: the
 * decoded command block wrappers, a one-letter trace of opens, closes, transfers, halt clears and
 * pauses, and the pauses recorded by the injected sleep. The fixture plugs one Rockusb device on
 * bus 1 port 2. Cases that need a clean host build a fresh ScriptedUsbHost each, so one row's
 * leftover steps cannot feed the next.
 */
#include "rockusb/rk_usb_comm.h"

#include <gtest/gtest.h>

#include <functional>

#include "fakes/scripted_usb_host.h"
#include "testing/test_files.h"

namespace tessel {
namespace {

using fakes::ScriptedDevice;
using fakes::ScriptedUsbHost;
using fakes::Step;
using fakes::TraceEvent;
using platform::UsbStatus;
using Bytes = std::vector<uint8_t>;

// Layer 1-2 matches the fixture's plug at bus 1, port {2}. With no ":n" after the layer, the first
// bulk interface is claimed (see PathsNameTheInterfaceToClaim).
const char* kPath = "usb:1-2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

// Byte i is seed + 7·i, kept modulo 256 by the cast, so 512 bytes with seed 1 start 1, 8, 15… The
// default seed keeps every call with the same length byte-identical, which is what the read-back
// comparisons rely on.
Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

struct CommFixture : ::testing::Test {
  CommFixture() {
    host.AddController(1, "USB#ROOT_HUB20#1", 4);
    device = &host.Plug({1, {2}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0201));
  }

  // Each call builds a new transport and destroys the previous one. A reference returned earlier
  // must not be used after the next call. The sleep both records the pause and notes it in the
  // trace, where Shape shows it as 'P'.
  CRKUsbComm& Comm(bool reuseHandles = true, LogFile* log = nullptr) {
    RkCommSettings settings;
    settings.reuseHandles = reuseHandles;
    settings.sleep = [this](unsigned ms) {
      pauses.push_back(ms);
      host.Note("pause " + std::to_string(ms));
    };
    comm = std::make_unique<CRKUsbComm>(host, log, settings);
    return *comm;
  }

  // The command block wrappers the device received, decoded.
  std::vector<CommandBlockWrapper> Commands() const {
    std::vector<CommandBlockWrapper> out;
    for (const auto& bytes : host.OutTransfers()) {
      CommandBlockWrapper w;
      if (CommandBlockWrapper::Decode(bytes, w) && w.signature == kCbwSignature) out.push_back(w);
    }
    return out;
  }
  // The trace reduced to letters: o open, c close, W out, R in, H clear halt, P pause.
  std::string Shape() const {
    std::string s;
    for (const auto& e : host.Trace()) {
      switch (e.kind) {
        // A failed open is drawn as 'x', so a trace like "oWcx" shows which pipe could not be
        // opened.
        case TraceEvent::Kind::kOpen: s += e.status == UsbStatus::kOk ? 'o' : 'x'; break;
        case TraceEvent::Kind::kClose: s += 'c'; break;
        case TraceEvent::Kind::kOut: s += 'W'; break;
        case TraceEvent::Kind::kIn: s += 'R'; break;
        case TraceEvent::Kind::kClearHalt: s += 'H'; break;
        case TraceEvent::Kind::kControlOut: s += 'C'; break;
        case TraceEvent::Kind::kNote: s += 'P'; break;
      }
    }
    return s;
  }
  // Pending 0 means every queued step was played; Unexpected lists transfers the script had no
  // step for. The message's front() is only evaluated when the list is not empty, because gtest
  // streams the message only on failure.
  void ExpectScriptUsed() {
    EXPECT_EQ(device->Pending(), 0u);
    EXPECT_TRUE(host.Unexpected().empty()) << host.Unexpected().front();
  }

  ScriptedUsbHost host;
  ScriptedDevice* device;
  std::unique_ptr<CRKUsbComm> comm;
  std::vector<unsigned> pauses;
};

// Four sectors of 512 bytes make 2048 bytes. Bytes 8–14 of the 31-byte wrapper hold that length
// little-endian (00 08 00 00), the in-direction flag 0x80, LUN 0 and a 10-byte command block. In
// the block, opcode 0x14 is followed by the address 0x2000 big-endian in bytes 2–5 and the count 4
// big-endian in bytes 7–8. The tag in bytes 4–7 is not checked.
TEST_F(CommFixture, ReadLbaSendsTheDocumentedWrapper) {
  const Bytes data = Pattern(2048);
  device->Expect(Step::Out()).Expect(Step::In(data)).Expect(Step::Status(0));
  Bytes buffer(2048);
  ASSERT_EQ(Comm().RKU_ReadLBA(kPath, 0x2000, 4, buffer), kRkSuccess);
  EXPECT_EQ(buffer, data);
  ExpectScriptUsed();

  const auto out = host.OutTransfers();
  ASSERT_EQ(out.size(), 1u);
  const Bytes& w = out[0];
  ASSERT_EQ(w.size(), 31u);
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 4), (Bytes{0x55, 0x53, 0x42, 0x43}));
  EXPECT_EQ(Bytes(w.begin() + 8, w.begin() + 15), (Bytes{0x00, 0x08, 0x00, 0x00, 0x80, 0x00, 10}));
  EXPECT_EQ(Bytes(w.begin() + 15, w.end()),
            (Bytes{0x14, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0}));
}

// One row: a command, what the device answers, and the wrapper it must have sent.
struct WrapperCase {
  const char* name;
  std::function<int(CRKComm&)> call;
  std::vector<Step> device;
  uint8_t flags, lun, blockLength;
  uint32_t length;
  Bytes block;  // the first bytes of the command block; the rest must be zero
  int result;
};

TEST_F(CommFixture, CommandsFillTheirWrappers) {
  // The buffer is static so the captureless lambdas can reach it. The 20·528 bytes cover the
  // largest call, ReadSector of 20 sectors of 528 bytes (10560). Cases that use `out` capture by
  // reference instead.
  static Bytes buf(20 * 528);
  const Bytes out = Pattern(1024);
  // The rows show that the status byte is not read the same way everywhere. Status 1 fails
  // EraseBlock, TestBadBlock, WriteSector and the RPMB read, yet ChipInfo, Command20 and
  // EraseSystemDisk still succeed. WriteNewEfuse mode 0 puts 0xBEEF in block bytes 9–10, while
  // mode 1 puts it in bytes 4–5.
  const std::vector<WrapperCase> cases = {
      {"EraseBlock 16 forced", [](CRKComm& c) { return c.RKU_EraseBlock(kPath, 1, 0x123, 16, kEraseForced); },
       {Step::Out(), Step::Status(1)}, 0x00, 1, 10, 0,
       {0x0B, 0, 0x00, 0x00, 0x01, 0x23, 0, 0x00, 0x10}, kRkBlockFailed},
      {"ReadChipInfo", [](CRKComm& c) { return c.RKU_ReadChipInfo(kPath, buf); },
       {Step::Out(), Step::In(Pattern(16)), Step::Status(1)}, 0x80, 0, 6, 16, {0x1B}, kRkSuccess},
      {"ReadFlashID cs 2", [](CRKComm& c) { return c.RKU_ReadFlashID(kPath, 2, buf); },
       {Step::Out(), Step::In(Pattern(5)), Step::Status(0)}, 0x80, 2, 6, 5, {0x01}, kRkSuccess},
      {"ReadVendorRpmb item 1", [](CRKComm& c) { return c.RKU_ReadVendorRpmb(kPath, 0x0102, 3, buf, 512); },
       {Step::Out(), Step::In(Pattern(512)), Step::Status(1)}, 0x80, 0, 10, 512,
       {0x27, 0, 0x01, 0x02, 0x00, 0x03, 0, 0x02, 0x00}, kRkCommandFailed},
      {"ReadComData announces no length", [](CRKComm& c) { return c.RKU_ReadComData(kPath, buf, 2); },
       {Step::Out(), Step::In(Pattern(1024)), Step::Status(0)}, 0x80, 0, 10, 0,
       {0x28, 0, 0, 0, 0, 0, 0, 0x00, 0x02}, kRkSuccess},
      {"ReadSector 20", [](CRKComm& c) { return c.RKU_ReadSector(kPath, 0x10000, 20, buf); },
       {Step::Out(), Step::In(Pattern(10560)), Step::Status(0)}, 0x80, 0, 10, 10560,
       {0x04, 0, 0x00, 0x01, 0x00, 0x00, 0, 0x00, 0x14}, kRkSuccess},
      {"ResetDevice to Maskrom", [](CRKComm& c) { return c.RKU_ResetDevice(kPath, kResetToMaskrom); },
       {Step::Out(), Step::Status(0)}, 0x00, 0, 6, 0, {0xFF, 0x03}, kRkSuccess},
      {"EraseSystemDisk ignores status", [](CRKComm& c) { return c.RKU_EraseSystemDisk(kPath); },
       {Step::Out(), Step::Status(1)}, 0x00, 0, 6, 0, {0x16}, kRkSuccess},
      {"TestBadBlock", [](CRKComm& c) { return c.RKU_TestBadBlock(kPath, 3, 512, 512, buf); },
       {Step::Out(), Step::In(Pattern(64)), Step::Status(1)}, 0x80, 3, 10, 64,
       {0x03, 0, 0, 0, 0x02, 0x00, 0, 0x02, 0x00}, kRkBlockFailed},
      {"WriteLBA sub 1", [&](CRKComm& c) { return c.RKU_WriteLBA(kPath, 0x01020304, 2, out, 1); },
       {Step::Out(), Step::Out(), Step::Status(0)}, 0x00, 0, 10, 1024,
       {0x15, 1, 0x01, 0x02, 0x03, 0x04, 0, 0x00, 0x02}, kRkSuccess},
      {"WriteSector 1", [&](CRKComm& c) { return c.RKU_WriteSector(kPath, 7, 1, Pattern(528)); },
       {Step::Out(), Step::Out(), Step::Status(1)}, 0x00, 0, 10, 528,
       {0x05, 0, 0, 0, 0, 7, 0, 0x00, 0x01}, kRkCommandFailed},
      {"Command18", [&](CRKComm& c) { return c.RKU_Command18(kPath, out, 4); },
       {Step::Out(), Step::Out(), Step::Status(0)}, 0x00, 0, 10, 4,
       {0x18, 0xAA, 0, 0, 0, 0, 0, 0x00, 0x04}, kRkSuccess},
      {"Command20 reads its length", [](CRKComm& c) { return c.RKU_Command20(kPath, buf, 3); },
       {Step::Out(), Step::In(Pattern(3)), Step::Status(1)}, 0x80, 0, 6, 3, {0x20}, kRkSuccess},
      {"ReadNewEfuse mode 0", [](CRKComm& c) { return c.RKU_ReadNewEfuse(kPath, 0x55, 32, buf, 0); },
       {Step::Out(), Step::In(Pattern(32)), Step::Status(0)}, 0x80, 0, 10, 32,
       {0x24, 0, 0, 0, 0, 0, 0, 0x00, 0x20}, kRkSuccess},
      {"ReadNewEfuse mode 1 puts the offset in addr", [](CRKComm& c) { return c.RKU_ReadNewEfuse(kPath, 0x1234, 8, buf, 1); },
       {Step::Out(), Step::In(Pattern(8)), Step::Status(2)}, 0x80, 0, 10, 8,
       {0x24, 1, 0, 0, 0x12, 0x34, 0, 0x00, 0x08}, kRkCommandFailed},
      {"ReadNewEfuse mode 2 has no data phase", [](CRKComm& c) { return c.RKU_ReadNewEfuse(kPath, 0x55, 32, buf, 2); },
       {Step::Out(), Step::Status(2)}, 0x80, 0, 10, 32, {0x24, 2}, kRkCommandFailed},
      {"WriteNewEfuse mode 0 puts the offset last", [&](CRKComm& c) { return c.RKU_WriteNewEfuse(kPath, 0xBEEF, 16, out, 0); },
       {Step::Out(), Step::Out(), Step::Status(0)}, 0x00, 0, 10, 16,
       {0x23, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0xBE, 0xEF}, kRkSuccess},
      {"WriteNewEfuse mode 1", [&](CRKComm& c) { return c.RKU_WriteNewEfuse(kPath, 0xBEEF, 16, out, 1); },
       {Step::Out(), Step::Out(), Step::Status(1)}, 0x00, 0, 10, 16,
       {0x23, 1, 0, 0, 0xBE, 0xEF, 0, 0x00, 0x10}, kRkCommandFailed},
      {"EraseLBA", [](CRKComm& c) { return c.RKU_EraseLBA(kPath, 0x8000, 0x8000); },
       {Step::Out(), Step::Status(0)}, 0x00, 0, 10, 0,
       {0x25, 0, 0, 0, 0x80, 0x00, 0, 0x80, 0x00}, kRkSuccess},
      {"Command19", [](CRKComm& c) { return c.RKU_Command19(kPath); },
       {Step::Out(), Step::Status(1)}, 0x00, 0, 10, 0, {0x19, 0xAA}, kRkCommandFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUsbHost fresh;
    fresh.AddController(1, "USB#ROOT_HUB20#1", 4);
    auto& dev = fresh.Plug({1, {2}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0201));
    for (const auto& s : c.device) dev.Expect(s);
    RkCommSettings settings;
    settings.sleep = [](unsigned) {};
    CRKUsbComm comm(fresh, nullptr, settings);
    EXPECT_EQ(c.call(comm), c.result);
    EXPECT_EQ(dev.Pending(), 0u);
    EXPECT_TRUE(fresh.Unexpected().empty());
    const auto sent = fresh.OutTransfers();
    ASSERT_FALSE(sent.empty());
    CommandBlockWrapper w;
    ASSERT_TRUE(CommandBlockWrapper::Decode(sent[0], w));
    EXPECT_EQ(w.flags, c.flags);
    EXPECT_EQ(w.lun, c.lun);
    EXPECT_EQ(w.blockLength, c.blockLength);
    EXPECT_EQ(w.dataTransferLength, c.length);
    // The expected block is padded with zeros to the full block size, so any stray byte after a
    // row's listed prefix fails the case.
    Bytes expected = c.block;
    expected.resize(kCommandBlockSize, 0);
    EXPECT_EQ(Bytes(w.block.begin(), w.block.end()), expected);
    // A second Out step means a data-out phase. It must go out as one transfer of exactly the
    // announced length, e.g. 1024 bytes for two logical sectors.
    if (c.device.size() == 3 && c.device[1].kind == Step::Kind::kOut) {
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[1].size(), c.length);  // the data follows the wrapper whole
    }
  }
}

// After a stop (Ctrl-C) no command goes out: nothing is sent, nothing is
// tried a second time after a pause, the reset is not sent either.
TEST_F(CommFixture, AfterAStopNoCommandIsSent) {
  // A transport of its own, because the stop flag has to be in the settings when the transport is
  // built.
  StopFlag stop;
  RkCommSettings settings;
  settings.stop = &stop;
  settings.sleep = [this](unsigned ms) { pauses.push_back(ms); };
  CRKUsbComm comm(host, nullptr, settings);
  const Bytes data = Pattern(512);
  device->Expect(Step::Out()).Expect(Step::In(data)).Expect(Step::Status(0));
  Bytes buffer(512);
  // One command before the stop shows that the script and pipe work, so the later failures come
  // from the stop alone.
  EXPECT_EQ(comm.RKU_ReadLBA(kPath, 0, 1, buffer), kRkSuccess);
  ExpectScriptUsed();

  stop.Request();
  const size_t sent = host.OutTransfers().size();
  // Stopped commands all report kRkOpenOutFailed. Neither the pause nor the retry path runs, and
  // the out-transfer count does not move.
  EXPECT_EQ(comm.RKU_ReadLBA(kPath, 0, 1, buffer), kRkOpenOutFailed);
  EXPECT_EQ(comm.RKU_WriteLBA(kPath, 0, 1, data), kRkOpenOutFailed);
  EXPECT_EQ(comm.RKU_ResetDevice(kPath, 0), kRkOpenOutFailed);
  EXPECT_EQ(host.OutTransfers().size(), sent);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(CommFixture, WrongTagOnBothAttemptsFailsAfterPauseAndPipeReset) {
  device->Expect(Step::Out()).Expect(Step::StatusWrongTag());
  device->Expect(Step::Out()).Expect(Step::StatusWrongTag());
  EXPECT_EQ(Comm().RKU_TestDeviceReady(kPath), kRkBadStatus);
  ExpectScriptUsed();
  EXPECT_EQ(pauses, std::vector<unsigned>{2000});
  // Attempt, pause, reset of both pipes, and the same wrapper once more.
  EXPECT_EQ(Shape(), "oWRPHcoWR");  // the reset drops the kept handle
  // Both attempts send byte-identical wrappers, tag included, so the retry repeats the first
  // command exactly.
  const auto cmds = Commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].Encode(), cmds[1].Encode());
}

TEST_F(CommFixture, SecondAttemptSucceedsAfterTimeoutAndPausesBeforeTheDataRead) {
  // Here the timeout hits the data read of the first attempt. The retry then pauses 2000 ms before
  // resending and another 1000 ms before its data read.
  device->Expect(Step::Out()).Expect(Step::InFails(UsbStatus::kTimeout));
  device->Expect(Step::Out()).Expect(Step::In(Pattern(512))).Expect(Step::Status(0));
  Bytes buffer(512);
  EXPECT_EQ(Comm().RKU_ReadLBA(kPath, 0, 1, buffer), kRkSuccess);
  ExpectScriptUsed();
  EXPECT_EQ(pauses, (std::vector<unsigned>{2000, 1000}));
  EXPECT_EQ(buffer, Pattern(512));
}

TEST_F(CommFixture, TransferFailuresGiveTheirCodes) {
  struct Case {
    const char* name;
    // A command that fails is tried twice, so each attempt's steps are queued twice. A short
    // status of 12 bytes counts as a read failure, not a bad status.
    std::vector<Step> attempt;  // played twice
    int result;
  };
  const Case cases[] = {
      {"wrapper write fails", {Step::OutFails(UsbStatus::kStall)}, kRkWriteFailed},
      {"status read times out", {Step::Out(), Step::InFails(UsbStatus::kTimeout)}, kRkReadFailed},
      {"short status", {Step::Out(), Step::In(Bytes(12, 0))}, kRkReadFailed},
      {"wrong signature", {Step::Out(), [] { Step s = Step::Status(0); s.wrongSignature = true; return s; }()},
       kRkBadStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUsbHost fresh;
    fresh.AddController(1, "USB#ROOT_HUB20#1", 4);
    auto& dev = fresh.Plug({1, {2}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0201));
    for (int i = 0; i < 2; ++i) {
      for (const auto& s : c.attempt) dev.Expect(s);
    }
    RkCommSettings settings;
    settings.sleep = [](unsigned) {};
    CRKUsbComm comm(fresh, nullptr, settings);
    EXPECT_EQ(comm.RKU_Command1E(kPath, 5), c.result);
    EXPECT_EQ(dev.Pending(), 0u);
  }
}

TEST_F(CommFixture, FailedPipeResetReturnsTheFirstAttemptsCode) {
  // The halt clear after the failed write reports no device. The command then stops at once with
  // the write's code rather than the pipe reset's.
  device->Expect(Step::OutFails(UsbStatus::kIo)).ClearHaltResult(UsbStatus::kNoDevice);
  EXPECT_EQ(Comm().RKU_EraseLBA(kPath, 0, 1), kRkWriteFailed);
  ExpectScriptUsed();
  EXPECT_EQ(Commands().size(), 0u);  // the failed write moved nothing, and no second try
}

TEST_F(CommFixture, InPipeThatCannotBeOpenedEndsTheCommandAtOnce) {
  // Without handle reuse the out pipe is opened, written and closed before the in pipe is opened.
  // The second open fails, which gives "oWcx" and ends the command with no pause or retry.
  device->OpenResults({UsbStatus::kOk, UsbStatus::kNoDevice}).Expect(Step::Out());
  EXPECT_EQ(Comm(/*reuseHandles=*/false).RKU_TestDeviceReady(kPath), kRkOpenInFailed);
  ExpectScriptUsed();
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(Shape(), "oWcx");
}

TEST_F(CommFixture, OutPipeThatCannotBeOpenedSendsNothing) {
  // The refused open is kept both as the last open status and as the numeric last error.
  device->OpenResults({UsbStatus::kNoPermission});
  CRKUsbComm& c = Comm();
  EXPECT_EQ(c.RKU_TestDeviceReady(kPath), kRkOpenOutFailed);
  EXPECT_EQ(c.LastOpenStatus(), UsbStatus::kNoPermission);
  EXPECT_EQ(c.LastError(), static_cast<int>(UsbStatus::kNoPermission));
  EXPECT_EQ(Shape(), "x");
}

// The status of a failed vendor request is kept for the caller's log line.
TEST_F(CommFixture, FailedVendorRequestKeepsItsStatus) {
  Step stall = Step::Control();
  stall.status = UsbStatus::kStall;
  device->Expect(stall);
  CRKUsbComm& c = Comm();
  RkHandlePtr h = c.RKU_Open(kPath, kRkPipeControl);
  ASSERT_TRUE(h);
  // `sent` starts at 99 to show that a failed request writes 0 into it rather than leaving it
  // untouched.
  uint32_t sent = 99;
  EXPECT_FALSE(c.RKU_VendorRequest(h.get(), kVendorRequest471Code, Pattern(100), sent));
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(c.LastError(), static_cast<int>(UsbStatus::kStall));
  ExpectScriptUsed();
}

TEST_F(CommFixture, ReadLbaStatusOneFailsWithoutRetry) {
  device->Expect(Step::Out()).Expect(Step::In(Pattern(512))).Expect(Step::Status(1));
  Bytes buffer(512);
  EXPECT_EQ(Comm().RKU_ReadLBA(kPath, 0, 1, buffer), kRkCommandFailed);
  ExpectScriptUsed();
  EXPECT_TRUE(pauses.empty());
}

TEST_F(CommFixture, TestDeviceReadyCarriesCountersInTheResidue) {
  // The status residue carries two 16-bit big-endian counters: 00 10 and 00 04 give total 16 and
  // current 4. When no current pointer is passed, the same four bytes are read as one big-endian
  // value, so 00 01 00 02 gives 0x00010002. The fourth argument, 0xF9, ends up in block byte 1.
  device->Expect(Step::Out()).Expect(Step::Status(1, {0x00, 0x10, 0x00, 0x04}));
  device->Expect(Step::Out()).Expect(Step::Status(0, {0x00, 0x01, 0x00, 0x02}));
  CRKUsbComm& c = Comm();
  uint32_t total = 0, current = 0;
  EXPECT_EQ(c.RKU_TestDeviceReady(kPath, &total, &current), kRkBusy);
  EXPECT_EQ(total, 16u);
  EXPECT_EQ(current, 4u);
  EXPECT_EQ(c.RKU_TestDeviceReady(kPath, &total, nullptr, 0xF9), kRkSuccess);
  EXPECT_EQ(total, 0x00010002u);  // one 32-bit value when only the total is asked for
  ExpectScriptUsed();
  EXPECT_EQ(Commands()[1].block[1], 0xF9);
}

TEST_F(CommFixture, CapabilityAnsweredByAStatusWrapperFailsWithoutRetry) {
  device->Expect(Step::Out()).Expect(Step::Status(1));
  // The buffer is filled with 0xEE so the test can show that a status wrapper arriving in place of
  // data is never copied into it.
  Bytes caps(8, 0xEE);
  EXPECT_EQ(Comm().RKU_ReadCapability(kPath, caps), kRkCommandFailed);
  ExpectScriptUsed();
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(caps, Bytes(8, 0xEE));
  // The data was asked for with room for a status wrapper.
  for (const auto& e : host.Trace()) {
    if (e.kind == TraceEvent::Kind::kIn) {
      EXPECT_EQ(e.requested, 13u);
    }
  }
}

TEST_F(CommFixture, CapabilityOfEightBytesIsCopiedAndThenTheStatusRead) {
  const Bytes flags{0x11, 0x01, 0, 0, 0, 0, 0, 0};
  device->Expect(Step::Out()).Expect(Step::In(flags)).Expect(Step::Status(1));
  Bytes caps(8);
  EXPECT_EQ(Comm().RKU_ReadCapability(kPath, caps), kRkSuccess);
  EXPECT_EQ(caps, flags);
  ExpectScriptUsed();
}

TEST_F(CommFixture, FlashInfoAcceptsElevenToFiveHundredTwelveBytes) {
  // Comm() is called on every pass, so each size starts with a fresh transport against the same
  // device. The later `pauses.clear()` leaves only the failing read's pauses to compare.
  for (size_t n : {size_t{11}, size_t{512}}) {
    SCOPED_TRACE(n);
    device->Expect(Step::Out()).Expect(Step::In(Pattern(n))).Expect(Step::Status(0));
    Bytes info(512);
    uint32_t length = 0;
    EXPECT_EQ(Comm().RKU_ReadFlashInfo(kPath, info, &length), kRkSuccess);
    EXPECT_EQ(length, n);
    EXPECT_EQ(Bytes(info.begin(), info.begin() + n), Pattern(n));
    ExpectScriptUsed();
  }
  // Ten bytes, one short of the minimum, on both attempts give kRkReadFailed after the single 2000
  // ms pause. The wrapper still announces 11 bytes.
  device->Expect(Step::Out()).Expect(Step::In(Pattern(10)));
  device->Expect(Step::Out()).Expect(Step::In(Pattern(10)));
  Bytes info(512);
  uint32_t length = 0;
  pauses.clear();
  EXPECT_EQ(Comm().RKU_ReadFlashInfo(kPath, info, &length), kRkReadFailed);
  ExpectScriptUsed();
  EXPECT_EQ(pauses, std::vector<unsigned>{2000});
  EXPECT_EQ(Commands().back().dataTransferLength, 11u);
}

TEST_F(CommFixture, ReadSectorRefusedInPlaceOfDataFailsAtOnce) {
  device->Expect(Step::Out()).Expect(Step::Status(1));
  Bytes buffer(528);
  EXPECT_EQ(Comm().RKU_ReadSector(kPath, 0, 1, buffer), kRkCommandFailed);
  ExpectScriptUsed();
  EXPECT_TRUE(pauses.empty());
}

// Every limit is checked before a pipe opens, which the empty trace shows. The limits are at most
// 16 blocks to erase, an erase opcode, at most 20 sectors, chip select below 4, at most 512
// bad-block entries, and buffers of at least 512 bytes per logical sector and 16 bytes of chip
// info.
TEST_F(CommFixture, ArgumentsOutOfRangeSendNothing) {
  CRKUsbComm& c = Comm();
  Bytes big(64 * 1024);
  Bytes small(100);
  EXPECT_EQ(c.RKU_EraseBlock(kPath, 0, 0, 17, kEraseNormal), kRkArgumentError);
  EXPECT_EQ(c.RKU_EraseBlock(kPath, 0, 0, 1, 0xFF), kRkArgumentError);  // not an erase opcode
  EXPECT_EQ(c.RKU_ReadSector(kPath, 0, 21, big), kRkArgumentError);
  EXPECT_EQ(c.RKU_WriteSector(kPath, 0, 21, big), kRkArgumentError);
  EXPECT_EQ(c.RKU_TestBadBlock(kPath, 4, 0, 1, big), kRkArgumentError);
  EXPECT_EQ(c.RKU_TestBadBlock(kPath, 0, 0, 513, big), kRkArgumentError);
  EXPECT_EQ(c.RKU_ReadLBA(kPath, 0, 1, small), kRkArgumentError);  // buffer too small
  EXPECT_EQ(c.RKU_WriteLBA(kPath, 0, 1, small), kRkArgumentError);
  EXPECT_EQ(c.RKU_ReadChipInfo(kPath, std::span<uint8_t>(small).first(15)), kRkArgumentError);
  EXPECT_TRUE(host.Trace().empty());
}

TEST_F(CommFixture, ResetDeviceRetriesOnlyTheWrapperWrite) {
  // The failed wrapper write is retried after 2000 ms. Once it goes through, the status read that
  // finds no device is not retried.
  device->Expect(Step::OutFails(UsbStatus::kIo)).Expect(Step::Out());
  device->Expect(Step::InFails(UsbStatus::kNoDevice));
  EXPECT_EQ(Comm().RKU_ResetDevice(kPath), kRkReadFailed);
  ExpectScriptUsed();
  EXPECT_EQ(pauses, std::vector<unsigned>{2000});

  // A device already gone when the status is due.
  device->OpenResults({UsbStatus::kOk, UsbStatus::kNoDevice}).Expect(Step::Out());
  EXPECT_EQ(Comm(false).RKU_ResetDevice(kPath, kResetDisconnectUsb), kRkOpenInFailed);
  ExpectScriptUsed();
}

TEST_F(CommFixture, ReadNewEfuseModeTwoAnswersWithTheStatusByte) {
  device->Expect(Step::Out()).Expect(Step::Status(1));
  device->Expect(Step::Out()).Expect(Step::Status(0));
  CRKUsbComm& c = Comm();
  // In mode 2 the answer buffer receives the status byte in its first byte and zeros after it,
  // replacing the 0xEE filler. The command succeeds whether the status is 1 or 0.
  Bytes answer(4, 0xEE);
  EXPECT_EQ(c.RKU_ReadNewEfuse(kPath, 0, 4, answer, 2), kRkSuccess);
  EXPECT_EQ(answer, (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(c.RKU_ReadNewEfuse(kPath, 0, 4, answer, 2), kRkSuccess);
  EXPECT_EQ(answer, (Bytes{0, 0, 0, 0}));
  ExpectScriptUsed();
}

TEST_F(CommFixture, VendorRequestsGoOutAsControlTransfers) {
  device->Expect(Step::Control());
  CRKUsbComm& c = Comm();
  RkHandlePtr h = c.RKU_Open(kPath, kRkPipeControl);
  ASSERT_TRUE(h);
  const Bytes piece = Pattern(4096);
  uint32_t sent = 0;
  EXPECT_TRUE(c.RKU_VendorRequest(h.get(), kVendorRequest472Code, piece, sent));
  EXPECT_EQ(sent, 4096u);
  // This request is refused with kInvalidArgument and puts nothing on the bus. The trace holds
  // only the open, one control transfer and the close.
  EXPECT_FALSE(c.RKU_VendorRequest(h.get(), 0x8000A008, piece, sent));
  EXPECT_EQ(c.LastError(), static_cast<int>(UsbStatus::kInvalidArgument));
  c.RKU_Close(h);
  ExpectScriptUsed();
  const auto trace = host.Trace();
  ASSERT_EQ(trace.size(), 3u);
  // A control pipe opens without claiming an interface.
  EXPECT_EQ(trace[0].interfaceNumber, platform::UsbHost::kNoInterface);
  const TraceEvent& req = trace[1];
  EXPECT_EQ(req.requestType, 0x40);
  EXPECT_EQ(req.request, 0x0C);
  EXPECT_EQ(req.value, 0);
  EXPECT_EQ(req.index, 0x472);
  EXPECT_EQ(req.data, piece);
}

TEST_F(CommFixture, TransferTimeoutsGrowWithTheSize) {
  // 2048 sectors of 512 bytes are 1 MiB. The wrapper write gets the base 100 ms, and the data read
  // gets 100 + 50·1 = 150 ms. The status read also gets 150 ms, not the 120 ms set for status.
  device->Expect(Step::Out()).Expect(Step::In(Pattern(2048 * 512))).Expect(Step::Status(0));
  RkCommSettings settings;
  settings.transferTimeoutMs = 100;
  settings.transferTimeoutMsPerMiB = 50;
  settings.statusTimeoutMs = 120;
  CRKUsbComm c(host, nullptr, settings);
  Bytes buffer(2048 * 512);
  ASSERT_EQ(c.RKU_ReadLBA(kPath, 0, 2048, buffer), kRkSuccess);
  std::vector<unsigned> timeouts;
  for (const auto& e : host.Trace()) {
    if (e.kind == TraceEvent::Kind::kOut || e.kind == TraceEvent::Kind::kIn) timeouts.push_back(e.timeoutMs);
  }
  EXPECT_EQ(timeouts, (std::vector<unsigned>{100, 150, 150}));
}

TEST_F(CommFixture, HandlesAreKeptUntilTheDeviceComesBackOrAPipeFails) {
  auto ready = [&] { device->Expect(Step::Out()).Expect(Step::Status(0)); };
  ready();
  ready();
  CRKUsbComm& c = Comm();
  EXPECT_EQ(c.RKU_TestDeviceReady(kPath), kRkSuccess);
  EXPECT_EQ(c.RKU_TestDeviceReady(kPath), kRkSuccess);
  EXPECT_EQ(host.Opens(), 1);

  // The device re-enumerates on its port: the next command opens it afresh.
  device = &host.Plug({1, {2}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0200));
  ready();
  EXPECT_EQ(c.RKU_TestDeviceReady(kPath), kRkSuccess);
  EXPECT_EQ(host.Opens(), 2);

  // A failed pipe is not used again either.
  device->Expect(Step::Out()).Expect(Step::InFails(UsbStatus::kTimeout));
  device->Expect(Step::Out()).Expect(Step::Status(0));
  EXPECT_EQ(c.RKU_TestDeviceReady(kPath), kRkSuccess);
  EXPECT_EQ(host.Opens(), 4);  // reopened for the pipe reset and again for the retry
  ExpectScriptUsed();
}

TEST_F(CommFixture, PathsNameTheInterfaceToClaim) {
  const std::pair<std::string, int> cases[] = {
      {kPath, platform::UsbHost::kFirstBulkInterface},
      {"usb:1-2:1#{f72fe0d4-cbcb-407d-8814-9ed673d0dd6b}", 1},
  };
  for (const auto& [path, claimed] : cases) {
    SCOPED_TRACE(path);
    ScriptedUsbHost fresh;
    fresh.AddController(1, "USB#ROOT_HUB20#1", 4);
    fresh.Plug({1, {2}}, ScriptedUsbHost::DeviceInfo(0x2207, 0x0006, 2));
    // Default settings are used here, since only the first open is examined and nothing needs the
    // sleep.
    CRKUsbComm c(fresh, nullptr);
    ASSERT_TRUE(c.RKU_Open(path, kRkPipeOut));
    EXPECT_EQ(fresh.Trace()[0].interfaceNumber, claimed);
  }
  // Malformed or non-USB paths, a port 0 and an interface number above the byte range are all
  // refused. Like the unknown pipe mode 3, they are refused before the host is asked to open
  // anything.
  for (const char* bad : {"", "usb:1-2:x#{a}", "usb:1-0#{a}", "COM1", "usb:1-2:300#{a}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Comm().RKU_Open(bad, kRkPipeOut));
  }
  EXPECT_FALSE(Comm().RKU_Open(kPath, 3));  // no such mode
  EXPECT_EQ(host.Opens(), 0);
}

TEST_F(CommFixture, WithoutReuseEveryPipeIsOpenedAndClosed) {
  device->Expect(Step::Out()).Expect(Step::Status(0));
  EXPECT_EQ(Comm(false).RKU_TestDeviceReady(kPath), kRkSuccess);
  // Each pipe is opened and closed around its own transfer: wrapper on the out pipe, status on the
  // in pipe.
  EXPECT_EQ(Shape(), "oWcoRc");
}

TEST_F(CommFixture, FailedDataReadIsLoggedWithTheCommandName) {
  testing::TempFolder folder;
  {
    LogFile log(folder.Path(), "Dev", true);
    device->Expect(Step::Out()).Expect(Step::InFails(UsbStatus::kStall));
    device->ClearHaltResult(UsbStatus::kNoDevice);
    Bytes buffer(512);
    EXPECT_EQ(Comm(true, &log).RKU_ReadVendorRpmb(kPath, 1, 0, buffer, 512), kRkReadFailed);
  }
  std::string text;
  for (const auto& line : testing::LogTexts(folder.Path(), "Dev")) text += line + "\n";
  // The failed bulk read, the command that issued it, its close and the failed halt clear of the
  // pipe reset each leave their own line.
  EXPECT_NE(text.find("Error:RKU_Read-->BulkIn failed,bRet=0,err=5,size=512,read=0"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Error:RKU_ReadVendorRpmb-->RKU_Read failed"), std::string::npos);
  EXPECT_NE(text.find("Error:RKU_ReadVendorRpmb-->RKU_Close return"), std::string::npos);
  EXPECT_NE(text.find("ERROR:RKU_ResetPipe-->ClearHalt failed,err=1"), std::string::npos);
}

}  // namespace
}  // namespace tessel
