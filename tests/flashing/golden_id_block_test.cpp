// The ID block pinned by bytes that no builder of ours made: the four header
// sectors and the loader code, written here field by field from the published
// sector tables, with checksums and scrambling of the test's own. The host must
// write exactly them on a blank NAND device, and the device's boot code and
// the host must read every field of them back.
#include <gtest/gtest.h>

#include <cstring>

#include "checkers/device_checkers.h"
#include "emulator/spare_bch.h"
#include "flash_rig.h"
#include "image/le_bytes.h"
#include "testing/reference_checksums.h"

namespace tessel::testing {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kSector = 512;

// ---- Checksums and scrambling as their definitions read -----------------------

uint16_t BitwiseXmodem(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint16_t(p[i] << 8);
    for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? uint16_t(crc << 1 ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

// RC4 over one 512-byte block, the key schedule restarted for it.
void Rc4(uint8_t* p, const uint8_t (&key)[16]) {
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = uint8_t(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % 16]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  for (size_t n = 0, i = 0, j = 0; n < kSector; ++n) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    p[n] ^= s[(s[i] + s[j]) & 0xFF];
  }
}
const uint8_t kFamilyKey[16] = {0x7C, 0x4E, 0x03, 0x04, 0x55, 0x05, 0x09, 0x07,
                                0x2D, 0x2C, 0x7B, 0x38, 0x17, 0x0D, 0x17, 0x11};

void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, uint16_t(v));
  Put16(p + 2, uint16_t(v >> 16));
}

Bytes Pattern(size_t n, uint8_t mul, uint8_t add) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * mul + add);
  return v;
}

// ---- The golden ID block --------------------------------------------------------

const Bytes kFlashData = Pattern(30, 7, 3);
const Bytes kFlashBoot = Pattern(40, 11, 4);

// What varies between a first flash and a later one.
struct History {
  uint16_t upgradeCounter = 1;
  uint16_t previousVersion = 0;
  Bytes sector2Middle;   // bytes 18-490 of sector 2
  uint16_t customOffset = 0, customLength = 0;
  Bytes sector3 = Bytes(kSector, 0);
};

// On a raw NAND device of 524288 sectors (blocks of 256, pages of 4, ECC 16,
// access time 40) answering the chip information "A023": copies in blocks 0-4,
// a loader 2.45 of 2024-05-01 with the RC4 flag and code of 30 and 40 bytes
// (D = B = 4 sectors). Sectors 0, 2 and 3 scrambled, as the copy lies on flash.
Bytes GoldenIdBlock(const History& h) {
  Bytes idb(12 * kSector, 0);
  uint8_t* s0 = &idb[0];
  uint8_t* s1 = &idb[kSector];
  uint8_t* s2 = &idb[2 * kSector];
  uint8_t* s3 = &idb[3 * kSector];
  Put32(s0 + 0, 0x0FF0AA55);
  Put32(s0 + 8, 1);    // RC4 flag
  Put16(s0 + 12, 4);   // first boot code at sector 4
  Put16(s0 + 14, 4);
  Put16(s0 + 506, 4);  // D
  Put16(s0 + 508, 8);  // D + B

  Put16(s1 + 0, 12);   // reserved blocks: copy 4 at block 4
  std::memcpy(s1 + 10, "RK28", 4);
  Put16(s1 + 18, 0x2024);   // year, BCD
  Put16(s1 + 20, 0x0501);   // month and day, BCD
  Put16(s1 + 22, 0x0245);   // loader version
  Put16(s1 + 24, h.previousVersion);
  Put16(s1 + 26, h.upgradeCounter);
  Put32(s1 + 484, 524288);  // flash sectors
  s1[489] = 40;             // access time
  Put16(s1 + 490, 256);     // sectors per block
  s1[492] = 4;              // sectors per page
  s1[493] = 16;             // ECC bits
  for (uint16_t copy = 0; copy < 5; ++copy) Put16(s1 + 502 + 2 * copy, copy);

  std::memcpy(s3, h.sector3.data(), kSector);
  Put16(s2 + 0, 16);
  std::memcpy(s2 + 2, "A023", 4);
  if (!h.sector2Middle.empty()) std::memcpy(s2 + 18, h.sector2Middle.data(), 473);
  std::memcpy(s2 + 491, "VC", 2);
  Put16(s2 + 494, BitwiseXmodem(s0, kSector));
  Put16(s2 + 496, BitwiseXmodem(s1, kSector));
  std::memcpy(&idb[4 * kSector], kFlashData.data(), kFlashData.size());  // no whole block: stays plain
  std::memcpy(&idb[8 * kSector], kFlashBoot.data(), kFlashBoot.size());
  Put32(s2 + 498, BitwiseLoaderCrc(&idb[4 * kSector], 8 * kSector));
  Put16(s2 + 502, h.customOffset);
  Put16(s2 + 504, h.customLength);
  std::memcpy(s2 + 506, "CRC", 3);
  Put16(s2 + 510, BitwiseXmodem(s3, kSector));
  for (uint8_t* s : {s0, s2, s3}) Rc4(s, kFamilyKey);
  return idb;
}

constexpr const char* kNand = R"("profile": "nand")";

// A loader file with the golden code, and its ".bin" path.
std::string GoldenLoaderFile(const TempFolder& folder) {
  LoaderSpec spec = TestLoader();
  spec.rc4 = true;
  spec.loaderEntries = {{"FlashData", {kFlashData, {}}, 0, 0}, {"FlashBoot", {kFlashBoot, {}}, 0, 0}};
  const std::string path = folder / "golden-loader.bin";
  std::string error;
  EXPECT_TRUE(WriteLoaderFile(spec, path, &error)) << error;
  return path;
}

// The data bytes of `sectors` sectors from the start of a block.
Bytes BlockData(emu::RockusbDevice& device, uint32_t block, uint32_t sectors) {
  std::vector<uint8_t> units(sectors * emu::NandFlash::kSectorBytes);
  EXPECT_EQ(device.Nand().Read(block * 256, sectors, units), emu::NandFlash::Result::kOk);
  Bytes data;
  for (uint32_t i = 0; i < sectors; ++i)
    data.insert(data.end(), units.begin() + long(i * emu::NandFlash::kSectorBytes),
                units.begin() + long(i * emu::NandFlash::kSectorBytes + kSector));
  return data;
}

TEST(GoldenIdBlock, HostWritesTheGoldenBytesOnABlankNandDevice) {
  FlashRig rig(SceneText(std::string(R"({"layer": "1-1", "state": "rom", )") + kNand + "}"));
  ASSERT_TRUE(rig.Open(GoldenLoaderFile(rig.folder)));
  const FlashJobResult result = rig.Flash();
  ASSERT_TRUE(result.ok) << result.error << "\n" << rig.LogText();
  const Bytes golden = GoldenIdBlock({});
  for (uint32_t block = 0; block < 5; ++block) {
    SCOPED_TRACE("copy in block " + std::to_string(block));
    const Bytes copy = BlockData(rig.Device(), block, 12);
    for (size_t i = 0; i < golden.size(); ++i)
      ASSERT_EQ(copy[i], golden[i]) << "first difference in sector " << i / kSector << " at offset " << i % kSector;
  }
}

// The golden block with records and an older sector 2 in the device's flash:
// the boot code reads its fields; the host keeps its records, the custom data
// place and the rest of sector 2, counts the upgrade and names the loader it
// replaces.
TEST(GoldenIdBlock, DeviceAndHostReadTheGoldenFields) {
  History h;
  h.upgradeCounter = 6;
  h.previousVersion = 0x0233;
  h.sector2Middle = Pattern(473, 3, 9);
  h.customOffset = 62;
  h.customLength = 20;
  h.sector3[0] = 9;
  std::memcpy(&h.sector3[2], "GOLDEN-SN", 9);
  std::memcpy(&h.sector3[62], "custom data of twenty", 20);
  h.sector3[505] = 6;
  std::memcpy(&h.sector3[506], "\x02\x11\x22\x33\x44\x55", 6);
  const Bytes golden = GoldenIdBlock(h);

  FlashRig rig(SceneText(std::string(R"({"layer": "1-1", "state": "loader", "idBlock": false, "boot": "strict", )") +
                         kNand + "}"));
  auto& device = rig.Device();
  for (uint32_t block = 0; block < 5; ++block) {
    Bytes units(12 * emu::NandFlash::kSectorBytes, 0xFF);
    for (size_t i = 0; i < 12; ++i) {
      uint8_t* unit = &units[i * emu::NandFlash::kSectorBytes];
      std::memcpy(unit, &golden[i * kSector], kSector);
      unit[kSector + 2] = i == 0 ? 0x69 : 0xFF;
      const auto parity = emu::SpareBch::Parity(std::span<const uint8_t, 515>(unit, 515));
      std::memcpy(unit + kSector + 3, parity.data(), parity.size());
    }
    ASSERT_EQ(device.Nand().Write(block * 256, 12, units), emu::NandFlash::Result::kOk);
  }

  // The boot code: every field where the tables put it, and a copy it boots from.
  const emu::IdBlockHeader header = emu::DecodeIdBlockHeader(std::span(golden).first(4 * kSector), kDefaultIdbRc4Key);
  EXPECT_TRUE(header.tag && header.rk28 && header.rc4 && header.vcTag && header.crcTag);
  EXPECT_EQ(header.bootOffset0, 4);
  EXPECT_EQ(header.bootOffset1, 4);
  EXPECT_EQ(header.dataSectors, 4);
  EXPECT_EQ(header.loaderSectors, 8);
  EXPECT_EQ(header.reservedBlocks, 12);
  EXPECT_EQ(header.upgradeCounter, 6);
  EXPECT_EQ(header.extOffset, 0);
  EXPECT_EQ(header.extSectors, 0);
  EXPECT_EQ(header.positions, (std::array<uint16_t, 5>{0, 1, 2, 3, 4}));
  EXPECT_EQ(header.LengthSectors(), 12u);
  EXPECT_TRUE(std::equal(h.sector3.begin(), h.sector3.end(), header.sector[3].begin()));
  EXPECT_TRUE(device.Bootable());  // strict: CRCs, loader CRC and spare parity all hold

  // The host: a new ID block from the package's loader over it.
  const TestPackage pkg = BuildTestPackage(rig.folder.Path());
  ASSERT_TRUE(rig.Open(pkg.path));
  const FlashJobResult result = rig.Flash();
  ASSERT_TRUE(result.ok) << result.error << "\n" << rig.LogText();
  emu::check::IdBlockExpect expect;
  expect.loaderFile = pkg.loaderFile;
  expect.upgradeCounter = 7;
  expect.previousLoaderVersion = 0x0245;
  const auto idb = emu::check::CheckIdBlock(rig.Device(), expect);
  ASSERT_TRUE(idb.Ok()) << idb.Text();
  const auto& now = idb.copies.front().header;
  EXPECT_TRUE(std::equal(h.sector2Middle.begin(), h.sector2Middle.end(), now.sector[2].begin() + 18));
  EXPECT_EQ(le::Get16(&now.sector[2][502]), 62);
  EXPECT_EQ(le::Get16(&now.sector[2][504]), 20);
  EXPECT_TRUE(std::equal(h.sector3.begin(), h.sector3.end(), now.sector[3].begin()));
}

}  // namespace
}  // namespace tessel::testing
