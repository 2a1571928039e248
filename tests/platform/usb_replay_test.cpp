// Replay of a recording that was edited by hand or damaged: values of the
// wrong shape are ignored, never trusted.
#include <gtest/gtest.h>

#include "platform/usb_record.h"
#include "testing/temp_folder.h"

namespace tessel::platform {
namespace {

// Array elements that are no objects, and a count larger than the data sent.
constexpr char kOddRecording[] =
    R"({"call":"Controllers","request":{},"response":{"controllers":[1,{"bus":2,"rootHubName":"USB#ROOT_HUB20#2"}]}})"
    "\n"
    R"({"call":"QueryPort","request":{"hub":"2","port":1},"response":{"status":"ok","connected":true,)"
    R"("device":{"vid":8711,"interfaces":["x",{"number":1,"endpoints":[3,{"address":129,"type":2}]}]}}})"
    "\n"
    R"({"call":"ReadString","request":{"device":"2-1","index":2},"response":{"status":"ok","text":7}})"
    "\n"
    R"({"call":"Open","request":{"device":"2-1","interface":-1},"response":{"status":"ok","handle":1}})"
    "\n"
    R"({"call":"BulkOut","request":{"handle":1,"timeout":100,"data":"0102"},"response":{"status":"ok","transferred":4096}})"
    "\n"
    R"({"call":"BulkIn","request":{"handle":1,"timeout":100,"length":4},"response":{"status":"ok","data":"0a0b0c0d0e0f"}})"
    "\n"
    R"({"call":"Close","request":{"handle":1},"response":{}})"
    "\n";

TEST(UsbReplay, ValuesOfTheWrongShapeAreIgnored) {
  testing::TempFolder folder;
  const std::string path = folder / "odd.jsonl";
  testing::WriteBytes(path, kOddRecording);
  // Loads the recording. ok() reports whether it could be read, and Error() says why not.
  ReplayUsbHost replay(path);
  ASSERT_TRUE(replay.ok()) << replay.Error();

  const auto controllers = replay.Controllers();
  // The first array element is a number, not an object, so only the controller on bus 2 is kept.
  ASSERT_EQ(controllers.size(), 1u);
  EXPECT_EQ(controllers[0].bus, 2);

  UsbPortInfo port;
  ASSERT_EQ(replay.QueryPort(UsbLocation{2, {}}, 1, port), UsbStatus::kOk);
  // The recorded vid 8711 is 0x2207. Interface "x" and endpoint 3 are skipped, which leaves
  // endpoint 129, that is 0x81.
  EXPECT_EQ(port.device.vid, 0x2207);
  ASSERT_EQ(port.device.interfaces.size(), 1u);
  ASSERT_EQ(port.device.interfaces[0].endpoints.size(), 1u);
  EXPECT_EQ(port.device.interfaces[0].endpoints[0].address, 0x81);

  std::string text = "old";
  EXPECT_EQ(replay.ReadString(UsbLocation{2, {1}}, 2, text), UsbStatus::kOk);
  // The recorded text is the number 7, not a string, so the output becomes empty instead of
  // keeping "old".
  EXPECT_EQ(text, "");

  std::unique_ptr<UsbDeviceHandle> handle;
  ASSERT_EQ(replay.Open(UsbLocation{2, {1}}, UsbHost::kFirstBulkInterface, handle), UsbStatus::kOk);
  const uint8_t out[2] = {1, 2};
  size_t transferred = 0;
  EXPECT_EQ(handle->BulkOut(out, transferred, 100), UsbStatus::kOk);
  EXPECT_EQ(transferred, 2u) << "a count beyond the data offered is cut";
  uint8_t in[4] = {};
  EXPECT_EQ(handle->BulkIn(in, transferred, 100), UsbStatus::kOk);
  EXPECT_EQ(transferred, 4u) << "recorded data beyond the buffer is cut";
  // The 6 recorded bytes are cut to the 4-byte buffer, so in[3] holds the fourth recorded byte,
  // 0x0D.
  EXPECT_EQ(in[3], 0x0D);
  // Dropping the handle plays the Close record. Finished holds only once every record has been
  // used, and otherwise Mismatch says what differed.
  handle.reset();
  EXPECT_TRUE(replay.Finished()) << replay.Mismatch();
}

}  // namespace
}  // namespace tessel::platform
