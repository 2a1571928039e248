/*
 * Gives byte-vector file reads and writes on top of the testing library's string helpers, and
 * builds one fixed sample package spec in memory for the image tests. SamplePackage combines
 * SampleLoader, kSampleParameter and three files whose contents come from RandomBytes with a
 * separate seed each. WriteSamplePackage passes that spec to BuildPackage and turns a failure into
 * an exception carrying the builder's message.
 */
#include "image_test_util.h"

#include <stdexcept>

namespace tessel::test {

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  const std::string bytes = testing::ReadBytes(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  testing::WriteBytes(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Partitions in sectors: misc 0x2000 at 0x4000, boot 0x10000 at 0x6000, system 0x10000 at 0x16000,
// and userdata the rest from 0x26000; the tests check these numbers through info, lookups and GPT
// output.
const char kSampleParameter[] =
    "FIRMWARE_VER:1.0\r\n"
    "MACHINE_MODEL:Korvan\r\n"
    "TYPE: GPT\r\n"
    "CMDLINE:console=ttyS2 mtdparts=dev:0x00002000@0x00004000(misc),0x00010000@0x00006000(boot:bootable),"
    "0x00010000@0x00016000(system),-@0x00026000(userdata:grow)\r\n"
    "uuid:system=614e0000-0000-4b53-8000-1d28000054a9\r\n";

LoaderSpec SampleLoader() {
  LoaderSpec l;
  l.version = 0x0245;
  l.chip = 0x33323838;
  l.releaseTime = {2024, 5, 1, 12, 30, 0};
  // The sizes 3000, 5000, 2100 and 4096 all differ, so an entry swapped with another cannot
  // compare equal in a round trip.
  l.entries471.push_back({"DDR", {testing::RandomBytes(3000, 1), {}}, 1, 0});
  l.entries472.push_back({"usbplug", {testing::RandomBytes(5000, 2), {}}, 0, 0});
  l.loaderEntries.push_back({"FlashData", {testing::RandomBytes(2100, 3), {}}, 0, 0});
  l.loaderEntries.push_back({"FlashBoot", {testing::RandomBytes(4096, 4), {}}, 0, 0});
  return l;
}

PackageSpec SamplePackage() {
  PackageSpec p;
  p.version = 0x01020003;
  p.chip = 0x33323838;
  p.releaseTime = {2024, 5, 1, 12, 30, 0};
  p.loader = SampleLoader();
  p.parameterText = kSampleParameter;
  PackageFileSpec misc{"misc", {testing::RandomBytes(48 * 1024, 5), {}}, "misc", 0, 0, false};
  PackageFileSpec boot{"boot", {testing::RandomBytes(100000, 6), {}}, "boot", 0, 0, false};
  // system is 64 KiB random, then 128 KiB of zeros, then 8192 copies of a 4-byte pattern (32 KiB),
  // then 20 KiB random, 244 KiB in all, so sparse conversion meets raw, zero and fill runs.
  std::vector<uint8_t> system = testing::RandomBytes(64 * 1024, 7);
  system.resize(system.size() + 128 * 1024, 0);                       // zero run
  for (int i = 0; i < 8192; ++i) system.insert(system.end(), {0xAB, 0xCD, 0x01, 0x02});  // fill run
  const auto tail = testing::RandomBytes(20 * 1024, 8);
  system.insert(system.end(), tail.begin(), tail.end());
  PackageFileSpec sys{"system", {system, {}}, "system", 0, 0, true};
  p.files = {misc, boot, sys};
  return p;
}

std::string WriteSamplePackage(const testing::TempFolder& dir, const std::string& name) {
  const std::string path = dir / name;
  std::string error;
  // Throwing lets callers treat a failed build as a test error without checking a return value.
  if (!BuildPackage(SamplePackage(), path, &error)) throw std::runtime_error(error);
  return path;
}

}  // namespace tessel::test
