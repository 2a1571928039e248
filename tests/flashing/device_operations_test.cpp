// Single device operations whose requests and results the engine's callers
// rely on, against a fake transport: the spare parity, layer ids, the block
// map, ID-block reads across blocks, the loader framing, resets and the
// busy loops, and the pieces of the ID block.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_comm.h"
#include "flash_rig.h"
#include "flashing/idb_layout.h"
#include "flashing/rk_android_device.h"
#include "flashing/spare_ecc.h"
#include "image/checksums.h"
#include "image/le_bytes.h"

namespace tessel::testing {
namespace {

// The device with its state open to the tests.
class OpenDevice : public CRKAndroidDevice {
 public:
  // Without arguments every test gets the Loader1 descriptor. Its layer "1-1" is the text each
  // expected log line carries as "<LAYER 1-1>", so changing it means changing every Logged string
  // below.
  explicit OpenDevice(DeviceDescriptor d = Loader1()) : CRKAndroidDevice(d) {}
  static DeviceDescriptor Loader1() {
    DeviceDescriptor d;
    d.layer = "1-1";
    d.path = "usb:1-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    d.usbType = Loader;
    d.deviceType = kEmuChip;
    return d;
  }
  using CRKDevice::m_blockCount;
  using CRKDevice::m_blockState;
  using CRKDevice::m_chipSelectMap;
  using CRKDevice::m_chipInfo;
  using CRKDevice::m_flashSizeMb;
  using CRKDevice::m_idbPos;
  using CRKDevice::m_savedSector3;
  using CRKDevice::m_sectorsPerBlock;
  using CRKDevice::m_validSectorsPerBlock;
  using CRKDevice::m_cap;
  using CRKAndroidDevice::m_idbCopies;
  using CRKAndroidDevice::m_oldSector;
};

// A device bound to a fake transport, its log in a temporary folder.
struct Bound {
  // Members are built in the order they are declared, and folder is declared before log. The
  // folder therefore exists before the log file is opened in it under the name "Log", which Logged
  // later reads back.
  explicit Bound(const UpdateImage* image = nullptr) : log(folder.Path(), "Log", true) {
    // The device takes ownership of the FakeComm through SetObject. comm keeps only a raw pointer
    // for scripting and inspecting calls, and it stays valid as long as device lives.
    auto owned = std::make_unique<FakeComm>();
    comm = owned.get();
    device.SetObject(image, std::move(owned), &log);
    // Pauses are recorded instead of slept. Tests run at once and can assert exact waits, such as
    // the two 1000 ms pauses after a failed open.
    device.SetTiming({.sleep = [this](unsigned ms) { pauses.push_back(ms); }});
    // Only step, total, current and state are kept. The first argument of each report is dropped,
    // so tests cannot check it.
    device.SetProgressCallback([this](uint32_t, int step, uint64_t total, uint64_t current, int state) {
      reports.push_back({step, total, current, state});
    });
  }
  // Lines are compared whole and exactly, so an expected string must match byte for byte,
  // including a trailing space such as "err=-8 ".
  bool Logged(const std::string& line) const {
    for (const auto& l : LogTexts(folder.Path(), "Log"))
      if (l == line) return true;
    return false;
  }
  struct Report {
    int step;
    uint64_t total, current;
    int state;
    // Defaulted equality lets whole vectors of reports be compared with a single EXPECT_EQ.
    bool operator==(const Report&) const = default;
  };
  TempFolder folder;
  LogFile log;
  OpenDevice device;
  FakeComm* comm = nullptr;
  std::vector<unsigned> pauses;
  std::vector<Report> reports;
};

// A zero data block with this marker must give the listed parity. An all-0xFF block with an
// all-0xFF marker must give all-0xFF parity, so a page that was never written still checks as a
// valid code word.
TEST(SpareEcc, KnownParityAndAnErasedPageIsACodeWord) {
  uint8_t data[512] = {};
  const uint8_t marker[3] = {0xFF, 0xFF, 0x69};
  EXPECT_EQ(SpareEcc(data, marker),
            (SpareParity{0x7B, 0x35, 0x46, 0x57, 0x42, 0x0D, 0x60, 0x13, 0x84, 0x87, 0xA6, 0x0A, 0x7C}));
  std::memset(data, 0xFF, sizeof data);
  const uint8_t erased[3] = {0xFF, 0xFF, 0xFF};
  SpareParity ones;
  ones.fill(0xFF);
  EXPECT_EQ(SpareEcc(data, erased), ones);
}

// The reflected generator must hold the generator's 104 coefficients in reverse: coefficient i of
// g equals coefficient 103 - i of q. Bits 0 to 63 sit in lo and bits 64 to 103 in hi.
TEST(SpareEcc, ReflectedGeneratorMirrorsTheGenerator) {
  const Bits104 g = SpareEccGenerator(), q = SpareEccReflected();
  for (int i = 0; i < 104; ++i) {
    // For example, i = 70 reads bit 6 of g.hi, and its mirror j = 33 reads bit 33 of q.lo.
    const bool gi = i < 64 ? (g.lo >> i & 1) : (g.hi >> (i - 64) & 1);
    const int j = 103 - i;
    const bool qj = j < 64 ? (q.lo >> j & 1) : (q.hi >> (j - 64) & 1);
    EXPECT_EQ(gi, qj) << "coefficient of x^" << i;
  }
}

// Dashes are skipped and each digit character becomes one hex nibble, so "1-10" gives 0x110, not 1
// and 10. Nine digits still give only eight nibbles, 0x11111111, and an empty layer gives 0.
TEST(LayerId, DigitsReadAsHexNibbles) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"1-2-3", 0x123}, {"1-10", 0x110}, {"2", 0x2}, {"1-1-1-1-1-1-1-1-1", 0x11111111}, {"", 0}};
  for (const auto& [layer, id] : cases) EXPECT_EQ(CRKDevice::LayerIdOf(layer), id) << layer;
}

// FindFreeBlocks(start, count) returns the first start of count free entries, or 255 when none
// fits. A run may reach entry 48 but not 49: 46 + 3 covers 46 to 48, while 47 + 3 would need 49.
TEST(BlockMap, FreeRunsEndByEntry48) {
  OpenDevice d;
  EXPECT_EQ(d.FindFreeBlocks(46, 3), 46);
  EXPECT_EQ(d.FindFreeBlocks(47, 3), 255);
  EXPECT_EQ(d.FindFreeBlocks(48, 1), 48);
  EXPECT_EQ(d.FindFreeBlocks(49, 1), 255);
  d.m_blockState[1] = 1;
  // Entry 1 is marked used, so the runs 0–1 and 1–2 are both blocked and the first free pair
  // starts at 2.
  EXPECT_EQ(d.FindFreeBlocks(0, 2), 2);
}

// Only the first 16 of each block's 256 sectors are valid. Starting at sector 14 of block 3 leaves
// sectors 14 and 15 (2 sectors), and the other 3 are read from the start of block 4, sector 1024.
TEST(ReadMutilSector, ContinuesAtTheNextBlockAfterTheValidArea) {
  Bound b;
  b.device.m_sectorsPerBlock = 256;
  b.device.m_validSectorsPerBlock = 16;
  b.comm->readSector = [](uint32_t, uint16_t, std::span<uint8_t>) { return kRkSuccess; };
  std::vector<uint8_t> buffer(5 * kRawSectorBytes);
  EXPECT_EQ(b.device.ReadMutilSector(3 * 256 + 14, 5, buffer.data()), kRkSuccess);
  ASSERT_EQ(b.comm->calls.size(), 2u);
  EXPECT_EQ(b.comm->calls[0].address, 3u * 256 + 14);
  EXPECT_EQ(b.comm->calls[0].count, 2u);
  EXPECT_EQ(b.comm->calls[1].address, 4u * 256);
  EXPECT_EQ(b.comm->calls[1].count, 3u);
}

// A 64 GiB flash of 128 KiB blocks has 524288 blocks: 1024 windows of 512,
// 65536 bitmap bytes per chip select.
TEST(GetBlocksState, EveryWindowLandsInItsChipsBitmap) {
  Bound b;
  BlockStateReport report;
  b.device.SetBlockStateBuffer(&report);
  b.device.m_blockCount = 524288;
  b.device.m_chipSelectMap = 0x05;  // chip selects 0 and 2
  // Each chip select is scanned in windows of 512 blocks. The fake marks only the top bit of the
  // last byte of each chip's last window, and it ORs in cs so the two chips' bitmaps can be told
  // apart.
  b.comm->testBadBlock = [](uint8_t cs, uint32_t first, uint16_t count, std::span<uint8_t> bits) {
    // Windows of any other size, or bitmaps shorter than 64 bytes (512 bits), are refused. This
    // pins the window at 512 blocks and 64 bitmap bytes.
    if (count != 512 || bits.size() < 64) return kRkArgumentError;
    if (first == 524288 - 512) bits[63] = static_cast<uint8_t>(0x80 | cs);  // the last block of each chip
    // Every window answers kRkBlockFailed, yet GetBlocksState returns 0. The bitmap is taken as
    // the answer for this code, not treated as a failure.
    return kRkBlockFailed;
  };
  ASSERT_EQ(b.device.GetBlocksState(), 0);
  EXPECT_EQ(report.chipSelectMap, 0x05);
  EXPECT_EQ(report.blockCount, 524288u);
  EXPECT_EQ(report.bitmapBytesPerChip, 65536u);
  ASSERT_EQ(report.bitmap.size(), 2u * 65536);
  // 65535 is the last byte of the first chip's bitmap, 0x80 | 0.
  EXPECT_EQ(report.bitmap[65535], 0x80);
  // Chip select 2 fills the second 65536-byte slot and reads 0x82. Bitmaps are packed in the order
  // of the set bits of the map, not at the chip's own number.
  EXPECT_EQ(report.bitmap[2 * 65536 - 1], 0x82);
  // 1024 windows for each of 2 chip selects make 2048 calls. The final report counts windows, so
  // both total and current are 2048.
  EXPECT_EQ(b.comm->calls.size(), 2048u);
  EXPECT_EQ(b.reports.back(), (Bound::Report{kProgressTestBlock, 2048, 2048, kProgressFinal}));

  // A single failing window fails the whole scan with -1. The log carries the transport's code, -4
  // here.
  b.comm->testBadBlock = [](uint8_t, uint32_t, uint16_t, std::span<uint8_t>) { return kRkReadFailed; };
  EXPECT_EQ(b.device.GetBlocksState(), -1);
  EXPECT_TRUE(b.Logged("<LAYER 1-1> ERROR:GetBlocksState-->RKU_TestBadBlock failed,RetCode(-4)"));
}

// The reserved count of the ID block found bounds the erase; a count that no
// ID block holds erases the 50 blocks of the ID-block area, no more, no less.
TEST(EraseIDB, ErasesTheBlocksTheIdBlockFoundReserved) {
  // Each pair is the reserved count stored in the ID block and the blocks expected erased. The
  // values 12 and 50 are used as given, while 0, 51 and 0xFFFF all erase 50.
  const std::pair<uint16_t, uint32_t> cases[] = {{12, 12}, {50, 50}, {0, 50}, {51, 50}, {0xFFFF, 50}};
  for (const auto& [reserved, erased] : cases) {
    Bound b;
    b.device.m_idbCopies = 1;
    b.device.m_oldSector[1].assign(512, 0);
    // The 16-bit reserved field is the only nonzero content of this 512-byte sector.
    le::Put16(&b.device.m_oldSector[1][idb::kS1ReservedBlocks], reserved);
    uint32_t next = 0;
    // The fake accepts only normal erases that continue exactly where the previous one ended,
    // starting at block 0. next therefore ends as the total erased, however the device splits its
    // calls.
    b.comm->eraseBlock = [&](uint32_t first, uint16_t count, uint8_t type) {
      if (first != next || type != kEraseNormal) return kRkArgumentError;
      next += count;
      return kRkSuccess;
    };
    EXPECT_EQ(b.device.EraseIDB(), 0) << reserved;
    EXPECT_EQ(next, erased) << reserved;
    EXPECT_TRUE(b.Logged("<LAYER 1-1> INFO:EraseIDB-->Erase count=" + std::to_string(erased) + ".")) << reserved;
  }
}

TEST(GetIDBData, SettlesOnTheLastDifferingCopy) {
  Bound b;
  b.device.m_sectorsPerBlock = 256;
  b.device.m_validSectorsPerBlock = 16;
  // The five copies are at blocks 1 to 5. With 256 sectors per block, a copy's first sector is its
  // block number times 256.
  b.device.m_idbPos = {1, 2, 3, 4, 5};
  // Copies 1 and 2 agree: the read stops after the second copy.
  b.comm->readSector = [](uint32_t, uint16_t count, std::span<uint8_t> out) {
    std::fill(out.begin(), out.begin() + count * kRawSectorBytes, 0xAB);
    return kRkSuccess;
  };
  std::vector<uint8_t> buffer(4 * kRawSectorBytes);
  EXPECT_TRUE(b.device.GetIDBData(5, buffer.data()));
  EXPECT_EQ(b.comm->calls.size(), 2u);
  // Three copies that all differ: the buffer ends up with the third.
  b.comm->calls.clear();
  b.comm->readSector = [](uint32_t sector, uint16_t count, std::span<uint8_t> out) {
    // The fill byte is the block being read: a read at sector 768 fills with 768 / 256 = 3. Copies
    // at blocks 1, 2 and 3 therefore all differ.
    std::fill(out.begin(), out.begin() + count * kRawSectorBytes, static_cast<uint8_t>(sector / 256));
    return kRkSuccess;
  };
  EXPECT_TRUE(b.device.GetIDBData(3, buffer.data()));
  // The buffer holds 3, the third copy read. With no two copies agreeing, the last one read is
  // kept, and each mismatch between neighbouring copies is logged.
  EXPECT_EQ(buffer[0], 3);
  EXPECT_TRUE(b.Logged("<LAYER 1-1> ERROR:GetIDBData-->memcmp failed,src(0),Dst(1)"));
  EXPECT_TRUE(b.Logged("<LAYER 1-1> ERROR:GetIDBData-->memcmp failed,src(1),Dst(2)"));
}

// The entry is sent with two extra bytes, shown as Total(4098) for 4096 bytes of data, in pieces
// of at most 4096. For example, 4094 + 2 fills one piece exactly, yet a second piece of 1 byte
// still follows.
TEST(BootVendorRequest, FramesAnEntryInPiecesOf4096) {
  struct Case {
    uint32_t size;
    std::vector<uint32_t> pieces;
  };
  const Case cases[] = {
      {4095, {4096, 2}},  // a zero byte keeps the CRC out of the piece's end
      {4094, {4096, 1}},  // the frame fills its piece: one more byte ends it
      {4096, {4096, 2}},
      {10, {12}},
  };
  // Each piece is one transport call whose count is the bytes it carried. The device waits 50 ms
  // after every piece.
  for (const Case& c : cases) {
    Bound b;
    RkHandle handle;
    const std::vector<uint8_t> data = RandomBytes(c.size, c.size);
    ASSERT_TRUE(b.device.Boot_VendorRequest(&handle, kVendorRequest471Code, data.data(), c.size)) << c.size;
    std::vector<uint32_t> pieces;
    for (const auto& call : b.comm->calls) pieces.push_back(call.count);
    EXPECT_EQ(pieces, c.pieces) << c.size;
    EXPECT_EQ(b.pauses, std::vector<unsigned>(c.pieces.size(), 50u)) << c.size;
  }
}

TEST(BootVendorRequest, RefusesShortPiecesAndUnknownCodes) {
  Bound b;
  RkHandle handle;
  const std::vector<uint8_t> data = RandomBytes(4096, 1);
  // The device takes only 4000 of a 4096-byte piece. The call returns true, but the short count
  // alone makes Boot_VendorRequest fail.
  b.comm->vendorRequest = [](uint32_t, std::span<const uint8_t>, uint32_t& sent) {
    sent = 4000;
    return true;
  };
  EXPECT_FALSE(b.device.Boot_VendorRequest(&handle, kVendorRequest472Code, data.data(), 4096));
  // The bytes the device took are shown, of the failing piece too.
  EXPECT_TRUE(b.Logged("<LAYER 1-1> ERROR:Boot_VendorRequest-->DeviceIoControl failed,Total(4098),Sended(4000),bRet(1),err(0)"));
  // A request that fails shows the transport's status.
  b.comm->lastError = 0x1B;
  // The first piece goes through in full and the second sends nothing and returns false.
  // Sended(4096) counts the bytes taken over all pieces so far, and err prints lastError in hex,
  // "1b".
  b.comm->vendorRequest = [n = 0](uint32_t, std::span<const uint8_t>, uint32_t& sent) mutable {
    sent = n++ == 0 ? 4096 : 0;
    return sent != 0;
  };
  EXPECT_FALSE(b.device.Boot_VendorRequest(&handle, kVendorRequest472Code, data.data(), 4096));
  EXPECT_TRUE(b.Logged("<LAYER 1-1> ERROR:Boot_VendorRequest-->DeviceIoControl failed,Total(4098),Sended(4096),bRet(0),err(1b)"));
  b.comm->calls.clear();
  // This request code is refused before any transfer, so the fake records no call at all.
  EXPECT_FALSE(b.device.Boot_VendorRequest(&handle, 0x8000A008, data.data(), 4096));
  EXPECT_TRUE(b.comm->calls.empty());
  EXPECT_TRUE(b.Logged("<LAYER 1-1> ERROR:Boot_VendorRequest-->RequestCode is invalid"));
}

// A loader entry's delay is a 32-bit count of milliseconds; a broken loader must not hold
// the thread for weeks. Delays up to 10 s are kept as they are.
TEST(DownloadBoot, EntryDelaysAreCappedAt10Seconds) {
  TempFolder folder;
  LoaderSpec spec = TestLoader();
  // The 471 entry asks for the largest 32-bit delay and the 472 entry for 500 ms. Only the first
  // is cut to 10000, and the log shows both the asked and the used value.
  spec.entries471[0].delay = 0xFFFFFFFF;
  spec.entries472[0].delay = 500;
  ASSERT_TRUE(WriteLoaderFile(spec, folder / "loader.bin"));
  UpdateImage image;
  ASSERT_EQ(image.Open(folder / "loader.bin", true), 0) << image.LastError();
  Bound b(&image);
  ASSERT_EQ(b.device.DownloadBoot(), 0);
  EXPECT_EQ(*std::max_element(b.pauses.begin(), b.pauses.end()), 10000u);
  EXPECT_EQ(std::count(b.pauses.begin(), b.pauses.end(), 10000u), 1);
  EXPECT_EQ(std::count(b.pauses.begin(), b.pauses.end(), 500u), 1);
  EXPECT_TRUE(b.Logged("<LAYER 1-1> INFO:DownloadBoot-->entry 471 index(0) asks for a delay of 4294967295 ms, waiting 10000 ms"));
}

TEST(DownloadBoot, OpenFailureShowsTheTransportsStatus) {
  TempFolder folder;
  ASSERT_TRUE(WriteLoaderFile(TestLoader(), folder / "loader.bin"));
  UpdateImage image;
  ASSERT_EQ(image.Open(folder / "loader.bin", true), 0) << image.LastError();
  Bound b(&image);
  // The open fails with lastError 2, which the log shows as ErrCode(2). The device still records
  // two 1000 ms pauses before returning -1.
  b.comm->openFails = true;
  b.comm->lastError = 2;
  EXPECT_EQ(b.device.DownloadBoot(), -1);
  EXPECT_TRUE(b.Logged("<LAYER 1-1> ERROR:DownloadBoot-->CreateFile failed,ErrCode(2)"));
  EXPECT_EQ(b.pauses, (std::vector<unsigned>{1000, 1000}));
}

// Every file asks the device for its flash information first, also one whose partition
// has a size of its own, and a device that does not answer gets nothing written.
TEST(FileDownload, FlashInformationIsAskedForEveryFile) {
  TempFolder folder;
  const TestPackage pkg = BuildTestPackage(folder.Path());
  UpdateImage image;
  ASSERT_EQ(image.Open(pkg.path, true), 0) << image.LastError();
  const FileEntry* boot = nullptr;
  for (const FileEntry& e : image.Files())
    if (e.Name() == "boot") boot = &e;
  ASSERT_NE(boot, nullptr);
  // The boot entry must have its own partition size, not kRestOfFlash, so the test covers the path
  // where the size is already known.
  ASSERT_NE(boot->PartitionSectors(), kRestOfFlash);
  Bound b(&image);
  DownloadProgress state;
  EXPECT_FALSE(b.device.RKA_File_Download(*boot, state));
  EXPECT_TRUE(b.Logged("<LAYER 1-1> ERROR:RKA_File_Download-->RKU_ReadFlashInfo err=-8 "));
  // The unscripted fake answers ReadFlashInfo with -8, as the log shows. That single call proves
  // nothing was written after it failed.
  ASSERT_EQ(b.comm->calls.size(), 1u);
  EXPECT_EQ(b.comm->calls[0].op, "ReadFlashInfo");
}

TEST(Reset, ALostStatusCountsAsSuccessButIsLogged) {
  const struct {
    int rc;
    bool reset, flag;
  } cases[] = {{0, true, true}, {-2, true, false}, {-4, true, false}, {-8, false, false}};
  for (const auto& c : cases) {
    Bound b;
    b.comm->reset = [&](uint8_t) { return c.rc; };
    EXPECT_EQ(b.device.ResetDevice(0), c.reset) << c.rc;
    EXPECT_EQ(b.device.SetResetFlag(), c.flag) << c.rc;
    if (c.rc != 0) {
      EXPECT_TRUE(b.Logged("<LAYER 1-1> ERROR:ResetDevice-->RKU_ResetDevice failed,RetCode(" + std::to_string(c.rc) + ")"));
    }
  }
}

// 1 MB is 2048 sectors of 512 bytes, erased in one call from LBA 0 and followed by exactly one
// final report.
TEST(EraseEmmc, OneMegabyteIsOneEraseAndOneFinalReport) {
  Bound b;
  b.device.m_flashSizeMb = 1;
  b.comm->eraseLba = [](uint32_t, uint16_t) { return kRkSuccess; };
  EXPECT_TRUE(b.device.EraseEmmc());
  ASSERT_EQ(b.comm->calls.size(), 1u);
  EXPECT_EQ(b.comm->calls[0].address, 0u);
  EXPECT_EQ(b.comm->calls[0].count, 2048u);
  EXPECT_EQ(b.reports, (std::vector<Bound::Report>{{kProgressEraseFlash, 2048, 2048, kProgressFinal}}));
}

TEST(BusyLoops, TestDeviceAndLowerFormatReportWhileBusy) {
  {
    Bound b;
    int polls = 0;
    // current is read before polls is incremented, so the three polls report 0, 4 and 8 and answer
    // busy, busy, success. The final report shows 10, not 8: the last report puts current at
    // total. Each busy answer is followed by a 1000 ms pause.
    b.comm->testReady = [&](uint32_t* total, uint32_t* current, uint8_t) {
      *total = 10;
      *current = static_cast<uint32_t>(polls * 4);
      return ++polls < 3 ? kRkBusy : kRkSuccess;
    };
    EXPECT_TRUE(b.device.TestDevice());
    EXPECT_EQ(b.reports, (std::vector<Bound::Report>{{0, 10, 0, kProgressFirst},
                                                     {0, 10, 4, kProgressMore},
                                                     {0, 10, 10, kProgressFinal}}));
    EXPECT_EQ(b.pauses, (std::vector<unsigned>{1000, 1000}));
  }
  {
    Bound b;
    // The first poll is made with sub code 0xFD. An immediate success there marks lowerformat
    // unsupported: supported becomes 0 and is logged, yet the call still returns true.
    b.comm->testReady = [](uint32_t*, uint32_t*, uint8_t) { return kRkSuccess; };
    int supported = 1;
    EXPECT_TRUE(b.device.LowerFormatDevice(supported));
    EXPECT_EQ(supported, 0);
    EXPECT_TRUE(b.Logged("<LAYER 1-1> ERROR:LowerFormatDevice-->Not support lowerformat"));
  }
  {
    Bound b;
    std::vector<uint8_t> subs;
    // Here 0xFD answers busy, so lowerformat is supported. Polling then continues with sub code 0
    // until success, giving three reports in all, the last one final.
    b.comm->testReady = [&](uint32_t* total, uint32_t* current, uint8_t sub) {
      subs.push_back(sub);
      *total = 5;
      *current = 2;
      return subs.size() < 3 ? kRkBusy : kRkSuccess;
    };
    int supported = 0;
    EXPECT_TRUE(b.device.LowerFormatDevice(supported));
    EXPECT_EQ(supported, 1);
    EXPECT_EQ(subs, (std::vector<uint8_t>{0xFD, 0, 0}));
    ASSERT_EQ(b.reports.size(), 3u);
    EXPECT_EQ(b.reports.back().state, kProgressFinal);
  }
}

TEST(IdBlockSectors, ReservedCountIsTheNextMultipleOf12AtMost50) {
  // The reserved count is the smallest multiple of 12 above the last copy's block plus one, capped
  // at 50. For example, 10 + 1 = 11 gives 12, 11 + 1 = 12 gives 24, and 48 + 1 = 49 gives 60,
  // which is capped to 50.
  const std::pair<int, uint16_t> cases[] = {{10, 12}, {11, 24}, {23, 36}, {48, 50}};
  for (const auto& [last, reserved] : cases) {
    OpenDevice d;
    d.m_idbPos = {0, 1, 2, 3, last};
    uint8_t s1[512];
    d.MakeSector1(s1);
    EXPECT_EQ(le::Get16(s1 + idb::kS1ReservedBlocks), reserved) << "copy 4 at block " << last;
    // The position table holds 16-bit entries, so offset 8 is entry 4, the block of the fifth
    // copy.
    EXPECT_EQ(le::Get16(s1 + idb::kS1Positions + 8), last);
  }
  OpenDevice direct;
  direct.m_cap.directLba = true;
  uint8_t s1[512];
  direct.MakeSector1(s1);
  // With direct LBA the default positions give 12 reserved blocks.
  EXPECT_EQ(le::Get16(s1 + idb::kS1ReservedBlocks), 12);
}

TEST(IdBlockSectors, AValidUidIsNeverOverwritten) {
  OpenDevice d;
  uint8_t old[30];
  for (int i = 0; i < 28; ++i) old[i] = static_cast<uint8_t>(i);
  // The first 28 bytes are followed by their CRC16-CCITT in the last two. This makes the saved
  // 30-byte UID valid, so MakeSector3 keeps it over the device's and reports that no UID was
  // written.
  le::Put16(old + 28, Crc16Ccitt(old, 28));
  d.m_savedSector3[idb::kS3UidLength] = 30;
  std::memcpy(&d.m_savedSector3[idb::kS3Uid], old, 30);
  const std::vector<uint8_t> uid(30, 0x77);
  d.SetUid(uid.data());
  uint8_t s3[512];
  ASSERT_TRUE(d.MakeSector3(s3));
  EXPECT_EQ(std::memcmp(s3 + idb::kS3Uid, old, 30), 0);
  EXPECT_EQ(d.GetUidWritten(), 0);
  // A sector without a valid UID takes the device's.
  d.m_savedSector3[idb::kS3Uid] ^= 1;
  ASSERT_TRUE(d.MakeSector3(s3));
  EXPECT_EQ(std::memcmp(s3 + idb::kS3Uid, uid.data(), 30), 0);
  EXPECT_EQ(d.GetUidWritten(), 1);
  // A serial number of 61 bytes is refused rather than cut.
  const std::vector<uint8_t> sn(61, 'S');
  d.SetSerialNumber(sn.data(), sn.size());
  EXPECT_FALSE(d.MakeSector3(s3));
}

TEST(IdBlockSectors, CheckWithoutVcTagNeedsBootOffsetsFour) {
  OpenDevice d;
  std::vector<uint8_t> idb(4 * 512, 0);
  le::Put16(&idb[idb::kS0BootOffset1], 4);
  le::Put16(&idb[idb::kS0BootOffset2], 4);
  // With every other byte zero, the check passes only when both boot offsets are 4. Changing the
  // second to 5 fails it.
  EXPECT_TRUE(d.CheckIDBData(idb, true));
  le::Put16(&idb[idb::kS0BootOffset2], 5);
  EXPECT_FALSE(d.CheckIDBData(idb, true));
}

// The loader entries of the ID block: sizes in 2 KiB units, RC4 on every
// whole 512-byte block only.
TEST(IdBlockSectors, LoaderEntriesRoundTo2KiBAndScrambleWholeBlocks) {
  TempFolder folder;
  LoaderSpec spec = TestLoader(true);
  spec.loaderEntries[0].data.bytes = RandomBytes(700, 5);   // FlashData
  spec.loaderEntries[1].data.bytes = RandomBytes(2049, 6);  // FlashBoot
  ASSERT_TRUE(WriteLoaderFile(spec, folder / "loader.bin"));
  UpdateImage image;
  ASSERT_EQ(image.Open(folder / "loader.bin", true), 0) << image.LastError();
  Bound b(&image);
  b.device.m_validSectorsPerBlock = 256;
  b.device.m_chipInfo.assign(16, 1);
  ASSERT_TRUE(b.device.CalcIDBCount(true));
  // Sizes round up to 2 KiB units of 4 sectors: 700 bytes take 4 sectors and 2049 bytes take 8.
  // Together with 4 header sectors this gives an ID block of 4 + 4 + 8 = 16 sectors.
  EXPECT_EQ(b.device.GetFlashDataSectors(), 4u);
  EXPECT_EQ(b.device.GetFlashBootSectors(), 8u);
  EXPECT_EQ(b.device.GetIdbLength(), 16u);
  std::vector<uint8_t> idb(16 * 512, 0);
  ASSERT_EQ(b.device.MakeIDBlockData(idb), 0);
  std::vector<uint8_t> data = spec.loaderEntries[0].data.bytes;
  Rc4Block(data.data(), 512, kDefaultIdbRc4Key);
  // The data entry starts at sector 4. Only its first whole 512 bytes are RC4-scrambled, and the
  // last 188 bytes are stored as they are.
  EXPECT_EQ(std::memcmp(&idb[4 * 512], data.data(), 700), 0);
  EXPECT_NE(std::memcmp(&idb[4 * 512], spec.loaderEntries[0].data.bytes.data(), 512), 0);
  EXPECT_EQ(std::memcmp(&idb[4 * 512 + 512], spec.loaderEntries[0].data.bytes.data() + 512, 188), 0);
  // Sector 0 carries D and D + B, and its CRC in sector 2 matches.
  std::vector<uint8_t> plain = idb;
  // Applying RC4 with the same key again restores sectors 0, 2 and 3. CheckIDBData then passes on
  // this copy, which leaves sector 1 as it was.
  for (size_t s : {0u, 2u, 3u}) Rc4Block(&plain[s * 512], 512, kDefaultIdbRc4Key);
  EXPECT_EQ(le::Get16(&plain[idb::kS0DataSectors]), 4);
  // This field holds the data and boot sectors together, 4 + 8 = 12.
  EXPECT_EQ(le::Get16(&plain[idb::kS0LoaderSectors]), 12);
  EXPECT_TRUE(b.device.CheckIDBData(plain, true));
}

// Each loader entry of the new layout has its own pair of codes, in the order
// FlashBoot, FlashData, FlashHead.
TEST(IdBlockSectors, AMissingLoaderEntryGivesItsOwnCode) {
  {
    Bound b;
    std::vector<uint8_t> idb(8 * 512);
    // Without an image the call fails with -1 before it looks for any entry.
    EXPECT_EQ(b.device.MakeNewIDBlockData(idb), -1);
    EXPECT_TRUE(b.Logged("<LAYER 1-1> ERROR:MakeNewIDBlockData-->Image is invalid"));
  }
  const struct {
    const char* dropped;
    int code;
    const char* line;
  } cases[] = {
      {"FlashBoot", -2, "<LAYER 1-1> ERROR:MakeNewIDBlockData-->Get LoaderCode Entry failed"},
      {"FlashData", -4, "<LAYER 1-1> ERROR:MakeNewIDBlockData-->Get LoaderData Entry failed"},
      {"FlashHead", -6, "<LAYER 1-1> ERROR:MakeNewIDBlockData-->Get LoaderHead Entry failed"},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    LoaderSpec spec = TestLoader();
    // A FlashHead entry is added first, so only the entry dropped next is missing and its own code
    // and log line come out.
    spec.loaderEntries.push_back({"FlashHead", {RandomBytes(100, 7), {}}, 0, 0});
    std::erase_if(spec.loaderEntries, [&](const auto& e) { return e.name == c.dropped; });
    ASSERT_TRUE(WriteLoaderFile(spec, folder / "loader.bin"));
    UpdateImage image;
    ASSERT_EQ(image.Open(folder / "loader.bin", true), 0) << image.LastError();
    Bound b(&image);
    std::vector<uint8_t> idb(64 * 512);
    EXPECT_EQ(b.device.MakeNewIDBlockData(idb), c.code) << c.dropped;
    EXPECT_TRUE(b.Logged(c.line)) << c.dropped;
  }
}

}  // namespace
}  // namespace tessel::testing
