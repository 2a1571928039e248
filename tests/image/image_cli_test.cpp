// `tessel image` as users call it: round trips, outputs and exit codes.
#include <gtest/gtest.h>
#include <unistd.h>
#include <rapidjson/document.h>

#include "image/package_manifest.h"
#include "image/parameter_file.h"
#include "image_test_util.h"

namespace tessel {
namespace {

using testing::RunTessel;

// Writes the sample package's inputs as files and a manifest naming them.
std::string WriteSampleManifest(const testing::TempFolder& dir) {
  // Every input file is cut from the same in-memory SamplePackage, so the round trip can compare
  // unpacked output with these files byte for byte.
  const PackageSpec spec = test::SamplePackage();
  test::WriteFileBytes(dir / "parameter.txt", std::vector<uint8_t>(test::kSampleParameter,
                                                                    test::kSampleParameter + strlen(test::kSampleParameter)));
  // The four loader files map onto entries471[0], entries472[0] and loaderEntries[0..1], in the
  // order the manifest's loader section names them.
  const char* names[] = {"ddr.bin", "usbplug.bin", "flashdata.bin", "flashboot.bin"};
  test::WriteFileBytes(dir / names[0], spec.loader.entries471[0].data.bytes);
  test::WriteFileBytes(dir / names[1], spec.loader.entries472[0].data.bytes);
  test::WriteFileBytes(dir / names[2], spec.loader.loaderEntries[0].data.bytes);
  test::WriteFileBytes(dir / names[3], spec.loader.loaderEntries[1].data.bytes);
  // system.img holds raw bytes; the manifest's "sparse": true marks it, and unpack with
  // --expand-sparse must give these raw bytes back.
  for (const auto& f : spec.files) test::WriteFileBytes(dir / (f.name + ".img"), f.data.bytes);
  // A 256-byte signature, which info later reports as "Signed: yes (256 bytes".
  test::WriteFileBytes(dir / "sig.bin", testing::RandomBytes(256, 30));
  // notes reuses parameter.txt with "flash": false, so it is a packaged file without a partition
  // or flash address; the typo test edits the first match of substrings in this exact text.
  const std::string manifest = R"({
    "chip": "RK3288", "version": "0x01020003", "release_time": "2024-05-01 12:30:00",
    "loader": {"version": "0x0245", "entries_471": [{"name": "DDR", "file": "ddr.bin", "delay": 1}],
               "entries_472": [{"name": "usbplug", "file": "usbplug.bin"}],
               "loader_entries": [{"name": "FlashData", "file": "flashdata.bin"},
                                  {"name": "FlashBoot", "file": "flashboot.bin"}]},
    "parameter": "parameter.txt",
    "files": [{"name": "misc", "file": "misc.img", "partition": "misc"},
              {"name": "boot", "file": "boot.img", "partition": "boot"},
              {"name": "system", "file": "system.img", "partition": "system", "sparse": true},
              {"name": "notes", "file": "parameter.txt", "flash": false}],
    "signature": "sig.bin"
  })";
  test::WriteFileBytes(dir / "manifest.json", std::vector<uint8_t>(manifest.begin(), manifest.end()));
  return dir / "manifest.json";
}

// Packs the sample manifest, checks text and JSON info, unpacks, and repacks from the written
// manifest; each step reads the previous step's output, so the ASSERTs end the chain at the first
// failure.
TEST(ImageCli, PackInfoUnpackRoundTrip) {
  testing::TempFolder dir;
  const std::string manifest = WriteSampleManifest(dir);
  const std::string package = dir / "update.img";
  auto r = RunTessel({"image", "pack", manifest, package});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  r = RunTessel({"image", "info", package});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The expected strings trace back to the inputs: version 0x01020003 shows as 1.2.03, loader
  // 0x0245 as 2.45, and 0x16000 is system's offset in kSampleParameter.
  for (const char* text : {"RK3288", "1.2.03", "2.45", "verified", "Signed:            yes (256 bytes",
                           "FlashBoot", "system", "0x16000", "yes, expands to", "userdata"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;

  r = RunTessel({"image", "info", "--json", package});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(r.out.c_str()).HasParseError()) << r.out;
  EXPECT_STREQ(doc["chip_family"].GetString(), "RK3288");
  EXPECT_STREQ(doc["md5_state"].GetString(), "verified");
  EXPECT_TRUE(doc["signed"].GetBool());
  // One entry comes before the manifest's four, which puts system at index 3 and the non-flashed
  // notes, with a null flash address, at index 4.
  EXPECT_EQ(doc["files"].Size(), 5u);
  EXPECT_TRUE(doc["files"][3]["sparse"].GetBool());
  EXPECT_TRUE(doc["files"][4]["flash_address"].IsNull());
  // Partition 3 is userdata, the "-@0x26000" entry of the parameter text.
  EXPECT_EQ(doc["partitions"][3]["first_sector"].GetUint(), 0x26000u);
  EXPECT_TRUE(doc["gpt"].GetBool());
  // 1 + 1 + 2 entries from the three loader lists.
  EXPECT_EQ(doc["loader_entries"].Size(), 4u);

  // Unpack gives back every input byte for byte (the sparse one expanded).
  r = RunTessel({"image", "unpack", package, dir / "out", "--expand-sparse"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* name : {"misc", "boot", "system"})
    EXPECT_EQ(test::ReadFileBytes(dir / ("out/files/" + std::string(name))), test::ReadFileBytes(dir / (std::string(name) + ".img"))) << name;
  EXPECT_EQ(test::ReadFileBytes(dir / "out/files/notes"), test::ReadFileBytes(dir / "parameter.txt"));
  EXPECT_EQ(test::ReadFileBytes(dir / "out/parameter.txt"), test::ReadFileBytes(dir / "parameter.txt"));
  // Unpacked loader parts are named kind-index-name.bin, where kind is 471, 472 or loader and
  // index counts within that kind.
  EXPECT_EQ(test::ReadFileBytes(dir / "out/loader/471-0-DDR.bin"), test::ReadFileBytes(dir / "ddr.bin"));
  EXPECT_EQ(test::ReadFileBytes(dir / "out/loader/loader-1-FlashBoot.bin"), test::ReadFileBytes(dir / "flashboot.bin"));
  EXPECT_EQ(test::ReadFileBytes(dir / "out/signature.bin"), test::ReadFileBytes(dir / "sig.bin"));

  // The manifest written by unpack builds the very same package again.
  r = RunTessel({"image", "pack", dir / "out/manifest.json", dir / "again.img"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Byte equality holds only if the written manifest carries every value the package stores,
  // release time and signature included.
  EXPECT_EQ(test::ReadFileBytes(dir / "again.img"), test::ReadFileBytes(package));

  // A bare loader: info and unpack.
  r = RunTessel({"image", "info", dir / "out/loader.bin"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("bare loader"), std::string::npos);
  r = RunTessel({"image", "unpack", dir / "out/loader.bin", dir / "loader-out"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(test::ReadFileBytes(dir / "loader-out/loader/472-0-usbplug.bin"), test::ReadFileBytes(dir / "usbplug.bin"));
}

TEST(ImageCli, OlderGenerationDiskSizesSurviveUnpackAndPack) {
  testing::TempFolder dir;
  test::WriteFileBytes(dir / "fw.bin", testing::RandomBytes(4096, 7));
  test::WriteFileBytes(dir / "flashboot.bin", testing::RandomBytes(2048, 8));
  // fw.bin is reused for three loader entries and the only file, so only FlashBoot's bytes differ.
  const std::string manifest = R"({
    "chip": "RK28", "os_type": 0, "first_disk_mb": 64, "second_disk_mb": 32,
    "loader": {"entries_471": [{"name": "DDR", "file": "fw.bin"}],
               "entries_472": [{"name": "usbplug", "file": "fw.bin"}],
               "loader_entries": [{"name": "FlashData", "file": "fw.bin"},
                                  {"name": "FlashBoot", "file": "flashboot.bin"}]},
    "files": [{"name": "firmware", "file": "fw.bin"}]
  })";
  test::WriteFileBytes(dir / "rk28.json", std::vector<uint8_t>(manifest.begin(), manifest.end()));
  auto r = RunTessel({"image", "pack", dir / "rk28.json", dir / "rk28.img"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = RunTessel({"image", "unpack", dir / "rk28.img", dir / "out"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = RunTessel({"image", "pack", dir / "out/manifest.json", dir / "again.img"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A byte match shows that unpack's manifest carried os_type, first_disk_mb and second_disk_mb
  // through to the second pack.
  EXPECT_EQ(test::ReadFileBytes(dir / "again.img"), test::ReadFileBytes(dir / "rk28.img"));
}

TEST(ImageCli, ErrorsAndExitCodes) {
  testing::TempFolder dir;
  const std::string package = test::WriteSamplePackage(dir);
  std::vector<uint8_t> bytes = test::ReadFileBytes(package);
  // Flipping the low bit of the middle byte breaks the stored MD5, so info fails with a mismatch
  // unless --no-md5 is given.
  bytes[bytes.size() / 2] ^= 1;
  test::WriteFileBytes(dir / "bad.img", bytes);
  test::WriteFileBytes(dir / "bad.json", {'{', 'x'});
  // One million '[' followed by one million ']' is valid JSON nested a million deep; the case
  // below expects the 128-level refusal instead.
  std::vector<uint8_t> deep(1000000, '[');
  deep.resize(2000000, ']');
  test::WriteFileBytes(dir / "deep.json", deep);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;  // expected on stderr
  };
  // Status 2 marks command-line mistakes (usage, unknown command or option, wrong argument count,
  // bad --disk-sectors), and 1 marks failures on valid arguments: missing files, bad data, or 1000
  // sectors too few for the partitions.
  const Case cases[] = {
      {{"image"}, 2, "usage"},
      {{"image", "frobnicate"}, 2, "unknown image command"},
      {{"image", "info"}, 2, "expected one FILE"},
      {{"image", "info", package, "--fast"}, 2, "unknown option --fast"},
      {{"image", "info", dir / "missing.img"}, 1, "does not exist"},
      {{"image", "info", dir / "bad.img"}, 1, "MD5 mismatch"},
      {{"image", "unpack", package}, 2, "expected FILE DIR"},
      {{"image", "pack", dir / "bad.json", dir / "x.img"}, 1, "not valid JSON"},
      {{"image", "pack", dir / "deep.json", dir / "x.img"}, 1, "nested deeper than 128 levels"},
      {{"image", "pack", dir / "none.json", dir / "x.img"}, 1, "cannot read the manifest"},
      {{"image", "gpt", package, dir / "d.img"}, 2, "--disk-sectors"},
      {{"image", "gpt", package, "--disk-sectors", "lots", dir / "d.img"}, 2, "positive number"},
      {{"image", "gpt", package, "--disk-sectors", "1000", dir / "d.img"}, 1, "does not fit"},
  };
  for (const Case& c : cases) {
    const auto r = RunTessel(c.args);
    std::string line;
    // The joined arguments label each failure, since one loop covers every case.
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.exitCode, c.status) << line << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << line << "\n" << r.err;
  }
  // --no-md5 opens the changed package; --help succeeds everywhere.
  EXPECT_EQ(RunTessel({"image", "info", "--no-md5", dir / "bad.img"}).exitCode, 0);
  // --help writes usage to stdout with status 0, while the usage errors above go to stderr with
  // status 2.
  for (const char* sub : {"info", "unpack", "pack", "gpt"}) {
    const auto r = RunTessel({"image", sub, "--help"});
    EXPECT_EQ(r.exitCode, 0) << sub;
    EXPECT_NE(r.out.find("usage: tessel image"), std::string::npos) << sub;
  }
}

// 56 bytes of sparse image that describe a 2 TiB fill: the expansion is refused before a
// byte is written, and says why.
TEST(ImageCli, ExpansionMustFitTheFreeSpace) {
  testing::TempFolder dir;
  test::SparseBuilder huge;
  // 0x1FFFFFFF blocks of 4096 bytes is 2199023251456 bytes, one block under 2 TiB, which is the
  // figure the message must print.
  huge.Fill(0x11111111, 0x1FFFFFFF);
  PackageSpec spec = test::SamplePackage();
  // The entry holds only the small sparse image, so packing is cheap and only the expansion would
  // be large.
  spec.files.push_back({"huge", {huge.Image(), {}}, "", kNoFlashAddress, 0, false});
  ASSERT_TRUE(BuildPackage(spec, dir / "p.img"));
  const auto r = RunTessel({"image", "unpack", dir / "p.img", dir / "out", "--expand-sparse"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("writes 2199023251456 bytes, and only"), std::string::npos) << r.err;
  // No file is created for the refused entry, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(dir / "out/files/huge"));
}

// Memory that cannot be had ends a command with a message and status 1, never an abort.
// A bare loader of 32 MiB is read whole; the address space is limited below that.
TEST(ImageCli, OutOfMemoryIsAFailureWithAMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  testing::TempFolder dir;
  test::WriteFileBytes(dir / "small.bin", std::vector<uint8_t>(200));
  test::WriteFileBytes(dir / "big.bin", {});
  // Sets the size to 33554431 bytes without writing data, so reading it whole needs nearly the
  // entire address space the limit allows.
  ASSERT_EQ(truncate((dir / "big.bin").c_str(), (32 << 20) - 1), 0);
  // 32 << 20 = 33554432 bytes, the address-space limit given to prlimit.
  const std::string limit = "--as=" + std::to_string(32 << 20);
  const char* build = std::getenv("TESSEL_BUILD_DIR");
  const std::string tessel = std::string(build ? build : ".") + "/bin/tessel";
  // A run on 200 zero bytes shows whether tessel can start under the limit: reaching the "loader
  // tag" message means it can, and anything else skips the test instead of failing it.
  const auto small = testing::RunProgram({"prlimit", limit, tessel, "image", "info", dir / "small.bin"});
  if (small.err.find("loader tag") == std::string::npos) GTEST_SKIP() << "tessel needs more than the limit: " << small.err;
  const auto r = testing::RunProgram({"prlimit", limit, tessel, "image", "info", dir / "big.bin"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  // The big file must then end in the command's own out-of-memory message with status 1.
  EXPECT_NE(r.err.find("tessel image: out of memory"), std::string::npos) << r.err;
}

// A typo in a manifest must not pack a package that flashes without the file
// or the chip check it was meant to have: unknown keys, unknown chips and
// files that go nowhere are refused with their place.
TEST(ImageCli, ManifestTyposAreRefusedWithTheirPlace) {
  testing::TempFolder dir;
  // Each case edits the valid sample manifest text, so one changed key is all that separates it
  // from a manifest that packs.
  const std::vector<uint8_t> bytes = test::ReadFileBytes(WriteSampleManifest(dir));
  const std::string good(bytes.begin(), bytes.end());
  const struct {
    const char* from;
    const char* to;
    const char* message;
  } cases[] = {
      {R"("partition": "boot")", R"("partiton": "boot")",
       R"(manifest: files[1]: unknown key "partiton" (did you mean "partition"?))"},
      {R"("chip": "RK3288")", R"("chipp": "RK3288")", R"(manifest: the top level: unknown key "chipp" (did you mean "chip"?))"},
      {R"("chip": "RK3288", )", "", R"(manifest: the top level: "chip" is missing)"},
      {R"("chip": "RK3288")", R"("chip": 0)", R"(manifest: the top level: unknown chip "0")"},
      {R"("chip": "RK3288")", R"("chip": "RK-32")", R"(manifest: the top level: unknown chip "RK-32")"},
      {R"("file": "ddr.bin")", R"("fiel": "ddr.bin")",
       R"(manifest: loader.entries_471[0]: unknown key "fiel" (did you mean "file"?))"},
      {R"("version": "0x0245")", R"("version": "0x0245", "chip": "banana")", R"(manifest: loader: unknown chip "banana")"},
      {R"(, "flash": false)", "", R"(manifest: files[3]: "notes" names no "partition" and no "flash_address")"},
      {R"("flash": false)", R"("flash": false, "partition": "misc")",
       R"(manifest: files[3]: "flash": false, but a partition or flash address is given)"},
  };
  for (const auto& c : cases) {
    std::string text = good;
    const size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    // Only the first occurrence is replaced, so "file": "ddr.bin" lands in loader.entries_471[0]
    // and "partition": "boot" in files[1], matching the places in the messages.
    text.replace(at, std::string(c.from).size(), c.to);
    test::WriteFileBytes(dir / "typo.json", std::vector<uint8_t>(text.begin(), text.end()));
    const auto r = RunTessel({"image", "pack", dir / "typo.json", dir / "typo.img"});
    EXPECT_EQ(r.exitCode, 1) << c.to;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // access returning nonzero means typo.img does not exist; if any case packed, this check would
    // fail for it and for every later case.
    EXPECT_NE(::access((dir / "typo.img").c_str(), F_OK), 0) << "a package was written for " << c.to;
  }
  // Numbers for chips that the table names, and newer chips by their code, pack.
  for (const char* chip : {R"("chip": 128)", R"("chip": "0x33323838")", R"("chip": "RK32")"}) {
    std::string text = good;
    // Replaces the chip value with a number, a hex code string or a short RK name; each must pack
    // with status 0.
    text.replace(text.find(R"("chip": "RK3288")"), std::string(R"("chip": "RK3288")").size(), chip);
    test::WriteFileBytes(dir / "chip.json", std::vector<uint8_t>(text.begin(), text.end()));
    EXPECT_EQ(RunTessel({"image", "pack", dir / "chip.json", dir / "chip.img"}).exitCode, 0) << chip;
  }
}

// Names from the package reach the terminal as safe text: an entry named with escape
// sequences cannot clear the screen or retitle the window.
TEST(ImageCli, InfoEscapesControlCharactersOfNames) {
  testing::TempFolder dir;
  PackageSpec spec = test::SamplePackage();
  // The name holds ESC and BEL bytes inside terminal control sequences.
  spec.files.push_back({"evil\x1b]0;owned\x07\x1b[2J", {{1, 2, 3}, {}}, "", kNoFlashAddress, 0, false});
  ASSERT_TRUE(BuildPackage(spec, dir / "p.img"));
  const auto r = RunTessel({"image", "info", dir / "p.img"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\x07'), std::string::npos);
  // Each control byte prints as \x and two uppercase hex digits, so the name stays readable while
  // no raw ESC or BEL reaches stdout.
  EXPECT_NE(r.out.find("evil\\x1B]0;owned\\x07\\x1B[2J"), std::string::npos) << r.out;
}

TEST(ImageCli, UnpackRefusesUnsafeNames) {
  testing::TempFolder dir;
  PackageSpec spec = test::SamplePackage();
  // The builder accepts a name with a parent-directory step; unpack must refuse it with status 1.
  spec.files.push_back({"../escape", {{1, 2, 3}, {}}, "", kNoFlashAddress, 0, false});
  ASSERT_TRUE(BuildPackage(spec, dir / "p.img"));
  const auto r = RunTessel({"image", "unpack", dir / "p.img", dir / "out"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("not a plain file name"), std::string::npos) << r.err;
  // No file named escape appears beside the output folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "escape"));
}

}  // namespace
}  // namespace tessel
