/*
 * Turns a JSON package manifest into a PackageSpec, and turns a spec back into manifest text.
 * ParsePackageManifest parses the JSON with a depth limit and checks the top-level keys against a
 * fixed list. It then reads the scalar fields, the loader, the parameter file and the files list,
 * in that order, through Reader. Reader carries the manifest's folder, used to resolve relative
 * paths, and the caller's error pointer; every helper returns false at the first problem, and
 * parsing stops there. Keys that are absent leave the PackageSpec defaults in place.
 * PackageManifestText writes numbers as hex text, which Reader::Number reads back.
 */
#include "image/package_manifest.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "image/chip_families.h"
#include "platform/json_limits.h"
#include "support/path_util.h"
#include "support/text_util.h"

namespace tessel {

namespace {

using rapidjson::Value;

struct Reader {
  std::string folder;
  std::string* error;

  // Always returns false, so callers can write `return Fail(...)` or `ok || Fail(...)`.
  bool Fail(const std::string& text) {
    if (error) *error = "manifest: " + text;
    return false;
  }
  bool Fail(const std::string& where, const std::string& text) { return Fail(where + ": " + text); }

  // Empty, absolute (leading '/') or folderless paths pass unchanged; with folder "pkg",
  // "boot.img" becomes "pkg/boot.img".
  std::string Path(const std::string& p) const {
    if (p.empty() || p[0] == '/' || folder.empty()) return p;
    return folder + "/" + p;
  }

  // A key the manifest does not know is a typo that would go unnoticed: a
  // misspelt "partition" would pack a file that is never written to flash.
  bool Keys(const Value& obj, const std::string& where, std::initializer_list<const char*> allowed) {
    // Only the first unknown key is reported. A suggestion needs an edit distance of at most two,
    // and the strict `<` keeps the earliest of tied candidates: "partiton" is one edit from
    // "partition" and gets a hint.
    for (auto m = obj.MemberBegin(); m != obj.MemberEnd(); ++m) {
      const std::string key = m->name.GetString();
      if (key == "comment") continue;
      const char* closest = nullptr;
      size_t distance = 3;  // at most two edits away
      bool known = false;
      for (const char* a : allowed) {
        known = known || key == a;
        const size_t d = EditDistance(key, a);
        if (d < distance) {
          distance = d;
          closest = a;
        }
      }
      if (known) continue;
      std::string text = "unknown key \"" + key + "\"";
      if (closest) text += std::string(" (did you mean \"") + closest + "\"?)";
      return Fail(where, text);
    }
    return true;
  }

  // A number, or a text holding a number ("0x..." allowed).
  bool Number(const Value& obj, const char* key, uint64_t max, uint64_t& out, bool required = false) {
    // An absent key succeeds and leaves `out` as it was, unless it is required. Negative or
    // fractional JSON numbers fail IsUint64 and reach the "must be a number" branch.
    if (!obj.HasMember(key)) return !required || Fail(std::string("\"") + key + "\" is missing");
    const Value& v = obj[key];
    if (v.IsUint64()) {
      out = v.GetUint64();
    } else if (v.IsString()) {
      const std::string text = v.GetString();
      char* end = nullptr;
      // Base 0 accepts "0x1F" as hex and a leading 0 as octal. Empty text, trailing characters and
      // a leading '-' (which strtoull would wrap) are rejected below.
      out = std::strtoull(text.c_str(), &end, 0);
      if (text.empty() || *end != 0 || text[0] == '-') return Fail(std::string("\"") + key + "\" is not a number");
    } else {
      return Fail(std::string("\"") + key + "\" must be a number");
    }
    // For a uint16_t field, "0x1FFFF" (131071) exceeds 65535 and is reported as too large.
    return out <= max || Fail(std::string("\"") + key + "\" is too large");
  }
  template <typename T>
  bool Field(const Value& obj, const char* key, T& out) {
    // Seeding with the current value keeps the default when the key is absent; the limit is all
    // ones of T, e.g. 65535 for uint16_t.
    uint64_t v = out;
    if (!Number(obj, key, static_cast<T>(~T{0}), v)) return false;
    out = static_cast<T>(v);
    return true;
  }
  bool Text(const Value& obj, const char* key, std::string& out) {
    if (!obj.HasMember(key)) return true;
    if (!obj[key].IsString()) return Fail(std::string("\"") + key + "\" must be a text");
    out = obj[key].GetString();
    return true;
  }
  bool Flag(const Value& obj, const char* key, bool& out) {
    if (!obj.HasMember(key)) return true;
    if (!obj[key].IsBool()) return Fail(std::string("\"") + key + "\" must be true or false");
    out = obj[key].GetBool();
    return true;
  }
  // A chip the device check can match: a family of the chip table or a newer
  // chip named by its code. Chip 0 would flash onto any device unchecked.
  bool Chip(const Value& obj, const std::string& where, uint32_t& chip, bool required) {
    if (!obj.HasMember("chip"))
      return !required || Fail(where, "\"chip\" is missing: name the chip family the package is for (RK32, RK3288, ...)");
    const Value& v = obj["chip"];
    // A JSON number becomes its decimal text and takes the same path as a name. It is accepted
    // only if the resulting code has a non-empty ChipName; anything else, including chip 0, ends
    // in the error.
    std::string text = v.IsString() ? v.GetString() : v.IsUint64() ? std::to_string(v.GetUint64()) : std::string();
    uint32_t code = 0;
    if (!text.empty() && ChipCodeFromName(text, code) && !ChipName(code).empty()) {
      chip = code;
      return true;
    }
    if (text.empty()) text = "?";
    return Fail(where, "unknown chip \"" + text + "\": use a family name such as RK29 or RK32, or a newer chip as RK " +
                           "and four letters or digits (RK3288), or its code");
  }
  bool Time(const Value& obj, ReleaseTime& t) {
    std::string text;
    if (!Text(obj, "release_time", text)) return false;
    // An absent or empty "release_time" leaves `t` unchanged.
    return text.empty() || ReleaseTime::FromText(text, t) ||
           Fail("\"release_time\" must read \"YYYY-MM-DD hh:mm:ss\"");
  }
  bool FileInput(const Value& obj, const char* key, BuildInput& in, bool required) {
    std::string p;
    if (!Text(obj, key, p)) return false;
    // An empty string counts as missing. The file itself is not read here; only its resolved path
    // is stored.
    if (p.empty()) return !required || Fail(std::string("\"") + key + "\" is missing");
    in.path = Path(p);
    return true;
  }

  bool Entries(const Value& loader, const char* key, std::vector<LoaderEntrySpec>& out) {
    if (!loader.HasMember(key)) return true;
    if (!loader[key].IsArray()) return Fail(std::string("\"") + key + "\" must be a list");
    size_t index = 0;
    for (const Value& v : loader[key].GetArray()) {
      // For example "loader.entries_471[2]", so errors point at the failing entry.
      const std::string where = std::string("loader.") + key + "[" + std::to_string(index++) + "]";
      if (!v.IsObject()) return Fail(where, "must be an object");
      if (!Keys(v, where, {"name", "file", "delay", "type"})) return false;
      LoaderEntrySpec e;
      if (!Text(v, "name", e.name) || !FileInput(v, "file", e.data, true) || !Field(v, "delay", e.delay) ||
          !Field(v, "type", e.type))
        return false;
      if (e.name.empty()) return Fail(where, "the entry has no name");
      out.push_back(std::move(e));
    }
    return true;
  }

  bool Loader(const Value& v, LoaderSpec& l) {
    // The plain string form names a ready loader file.
    if (v.IsString()) {
      l.path = Path(v.GetString());
      return true;
    }
    if (!v.IsObject()) return Fail("\"loader\" must be a file name or an object");
    // Key checking allows only "file" here, so a ready loader combined with any other setting is
    // an error rather than being silently ignored.
    if (v.HasMember("file")) {
      // A ready loader is taken as it is: nothing else would apply.
      if (!Keys(v, "loader", {"file"})) return false;
      BuildInput ready;
      if (!FileInput(v, "file", ready, true)) return false;
      l.path = ready.path;
      return true;
    }
    // Keys are checked before any value, so a misspelt key is reported first. "chip" is optional
    // because l.chip already holds the top-level chip.
    return Keys(v, "loader",
                {"file", "tag", "version", "merge_version", "release_time", "chip", "signed", "rc4", "entries_471",
                 "entries_472", "loader_entries"}) &&
           Text(v, "tag", l.tag) && Field(v, "version", l.version) && Field(v, "merge_version", l.mergeVersion) &&
           Time(v, l.releaseTime) && Chip(v, "loader", l.chip, false) && Flag(v, "signed", l.isSigned) &&
           Flag(v, "rc4", l.rc4) && Entries(v, "entries_471", l.entries471) &&
           Entries(v, "entries_472", l.entries472) && Entries(v, "loader_entries", l.loaderEntries);
  }

  // byPartition: the package's files go to flash one by one (an Android
  // package); the older generations write the whole package from LBA 0.
  bool File(const Value& v, size_t index, bool byPartition, PackageFileSpec& f) {
    const std::string where = "files[" + std::to_string(index) + "]";
    if (!v.IsObject()) return Fail(where, "must be an object");
    // Files go to flash unless "flash": false is given. `placed` tests for the presence of
    // "flash_address", so an explicit address of any value counts as placed.
    bool flash = true;
    if (!Keys(v, where, {"name", "file", "partition", "flash_address", "sectors", "sparse", "flash"}) ||
        !Text(v, "name", f.name) || !FileInput(v, "file", f.data, true) || !Text(v, "partition", f.partition) ||
        !Field(v, "flash_address", f.flashAddress) || !Field(v, "sectors", f.partitionSectors) ||
        !Flag(v, "sparse", f.makeSparse) || !Flag(v, "flash", flash))
      return false;
    if (f.name.empty()) return Fail(where, "the file has no name");
    const bool placed = !f.partition.empty() || v.HasMember("flash_address");
    // A file that is not written to flash must say so: a typo in "partition"
    // would otherwise pack a file that the device never gets.
    if (byPartition && flash && !placed)
      return Fail(where, "\"" + f.name + "\" names no \"partition\" and no \"flash_address\"; add \"flash\": false " +
                             "if it is not to be written to flash");
    // This holds for every OS type; only the missing-placement check above depends on byPartition.
    if (!flash && placed) return Fail(where, "\"flash\": false, but a partition or flash address is given");
    return true;
  }
};

}  // namespace

bool ParsePackageManifest(const std::string& json, const std::string& folder, PackageSpec& spec,
                          std::string* error) {
  rapidjson::Document doc;
  Reader r{folder, error};
  // ParseJsonLimited returning false means the depth limit was hit; other syntax errors are
  // reported below with their byte offset.
  if (!ParseJsonLimited(doc, json))
    return r.Fail("not valid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  if (doc.HasParseError())
    return r.Fail(std::string("not valid JSON at byte ") + std::to_string(doc.GetErrorOffset()) + ": " +
                  rapidjson::GetParseError_En(doc.GetParseError()));
  if (!doc.IsObject()) return r.Fail("the top level must be an object");
  // The caller's spec is reset to defaults, so its previous contents are lost even if parsing
  // fails later.
  spec = PackageSpec{};
  spec.loader.chip = 0;
  if (!r.Keys(doc, "the top level",
              {"chip", "version", "merge_version", "release_time", "os_type", "backup_size", "first_disk_mb",
               "second_disk_mb", "package_id", "loader", "parameter", "parameter_sectors", "files", "signature"}))
    return false;
  if (!r.Field(doc, "version", spec.version) || !r.Field(doc, "merge_version", spec.mergeVersion) ||
      !r.Time(doc, spec.releaseTime) || !r.Chip(doc, "the top level", spec.chip, true) ||
      !r.Field(doc, "os_type", spec.osType) ||
      !r.Field(doc, "backup_size", spec.backupSize) || !r.Field(doc, "first_disk_mb", spec.firstDiskSizeMb) ||
      !r.Field(doc, "second_disk_mb", spec.secondDiskSizeMb) || !r.Text(doc, "package_id", spec.packageId) ||
      !r.FileInput(doc, "signature", spec.signature, false))
    return false;
  if (!doc.HasMember("loader")) return r.Fail("\"loader\" is missing");
  // The loader inherits the top-level chip and release time before its own keys are read, so keys
  // inside the loader object override them.
  spec.loader.chip = spec.chip;
  spec.loader.releaseTime = spec.releaseTime;
  if (!r.Loader(doc["loader"], spec.loader)) return false;
  // Unlike the other inputs, the parameter file is read now and stored as text.
  // "parameter_sectors" is only read here, so without "parameter" it is accepted and ignored.
  if (doc.HasMember("parameter")) {
    std::string p;
    if (!r.Text(doc, "parameter", p)) return false;
    std::string text;
    if (!ReadWholeFile(r.Path(p), text)) return r.Fail("cannot read the parameter file " + r.Path(p));
    spec.parameterText = std::move(text);
    if (doc.HasMember("parameter_sectors")) {
      uint32_t sectors = 0;
      if (!r.Field(doc, "parameter_sectors", sectors)) return false;
      spec.parameterSectors = sectors;
    }
  }
  if (doc.HasMember("files")) {
    if (!doc["files"].IsArray()) return r.Fail("\"files\" must be a list");
    size_t index = 0;
    for (const Value& v : doc["files"].GetArray()) {
      PackageFileSpec f;
      // Placement rules depend on os_type, which was read above; only the Android type requires a
      // partition or flash address.
      if (!r.File(v, index++, spec.osType == kOsTypeAndroid, f)) return false;
      spec.files.push_back(std::move(f));
    }
  }
  return true;
}

bool LoadPackageManifest(const std::string& path, PackageSpec& spec, std::string* error) {
  std::string json;
  if (!ReadWholeFile(path, json)) {
    if (error) *error = "cannot read the manifest " + path;
    return false;
  }
  // "dir/m.json" gives folder "dir", and "m.json" gives ".". "/m.json" gives an empty folder, so
  // Path leaves its paths unchanged.
  const size_t slash = path.rfind('/');
  return ParsePackageManifest(json, slash == std::string::npos ? "." : path.substr(0, slash), spec, error);
}

namespace {

// Upper-case hex with a "0x" prefix, e.g. 256 becomes "0x100", which Reader::Number parses back.
std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

template <typename W>
void Key(W& w, const char* key, const std::string& text) {
  w.Key(key);
  w.String(text.c_str());
}

}  // namespace

// Writes only file paths: the loader as spec.loader.path, the parameter as `parameterFile`, and
// each file's data.path. In-memory bytes and the inline loader fields are not written. A chip
// without a name is written as its hex code.
std::string PackageManifestText(const PackageSpec& spec, const std::string& parameterFile) {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buffer);
  w.SetIndent(' ', 2);
  w.StartObject();
  const std::string chip = ChipName(spec.chip);
  Key(w, "chip", chip.empty() ? Hex(spec.chip) : chip);
  Key(w, "version", Hex(spec.version));
  Key(w, "merge_version", Hex(spec.mergeVersion));
  Key(w, "release_time", spec.releaseTime.ToText());
  w.Key("os_type");
  w.Uint(spec.osType);
  w.Key("backup_size");
  w.Uint(spec.backupSize);
  // Only the older generations use these; leave them out for the others.
  if (spec.firstDiskSizeMb || spec.secondDiskSizeMb) {
    w.Key("first_disk_mb");
    w.Uint(spec.firstDiskSizeMb);
    w.Key("second_disk_mb");
    w.Uint(spec.secondDiskSizeMb);
  }
  Key(w, "package_id", spec.packageId);
  Key(w, "loader", spec.loader.path);
  if (spec.parameterText) {
    Key(w, "parameter", parameterFile);
    if (spec.parameterSectors) Key(w, "parameter_sectors", Hex(*spec.parameterSectors));
  }
  w.Key("files");
  w.StartArray();
  for (const PackageFileSpec& f : spec.files) {
    w.StartObject();
    Key(w, "name", f.name);
    Key(w, "file", f.data.path);
    // A file with a flash address gets "flash_address" and "sectors"; otherwise it gets "flash":
    // false. "partition" is never written.
    if (f.flashAddress != kNoFlashAddress) {
      Key(w, "flash_address", Hex(f.flashAddress));
      Key(w, "sectors", Hex(f.partitionSectors));
    } else {
      w.Key("flash");
      w.Bool(false);
    }
    if (f.makeSparse) {
      w.Key("sparse");
      w.Bool(true);
    }
    w.EndObject();
  }
  w.EndArray();
  if (spec.signature.FromFile()) Key(w, "signature", spec.signature.path);
  w.EndObject();
  // The text ends with a newline.
  return std::string(buffer.GetString()) + "\n";
}

}  // namespace tessel
