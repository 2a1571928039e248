// `tessel image`: look inside, unpack and build firmware packages, and make
// the GPT disk image that a package's parameter file gives.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/arg_reader.h"
#include "cli/command.h"
#include "cli/image_commands.h"
#include "image/gpt.h"
#include "image/package_manifest.h"
#include "image/parameter_file.h"
#include "image/update_image.h"
#include "support/random_access_file.h"
#include "support/text_util.h"

namespace tessel::cli {

namespace {

// Printed with fputs, never as a printf format, so a '%' in this text would appear as it is.
constexpr char kImageUsage[] =
    "usage: tessel image <command> [arguments]\n\n"
    "Commands:\n"
    "  info FILE [--json] [--no-md5]\n"
    "        header, chip, versions, MD5 state, signature, loader entries, files and\n"
    "        partitions of an update image or a bare loader (.bin)\n"
    "  unpack FILE DIR [--expand-sparse] [--no-md5]\n"
    "        every file of the package into DIR, with a manifest.json that packs it again\n"
    "  pack MANIFEST OUT\n"
    "        build an update image (or, with an output name containing .bin and no\n"
    "        files, a bare loader) from a JSON manifest\n"
    "  gpt FILE --disk-sectors N OUT [--no-md5]\n"
    "        write a disk image of N sectors that holds the primary and backup GPT of\n"
    "        the package's parameter file\n\n"
    "The MD5 of an update image is checked unless --no-md5 is given.\n"
    "Exit status: 0 success, 1 the operation failed, 2 bad arguments.\n";

int RunPack(const std::vector<std::string>& args) {
  ImageArgs a;
  // Pack accepts no options at all (both lists are empty); it takes exactly two words, MANIFEST
  // and OUT.
  if (!SplitImageArgs("pack", args, {}, {}, a)) return kExitUsage;
  const auto& words = a.words;
  if (words.size() != 2) return ImageError("pack", "expected MANIFEST OUT", kExitUsage);
  PackageSpec spec;
  std::string error;
  if (!LoadPackageManifest(words[0], spec, &error)) return ImageError("pack", error, kExitFailure);
  const std::string& out = words[1];
  // ".bin" is looked for anywhere in the name, not only at the end: "loader.bin" and "x.bin.img"
  // both give a bare loader when the manifest has no files and no parameter text, while "out.img"
  // always gives a package.
  const bool bareLoader = spec.files.empty() && !spec.parameterText && out.find(".bin") != std::string::npos;
  const bool ok = bareLoader ? WriteLoaderFile(spec.loader, out, &error) : BuildPackage(spec, out, &error);
  if (!ok) {
    // Removes whatever is at OUT, so a failed build leaves no partial file behind.
    std::remove(out.c_str());
    return ImageError("pack", error, kExitFailure);
  }
  std::printf("%s written\n", out.c_str());
  return kExitOk;
}

int RunGpt(const std::vector<std::string>& args) {
  ImageArgs a;
  if (!SplitImageArgs("gpt", args, {"--no-md5"}, {"--disk-sectors"}, a)) return kExitUsage;
  const std::string sectorsText = a.Value("--disk-sectors");
  const auto& paths = a.words;
  if (sectorsText.empty() || paths.size() != 2)
    return ImageError("gpt", "expected FILE --disk-sectors N OUT", kExitUsage);
  char* end = nullptr;
  // Base 0 takes decimal, 0x hex, or octal with a leading 0: "0x100000" gives 1048576 sectors.
  const unsigned long long sectors = std::strtoull(sectorsText.c_str(), &end, 0);
  // Refuses trailing text ("12k"), zero, and a leading '-' (strtoull would wrap "-1" into a huge
  // value); the upper bound 2^55-1 keeps sectors × 512 within 64 bits.
  if (*end != 0 || sectors == 0 || sectorsText[0] == '-' || sectors > (~0ull >> 9))
    return ImageError("gpt", "--disk-sectors needs a positive number of 512-byte sectors", kExitUsage);

  UpdateImage image;
  // Open returns 0 on success; the MD5 is checked unless --no-md5 was given.
  if (image.Open(paths[0], !a.Has("--no-md5")) != 0) return ImageError("gpt", image.LastError(), kExitFailure);
  if (image.ParameterEntryIndex() < 0) return ImageError("gpt", "the package has no parameter file", kExitFailure);
  std::string text;
  const FileEntry& entry = image.Files()[image.ParameterEntryIndex()];
  if (!ReadParameterText(image, entry, text)) return ImageError("gpt", "cannot read the parameter file", kExitFailure);
  PartitionList partitions;
  if (!parse_parameter(text, partitions))
    return ImageError("gpt", "the parameter file has no mtdparts line", kExitFailure);
  // A parameter file without "TYPE: GPT" only gets a note; the GPT is still built from its
  // mtdparts line.
  if (!IsGptParameter(text))
    std::fprintf(stderr, "tessel image gpt: note: the parameter file has no \"TYPE: GPT\" line\n");
  UuidList uuids;
  ParseUuidLines(text, uuids);
  // One buffer holds both tables: the first kPrimarySectors sectors are the primary GPT and the
  // rest is the backup.
  std::vector<uint8_t> gpt(GptLayout::kBufferSize);
  std::string error;
  if (!BuildGpt(gpt.data(), partitions, uuids, sectors, &error)) return ImageError("gpt", error, kExitFailure);
  // Runs on the built buffer after BuildGpt and before anything is written.
  FinishBackupGpt(gpt.data());

  const size_t primary = GptLayout::kPrimarySectors * GptLayout::kSector;
  OutputFile out;
  if (!out.Create(paths[1], &error)) return ImageError("gpt", error, kExitFailure);
  // The primary goes at offset 0 and the backup fills the last kBackupSectors sectors, at (sectors
  // − kBackupSectors) × kSector; SetSize then fixes the file length at sectors × kSector. The &&
  // chain stops at the first failing step.
  const bool ok = out.WriteAt(0, gpt.data(), primary) &&
                  out.WriteAt((sectors - GptLayout::kBackupSectors) * GptLayout::kSector, gpt.data() + primary,
                              gpt.size() - primary) &&
                  out.SetSize(sectors * GptLayout::kSector) && out.Close();
  if (!ok) {
    std::remove(paths[1].c_str());
    return ImageError("gpt", out.LastError(), kExitFailure);
  }
  std::printf("%s: GPT with %zu partitions for a disk of %llu sectors\n", paths[1].c_str(), partitions.size(),
              sectors);
  return kExitOk;
}

int RunImage(const std::vector<std::string>& args) {
  // No subcommand is an argument problem: the usage goes to stderr with exit 2, whereas an
  // explicit help request prints it to stdout with exit 0.
  if (args.empty()) {
    std::fputs(kImageUsage, stderr);
    return kExitUsage;
  }
  const std::string& sub = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // WantsHelp(rest) means "image info --help" also prints this whole image usage.
  if (sub == "--help" || sub == "-h" || sub == "help" || WantsHelp(rest)) {
    std::fputs(kImageUsage, stdout);
    return kExitOk;
  }
  if (sub == "info") return RunImageInfo(rest);
  if (sub == "unpack") return RunImageUnpack(rest);
  if (sub == "pack") return RunPack(rest);
  if (sub == "gpt") return RunGpt(rest);
  return UsageError("image", "unknown image command \"" + sub + "\" (info, unpack, pack, gpt)");
}

const CommandRegistration kRegistration({"image", "look inside, unpack and build firmware packages", RunImage});

}  // namespace

// Usage errors go through UsageError named "image SUB"; every other error is printed here. Either
// way `code` is returned, so callers can write `return ImageError(...)`.
int ImageError(const char* sub, const std::string& text, int code) {
  if (code == kExitUsage) return UsageError(std::string("image ") + sub, text);
  // The reasons name the package's files and entries: printed as safe text.
  std::fprintf(stderr, "tessel image %s: %s\n", sub, TerminalSafe(text).c_str());
  return code;
}

bool SplitImageArgs(const char* sub, const std::vector<std::string>& args, const std::vector<std::string>& flags,
                    const std::vector<std::string>& valued, ImageArgs& out) {
  auto among = [](const std::vector<std::string>& list, const std::string& a) {
    for (const auto& f : list)
      if (a == f) return true;
    return false;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Anything shorter than two characters, or not starting with '-', is a word; a lone "-"
    // therefore counts as a word, not an option.
    if (a.size() < 2 || a[0] != '-') {
      out.words.push_back(a);
    } else if (among(flags, a)) {
      out.options.emplace_back(a, "");
    } else if (among(valued, a)) {
      if (i + 1 >= args.size()) {
        ImageError(sub, a + " needs a value", kExitUsage);
        return false;
      }
      // A valued option always takes the next argument, even one that starts with '-'. A repeated
      // option is stored again, but Has and Value see only its first occurrence.
      out.options.emplace_back(a, args[++i]);
    } else {
      std::vector<std::string> known = flags;
      known.insert(known.end(), valued.begin(), valued.end());
      ImageError(sub, UnknownOptionText(a, known), kExitUsage);
      return false;
    }
  }
  return true;
}

bool ImageArgs::Has(const std::string& option) const {
  for (const auto& o : options)
    if (o.first == option) return true;
  return false;
}

// Returns the first value given; an absent option and an empty value both come back as "", and
// RunGpt treats either one as missing.
std::string ImageArgs::Value(const std::string& option) const {
  for (const auto& o : options)
    if (o.first == option) return o.second;
  return {};
}

}  // namespace tessel::cli
