/*
 * Checks CreateUidRecord's layout: an 8-byte head from the prefix, the time's low 32 bits at 8, a
 * version-4 GUID in bytes 12-27, and a CRC-16 CCITT of bytes 0-27 at 28.
 */
#include "flashing/uid_record.h"

#include <gtest/gtest.h>

#include "image/checksums.h"
#include "image/le_bytes.h"

namespace tessel {
namespace {

TEST(UidRecord, PrefixTimeGuidAndCrcInTheirPlaces) {
  uint8_t next = 0xA0;
  const auto counting = [&next] { return next++; };
  const struct {
    const char* prefix;
    std::vector<uint8_t> head;  // bytes 0..7
    uint8_t firstGuidByte;
  } cases[] = {
      {"TSL", {'T', 'S', 'L', 0xA0, 0xA1, 0xA2, 0xA3, 0xA4}, 0xA5},
      {"KORVAN-LINE-7", {'K', 'O', 'R', 'V', 'A', 'N', '-', 'L'}, 0xA0},
  };
  // With TSL the byte source also fills bytes 3-7 (A0-A4), so the GUID starts at A5; a long prefix
  // is cut to 8 bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    next = 0xA0;
    const UidRecord r = CreateUidRecord(c.prefix, 0x1234567890ull, counting);
    EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 8), c.head);
    EXPECT_EQ(le::Get32(&r[8]), 0x34567890u);  // the low 32 bits
    EXPECT_EQ(r[12], c.firstGuidByte);
    EXPECT_EQ(r[19] >> 4, 4);        // version 4 in Data3's high byte
    EXPECT_EQ(r[20] & 0xC0, 0x80);   // variant bits of Data4
    EXPECT_EQ(le::Get16(&r[28]), Crc16Ccitt(r.data(), 28));
  }
}

TEST(UidRecord, TwoRecordsDifferInTheirGuid) {
  // Without a byte source, equal prefix and time still give different GUIDs.
  const UidRecord a = CreateUidRecord("TSL", 100), b = CreateUidRecord("TSL", 100);
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 12, a.begin() + 28), std::vector<uint8_t>(b.begin() + 12, b.begin() + 28));
}

}  // namespace
}  // namespace tessel
