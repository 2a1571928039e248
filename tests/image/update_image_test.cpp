#include "image/update_image.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "image/le_bytes.h"
#include "image/parameter_file.h"
#include "image_test_util.h"
#include "support/random_access_file.h"

namespace tessel {
namespace {

using testing::TempFolder;

TEST(UpdateImage, OpensWhatTheBuilderWrote) {
  TempFolder dir;
  const std::string path = test::WriteSamplePackage(dir);
  UpdateImage image;
  ASSERT_EQ(image.Open(path, true), 0) << image.LastError();
  EXPECT_TRUE(image.Md5Checked());
  EXPECT_EQ(image.Chip(), 0x33323838u);
  EXPECT_EQ(image.Version(), 0x01020003u);
  EXPECT_EQ(image.OsType(), 1u);
  EXPECT_FALSE(image.IsBareLoader());
  EXPECT_FALSE(image.SignaturePresent());
  EXPECT_EQ(image.Boot().LoaderEntryCount(), 2);
  ASSERT_EQ(image.Files().size(), 4u);
  EXPECT_EQ(image.ParameterEntryIndex(), 0);

  // The parameter file is held whole, zero-padded to full sectors.
  const FileEntry& param = image.Files()[0];
  const std::vector<uint8_t> stored = EncodeParameterFile(test::kSampleParameter);
  ASSERT_EQ(param.Size(), stored.size());
  ASSERT_EQ(image.ParameterData().size(), (stored.size() + 511) / 512 * 512);
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), image.ParameterData().begin()));
  EXPECT_TRUE(std::all_of(image.ParameterData().begin() + stored.size(), image.ParameterData().end(),
                          [](uint8_t b) { return b == 0; }));

  // Entries placed from the parameter file's partitions.
  EXPECT_EQ(image.Files()[1].Name(), "misc");
  EXPECT_EQ(image.Files()[1].FlashAddress(), 0x4000u);
  EXPECT_EQ(image.Files()[2].PartitionSectors(), 0x10000u);
  std::vector<uint8_t> boot(100000);
  ASSERT_TRUE(image.ReadEntryData(image.Files()[2], 0, boot.size(), boot.data()));
  EXPECT_EQ(boot, testing::RandomBytes(100000, 6));
}

TEST(UpdateImage, AnyChangedByteIsCaughtByTheMd5Check) {
  TempFolder dir;
  const std::string path = test::WriteSamplePackage(dir);
  const std::vector<uint8_t> good = test::ReadFileBytes(path);
  UpdateImage reference;
  ASSERT_EQ(reference.Open(path, true), 0);
  const uint64_t covered = reference.FirmwareOffset() + reference.FirmwareSize() + 32;
  ASSERT_EQ(covered, good.size());

  // A byte in each region, and every 97th byte across the whole file.
  std::vector<uint64_t> positions = {0, 5, 30, 101, 102, 500, reference.FirmwareOffset(),
                                     reference.FirmwareOffset() + 136, covered - 33, covered - 1};
  for (uint64_t p = 0; p < covered; p += 97) positions.push_back(p);
  const std::string bad = dir / "bad.img";
  for (uint64_t p : positions) {
    std::vector<uint8_t> bytes = good;
    bytes[p] ^= 0x20;
    test::WriteFileBytes(bad, bytes);
    UpdateImage image;
    EXPECT_LT(image.Open(bad, true), 0) << "change at byte " << p;
  }
  // Without the check, a change inside partition data or the MD5 goes through.
  for (uint64_t p : {reference.DataOffset(reference.Files()[2]) + 10, covered - 1}) {
    std::vector<uint8_t> bytes = good;
    bytes[p] ^= 0x20;
    test::WriteFileBytes(bad, bytes);
    UpdateImage image;
    EXPECT_EQ(image.Open(bad, true), UpdateImage::kMd5Mismatch);
    UpdateImage unchecked;
    EXPECT_EQ(unchecked.Open(bad, false), 0) << "change at byte " << p;
  }
}

TEST(UpdateImage, UpperCaseStoredMd5Fails) {
  TempFolder dir;
  const std::string path = test::WriteSamplePackage(dir);
  std::vector<uint8_t> bytes = test::ReadFileBytes(path);
  for (size_t i = bytes.size() - 32; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(std::toupper(bytes[i]));
  test::WriteFileBytes(path, bytes);
  UpdateImage image;
  EXPECT_EQ(image.Open(path, true), UpdateImage::kMd5Mismatch);
}

// Bytes after the firmware decide where the MD5 is and whether a signature
// follows it.
TEST(UpdateImage, SignatureThresholds) {
  TempFolder dir;
  struct Case {
    size_t signatureBytes;
    bool signaturePresent;
  };
  for (const Case& c : {Case{0, false}, Case{128, true}, Case{256, true}}) {
    PackageSpec spec = test::SamplePackage();
    spec.signature.bytes = testing::RandomBytes(c.signatureBytes, 9);
    const std::string path = dir / "signed.img";
    std::string error;
    ASSERT_TRUE(BuildPackage(spec, path, &error)) << error;
    UpdateImage image;
    ASSERT_EQ(image.Open(path, true), 0) << image.LastError();
    EXPECT_EQ(image.SignaturePresent(), c.signaturePresent);
    EXPECT_EQ(image.SignatureSize(), c.signatureBytes);
    EXPECT_TRUE(std::equal(spec.signature.bytes.begin(), spec.signature.bytes.end(), image.SignatureData().begin()));
  }
  // 127 bytes after the MD5 (159 after the firmware): the MD5 is read from the
  // last 32 bytes, so the stored one no longer matches; 289 bytes is more
  // signature than the format holds.
  const std::string path = test::WriteSamplePackage(dir);
  const std::vector<uint8_t> good = test::ReadFileBytes(path);
  for (size_t extra : {127u, 257u}) {
    std::vector<uint8_t> bytes = good;
    bytes.resize(bytes.size() + extra, 0x5A);
    test::WriteFileBytes(path, bytes);
    UpdateImage image;
    EXPECT_EQ(image.Open(path, false) == 0, extra == 127u) << extra;
    UpdateImage checked;
    EXPECT_LT(checked.Open(path, true), 0) << extra;
  }
  // The builder refuses signature data the reader could not tell apart.
  PackageSpec spec = test::SamplePackage();
  spec.signature.bytes.assign(100, 1);
  EXPECT_FALSE(BuildPackage(spec, dir / "x.img"));
}

// A package without (or with part of) its MD5 trailer is whole: without the MD5 check it
// opens, its last 32 bytes standing for the MD5; with the check it fails the check.
TEST(UpdateImage, PackageWithoutItsMd5TrailerOpensWithoutTheCheck) {
  TempFolder dir;
  const std::string path = test::WriteSamplePackage(dir);
  const std::vector<uint8_t> good = test::ReadFileBytes(path);
  for (size_t cut : {1u, 32u}) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> bytes(good.begin(), good.end() - static_cast<std::ptrdiff_t>(cut));
    test::WriteFileBytes(path, bytes);
    UpdateImage image;
    ASSERT_EQ(image.Open(path, false), 0) << image.LastError();
    EXPECT_EQ(image.Md5Text(), std::string(bytes.end() - 32, bytes.end()));
    EXPECT_EQ(image.Files().size(), test::SamplePackage().files.size() + 1);
    UpdateImage checked;
    EXPECT_EQ(checked.Open(path, true), UpdateImage::kMd5Mismatch);
  }
}

TEST(UpdateImage, BareLoaderByPath) {
  TempFolder dir;
  std::vector<uint8_t> loader;
  ASSERT_TRUE(BuildLoader(test::SampleLoader(), loader));
  // ".bin" anywhere in the lower-cased path makes it a bare loader.
  for (const char* name : {"loader.bin", "Update.BIN.img"}) {
    test::WriteFileBytes(dir / name, loader);
    UpdateImage image;
    ASSERT_EQ(image.Open(dir / name, true), 0) << name << ": " << image.LastError();
    EXPECT_TRUE(image.IsBareLoader());
    EXPECT_EQ(image.Chip(), 0x33323838u);
    EXPECT_EQ(image.OsType(), 0u);
    EXPECT_EQ(image.BootSize(), loader.size());
    EXPECT_EQ(image.Boot().Entry471Count(), 1);
  }
  // 101 bytes is too short; 102 bytes reach the loader parse.
  test::WriteFileBytes(dir / "short.bin", std::vector<uint8_t>(101, 0));
  UpdateImage shortImage;
  EXPECT_EQ(shortImage.Open(dir / "short.bin", true), UpdateImage::kLoaderShort);
  test::WriteFileBytes(dir / "zero.bin", std::vector<uint8_t>(102, 0));
  UpdateImage zero;
  EXPECT_EQ(zero.Open(dir / "zero.bin", true), -3009);  // CRC 0 matches; no tag
}

TEST(UpdateImage, PathErrors) {
  TempFolder dir;
  UpdateImage missing, folder;
  EXPECT_EQ(missing.Open(dir / "nothing.img", true), UpdateImage::kPathMissing);
  EXPECT_EQ(folder.Open(dir.Path(), true), UpdateImage::kPathIsFolder);
}

TEST(UpdateImage, OsTypeZeroNeedsNoParameter) {
  TempFolder dir;
  PackageSpec spec = test::SamplePackage();
  spec.osType = 0;
  spec.parameterText.reset();
  for (auto& f : spec.files) {
    f.partition.clear();
    f.flashAddress = 0x8000;
    f.partitionSectors = 0x1000;
  }
  ASSERT_TRUE(BuildPackage(spec, dir / "os0.img"));
  UpdateImage image;
  ASSERT_EQ(image.Open(dir / "os0.img", true), 0) << image.LastError();
  EXPECT_EQ(image.ParameterEntryIndex(), -1);
  // With OS type 1 the same package has no usable parameter file.
  spec.osType = 1;
  ASSERT_TRUE(BuildPackage(spec, dir / "os1.img"));
  UpdateImage android;
  EXPECT_EQ(android.Open(dir / "os1.img", true), UpdateImage::kParameterLookup);
}

TEST(UpdateImage, ParameterLookupSkipsEntriesWithoutFlashAddress) {
  TempFolder dir;
  PackageSpec spec = test::SamplePackage();
  spec.parameterText.reset();
  // A "parameter" file that is not flashed comes first; the real one, of 600
  // bytes, second.
  const std::vector<uint8_t> decoy = EncodeParameterFile("mtdparts=x:0x10@0x20(a),0x10@0x30(b)");
  std::string text = test::kSampleParameter;
  text += "#" + std::string(600 - 12 - text.size() - 2, 'x') + "\n";
  const std::vector<uint8_t> real = EncodeParameterFile(text);
  ASSERT_EQ(real.size(), 600u);
  spec.files = {{"parameter", {decoy, {}}, "", kNoFlashAddress, 0, false},
                {"parameter", {real, {}}, "", 0, 0x4000, false},
                {"boot", {testing::RandomBytes(5000, 6), {}}, "", 0x6000, 0x10000, false}};
  ASSERT_TRUE(BuildPackage(spec, dir / "p.img"));
  UpdateImage image;
  ASSERT_EQ(image.Open(dir / "p.img", true), 0) << image.LastError();
  EXPECT_EQ(image.ParameterEntryIndex(), 1);
  ASSERT_EQ(image.ParameterData().size(), 1024u);
  EXPECT_TRUE(std::equal(real.begin(), real.end(), image.ParameterData().begin()));
}

TEST(UpdateImage, GetDataBoundsAndThreads) {
  TempFolder dir;
  const std::string path = test::WriteSamplePackage(dir);
  const std::vector<uint8_t> file = test::ReadFileBytes(path);
  UpdateImage image;
  ASSERT_EQ(image.Open(path, false), 0);
  EXPECT_EQ(image.GetImageSize(), file.size());
  uint8_t b = 0;
  EXPECT_TRUE(image.GetData(file.size() - 1, 1, &b));
  EXPECT_EQ(b, file.back());
  EXPECT_FALSE(image.GetData(file.size(), 1, &b));
  EXPECT_FALSE(image.GetData(~uint64_t{0}, 2, &b));

  // Many threads reading different places at once all get their own bytes.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> piece(4096);
      for (int i = 0; i < 200; ++i) {
        const uint64_t at = (uint64_t(t) * 7919 + uint64_t(i) * 104729) % (file.size() - piece.size());
        if (!image.GetData(at, piece.size(), piece.data()) ||
            std::memcmp(piece.data(), &file[at], piece.size()) != 0)
          ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

// Firmware sizes and file positions beyond 4 GiB take their high parts; the
// data of such a package are holes, so the file costs no disk space.
TEST(UpdateImage, PackagesBeyondFourGiB) {
  TempFolder dir;
  const std::string raw = dir / "big.raw";
  {
    OutputFile out;
    ASSERT_TRUE(out.Create(raw));
    const uint8_t marker[4] = {'T', 'A', 'I', 'L'};
    ASSERT_TRUE(out.WriteAt((4ull << 30) + 4096 - 4, marker, 4));
    ASSERT_TRUE(out.Close());
  }
  PackageSpec spec = test::SamplePackage();
  spec.files.resize(2);  // misc and boot
  PackageFileSpec big{"userdata", {{}, raw}, "userdata", 0, 0, false};
  spec.files.push_back(big);
  spec.files.push_back({"after", {testing::RandomBytes(1000, 11), {}}, "", kNoFlashAddress, 0, false});
  std::string error;
  ASSERT_TRUE(BuildPackage(spec, dir / "big.img", &error)) << error;
  UpdateImage image;
  ASSERT_EQ(image.Open(dir / "big.img", false), 0) << image.LastError();
  EXPECT_TRUE(image.Reserved().HasFirmwareSizeHigh());
  EXPECT_GT(image.FirmwareSize(), 4ull << 30);
  const FileEntry& userdata = image.Files()[3];
  EXPECT_EQ(userdata.Size(), (4ull << 30) + 4096);
  uint8_t tail[4];
  ASSERT_TRUE(image.ReadEntryData(userdata, userdata.Size() - 4, 4, tail));
  EXPECT_EQ(std::memcmp(tail, "TAIL", 4), 0);
  const FileEntry& after = image.Files()[4];
  EXPECT_GT(after.Position(), 4ull << 30);
  std::vector<uint8_t> afterData(1000);
  ASSERT_TRUE(image.ReadEntryData(after, 0, 1000, afterData.data()));
  EXPECT_EQ(afterData, testing::RandomBytes(1000, 11));
}

}  // namespace
}  // namespace tessel
