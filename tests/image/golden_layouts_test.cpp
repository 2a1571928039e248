// The loader container and the update image pinned by bytes that no builder
// of ours made: each golden file is written here field by field from the
// published layout tables (offsets, sizes, little-endian), with checksums of
// its own computing. The readers must find every field in them, and the
// builders must write exactly them. A wrong offset in the shared layout code
// would otherwise agree with itself everywhere.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "image/boot_container.h"
#include "image/package_builder.h"
#include "image/update_image.h"
#include "testing/reference_checksums.h"
#include "testing/sample_bytes.h"
#include "testing/temp_folder.h"
#include "testing/test_files.h"

namespace tessel::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Byte-level writing: little-endian values at fixed offsets, grown as needed.
struct Golden {
  Bytes b;
  explicit Golden(size_t size = 0) : b(size, 0) {}
  void Fit(size_t end) {
    if (b.size() < end) b.resize(end, 0);
  }
  void U8(size_t at, uint8_t v) {
    Fit(at + 1);
    b[at] = v;
  }
  void U16(size_t at, uint16_t v) {
    U8(at, uint8_t(v));
    U8(at + 1, uint8_t(v >> 8));
  }
  void U32(size_t at, uint32_t v) {
    U16(at, uint16_t(v));
    U16(at + 2, uint16_t(v >> 16));
  }
  void Text(size_t at, const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) U8(at + i, uint8_t(s[i]));
  }
  void Utf16(size_t at, const std::string& ascii) {
    for (size_t i = 0; i < ascii.size(); ++i) U16(at + 2 * i, uint16_t(ascii[i]));
  }
  void Put(size_t at, const Bytes& data) {
    Fit(at + data.size());
    std::copy(data.begin(), data.end(), b.begin() + long(at));
  }
  // The release time both headers carry: 2024-05-01 12:30:00 (year, month,
  // day, hour, minute, second).
  void Release(size_t at) {
    U16(at, 2024);
    U8(at + 2, 5);
    U8(at + 3, 1);
    U8(at + 4, 12);
    U8(at + 5, 30);
    U8(at + 6, 0);
  }
};

std::string Md5Hex(const Bytes& data) {
  unsigned char digest[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
  return Hex(digest, n);
}

Bytes Pattern(size_t n, uint8_t mul, uint8_t add) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * mul + add);
  return v;
}

// ---- The loader ---------------------------------------------------------------

struct Entry {
  const char* name;
  Bytes data;
  uint32_t delay;
};
const Entry kDdr{"DDR", Pattern(10, 3, 1), 7};
const Entry kUsbPlug{"usbplug", Pattern(20, 5, 2), 0};
const Entry kFlashData{"FlashData", Pattern(30, 7, 3), 0};
const Entry kFlashBoot{"FlashBoot", Pattern(40, 11, 4), 0};

// A "BOOT" loader with a header of 102 bytes, the three entry tables right
// after it (0x471: DDR; 0x472: usbplug; loader: FlashData, FlashBoot; 57-byte
// entries), the entry data in that order, and the CRC as the last 4 bytes.
Bytes GoldenLoader() {
  Golden g(102);
  g.Text(0, "BOOT");
  g.U16(4, 102);         // header size
  g.U32(6, 0x0245);      // version 2.45
  g.U32(10, 0);          // merge version
  g.Release(14);          // release 2024-05-01 12:30:00
  g.U32(21, 0x33353638);  // chip
  g.U8(25, 1), g.U32(26, 102), g.U8(30, 57);        // 0x471 list: count, table, entry size
  g.U8(31, 1), g.U32(32, 159), g.U8(36, 57);        // 0x472 list
  g.U8(37, 2), g.U32(38, 216), g.U8(42, 57);        // loader list
  g.U8(43, 0);                                      // not signed
  g.U8(44, 1);                                      // RC4 flag
  size_t table = 102, data = 102 + 4 * 57;
  for (const Entry* e : {&kDdr, &kUsbPlug, &kFlashData, &kFlashBoot}) {
    g.U8(table + 0, 57);    // entry size
    g.U32(table + 1, 0);    // entry type
    g.Utf16(table + 5, e->name);
    g.U32(table + 45, uint32_t(data));
    g.U32(table + 49, uint32_t(e->data.size()));
    g.U32(table + 53, e->delay);
    g.Put(data, e->data);
    table += 57;
    data += e->data.size();
  }
  EXPECT_EQ(data, 430u);
  g.U32(data, BitwiseLoaderCrc(g.b.data(), data));
  return g.b;
}

LoaderSpec GoldenLoaderSpec() {
  LoaderSpec s;
  s.version = 0x0245;
  s.chip = 0x33353638;
  s.rc4 = true;
  ReleaseTime::FromText("2024-05-01 12:30:00", s.releaseTime);
  const auto spec = [](const Entry& e) { return LoaderEntrySpec{e.name, {e.data, {}}, e.delay, 0}; };
  s.entries471 = {spec(kDdr)};
  s.entries472 = {spec(kUsbPlug)};
  s.loaderEntries = {spec(kFlashData), spec(kFlashBoot)};
  return s;
}

TEST(GoldenLayouts, LoaderFieldsAreReadFromTheirOffsets) {
  BootContainer boot(GoldenLoader());
  ASSERT_EQ(boot.Parse(), 0);
  EXPECT_EQ(boot.Version(), 0x0245u);
  EXPECT_EQ(boot.MergeVersion(), 0u);
  EXPECT_EQ(boot.GetReleaseTime().ToText(), "2024-05-01 12:30:00");
  EXPECT_EQ(boot.Chip(), 0x33353638u);
  EXPECT_TRUE(boot.Rc4Flag());
  EXPECT_FALSE(boot.IsSigned());
  EXPECT_EQ(boot.Entry471Count(), 1);
  EXPECT_EQ(boot.Entry472Count(), 1);
  EXPECT_EQ(boot.LoaderEntryCount(), 2);
  struct Expect {
    int list;
    uint8_t index;
    const Entry* entry;
  };
  for (const Expect& x : {Expect{1, 0, &kDdr}, Expect{2, 0, &kUsbPlug}, Expect{4, 0, &kFlashData}, Expect{4, 1, &kFlashBoot}}) {
    SCOPED_TRACE(x.entry->name);
    uint32_t size = 0, delay = 0;
    std::string name;
    ASSERT_TRUE(boot.GetEntryProperty(x.list, x.index, size, delay, &name));
    EXPECT_EQ(name, x.entry->name);
    EXPECT_EQ(size, x.entry->data.size());
    EXPECT_EQ(delay, x.entry->delay);
    Bytes data;
    ASSERT_TRUE(boot.GetEntryData(x.list, x.index, data));
    EXPECT_EQ(data, x.entry->data);
  }
  EXPECT_EQ(boot.GetIndexByName(4, "flashboot"), 1);
}

TEST(GoldenLayouts, LoaderBuilderWritesTheGoldenBytes) {
  Bytes built;
  std::string error;
  ASSERT_TRUE(BuildLoader(GoldenLoaderSpec(), built, &error)) << error;
  EXPECT_EQ(built, GoldenLoader());
}

// ---- The update image --------------------------------------------------------

const std::string kParameterText =
    "CMDLINE:mtdparts=rk29xxnand:0x00002000@0x00002000(boot),-@0x00004000(userdata)\n";
const Bytes kBootFile = Pattern(100, 13, 5);

// A file entry of the package's table: name, position, size, flash address and
// flash-area sectors (no high parts).
void FileEntryAt(Golden& g, size_t at, const std::string& name, uint32_t position, uint32_t size, uint32_t flash,
                 uint32_t sectors) {
  g.Text(at, name);
  g.U32(at + 92, sectors);
  g.U32(at + 96, position);
  g.U32(at + 100, flash);
  g.U32(at + 108, size);
}

// Header (102 bytes), the golden loader at 102, the package right after it:
// its 1932-byte header with three file entries, the files at 2048-byte
// boundaries of the package (parameter, boot, notes), then the MD5 text of
// everything before it.
Bytes GoldenImage() {
  const Bytes loader = GoldenLoader();
  const uint32_t fw = 102 + uint32_t(loader.size());  // 536
  Golden parm;
  parm.Text(0, "PARM");
  parm.U32(4, uint32_t(kParameterText.size()));
  parm.Text(8, kParameterText);
  parm.U32(8 + kParameterText.size(),
           BitwiseLoaderCrc(reinterpret_cast<const uint8_t*>(kParameterText.data()), kParameterText.size()));

  Golden g(102);
  g.Text(0, "RKFW");
  g.U16(4, 102);            // header size
  g.U32(6, 0x01020003);     // version 1.2.3
  g.U32(10, 0);             // merge version
  g.Release(14);
  g.U32(21, 0x33353638);    // chip
  g.U32(25, 102);           // boot offset
  g.U32(29, uint32_t(loader.size()));
  g.U32(33, fw);            // firmware offset
  const uint32_t packageSize = 6144 + 2;
  g.U32(37, packageSize);   // firmware size, low part
  g.U16(41 + 0, 3);         // reserved: first disk MB
  g.U16(41 + 2, 4);         // second disk MB
  g.U32(41 + 4, 1);         // OS type: Android
  g.U16(41 + 12, 0x20);     // backup size
  g.Put(102, loader);

  g.Text(fw, "TesselUpgrade package");
  g.U32(fw + 136, 3);       // file entries
  FileEntryAt(g, fw + 140 + 0 * 112, "parameter", 2048, uint32_t(parm.b.size()), 0, 0x2000);
  FileEntryAt(g, fw + 140 + 1 * 112, "boot", 4096, uint32_t(kBootFile.size()), 0x2000, 0x2000);
  FileEntryAt(g, fw + 140 + 2 * 112, "notes", 6144, 2, 0xFFFFFFFF, 0);
  g.Put(fw + 2048, parm.b);
  g.Put(fw + 4096, kBootFile);
  g.Put(fw + 6144, {'h', 'i'});
  const size_t end = fw + packageSize;
  g.Fit(end);
  EXPECT_EQ(g.b.size(), end);
  g.Text(end, Md5Hex(g.b));
  return g.b;
}

PackageSpec GoldenPackageSpec() {
  PackageSpec s;
  s.version = 0x01020003;
  s.chip = 0x33353638;
  ReleaseTime::FromText("2024-05-01 12:30:00", s.releaseTime);
  s.backupSize = 0x20;
  s.firstDiskSizeMb = 3;
  s.secondDiskSizeMb = 4;
  s.loader = GoldenLoaderSpec();
  s.parameterText = kParameterText;
  s.files.push_back({"boot", {kBootFile, {}}, "boot", kNoFlashAddress, 0, false});
  s.files.push_back({"notes", {Bytes{'h', 'i'}, {}}, {}, kNoFlashAddress, 0, false});
  return s;
}

TEST(GoldenLayouts, ImageFieldsAreReadFromTheirOffsets) {
  TempFolder folder;
  const Bytes golden = GoldenImage();
  const std::string path = folder / "golden.img";
  WriteBytes(path, std::string(golden.begin(), golden.end()));
  UpdateImage image;
  ASSERT_EQ(image.Open(path, true), 0) << image.LastError();
  EXPECT_EQ(image.Version(), 0x01020003u);
  EXPECT_EQ(image.MergeVersion(), 0u);
  EXPECT_EQ(image.GetReleaseTime().ToText(), "2024-05-01 12:30:00");
  EXPECT_EQ(image.Chip(), 0x33353638u);
  EXPECT_EQ(image.OsType(), 1u);
  EXPECT_EQ(image.BackupSize(), 0x20);
  EXPECT_EQ(image.Reserved().bytes[0], 3);
  EXPECT_EQ(image.Reserved().bytes[2], 4);
  EXPECT_EQ(image.BootOffset(), 102u);
  EXPECT_EQ(image.BootSize(), 434u);
  EXPECT_EQ(image.FirmwareOffset(), 536u);
  EXPECT_EQ(image.FirmwareSize(), 6146u);
  EXPECT_EQ(image.Md5Text(), Md5Hex(Bytes(golden.begin(), golden.end() - 32)));
  EXPECT_FALSE(image.SignaturePresent());
  EXPECT_EQ(image.Boot().Chip(), 0x33353638u);

  struct File {
    const char* name;
    uint64_t position, size;
    uint32_t flash, sectors;
  };
  const File files[] = {{"parameter", 2048, 8 + kParameterText.size() + 4, 0, 0x2000},
                        {"boot", 4096, 100, 0x2000, 0x2000},
                        {"notes", 6144, 2, 0xFFFFFFFF, 0}};
  ASSERT_EQ(image.Files().size(), std::size(files));
  for (size_t i = 0; i < std::size(files); ++i) {
    SCOPED_TRACE(files[i].name);
    const FileEntry& e = image.Files()[i];
    EXPECT_EQ(e.Name(), files[i].name);
    EXPECT_EQ(e.Position(), files[i].position);
    EXPECT_EQ(e.Size(), files[i].size);
    EXPECT_EQ(e.FlashAddress(), files[i].flash);
    EXPECT_EQ(e.PartitionSectors(), files[i].sectors);
  }
  EXPECT_EQ(image.ParameterEntryIndex(), 0);
  ASSERT_EQ(image.ParameterData().size(), 512u);  // the file, zero-padded to a sector
  EXPECT_EQ(std::string(image.ParameterData().begin() + 8, image.ParameterData().begin() + 8 + long(kParameterText.size())),
            kParameterText);
  Bytes boot(100);
  ASSERT_TRUE(image.GetData(536 + 4096, 100, boot.data()));
  EXPECT_EQ(boot, kBootFile);
}

TEST(GoldenLayouts, PackageBuilderWritesTheGoldenBytes) {
  TempFolder folder;
  const std::string path = folder / "built.img";
  std::string error;
  ASSERT_TRUE(BuildPackage(GoldenPackageSpec(), path, &error)) << error;
  const std::string built = ReadBytes(path);
  const Bytes golden = GoldenImage();
  ASSERT_EQ(built.size(), golden.size());
  for (size_t i = 0; i < golden.size(); ++i)
    ASSERT_EQ(uint8_t(built[i]), golden[i]) << "first difference at byte " << i;
}

}  // namespace
}  // namespace tessel::testing
