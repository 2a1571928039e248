// Writes the seed inputs of the fuzz targets, made by the project's own
// writers (package and loader builder, INI writer, manifest writer, the USB
// recorder against emulated devices) and, for scenes, the shipped scenes:
//   make_fuzz_seeds DIR SOURCE_DIR  ->  DIR/<target>/...
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/demo_data.h"
#include "app/misc_command.h"
#include "app/sn_pool.h"
#include "emulator/scene.h"
#include "fuzz/gates.h"
#include "fuzz/usb_session.h"
#include "image/le_bytes.h"
#include "image/package_builder.h"
#include "image/package_manifest.h"
#include "platform/usb_record.h"
#include "support/ini_file.h"
#include "support/path_util.h"
#include "support/random_access_file.h"

using namespace tessel;

namespace {

// The GPT parameter shared by the package seed and the parameter seed: three partitions, the last
// one sized "-", plus a uuid line, so the UUID parser and the GPT builder both get input.
const char kParameter[] =
    "FIRMWARE_VER:1.0\nTYPE: GPT\n"
    "CMDLINE:mtdparts=x:0x2000@0x4000(misc),0x10000@0x6000(boot:bootable),-@0x16000(userdata:grow)\n"
    "uuid:userdata=614e0000-0000-4b53-8000-1d28000054a9\n";

// Byte i is seed + 7i + (i >> 9), truncated to 8 bits, so the seeds come out the same on every
// run; e.g. seed 3 at i = 600 gives 3 + 4200 + 1 = 4204, stored as 108.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

// Copies the characters as bytes, including any NUL the string holds, which the service reply
// seeds rely on.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Create, Append and Close run in order and stop at the first failure; the path is printed so
// callers can chain Save with && and simply stop.
bool Save(const std::string& path, const std::vector<uint8_t>& bytes) {
  OutputFile out;
  if (out.Create(path) && out.Append(bytes.data(), bytes.size()) && out.Close()) return true;
  std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return false;
}

// One package with a loader and two files, then the loader alone for the boot_container and
// update_image targets, both parameter texts, and a sparse image of the userdata bytes.
bool PackageSeeds(const std::string& dir) {
  PackageSpec spec;
  spec.chip = 0x33323838;
  spec.loader.entries471.push_back({"DDR", {Pattern(600, 1), {}}, 1, 0});
  spec.loader.loaderEntries.push_back({"FlashData", {Pattern(1024, 2), {}}, 0, 0});
  spec.loader.loaderEntries.push_back({"FlashBoot", {Pattern(1024, 5), {}}, 0, 0});
  spec.parameterText = kParameter;
  // 8 KiB of pattern followed by 16 KiB of zeros, so the userdata file and its sparse image end in
  // a long zero run.
  std::vector<uint8_t> raw = Pattern(8192, 3);
  raw.resize(raw.size() + 16384, 0);
  spec.files.push_back({"boot", {Pattern(3000, 4), {}}, "boot", 0, 0, false});
  spec.files.push_back({"userdata", {raw, {}}, "userdata", 0, 0, true});
  std::string error;
  std::vector<uint8_t> loader;
  // The loader is also built on its own so it can be saved as a separate file for the two loader
  // seeds.
  if (!BuildPackage(spec, dir + "/update_image/package.img", &error) || !BuildLoader(spec.loader, loader, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  // The sparse image is written from the same bytes as the userdata file, starting at offset 0.
  OutputFile sparse;
  uint64_t written = 0;
  // The && chain stops at the first failing save; the second parameter seed is an mtdparts command
  // line with no TYPE line, so both parameter forms are seeded.
  return Save(dir + "/boot_container/loader.bin", loader) && Save(dir + "/update_image/loader.bin", loader) &&
         Save(dir + "/parameter/gpt.txt", Bytes(kParameter)) &&
         Save(dir + "/parameter/mtd.txt", Bytes("CMDLINE: mtdparts=rk29xxnand:0x2000@0x2000(uboot),"
                                                "0x8000@0x6000(boot),-@0x3E000(userdata)\n")) &&
         sparse.Create(dir + "/sparse/userdata.simg") && WriteSparseImage({raw, {}}, sparse, 0, &written) &&
         sparse.Close();
}

// The same settings are written twice, once through IniFile::Save and once as Serialize(false)
// text saved raw, so the INI target gets both forms.
bool IniSeeds(const std::string& dir) {
  IniFile config;
  config.AddSection("Language")->SetKeyValue("Kinds", "1");
  config.GetSection("Language")->SetKeyValue("Selected", "1");
  config.GetSection("Language")->SetKeyValue("LangPath", "Language/");
  config.GetSection("Language")->SetKeyValue("Lang1File", "English.ini");
  IniSection* system = config.AddSection("System");
  system->SetKeyValue("IDB_RC4_KEY", "7C4E0304550509072D2C7B38170D1711");
  system->SetKeyValue("RB_CHECK_OFF", "FALSE");
  system->SetKeyValue("FORCE_DATA_BAND", "3");
  system->SetKeyValue("MISC_MODIFY_MODE", "1");
  IniSection* project = config.AddSection("PRJ");
  project->SetKeyValue("BEFORE_RESETING_DELAY", "100");
  project->SetKeyValue("PREFIRMWARE", "update.img");
  return config.Save(dir + "/ini/config.ini", true) && Save(dir + "/ini/text.ini", Bytes(config.Serialize(false)));
}

// Files are named by bare name (a.bin, r.raw, p.txt): the manifest target writes exactly these
// into its scratch folder, and with no slash or ".." the seed passes that target's JSON screen.
bool ManifestSeed(const std::string& dir) {
  PackageSpec spec;
  spec.chip = 0x33323838;
  spec.loader.entries471.push_back({"DDR", {{}, "a.bin"}, 1, 0});
  spec.loader.loaderEntries.push_back({"FlashData", {{}, "a.bin"}, 0, 0});
  spec.loader.loaderEntries.push_back({"FlashBoot", {{}, "a.bin"}, 0, 0});
  spec.files.push_back({"boot", {{}, "a.bin"}, "boot", kNoFlashAddress, 0, false});
  spec.files.push_back({"userdata", {{}, "r.raw"}, "userdata", kNoFlashAddress, 0, true});
  // misc has an empty partition name and two explicit numbers where the other files use
  // kNoFlashAddress, so both forms reach the manifest writer.
  spec.files.push_back({"misc", {{}, "a.bin"}, "", 0x2000, 0x2000, false});
  // The parameter text is left empty; the manifest names p.txt as the parameter instead.
  spec.parameterText = "";
  return Save(dir + "/package_manifest/manifest.json", Bytes(PackageManifestText(spec, "p.txt")));
}

// Scenes that mention storageFile or a "file" key are skipped because the scene target refuses
// those keys, so none of the copied seeds is thrown away at its screen.
bool SceneSeeds(const std::string& dir, const std::string& source) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(source + "/emulator/scenes", ec)) {
    std::string text;
    if (entry.path().extension() != ".json" || !ReadWholeFile(entry.path().string(), text)) continue;
    if (text.find("storageFile") != std::string::npos || text.find("\"file\"") != std::string::npos) continue;
    if (!Save(dir + "/scene/" + entry.path().filename().string(), Bytes(text))) return false;
  }
  // An unreadable or non-JSON entry is only skipped, but a scene folder that cannot be listed
  // fails the run through ec.
  return !ec;
}

// A session against the shipped workbench scene, recorded as the replay reads it.
bool ReplaySeed(const std::string& dir, const std::string& source) {
  std::string error;
  auto bus = emu::LoadSceneFile(source + "/emulator/scenes/workbench.json", error);
  if (!bus) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  // The emulated bus is set to time scale 0 and left to go quiet before the recorder takes it
  // over.
  bus->SetTimeScale(0);
  bus->WaitQuiet(10000);
  const std::string path = dir + "/usb_replay/workbench.jsonl";
  {
    // The recorder takes ownership of the bus, and the inner scope destroys it before success is
    // reported.
    platform::RecordingUsbHost recorder(std::move(bus), path);
    if (!recorder.ok()) return false;
    // The same session that the replay target runs, so the recording holds the requests that
    // replay will make.
    fuzz::RunUsbSession(recorder);
  }
  return true;
}

bool TextSeeds(const std::string& dir) {
  // The mount_table target reads byte 0 modulo 64 as the length of the name that follows; a prefix
  // of 9 makes it look up /dev/sdb1, which the table mounts at a path with an escaped space.
  std::string mounts = "/dev/sdb1";
  mounts.insert(mounts.begin(), static_cast<char>(mounts.size()));
  mounts +=
      "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "/dev/sdb1 /media/user/TESSEL\\040DISK vfat rw,nosuid,nodev,relatime,uid=1000 0 0\n";
  // Replies of a device with flash information, chip information and an ID block.
  std::vector<uint8_t> replies = Pattern(6000, 9);
  replies[0] = 0;
  // Both service reply seeds begin with byte 0, which the target maps through its status table to
  // 200; one body carries a version, the other a refusal code.
  return Save(dir + "/mount_table/mounts", Bytes(mounts)) &&
         Save(dir + "/adb_devices/devices.txt",
              Bytes("* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
                    "List of devices attached\nTSL2026000001\tdevice\n0123456789ABCDEF\tunauthorized\r\n"
                    "emulator-5554\toffline\n\n")) &&
         Save(dir + "/device_replies/pattern.bin", replies) &&
         Save(dir + "/service_reply/version.json",
              Bytes(std::string(1, '\0') +
                    R"({"code": 1000, "msg": "ok", "body": {"version": "1.2.03", "packageUrl": )"
                    R"("https://fw.example.com/tessel/1.2.03.img", "md5": "0123456789abcdef0123456789abcdef"}})")) &&
         Save(dir + "/service_reply/refused.json",
              Bytes(std::string(1, '\0') + R"({"code": 2001, "msg": "unknown serial number", "body": null})"));
}

// A pool of five numbers, two of them used, behind the byte that steers the target.
bool SnSeed(const std::string& dir) {
  using L = SnFileLayout;
  // header is the smallest header that holds five records; the records follow it, kRecordSize
  // bytes each.
  const uint32_t count = 5, header = static_cast<uint32_t>(L::MinHeaderSize(count));
  std::vector<uint8_t> file(header + count * L::kRecordSize, 0);
  std::memcpy(&file[0], L::kTag, 4);
  le::Put32(&file[L::kHeaderSizeAt], header);
  le::Put32(&file[L::kCountAt], count);
  // Three free: the status bytes of records 0 and 2 are set to 1 and the other three stay 0.
  le::Put32(&file[L::kFreeAt], 3);
  // 13 is the length of each serial written below: an 11-character prefix plus two digits.
  file[L::kLengthAt] = 13;
  file[L::kStatusAt + 0] = file[L::kStatusAt + 2] = 1;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string serial = "TSL20260000" + std::to_string(10 + i);
    std::memcpy(&file[header + i * L::kRecordSize], serial.data(), serial.size());
  }
  // The CRCs are fixed before the steering byte is inserted, because the target removes that byte
  // and fixes the CRCs over what remains.
  fuzz::FixSnFileCrcs(file);
  // 0x5B steers the target: its low three bits give 3 draws, and bits 3, 4 and 5 make the second
  // argument of NextSn_End 1, 1 and 0.
  file.insert(file.begin(), 0x5B);
  return Save(dir + "/sn_pool/sn.dat", file);
}

// Three seeds for the demo_misc target, each set apart by its first byte: 0 for the image, 1 for
// the DCF text, 2 for the misc block.
bool DemoSeeds(const std::string& dir) {
  DemoImageHeader header;
  header.partition = "demo";
  header.dataSize = 1024;
  // The image is byte 0, the encoded header, then 0x3C filling dataSize bytes; the header is
  // encoded after byte 0 so that byte stays in front.
  std::vector<uint8_t> image(1 + DemoImageHeader::kSize + header.dataSize, 0x3C);
  image[0] = 0;
  header.Encode(&image[1]);
  IniFile dcf;
  IniSection* demo = dcf.AddSection("Demo");
  demo->SetKeyValue("Count", "2");
  demo->SetKeyValue("NoCheck", "FALSE");
  demo->SetKeyValue("File_1_Path", "part.bin");
  demo->SetKeyValue("File_1_Offset", "0x8000");
  demo->SetKeyValue("File_2_Path", "part.bin");
  demo->SetKeyValue("File_2_Offset", "0x9000");
  std::string dcfText;
  // The DCF text is saved to a temporary file and read back, so the seed holds exactly what
  // IniFile::Save writes; the temporary file is then removed.
  if (!dcf.Save(dir + "/demo_misc/config.dcf.tmp", true) || !ReadWholeFile(dir + "/demo_misc/config.dcf.tmp", dcfText))
    return false;
  std::filesystem::remove(dir + "/demo_misc/config.dcf.tmp");
  std::vector<uint8_t> config{1};
  config.insert(config.end(), dcfText.begin(), dcfText.end());
  // The misc block is zeroed to its full size, and the command and recovery texts sit at their
  // layout offsets shifted by one for the leading byte.
  std::vector<uint8_t> misc(1 + MiscBlockLayout::kSize, 0);
  misc[0] = 2;
  const std::string command = "boot-recovery", recovery = "recovery\n--wipe_all\n--locale=en_US\n";
  std::memcpy(&misc[1 + MiscBlockLayout::kCommandAt], command.data(), command.size());
  std::memcpy(&misc[1 + MiscBlockLayout::kRecoveryAt], recovery.data(), recovery.size());
  return Save(dir + "/demo_misc/demo.img", image) && Save(dir + "/demo_misc/config.dcf", config) &&
         Save(dir + "/demo_misc/misc.bin", misc);
}

// The shipped language files, as the build installs them (UTF-16LE).
bool LanguageSeeds(const std::string& dir, const std::string& source) {
  // Each shipped language file is parsed and saved again in installed form; a missing one fails
  // the whole run.
  for (const char* name : {"en", "zh-CN"}) {
    std::string text;
    if (!ReadWholeFile(source + "/resources/Language/" + name + ".ini", text)) return false;
    IniFile doc;
    doc.Parse(text, false);
    if (!doc.Save(dir + "/language/" + name + ".ini", true)) return false;
  }
  return true;
}

}  // namespace

// Expects exactly two arguments, the output folder and the source tree; anything else exits with
// status 2.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_fuzz_seeds DIR SOURCE_DIR\n");
    return 2;
  }
  const std::string dir = argv[1], source = argv[2];
  // Every target folder is created first and errors are ignored; a folder that could not be made
  // later shows up as a failed Save.
  for (const char* target : {"update_image", "boot_container", "parameter", "sparse", "ini", "package_manifest",
                             "scene", "usb_replay", "adb_devices", "mount_table", "device_replies", "sn_pool",
                             "demo_misc", "language", "service_reply"}) {
    std::error_code ec;
    std::filesystem::create_directories(dir + "/" + target, ec);
  }
  // Seed groups run in order, and the first failure ends the run with status 1, leaving the later
  // groups unwritten.
  if (!PackageSeeds(dir) || !IniSeeds(dir) || !ManifestSeed(dir) || !SceneSeeds(dir, source) ||
      !ReplaySeed(dir, source) || !TextSeeds(dir) || !SnSeed(dir) || !DemoSeeds(dir) || !LanguageSeeds(dir, source))
    return 1;
  std::printf("seeds written to %s\n", dir.c_str());
  return 0;
}
