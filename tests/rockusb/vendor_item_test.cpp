/*
 * Checks ReadSerialNumber against one scripted Rockusb device that is asked three things in turn:
 * a ready check, a capability query and one item read. Each exchange is an outgoing command, an
 * optional reply and a status. The table test decodes the third command to see which read form the
 * capability byte chose, and checks the returned code and serial. The second test shows that a
 * busy status ends the call after one command.
 */
#include "rockusb/vendor_item.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fakes/scripted_usb_host.h"
#include "rockusb/rk_usb_comm.h"

namespace tessel {
namespace {

using fakes::ScriptedUsbHost;
using fakes::Step;
using Bytes = std::vector<uint8_t>;

const char* kPath = "usb:1-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

// An item buffer of `size` bytes: {id, 0, data size, 0, data}.
Bytes Item(uint16_t id, uint16_t dataSize, const std::string& text, size_t size) {
  Bytes b(size, 0);
  b[0] = static_cast<uint8_t>(id);
  b[1] = static_cast<uint8_t>(id >> 8);
  b[4] = static_cast<uint8_t>(dataSize);
  b[5] = static_cast<uint8_t>(dataSize >> 8);
  std::memcpy(b.data() + 8, text.data(), std::min(text.size(), size - 8));
  return b;
}

struct SerialCase {
  const char* name;
  uint8_t capability0;
  Bytes reply;
  int result;
  std::string serial;
  uint8_t opcode;  // of the item read
};

TEST(VendorItem, SerialNumberIsReadAndChecked) {
  // The first reply declares 12 data bytes that end in a NUL, with an 'x' after them; the expected
  // serial stops at the NUL.
  const SerialCase cases[] = {
      {"vendor storage", 0x10, Item(1, 12, std::string("TS2024A0001\0x", 13), 1024), kVendorItemOk,
       "TS2024A0001", 0x27},
      {"block form without the capability", 0x01, Item(1, 6, "KV0042", 1024), kVendorItemOk,
       "KV0042", 0x14},
      {"other item answered", 0x10, Item(2, 6, "KV0042", 1024), kVendorItemIdMismatch, "", 0x27},
      {"item larger than the buffer", 0x10, Item(1, 600, "KV0042", 1024), kVendorItemTooLarge, "",
       0x27},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUsbHost host;
    host.AddController(1, "USB#ROOT_HUB20#1", 2);
    auto& dev = host.Plug({1, {1}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0201));
    dev.Expect(Step::Out()).Expect(Step::Status(0));  // ready
    dev.Expect(Step::Out()).Expect(Step::In({c.capability0, 0, 0, 0, 0, 0, 0, 0})).Expect(Step::Status(0));
    dev.Expect(Step::Out()).Expect(Step::In(c.reply)).Expect(Step::Status(0));
    CRKUsbComm comm(host, nullptr);
    // Starts non-empty so the checks show that success replaces it and each failing case leaves it
    // empty.
    std::string serial = "old";
    EXPECT_EQ(ReadSerialNumber(comm, kPath, serial, nullptr), c.result);
    EXPECT_EQ(serial, c.serial);
    EXPECT_EQ(dev.Pending(), 0u);

    const auto sent = host.OutTransfers();
    ASSERT_EQ(sent.size(), 3u);
    CommandBlockWrapper w;
    // sent[2] is the item read; sent[0] and sent[1] are the ready check and the capability query.
    ASSERT_TRUE(CommandBlockWrapper::Decode(sent[2], w));
    EXPECT_EQ(w.Opcode(), c.opcode);
    EXPECT_EQ(w.dataTransferLength, 1024u);
    // Capability byte 0x01 leads to opcode 0x14, checked through address, count and block[1]; 0x10
    // leads to 0x27, which carries the item id and area in the block.
    if (c.opcode == 0x14) {
      EXPECT_EQ(w.Address(), 0xFFF00001u);
      EXPECT_EQ(w.Count(), 2u);
      EXPECT_EQ(w.block[1], 1);
    } else {
      EXPECT_EQ(w.block[3], 1);  // item id
      EXPECT_EQ(w.block[5], 0);  // area
    }
  }
}

TEST(VendorItem, DeviceThatIsNotReadyIsNotAskedFurther) {
  ScriptedUsbHost host;
  host.AddController(1, "USB#ROOT_HUB20#1", 2);
  auto& dev = host.Plug({1, {1}}, ScriptedUsbHost::RockusbInfo(0x2207, 0x350A, 0x0201));
  // Status 1 ends the call before any capability query, so only one command goes out.
  dev.Expect(Step::Out()).Expect(Step::Status(1));  // busy
  CRKUsbComm comm(host, nullptr);
  std::string serial;
  EXPECT_EQ(ReadSerialNumber(comm, kPath, serial, nullptr), kVendorItemNotReady);
  EXPECT_EQ(host.OutTransfers().size(), 1u);
}

}  // namespace
}  // namespace tessel
