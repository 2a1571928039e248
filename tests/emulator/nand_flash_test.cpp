#include <gtest/gtest.h>

#include <cstring>

#include "emu_test_host.h"
#include "emulator/nand_flash.h"
#include "emulator/spare_bch.h"

namespace tessel::emu {
namespace {

using namespace emutest;
using R = NandFlash::Result;

// 2 chip selects x 64 blocks of 16 sectors, 4-sector pages (no tail); chip 1 has bad block 3.
NandGeometry Small(uint32_t pageSectors = 4) { return {0x03, 64, 16, pageSectors}; }

std::vector<uint8_t> Units(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n * NandFlash::kSectorBytes);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
  return v;
}

TEST(NandFlash, EraseProgramReadAcrossBlocksAndChips) {
  NandFlash nand(Small(), {{1, 3}});
  std::vector<uint8_t> back(3 * NandFlash::kSectorBytes);
  ASSERT_EQ(nand.Read(5, 3, back), R::kOk);
  EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t b) { return b == 0xFF; }));  // blank reads erased

  const auto data = Units(3, 1);
  ASSERT_EQ(nand.Write(15, 3, data), R::kOk);  // last sector of block 0, two of block 1
  ASSERT_EQ(nand.Read(15, 3, back), R::kOk);
  EXPECT_EQ(back, data);
  EXPECT_FALSE(nand.IsErased(0, 0));

  ASSERT_EQ(nand.Erase(0, 1, 1, false), R::kOk);  // block 1 only
  ASSERT_EQ(nand.Read(15, 3, back), R::kOk);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 528, back.begin()));
  EXPECT_TRUE(std::all_of(back.begin() + 528, back.end(), [](uint8_t b) { return b == 0xFF; }));

  // Chip select 1 starts at sector 64 x 16; its block 3 is bad.
  const uint32_t chip1 = 64 * 16;
  EXPECT_EQ(nand.Write(chip1 + 3 * 16, 1, Units(1, 2)), R::kBadBlock);
  EXPECT_EQ(nand.Write(chip1 + 4 * 16, 1, Units(1, 2)), R::kOk);
  EXPECT_EQ(nand.Erase(1, 2, 3, true), R::kBadBlock);  // a factory bad block survives even a forced erase
  EXPECT_TRUE(nand.IsErased(1, 4));                     // the good ones in the range were erased

  // Beyond the flash, a run past the chip's end, an unpopulated chip select.
  EXPECT_EQ(nand.Read(2 * chip1, 1, back), R::kOutOfRange);
  EXPECT_EQ(nand.Write(chip1 - 1, 2, Units(2, 0)), R::kOutOfRange);
  EXPECT_EQ(nand.Erase(2, 0, 1, false), R::kOutOfRange);
  EXPECT_EQ(nand.Erase(0, 63, 2, false), R::kOutOfRange);
}

TEST(NandFlash, GrownBadBlocksAndTheBadBlockMap) {
  NandFlash nand(Small(), {{0, 9}});
  nand.MarkBad(0, 12);
  std::array<uint8_t, 64> map{};
  EXPECT_TRUE(nand.BadBlockMap(0, 8, 512, map));
  EXPECT_EQ(map[0], 0x12);  // blocks 9 and 12 = first + 1 and first + 4
  EXPECT_EQ(std::count_if(map.begin(), map.end(), [](uint8_t b) { return b != 0; }), 1);  // beyond the chip: good
  EXPECT_EQ(nand.Erase(0, 12, 1, false), R::kBadBlock);  // a normal erase keeps a grown bad block
  EXPECT_EQ(nand.Erase(0, 12, 1, true), R::kOk);         // a forced one takes it back
  EXPECT_FALSE(nand.IsBad(0, 12));
  EXPECT_FALSE(nand.BadBlockMap(1, 0, 512, map));
  EXPECT_TRUE(nand.BadBlockMap(2, 0, 8, map));  // no chip 2: all bad
  EXPECT_EQ(map[0], 0xFF);
}

TEST(NandFlash, StrictProgrammingNeedsErasedPages) {
  NandFlash nand(Small(), {}, true);
  const auto a = Units(1, 7), b = Units(1, 99);
  ASSERT_EQ(nand.Write(0, 1, a), R::kOk);
  EXPECT_EQ(nand.Write(0, 1, b), R::kNotErased);
  std::vector<uint8_t> back(528);
  nand.Read(0, 1, back);
  for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], a[i] & b[i]) << i;  // bits only cleared
  nand.Erase(0, 0, 1, false);
  EXPECT_EQ(nand.Write(0, 1, b), R::kOk);
}

TEST(NandFlash, CountsTailAccessesAndWritesWithoutParity) {
  NandFlash nand(Small(8), {});  // 8-sector pages: 8 valid sectors per 16-sector block
  std::vector<uint8_t> erased(528, 0xFF);
  EXPECT_EQ(nand.Write(0, 1, erased), R::kOk);  // all 0xFF is a valid code word
  EXPECT_EQ(nand.BadParityWrites(), 0u);
  EXPECT_EQ(nand.Write(1, 1, Units(1, 3)), R::kOk);
  EXPECT_EQ(nand.BadParityWrites(), 1u);
  std::vector<uint8_t> back(2 * 528);
  nand.Read(7, 2, back);  // sector 8 of block 0 is in its tail
  EXPECT_EQ(nand.TailAccesses(), 1u);
}

// The wire: bad-block test, raw write and read with spare bytes, erase, faults.
TEST(NandFlash, RawCommandsOnTheWire) {
  auto bus = MakeBus();
  RockusbProfile p;
  RockusbProfile::Builtin("nand", p);
  p.badBlocks = {{0, 2}, {0, 7}};
  auto device = std::make_shared<RockusbDevice>(p);
  const platform::UsbLocation at{1, {1}};
  ASSERT_TRUE(PlugReady(*bus, at, device));
  std::unique_ptr<platform::UsbDeviceHandle> h;
  ASSERT_EQ(bus->Open(at, platform::UsbHost::kFirstBulkInterface, h), platform::UsbStatus::kOk);

  auto r = Exchange(*h, {0x03, 0, 0, 512, 64}, {}, 64);
  ASSERT_TRUE(r.cswValid);
  EXPECT_EQ(r.csw.status, 1);  // some bad
  ASSERT_EQ(r.in.size(), 64u);
  EXPECT_EQ(r.in[0], 0x84);    // blocks 2 and 7

  const auto data = Units(4, 5);
  r = Exchange(*h, {0x05, 0, 256, 4, 4 * 528}, data);  // block 1
  ASSERT_TRUE(r.cswValid);
  EXPECT_EQ(r.csw.status, 0);
  r = Exchange(*h, {0x04, 0, 256, 4, 4 * 528}, {}, 4 * 528);
  EXPECT_EQ(r.in, data);
  EXPECT_EQ(Exchange(*h, {0x05, 0, 2 * 256, 1, 528}, Units(1, 0)).csw.status, 1);  // bad block 2

  // Erase: a range over a bad block reports it (status 1) and erases the rest.
  r = Exchange(*h, {0x06, 0, 1, 2});
  EXPECT_EQ(r.csw.status, 1);
  r = Exchange(*h, {0x04, 0, 256, 1, 528}, {}, 528);
  EXPECT_TRUE(std::all_of(r.in.begin(), r.in.end(), [](uint8_t b) { return b == 0xFF; }));

  // A program failure turns the block bad; the next bad-block test shows it.
  FaultRule f = F(FaultKind::kProgramFail, 0x05);
  f.ranged = true;
  f.first = 3 * 256;
  f.last = 4 * 256 - 1;
  device->Faults().Add(f);
  EXPECT_EQ(Exchange(*h, {0x05, 0, 256, 1, 528}, Units(1, 0)).csw.status, 0);  // outside the range
  EXPECT_EQ(Exchange(*h, {0x05, 0, 3 * 256 + 4, 1, 528}, Units(1, 0)).csw.status, 1);
  r = Exchange(*h, {0x03, 0, 0, 512, 64}, {}, 64);
  EXPECT_EQ(r.in[0], 0x8C);  // 2, 3, 7

  // A read error answers with the status wrapper alone.
  r = Exchange(*h, {0x04, 0, 524288, 1, 528}, {}, 528);
  EXPECT_EQ(r.in.size(), 13u);
}

}  // namespace
}  // namespace tessel::emu
