// Recording an emulator session and serving it back.
#include <gtest/gtest.h>

#include "emu_test_host.h"
#include "platform/usb_record.h"
#include "testing/temp_folder.h"

namespace tessel::emu {
namespace {

using namespace emutest;
using platform::UsbLocation;
using platform::UsbStatus;

// Everything one session observes, so a recorded run and a replayed run can be compared field by
// field. changes holds the layer and the arrival flag of each hot-plug callback.
struct SessionResult {
  std::vector<std::pair<std::string, bool>> changes;
  std::string controllers;
  int ports = 0;
  platform::UsbPortInfo port;
  std::string product;
  Result capability;
  Result read;
};

// A short session like `tessel device info`: walk, open, two commands. The
// change subscription stays with the host, so `s` must outlive it.
void RunSession(platform::UsbHost& host, SessionResult& s, uint32_t tag = 0x01020304) {
  // Subscribing first lets any change event delivered during or after the session reach s.changes,
  // including the unplug that follows the last call.
  host.Subscribe([&](const UsbLocation& w, bool arrived) { s.changes.emplace_back(w.ToLayer(), arrived); });
  for (const auto& c : host.Controllers()) s.controllers += c.rootHubName + ";";
  s.ports = host.HubPortCount(UsbLocation{1, {}});
  host.QueryPort(UsbLocation{1, {}}, 2, s.port);
  host.ReadString(UsbLocation{1, {2}}, 2, s.product);
  std::unique_ptr<platform::UsbDeviceHandle> h;
  // If the open fails, both exchanges and ClearHalt are skipped, and capability and read keep
  // their default values.
  if (host.Open(UsbLocation{1, {2}}, platform::UsbHost::kFirstBulkInterface, h) != UsbStatus::kOk) return;
  // The two command wrappers carry tag and tag + 1. A different starting tag therefore makes the
  // replayed bytes differ from the recorded ones.
  s.capability = Exchange(*h, {0xAA, 0, 0, 0, 8}, {}, 13, tag);
  s.read = Exchange(*h, {0x14, 0, 0, 1, 512}, {}, 512, tag + 1);
  h->ClearHalt();
}

// Each test gets its own temporary folder. path can use folder because members are initialized in
// declaration order.
class RecordReplayTest : public ::testing::Test {
 protected:
  testing::TempFolder folder;
  const std::string path = folder / "session.jsonl";
};

TEST_F(RecordReplayTest, ReplayServesTheRecordedSession) {
  SessionResult recorded;
  {
    auto bus = MakeBus(0);
    // The raw pointer keeps access to the bus after ownership moves into the recorder, so the test
    // can still plug and unplug devices.
    EmulatedBus* raw = bus.get();
    auto device = MakeDevice();
    // Known content at the start of storage lets the replayed read be compared against exact
    // bytes.
    device->Storage().Write(0, std::vector<uint8_t>(512, 0x3C));
    platform::RecordingUsbHost recorder(std::move(bus), path);
    ASSERT_TRUE(recorder.ok());
    ASSERT_TRUE(PlugReady(*raw, UsbLocation{1, {2}}, device));
    // The device is plugged before RunSession subscribes, so its arrival never reaches changes.
    // Only the later unplug does, as the last check below expects.
    raw->WaitQuiet(testing::kHangGuardMs);
    RunSession(recorder, recorded);
    ASSERT_TRUE(recorded.read.cswValid);
    raw->Unplug(UsbLocation{1, {2}});  // a change event after the last call
  }

  // The recorder and the bus were destroyed at the closing brace above, before the replay reads
  // the file.
  SessionResult replayed;
  platform::ReplayUsbHost replay(path);
  ASSERT_TRUE(replay.ok()) << replay.Error();
  RunSession(replay, replayed);
  EXPECT_EQ(replay.Mismatch(), "");
  EXPECT_TRUE(replay.Finished());
  // The replay is built from the file alone, with no bus of its own, so these values can only come
  // from the recording.
  EXPECT_EQ(replayed.controllers, "USB#ROOT_HUB20#1;");
  EXPECT_EQ(replayed.ports, 4);
  EXPECT_EQ(replayed.port.device.vid, recorded.port.device.vid);
  EXPECT_EQ(replayed.port.device.interfaces.size(), 1u);
  EXPECT_EQ(replayed.port.device.interfaces[0].endpoints[0].address, 0x81);
  EXPECT_EQ(replayed.product, "Tessel");
  EXPECT_EQ(replayed.capability.in, recorded.capability.in);
  EXPECT_EQ(replayed.read.in, std::vector<uint8_t>(512, 0x3C));
  EXPECT_TRUE(replayed.read.cswValid);
  EXPECT_EQ(replayed.changes, (std::vector<std::pair<std::string, bool>>{{"1-2", false}}));
}

TEST_F(RecordReplayTest, AChangedRequestIsReportedWithBothRequests) {
  SessionResult recorded, s;
  {
    auto bus = MakeBus(0);
    EmulatedBus* raw = bus.get();
    platform::RecordingUsbHost recorder(std::move(bus), path);
    ASSERT_TRUE(PlugReady(*raw, UsbLocation{1, {2}}, MakeDevice()));
    raw->WaitQuiet(testing::kHangGuardMs);
    RunSession(recorder, recorded);
  }
  platform::ReplayUsbHost replay(path);
  ASSERT_TRUE(replay.ok());
  RunSession(replay, s, 0x0A0B0C0D);  // another tag in the first wrapper
  // The first changed request, the capability command's wrapper, is refused with kOther. The
  // mismatch text then shows the expected and actual requests with their bytes in hex.
  EXPECT_EQ(s.capability.out, UsbStatus::kOther);
  const std::string m = replay.Mismatch();
  EXPECT_NE(m.find("expected: BulkOut"), std::string::npos) << m;
  EXPECT_NE(m.find("actual:   BulkOut"), std::string::npos) << m;
  EXPECT_NE(m.find("5553424304030201"), std::string::npos) << m;  // recorded wrapper: signature, tag
  EXPECT_NE(m.find("555342430d0c0b0a"), std::string::npos) << m;  // the new one
  EXPECT_FALSE(replay.Finished());
  std::unique_ptr<platform::UsbDeviceHandle> h;
  EXPECT_EQ(replay.Open(UsbLocation{1, {2}}, 0, h), UsbStatus::kOther);  // the session stays broken
}

// WrapForRecording chooses by environment variable. TESSEL_USB_RECORD gives a recorder around the
// host, TESSEL_USB_REPLAY gives a replay of the file, and with neither set the host is returned as
// it is.
TEST_F(RecordReplayTest, EnvironmentSelectsRecordingOrReplay) {
  std::unique_ptr<platform::UsbHost> wrapped;
  {
    const testing::ScopedEnv record("TESSEL_USB_RECORD", path.c_str());
    wrapped = platform::WrapForRecording(MakeBus(0));
    EXPECT_NE(dynamic_cast<platform::RecordingUsbHost*>(wrapped.get()), nullptr);
    // One Controllers call is recorded, which gives the replay below exactly one call to serve.
    wrapped->Controllers();
    wrapped.reset();
  }
  {
    const testing::ScopedEnv replayFrom("TESSEL_USB_REPLAY", path.c_str());
    std::string error;
    wrapped = platform::WrapForRecording(MakeBus(0), &error);
    auto* replay = dynamic_cast<platform::ReplayUsbHost*>(wrapped.get());
    ASSERT_NE(replay, nullptr) << error;
    EXPECT_EQ(wrapped->Controllers().size(), 1u);
    EXPECT_TRUE(replay->Finished());

    testing::WriteBytes(path, "{\"call\":\"Controllers\"}\nnot json\n");
    wrapped = platform::WrapForRecording(MakeBus(0), &error);
    EXPECT_EQ(wrapped, nullptr);  // an unusable recording never falls back to the real host
    EXPECT_NE(error.find(":1: not a recorded USB call"), std::string::npos) << error;
  }

  // The ScopedEnv guards have gone out of scope, so neither variable is set and the emulated bus
  // comes back unwrapped.
  EXPECT_NE(dynamic_cast<EmulatedBus*>(platform::WrapForRecording(MakeBus(0)).get()), nullptr);
}

}  // namespace
}  // namespace tessel::emu
