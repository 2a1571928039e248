// `tessel image info`: what a firmware engineer or a production line needs to
// know about a package, as text or as JSON.
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cstdio>

#include "cli/command.h"
#include "cli/image_commands.h"
#include "cli/job_setup.h"
#include "cli/json_out.h"
#include "image/chip_families.h"
#include "image/firmware_info.h"
#include "image/parameter_file.h"
#include "image/sparse_image.h"
#include "image/update_image.h"
#include "support/text_util.h"

namespace tessel::cli {

namespace {

struct FileRow {
  std::string name;
  uint32_t flashAddress = 0, sectors = 0;
  uint64_t position = 0, size = 0;
  bool sparse = false;
  uint64_t expandedSize = 0;
};

struct LoaderRow {
  int list = 0;
  unsigned index = 0;
  std::string name;
  uint32_t size = 0, delay = 0;
};

struct Info {
  std::string path, kind, chipName, firmwareVersion, loaderVersion, releaseTime, loaderTag, md5, md5State;
  uint32_t chip = 0, version = 0, osType = 0;
  bool bareLoader = false, signedImage = false, loaderSigned = false, rc4 = false, gpt = false;
  uint32_t signatureSize = 0;
  std::vector<LoaderRow> loaderEntries;
  std::vector<FileRow> files;
  std::string fileTableNote;
  bool hasParameter = false;
  PartitionList partitions;
  UuidList uuids;
};

std::string Hex(uint64_t v, int width = 0) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", width, static_cast<unsigned long long>(v));
  return text;
}

// Fills an Info from an opened image, so both printers format the same facts without reading the
// image again. A bare loader gets its release time and signed state from the boot container, no
// firmware version, md5State "none" and no file table. Either kind gets the loader entries.
Info Gather(const UpdateImage& image, const std::string& path) {
  Info info;
  const BootContainer& boot = image.Boot();
  info.path = path;
  info.bareLoader = image.IsBareLoader();
  info.kind = info.bareLoader ? "bare loader" : "update image";
  info.chip = image.Chip();
  info.chipName = ChipName(image.Chip());
  info.version = image.Version();
  if (!info.bareLoader) info.firmwareVersion = FirmwareVersionText(image.Version());
  // A bare loader has no package header, so its release time comes from the boot container; an
  // update image uses its own.
  info.releaseTime = (info.bareLoader ? boot.GetReleaseTime() : image.GetReleaseTime()).ToText();
  info.loaderVersion = LoaderVersionText(boot.Version());
  info.loaderTag = boot.Header().Tag();
  info.osType = image.OsType();
  info.md5 = image.Md5Text();
  // "verified" only when Open was asked to check the MD5 and did; RunImageInfo asks for the check
  // unless --no-md5 is given.
  info.md5State = info.bareLoader ? "none" : image.Md5Checked() ? "verified" : "not checked";
  info.signedImage = info.bareLoader ? boot.IsSigned() : image.SignaturePresent();
  info.signatureSize = image.SignatureSize();
  info.loaderSigned = boot.IsSigned();
  info.rc4 = boot.Rc4Flag();
  // The lists are walked in this fixed order, so the rows come out grouped by list, with indexes
  // counting from 0 within each list.
  for (int list : {kList471, kList472, kListLoader}) {
    for (unsigned i = 0; i < boot.EntryCount(list); ++i) {
      LoaderRow row{list, i, {}, 0, 0};
      boot.GetEntryProperty(list, static_cast<uint8_t>(i), row.size, row.delay, &row.name);
      info.loaderEntries.push_back(row);
    }
  }
  if (info.bareLoader) return info;

  // Open may leave the file table unread. It is then read here, and a failure leaves an empty
  // table plus a note in fileTableNote, printed under the Files table, instead of failing the
  // command.
  std::vector<FileEntry> table = image.Files();
  if (table.empty() && !image.ReadFileTable(table, &info.fileTableNote)) table.clear();
  for (const FileEntry& e : table) {
    FileRow row{e.Name(), e.FlashAddress(), e.PartitionSectors(), e.Position(), e.Size(), false, 0};
    // Empty entries are never probed for a sparse header; sparse rows also get the size the sparse
    // image expands to.
    row.sparse = e.Size() > 0 && IsSparseImage(image, e);
    if (row.sparse) row.expandedSize = GetSparseSize(image, e);
    info.files.push_back(row);
  }
  // ParameterEntryIndex is negative when the package has no parameter entry. When the text cannot
  // be read, hasParameter stays false and neither printer shows partitions or uuids.
  if (image.ParameterEntryIndex() >= 0) {
    std::string text;
    if (ReadParameterText(image, image.Files()[image.ParameterEntryIndex()], text)) {
      info.hasParameter = true;
      parse_parameter(text, info.partitions);
      ParseUuidLines(text, info.uuids);
      info.gpt = IsGptParameter(text);
    }
  }
  return info;
}

// kRestOfFlash marks a partition that runs to the end of the flash and prints as "rest". Any other
// count prints as hex, e.g. 0x2000.
std::string SizeText(uint32_t sectors) { return sectors == kRestOfFlash ? "rest" : Hex(sectors); }

// Prints aligned columns for a person. Every name taken from the package goes through TerminalSafe
// before it reaches the terminal.
void PrintText(const Info& info) {
  std::printf("File:              %s (%s)\n", info.path.c_str(), info.kind.c_str());
  std::printf("Chip:              %s\n", ChipText(info.chip).c_str());
  if (!info.bareLoader) std::printf("Firmware version:  %s\n", info.firmwareVersion.c_str());
  std::printf("Release time:      %s\n", info.releaseTime.c_str());
  std::printf("Loader version:    %s (tag \"%s\"%s%s)\n", info.loaderVersion.c_str(), TerminalSafe(info.loaderTag).c_str(),
              info.loaderSigned ? ", signed" : "", info.rc4 ? ", RC4" : "");
  if (!info.bareLoader) {
    std::printf("OS type:           %u%s\n", info.osType, info.osType == kOsTypeAndroid ? " (Android)" : "");
    std::printf("MD5:               %s (%s)\n", info.md5.c_str(), info.md5State.c_str());
  }
  // An update image with signature data states its size; otherwise only yes or no is printed.
  if (info.bareLoader || info.signatureSize == 0)
    std::printf("Signed:            %s\n", info.signedImage ? "yes" : "no");
  else
    std::printf("Signed:            yes (%u bytes of signature data)\n", info.signatureSize);

  std::printf("\nLoader entries:\n  %-7s %-3s %-20s %10s %8s\n", "list", "#", "name", "size", "delay");
  for (const LoaderRow& r : info.loaderEntries)
    std::printf("  %-7s %-3u %-20s %10u %8u\n", LoaderListName(r.list), r.index, TerminalSafe(r.name).c_str(), r.size, r.delay);
  // A bare loader has only the header and loader entries, so output ends here.
  if (info.bareLoader) return;

  std::printf("\nFiles:\n  %-20s %12s %12s %14s %14s  %s\n", "name", "flash addr", "sectors", "offset", "size",
              "sparse");
  for (const FileRow& f : info.files) {
    // kNoFlashAddress marks an entry that is not written at a flash address and shows as "-".
    const std::string address = f.flashAddress == kNoFlashAddress ? "-" : Hex(f.flashAddress);
    const std::string sparse = f.sparse ? "yes, expands to " + std::to_string(f.expandedSize) : "no";
    std::printf("  %-20s %12s %12s %14llu %14llu  %s\n", TerminalSafe(f.name).c_str(), address.c_str(),
                SizeText(f.sectors).c_str(), static_cast<unsigned long long>(f.position),
                static_cast<unsigned long long>(f.size), sparse.c_str());
  }
  if (!info.fileTableNote.empty()) std::printf("  (%s)\n", TerminalSafe(info.fileTableNote).c_str());
  // The partition table comes from the parameter file, so without one that section is left out.
  if (!info.hasParameter) return;
  std::printf("\nPartitions (parameter file, %s):\n  %-24s %12s %12s\n", info.gpt ? "GPT" : "no GPT", "name",
              "first sector", "sectors");
  for (const PartitionEntry& p : info.partitions)
    std::printf("  %-24s %12s %12s\n", TerminalSafe(p.name).c_str(), Hex(p.offset).c_str(), SizeText(p.size).c_str());
  for (const UuidEntry& u : info.uuids)
    std::printf("  uuid %s = %s\n", TerminalSafe(u.name).c_str(), GuidToText(u.guid.data()).c_str());
}

// Prints the same facts as PrintText as one pretty-printed JSON object. Fields that only an update
// image has are left out for a bare loader. The values PrintText shows as "-" or "rest" become
// null here.
void PrintJson(const Info& info) {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buffer);
  w.SetIndent(' ', 2);
  auto str = [&](const char* key, const std::string& v) {
    w.Key(key);
    w.String(v.c_str());
  };
  auto num = [&](const char* key, uint64_t v) {
    w.Key(key);
    w.Uint64(v);
  };
  // Writes null instead of the number when `null` is true, so a sentinel value never reaches the
  // JSON as a number.
  auto numOrNull = [&](const char* key, uint64_t v, bool null) {
    w.Key(key);
    if (null)
      w.Null();
    else
      w.Uint64(v);
  };
  auto flag = [&](const char* key, bool v) {
    w.Key(key);
    w.Bool(v);
  };
  w.StartObject();
  JsonSchemaMember(w);
  str("file", info.path);
  // The JSON kind values, "loader" and "update_image", differ from the text's "bare loader" and
  // "update image".
  str("kind", info.bareLoader ? "loader" : "update_image");
  num("chip", info.chip);
  str("chip_family", info.chipName);
  if (!info.bareLoader) {
    num("version", info.version);
    str("firmware_version", info.firmwareVersion);
    num("os_type", info.osType);
    str("md5", info.md5);
    str("md5_state", info.md5State);
    num("signature_size", info.signatureSize);
  }
  str("release_time", info.releaseTime);
  str("loader_version", info.loaderVersion);
  str("loader_tag", info.loaderTag);
  flag("loader_signed", info.loaderSigned);
  flag("loader_rc4", info.rc4);
  flag("signed", info.signedImage);
  w.Key("loader_entries");
  w.StartArray();
  for (const LoaderRow& r : info.loaderEntries) {
    w.StartObject();
    str("list", LoaderListName(r.list));
    num("index", r.index);
    str("name", r.name);
    num("size", r.size);
    num("delay", r.delay);
    w.EndObject();
  }
  w.EndArray();
  if (!info.bareLoader) {
    w.Key("files");
    w.StartArray();
    for (const FileRow& f : info.files) {
      w.StartObject();
      str("name", f.name);
      numOrNull("flash_address", f.flashAddress, f.flashAddress == kNoFlashAddress);
      num("sectors", f.sectors);
      num("offset", f.position);
      num("size", f.size);
      flag("sparse", f.sparse);
      if (f.sparse) num("expanded_size", f.expandedSize);
      w.EndObject();
    }
    w.EndArray();
    if (info.hasParameter) {
      flag("gpt", info.gpt);
      w.Key("partitions");
      w.StartArray();
      for (const PartitionEntry& p : info.partitions) {
        w.StartObject();
        str("name", p.name);
        num("first_sector", p.offset);
        numOrNull("sectors", p.size, p.size == kRestOfFlash);
        w.EndObject();
      }
      w.EndArray();
      w.Key("uuids");
      w.StartObject();
      // One member per uuid line, keyed by the uuid's name, with the GUID as text.
      for (const UuidEntry& u : info.uuids) str(u.name.c_str(), GuidToText(u.guid.data()));
      w.EndObject();
    }
  }
  w.EndObject();
  std::printf("%s\n", buffer.GetString());
}

}  // namespace

// Needs exactly one FILE and accepts only --json and --no-md5; usage problems give kExitUsage.
// When Open fails, the WhatThisFileIs hint is preferred over the image's own error, so a manifest
// or a misnamed loader gets advice instead of a parse error, with kExitFailure.
int RunImageInfo(const std::vector<std::string>& args) {
  ImageArgs a;
  if (!SplitImageArgs("info", args, {"--json", "--no-md5"}, {}, a)) return kExitUsage;
  if (a.words.size() != 1) return ImageError("info", "expected one FILE", kExitUsage);
  UpdateImage image;
  if (image.Open(a.words[0], !a.Has("--no-md5")) != 0) {
    const std::string hint = WhatThisFileIs(a.words[0]);
    return ImageError("info", hint.empty() ? image.LastError() : hint, kExitFailure);
  }
  const Info info = Gather(image, a.words[0]);
  if (a.Has("--json"))
    PrintJson(info);
  else
    PrintText(info);
  return kExitOk;
}

}  // namespace tessel::cli
