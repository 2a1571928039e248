/*
 * Drives an emulated eMMC device that powers on in the loader state, sending command blocks
 * through Exchange or raw bulk transfers and reading status and residue from the returned status
 * wrapper. Loader sets up the bus, the device and an open handle in one step. Its Ready helper
 * sends the test-ready command with a sub-code, which the tests use to poll the secure unlock, the
 * low-level format progress and the user-area end. Fault rules added through Faults() change how
 * later commands behave. The last test loads every shipped scene, plus one scene that puts the
 * disk into a file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "emu_test_host.h"
#include "emulator/scene.h"
#include "image/checksums.h"
#include "testing/temp_folder.h"

namespace tessel::emu {
namespace {

using namespace emutest;
using platform::UsbLocation;
using platform::UsbStatus;

const UsbLocation kPort{1, {1}};

struct Loader {
  std::unique_ptr<EmulatedBus> bus = MakeBus();
  std::shared_ptr<RockusbDevice> device;
  std::unique_ptr<platform::UsbDeviceHandle> h;
  // The tweak runs on the built-in eMMC profile after powerOnState is set, so it can change either
  // one before the device is built.
  explicit Loader(std::function<void(RockusbProfile&)> tweak) {
    RockusbProfile p;
    RockusbProfile::Builtin("emmc", p);
    p.powerOnState = RockusbState::kLoader;
    tweak(p);
    device = std::make_shared<RockusbDevice>(p);
    EXPECT_TRUE(PlugReady(*bus, kPort, device));
    EXPECT_EQ(bus->Open(kPort, platform::UsbHost::kFirstBulkInterface, h), UsbStatus::kOk);
  }
  // Test-ready: status and the residue's total and current (big-endian halves).
  std::tuple<int, int, int> Ready(uint8_t sub = 0) {
    const auto r = Exchange(*h, {0x00, sub});
    EXPECT_TRUE(r.cswValid);
    // Residue bytes 0-1 form the total and bytes 2-3 the current value, each big-endian. For
    // example, 00 C8 00 32 gives total 200 and current 50.
    return {r.csw.status, r.csw.residue[0] << 8 | r.csw.residue[1], r.csw.residue[2] << 8 | r.csw.residue[3]};
  }
};

TEST(LoaderState, SecureCheckUnlocksTheLoaderOnlyWhenAccepted) {
  for (SecurePolicy policy : {SecurePolicy::kAccept, SecurePolicy::kReject}) {
    SCOPED_TRACE(policy == SecurePolicy::kAccept ? "accept" : "reject");
    Loader l([&](RockusbProfile& p) {
      p.secure.locked = true;
      p.secure.policy = policy;
    });
    EXPECT_EQ(l.Ready(), std::make_tuple(1, 0, 0));  // busy with total 0: the host's cue
    std::vector<uint8_t> block(512, 0);
    for (int i = 0; i < 256; ++i) block[i] = static_cast<uint8_t>(i);
    std::memcpy(block.data() + 256, "0123456789abcdef0123456789abcdef", 32);
    ASSERT_EQ(Exchange(*l.h, {0x15, 0, 0xFFFFF000, 1, 512}, block).csw.status, 0);
    const auto answer = Exchange(*l.h, {0x14, 0, 0xFFFFF000, 1, 512}, {}, 512).in;
    ASSERT_EQ(answer.size(), 512u);
    const bool halvesEqual = std::equal(answer.begin(), answer.begin() + 256, answer.begin() + 256);
    EXPECT_EQ(halvesEqual, policy == SecurePolicy::kAccept);
    EXPECT_EQ(std::get<0>(l.Ready()), policy == SecurePolicy::kAccept ? 0 : 1);
  }
}

TEST(LoaderState, LowLevelFormatReportsProgressAndEmptiesTheDisk) {
  Loader unsupported([](RockusbProfile&) {});
  // Without lowFormat support, sub 0xFD answers status 0 at once.
  EXPECT_EQ(std::get<0>(unsupported.Ready(0xFD)), 0);

  Loader l([](RockusbProfile& p) {
    p.lowFormat.supported = true;
    p.lowFormat.polls = 4;
    p.lowFormat.total = 200;
  });
  // A non-zero sector at 0x2000 shows whether the format really emptied the disk.
  l.device->Storage().Write(0x2000 * 512, std::vector<uint8_t>(512, 0xAB));
  std::vector<std::tuple<int, int, int>> answers = {l.Ready(0xFD)};
  for (int i = 0; i < 4; ++i) answers.push_back(l.Ready());
  // The first answer is busy with total 200 and current 0. The next three polls add 200 / 4 = 50
  // each, and the fourth reports done as 0, 0, 0.
  const std::vector<std::tuple<int, int, int>> want = {{1, 200, 0}, {1, 200, 50}, {1, 200, 100}, {1, 200, 150}, {0, 0, 0}};
  EXPECT_EQ(answers, want);
  std::vector<uint8_t> back(512);
  l.device->Storage().Read(0x2000 * 512, back);
  EXPECT_EQ(back, std::vector<uint8_t>(512, 0));
}

TEST(LoaderState, EfuseBurnsOnlyAValidKeyImage) {
  Loader l([](RockusbProfile&) {});
  std::array<uint8_t, 32> hash;
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(i * 37 + 5);
  std::vector<uint8_t> image(256);
  // The image holds one bit per byte, least significant bit first: byte i is bit i % 8 of hash
  // byte i / 8. For example, byte 9 is bit 1 of hash[1].
  for (size_t i = 0; i < image.size(); ++i) image[i] = hash[i / 8] >> (i % 8) & 1;
  // The CRC covers the 32 hash bytes, not the 256-byte image.
  const uint16_t crc = Crc16Xmodem(hash.data(), hash.size());
  const auto write = [&](std::vector<uint8_t> img, uint16_t c) {
    // The helper sends the command wrapper and the image as separate bulk transfers. It returns
    // byte 12 of the 13-byte status wrapper, which holds the status.
    auto w = Cbw({0x23, 0, 0, uint16_t(img.size()), uint32_t(img.size())}, 7);
    w[24] = static_cast<uint8_t>(c >> 8);  // command block bytes 9-10
    w[25] = static_cast<uint8_t>(c);
    size_t n = 0;
    l.h->BulkOut(w, n, 1000);
    l.h->BulkOut(img, n, 1000);
    std::vector<uint8_t> csw(13);
    l.h->BulkIn(csw, n, 1000);
    return csw[12];
  };
  EXPECT_EQ(Exchange(*l.h, {0x24, 2}).csw.status, 0);  // nothing burned
  EXPECT_EQ(write(image, crc ^ 1), 1);                  // CRC mismatch
  auto notBits = image;
  // 2 is not a bit value, so the image is refused even with the right CRC.
  notBits[3] = 2;
  EXPECT_EQ(write(notBits, crc), 1);
  // Only the images of a 160- or 256-bit hash exist: a 128-bit one is refused whatever its CRC.
  const std::vector<uint8_t> image128(image.begin(), image.begin() + 128);
  EXPECT_EQ(write(image128, Crc16Xmodem(hash.data(), 16)), 1);
  EXPECT_EQ(write(image, crc), 0);
  // Sub 0 reads the burned image back, and sub 2 answers status 1 once a key is burned.
  EXPECT_EQ(Exchange(*l.h, {0x24, 0, 0, 256, 256}, {}, 256).in, image);
  EXPECT_EQ(Exchange(*l.h, {0x24, 2}).csw.status, 1);   // burned
  auto other = image;
  other[0] ^= 1;
  hash[0] ^= 1;
  // After the burn, a different key is refused even with its own valid CRC.
  EXPECT_EQ(write(other, Crc16Xmodem(hash.data(), hash.size())), 1);  // another key
  EXPECT_EQ(write(image, crc), 0);                                    // the same key again is fine

  // A read-back that differs after the burn.
  l.device->Faults().Add(F(FaultKind::kCorruptData, 0x24));
  EXPECT_NE(Exchange(*l.h, {0x24, 0, 0, 256, 256}, {}, 256).in, image);
}

// Data faults narrowed to an address range hit only that range.
TEST(LoaderState, RangedFaultsHitOnlyTheirRange) {
  Loader l([](RockusbProfile&) {});
  const std::vector<uint8_t> data(8 * 512, 0x11);
  // Eight sectors of 0x11 at 0x4000 give a known background for the corruption fault.
  ASSERT_EQ(Exchange(*l.h, {0x15, 0, 0x4000, 8, 4096}, data).csw.status, 0);
  FaultRule corrupt = F(FaultKind::kCorruptData, 0x14);
  corrupt.ranged = true;
  corrupt.first = 0x4003;
  corrupt.last = 0x4003;
  corrupt.count = 0;
  l.device->Faults().Add(corrupt);
  const auto in = Exchange(*l.h, {0x14, 0, 0x4000, 8, 4096}, {}, 4096).in;
  ASSERT_EQ(in.size(), 4096u);
  // Only the first byte of sector 0x4003, at offset 3 x 512 in the read, changes from 0x11 to
  // 0x10.
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(in[i], i == 3 * 512 ? 0x10 : 0x11) << i;
  EXPECT_EQ(Exchange(*l.h, {0x14, 0, 0x4004, 4, 2048}, {}, 2048).in, std::vector<uint8_t>(2048, 0x11));

  FaultRule fail = F(FaultKind::kStatus, 0x15);
  fail.ranged = true;
  fail.first = 0x5000;
  fail.last = 0x5000;
  l.device->Faults().Add(fail);
  // The write at 0x4F00 misses 0x5000. The two-sector write from 0x4FFF covers both 0x4FFF and
  // 0x5000, so it fails.
  EXPECT_EQ(Exchange(*l.h, {0x15, 0, 0x4F00, 1, 512}, std::vector<uint8_t>(512)).csw.status, 0);
  EXPECT_EQ(Exchange(*l.h, {0x15, 0, 0x4FFF, 2, 1024}, std::vector<uint8_t>(1024)).csw.status, 1);

  l.device->Faults().Add(F(FaultKind::kUserAreaEnd, 0x00, 0xFFFFFFFF));
  const auto user = Exchange(*l.h, {0x00, 0xF9});
  // The fault's value 0xFFFFFFFF comes back as the four residue bytes of the 0xF9 query.
  EXPECT_EQ(user.csw.residue, (std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(LoaderState, NorRefusesLargeErases) {
  // The tweak loads the nor profile over the eMMC one.
  Loader l([](RockusbProfile& p) { RockusbProfile::Builtin("nor", p); });
  // Erases of up to 1024 sectors pass, while 1025 sectors get status 1.
  EXPECT_EQ(Exchange(*l.h, {0x25, 0, 0, 1024}).csw.status, 0);
  EXPECT_EQ(Exchange(*l.h, {0x25, 0, 0, 1025}).csw.status, 1);
}

// Every shipped scene loads, and a scene can put the disk into a file.
TEST(LoaderState, ShippedScenesLoad) {
  // The scene folder is found through TESSEL_SOURCE_DIR, and the test stops at once if it is
  // unset.
  const char* source = std::getenv("TESSEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  for (const auto& entry : std::filesystem::directory_iterator(std::string(source) + "/emulator/scenes")) {
    SCOPED_TRACE(entry.path().string());
    std::string error;
    EXPECT_TRUE(LoadSceneFile(entry.path().string(), error)) << error;
  }
  testing::TempFolder dir;
  const std::string file = dir / "disk.img";
  std::string error;
  auto bus = LoadSceneFile(std::string(source) + "/emulator/scenes/emmc-maskrom.json", error, SceneOptions{file});
  ASSERT_TRUE(bus) << error;
  // Once the scene loads, the file already has the full size of 15269888 sectors of 512 bytes.
  EXPECT_EQ(std::filesystem::file_size(file), uint64_t(15269888) * 512);
  bus.reset();
  // An unknown boot value fails the load, and the error names the JSON path of the bad key.
  EXPECT_FALSE(LoadSceneText(R"({"controllers": [{}], "devices": [{"layer": "1-1", "boot": "sometimes"}]})", error));
  EXPECT_NE(error.find("scene.devices[0].boot"), std::string::npos) << error;
}

}  // namespace
}  // namespace tessel::emu
