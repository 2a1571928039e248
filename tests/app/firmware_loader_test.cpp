// Firmware loading: the checks that refuse a firmware and their messages, the
// information texts, and the loader's current firmware (swapped only on
// success, shared with whoever holds it, one load at a time).
#include "app/firmware_loader.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/event_queue.h"
#include "app/multi_language.h"
#include "flashing/flash_rig.h"
#include "image/le_bytes.h"
#include "image/update_image.h"
#include "support/log_file.h"
#include "testing/test_files.h"

namespace tessel::testing {
namespace {

struct PackageCase {
  // Expected back as firmware version 1.a.10, or as 1.10.16 with versionDecimal set: 0x01, 0x0A
  // and the low part 0x0010 are each printed in the chosen base.
  uint32_t version = 0x010A0010;
  size_t bootBytes = 4 * 512;  // the "boot" partition holds 4 sectors
  std::vector<uint8_t> signature;
  std::vector<uint8_t> flashBoot;  // the loader's FlashBoot entry, scrambled here
};

// The default of 2049 bytes is one more than the 4 × 512 = 2048 bytes the parameter text gives
// boot, so the partition check refuses it.
PackageCase Large(size_t bytes = 4 * 512 + 1) {
  PackageCase c;
  c.bootBytes = bytes;
  return c;
}
// A 256-byte signature makes the package count as signed. A non-empty flashBoot replaces the
// loader's FlashBoot entry, so a key record can be planted there.
PackageCase Signed(std::vector<uint8_t> flashBoot = {}) {
  PackageCase c;
  c.signature = RandomBytes(256, 4);
  c.flashBoot = std::move(flashBoot);
  return c;
}

// Builds the package at dir/name and returns that path. A build failure is recorded as a test
// failure with its error text, but the caller does not stop.
std::string WritePackage(const TempFolder& dir, const std::string& name, const PackageCase& c) {
  PackageSpec spec;
  spec.version = c.version;
  spec.chip = kEmuChip;
  spec.loader = TestLoader();
  if (!c.flashBoot.empty()) {
    std::vector<uint8_t> boot = c.flashBoot;
    // Scrambled with Rc4Blocks512 and kDefaultIdbRc4Key before packaging.
    // SignedFirmwareCarriesItsKeyHash still expects the planted key to be found after loading.
    Rc4Blocks512(boot.data(), boot.size(), kDefaultIdbRc4Key);
    spec.loader.loaderEntries[1].data.bytes = boot;
  }
  // In 0x4@0x2000(boot), boot is 4 sectors long. The dash gives userdata the rest, starting at
  // 0x4000.
  spec.parameterText = "CMDLINE:mtdparts=x:0x4@0x2000(boot),-@0x4000(userdata)\n";
  spec.files.push_back({"boot", {RandomBytes(c.bootBytes, 1), {}}, "boot"});
  spec.signature.bytes = c.signature;
  std::string error;
  EXPECT_TRUE(BuildPackage(spec, dir / name, &error)) << error;
  return dir / name;
}

// Each test gets its own folder holding both log files, so LogTexts can read back what the loader
// wrote. The options start at their defaults.
struct LoaderRig {
  TempFolder dir;
  LogFile appLog{dir.Path(), "AppLog", true};
  LogFile deviceLog{dir.Path(), "Log", true};
  EventQueue events;
  FirmwareLoader loader{nullptr, &appLog, &deviceLog, &events};
  FirmwareLoadOptions options;
};

// Every case runs on the same fresh rig. So each refusal must leave no current firmware and no
// previous path.
TEST(FirmwareLoad, RefusalsWithTheirMessages) {
  LoaderRig r;
  std::vector<uint8_t> garbage(300, 0x42);
  // 300 bytes of 0x42 form no package, so the load fails while opening, before any other check.
  WriteBytes(r.dir / "garbage.img", std::string(garbage.begin(), garbage.end()));
  struct Case {
    const char* name;
    std::string path;
    bool checkEfuse;
    FirmwareLoadResult result;
    const char* message;
    const char* caption;
  };
  const Case cases[] = {
      {"NotAnImage", r.dir / "garbage.img", false, FirmwareLoadResult::kOpenFailed, "Error:Loading firmware failed!",
       "ERROR"},
      {"PartitionOneByteTooLarge", WritePackage(r.dir, "large.img", Large()), false,
       FirmwareLoadResult::kPartitionTooLarge, "Error:boot is larger than its partition!", "TesselUpgrade"},
      {"UnsignedUnderEfuseCheck", WritePackage(r.dir, "plain.img", {}), true, FirmwareLoadResult::kUnsigned,
       "Error:Firmware is unsigned!", "ERROR"},
      {"SignedWithoutAKey", WritePackage(r.dir, "nokey.img", Signed()), true,
       FirmwareLoadResult::kKeyHashFailed, "Error:Creating publickey hash failed!", "ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the efuse check changes between cases. AcceptedFirmwareAndItsTexts shows that an
    // unsigned package passes without it.
    r.options.checkEfuse = c.checkEfuse;
    const FirmwareLoadOutcome o = r.loader.LoadNow(c.path, r.options);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.caption, c.caption);
    EXPECT_EQ(r.loader.Current(), nullptr);
    EXPECT_EQ(r.loader.PreFirmware(), "");
  }
  // The app log ends with the first case's image-creation line, so the later refusals add nothing
  // after it there. The partition refusal writes its sizes, 2048 allowed and 2049 given, to the
  // device log.
  EXPECT_EQ(LogTexts(r.dir.Path(), "AppLog").back(), "Error:LoadFwProc-->create image objetc failed!");
  const auto lines = LogTexts(r.dir.Path(), "Log");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Error:boot size is larger than partition.part=2048,size=2049"),
            lines.end());
}

TEST(FirmwareLoad, AcceptedFirmwareAndItsTexts) {
  LoaderRig r;
  // Exactly as large as its partition; unsigned is fine without the efuse options.
  const std::string path = WritePackage(r.dir, "fits.img", {});
  FirmwareLoadOutcome o = r.loader.LoadNow(path, r.options);
  ASSERT_TRUE(o.Ok()) << o.message;
  auto fw = r.loader.Current();
  ASSERT_NE(fw, nullptr);
  EXPECT_EQ(fw->chipName, "RK32");
  EXPECT_EQ(fw->firmwareVersion, "1.a.10");
  EXPECT_EQ(fw->loaderVersion, "2.45");
  EXPECT_FALSE(fw->hasKeyHash);
  EXPECT_EQ(r.loader.PreFirmware(), path);
  FirmwareInfoTexts t = MakeFirmwareInfoTexts(fw.get(), "Chip: ", "Firmware: ", "Loader: ");
  EXPECT_EQ(t.chip, "Chip: RK32");
  EXPECT_EQ(t.firmware, "Firmware: 1.a.10");
  EXPECT_EQ(t.loader, "Loader: 2.45");
  // With no firmware, only the prefixes remain.
  t = MakeFirmwareInfoTexts(nullptr, "Chip: ", "Firmware: ", "Loader: ");
  EXPECT_EQ(t.chip + t.firmware + t.loader, "Chip: Firmware: Loader: ");

  // Reloading the same path with versionDecimal replaces the current firmware and prints the parts
  // in decimal: 0x0A becomes 10 and 0x0010 becomes 16.
  r.options.versionDecimal = true;
  ASSERT_TRUE(r.loader.LoadNow(path, r.options).Ok());
  EXPECT_EQ(r.loader.Current()->firmwareVersion, "1.10.16");
}

TEST(FirmwareLoad, BareLoaderWithoutPartitionCheck) {
  LoaderRig r;
  // A bare loader file, not a package, is accepted without a partition check. It has no firmware
  // version, so its info text is just the prefix.
  std::vector<uint8_t> bytes;
  LoaderSpec spec = TestLoader();
  spec.isSigned = true;
  ASSERT_TRUE(BuildLoader(spec, bytes));
  WriteBytes(r.dir / "loader.bin", std::string(bytes.begin(), bytes.end()));
  const FirmwareLoadOutcome o = r.loader.LoadNow(r.dir / "loader.bin", r.options);
  ASSERT_TRUE(o.Ok()) << o.message;
  EXPECT_TRUE(o.firmware->IsBareLoader());
  EXPECT_EQ(o.firmware->firmwareVersion, "");
  EXPECT_EQ(MakeFirmwareInfoTexts(o.firmware.get(), "C", "Firmware:", "L").firmware, "Firmware:");
  // Signed, but its key records hold no key.
  r.options.burnEfuse = true;
  EXPECT_EQ(r.loader.LoadNow(r.dir / "loader.bin", r.options).result, FirmwareLoadResult::kKeyHashFailed);
}

TEST(FirmwareLoad, SignedFirmwareCarriesItsKeyHash) {
  LoaderRig r;
  const std::vector<uint8_t> key = RandomBytes(512, 8);
  // The key record: the tag at offset 8, the key size in bits as a little-endian 16-bit value at
  // 16, and 512 key bytes from 18.
  std::vector<uint8_t> flashBoot(2048, 0);
  std::memcpy(&flashBoot[8], "RSAK", 4);
  le::Put16(&flashBoot[16], 2048);
  std::copy(key.begin(), key.end(), flashBoot.begin() + 18);
  const std::string path = WritePackage(r.dir, "signed.img", Signed(flashBoot));
  r.options.checkEfuse = true;
  const FirmwareLoadOutcome o = r.loader.LoadNow(path, r.options);
  ASSERT_TRUE(o.Ok()) << o.message;
  const LoadedFirmware& fw = *o.firmware;
  ASSERT_TRUE(fw.hasKeyHash);
  EXPECT_EQ(fw.keyBits, 2048);
  // There are 256 efuse bits, one for each bit of the 32-byte hash.
  EXPECT_EQ(fw.EfuseLength(), 256u);
  // The expected hash is SHA-256 over the key with every 4-byte word reversed, so the bytes
  // a,b,c,d are hashed as d,c,b,a.
  std::vector<uint8_t> words = key;
  for (size_t i = 0; i < words.size(); i += 4) std::reverse(&words[i], &words[i + 4]);
  uint8_t hash[32];
  SHA256(words.data(), words.size(), hash);
  EXPECT_EQ(std::vector<uint8_t>(fw.keyHash.begin(), fw.keyHash.end()), std::vector<uint8_t>(hash, hash + 32));
  // Efuse bits run least significant first through the hash bytes: bit 9 is bit 1 of hash[1], and
  // bit 255 is bit 7 of hash[31].
  for (size_t bit : {0u, 9u, 255u}) EXPECT_EQ(fw.efuse[bit], (hash[bit / 8] >> (bit % 8)) & 1) << bit;
  // Loading also leaves a key_hash.bin file in the rig's folder.
  EXPECT_TRUE(std::filesystem::exists(r.dir / "key_hash.bin"));
}

TEST(FirmwareLoad, TheMessageComesFromTheLanguageAndIsNoFormat) {
  LoaderRig r;
  std::filesystem::create_directory(r.dir / "Language");
  WriteUtf16File(r.dir / "Language/en.ini", "[PROMPT]\nIDS_CHECKFWPARTITIONSIZEFAIL=%s: %d%% too large %s\n");
  MultiLanguage texts(r.dir / "Language", {{"en.ini", "", 9}}, nullptr);
  texts.SetLanguage(0);
  ASSERT_TRUE(texts.SetLanguageString());
  // 3000 bytes are refused against boot's 2048. The message is the language text filled with only
  // the partition name.
  const FirmwareLoadOutcome o = LoadFirmwareFile(WritePackage(r.dir, "large.img", Large(3000)), r.options,
                                                 &texts, &r.appLog, &r.deviceLog);
  // The name fills the first %s and %% becomes %. The unmatched %d and the second %s stay as
  // written, since there is one text argument and no number.
  EXPECT_EQ(o.message, "boot: %d% too large %s");
}

TEST(FirmwareLoader, WorkerSwapsOnlyOnSuccessAndPostsItsEnd) {
  LoaderRig r;
  const std::string good = WritePackage(r.dir, "good.img", {});
  const std::string bad = WritePackage(r.dir, "bad.img", Large());
  FirmwareLoadOutcome seen;
  // The callback receives the background load's outcome, and Wait returns once that load has
  // finished.
  ASSERT_TRUE(r.loader.StartLoad(good, r.options, [&](const FirmwareLoadOutcome& o) { seen = o; }));
  r.loader.Wait();
  EXPECT_TRUE(seen.Ok());
  const auto first = r.loader.Current();
  ASSERT_NE(first, nullptr);

  ASSERT_TRUE(r.loader.StartLoad(bad, r.options));
  r.loader.Wait();
  EXPECT_EQ(r.loader.Current(), first) << "a failed load keeps the firmware before";
  EXPECT_EQ(r.loader.PreFirmware(), good);

  // Each finished load posts one event. A success carries wParam 1 and the path. A failure carries
  // wParam 0 and the result code in lParam.
  const auto events = r.events.Drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, AppEventKind::kFirmwareLoaded);
  EXPECT_EQ(events[0].wParam, 1);
  EXPECT_EQ(events[0].text, good);
  EXPECT_EQ(events[1].wParam, 0);
  EXPECT_EQ(events[1].lParam, static_cast<int64_t>(FirmwareLoadResult::kPartitionTooLarge));

  // A thread that holds the firmware keeps reading it after the core dropped it.
  r.loader.Drop();
  EXPECT_EQ(r.loader.Current(), nullptr);
  uint8_t head[4];
  EXPECT_TRUE(first->image->GetData(0, 4, head));
  EXPECT_EQ(std::memcmp(head, "RKFW", 4), 0);
}

TEST(FirmwareLoader, OneLoadAtATime) {
  LoaderRig r;
  // Opening a FIFO waits for its writer: the first load is held there.
  const std::string fifo = r.dir / "held.img";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // StartLoad returns at once while the worker blocks opening the FIFO. The loader stays busy
  // until a writer appears.
  ASSERT_TRUE(r.loader.StartLoad(fifo, r.options));
  EXPECT_TRUE(r.loader.IsLoading());
  // While busy, a second background start is refused. WritePackage still creates other.img for the
  // loads further down.
  EXPECT_FALSE(r.loader.StartLoad(WritePackage(r.dir, "other.img", {}), r.options));
  // A synchronous load also refuses with kBusy instead of waiting.
  EXPECT_EQ(r.loader.LoadNow(r.dir / "other.img", r.options).result, FirmwareLoadResult::kBusy);
  { std::ofstream release(fifo); }  // the writer comes and goes: the load reads nothing and fails
  r.loader.Wait();
  EXPECT_FALSE(r.loader.IsLoading());
  EXPECT_EQ(r.loader.Current(), nullptr);
  // Once the failed load has ended, a new load is accepted and becomes current.
  EXPECT_TRUE(r.loader.StartLoad(r.dir / "other.img", r.options));
  r.loader.Wait();
  EXPECT_NE(r.loader.Current(), nullptr);
}

}  // namespace
}  // namespace tessel::testing
