// `tessel image unpack`: every file of a package into a folder, with a
// manifest that builds the same package again.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "cli/command.h"
#include "cli/image_commands.h"
#include "image/package_manifest.h"
#include "image/parameter_file.h"
#include "image/sector_sink.h"
#include "image/sparse_image.h"
#include "image/update_image.h"
#include "support/path_util.h"
#include "support/random_access_file.h"
#include "support/text_util.h"

namespace tessel::cli {

namespace {

// 8 MiB: the largest buffer CopyEntry reads at a time, and the piece size given to the sparse
// walk.
constexpr size_t kPiece = 8u << 20;

// Names come from the package: only plain file names may become paths.
bool IsSafeName(const std::string& name) {
  // Rejecting ".", "..", separators and control bytes keeps a name such as "../x" or "a/b" from
  // writing outside the target folder. "boot.img" passes.
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == '/' || c == '\\' || c == 0x7F) return false;
  return true;
}

// Succeeds when the folder is created or already exists as a folder. An existing plain file of
// that name fails with the EEXIST message.
bool MakeFolder(const std::string& path, std::string& error) {
  if (::mkdir(path.c_str(), 0755) == 0 || (errno == EEXIST && PathKind(path) == kPathFolder)) return true;
  error = "cannot create the folder " + path + ": " + std::strerror(errno);
  return false;
}

// Writes the whole buffer as one new file. A failed Create leaves its own message in `error`;
// later failures take the output's LastError.
bool WriteBytes(const std::string& path, const void* data, size_t size, std::string& error) {
  OutputFile out;
  if (!out.Create(path, &error)) return false;
  if (out.Append(data, size) && out.Close()) return true;
  error = out.LastError();
  return false;
}

// Copies an entry's data; zero runs stay holes.
bool CopyEntry(const UpdateImage& image, const FileEntry& e, const std::string& path, std::string& error) {
  OutputFile out;
  if (!out.Create(path, &error)) return false;
  // The buffer is min(kPiece, size), so an empty entry allocates nothing, skips the loop, and
  // becomes an empty file through SetSize(0).
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(kPiece, e.Size())));
  for (uint64_t done = 0; done < e.Size();) {
    // Only the last piece is short: a 20 MiB entry is read as 8, 8 and 4 MiB.
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(piece.size(), e.Size() - done));
    if (!image.ReadEntryData(e, done, n, piece.data())) {
      error = "cannot read the data of \"" + e.Name() + "\"";
      return false;
    }
    if (!WriteSkippingZeros(out, done, piece.data(), n)) break;
    done += n;
  }
  // Zero runs that were skipped, including any at the end, still count toward the length once the
  // file is set to the entry's size.
  if (out.SetSize(e.Size()) && out.Close()) return true;
  error = out.LastError();
  return false;
}

// Writes the raw image a sparse entry expands to, checking beforehand that its size is readable
// and representable and that the folder has room.
bool ExpandEntry(const UpdateImage& image, const FileEntry& e, const std::string& path, std::string& error) {
  const SparseSource source = SparseSourceOf(image, e);
  const uint64_t expanded = GetSparseSize(source);
  // ~0 means the sparse header could not be read. The sector count must also fit the 32-bit counts
  // the sink and walk take: 2 TiB is 2^32 sectors and is refused.
  if (expanded == ~uint64_t{0} || expanded / 512 > 0xFFFFFFFEull) {
    error = "cannot expand \"" + e.Name() + "\": unreadable or too large";
    return false;
  }
  // A few header bytes can describe terabytes of fill: what the expansion would write must
  // fit before anything is written.
  const uint64_t data = GetSparseDataSize(source);
  uint64_t free = 0;
  // The folder is the path up to its last '/', or "." when there is none. The free-space check is
  // skipped when the data size is unknown or the free space cannot be read.
  const std::string folder = path.substr(0, path.find_last_of('/') + 1);
  if (data != ~uint64_t{0} && FreeBytesAt(folder.empty() ? "." : folder, free) && data > free) {
    error = StringPrintf("cannot expand \"%s\": it writes %llu bytes, and only %llu bytes are free in %s",
                         e.Name().c_str(), static_cast<unsigned long long>(data),
                         static_cast<unsigned long long>(free), folder.c_str());
    return false;
  }
  OutputFile out;
  if (!out.Create(path, &error)) return false;
  // The sink and the walk are both sized to the full expanded length in 512-byte sectors, so the
  // walk may fill the whole image.
  FileSectorSink sink(out, static_cast<uint32_t>(expanded / 512));
  SparseWalk walk;
  walk.partitionSectors = static_cast<uint32_t>(expanded / 512);
  walk.pieceBytes = kPiece;
  // The walk reports its reasons to a log; without one, say where it stopped.
  if (!SparseDownload(source, sink, walk) || !sink.Flush()) {
    error = "\"" + e.Name() + "\" is not a well-formed sparse image" +
            (out.LastError().empty() ? "" : " (" + out.LastError() + ")");
    return false;
  }
  // Growing the file to the expanded length keeps trailing fill that was never written as holes
  // inside the file.
  if (out.SetSize(expanded) && out.Close()) return true;
  error = out.LastError();
  return false;
}

// Writes the whole boot container as loader.bin, then each entry as "<list>-<index>-<name>.bin"
// under loader/. A name that is not a plain file name becomes "entry", and the index keeps paths
// within a list distinct.
bool UnpackLoader(const BootContainer& boot, const std::string& dir, std::string& error) {
  const auto& data = boot.Data();
  if (!WriteBytes(dir + "/loader.bin", data.data(), data.size(), error)) return false;
  if (!MakeFolder(dir + "/loader", error)) return false;
  for (int list : {kList471, kList472, kListLoader}) {
    for (unsigned i = 0; i < boot.EntryCount(list); ++i) {
      uint32_t size = 0, delay = 0;
      std::string name;
      std::vector<uint8_t> bytes;
      boot.GetEntryProperty(list, static_cast<uint8_t>(i), size, delay, &name);
      boot.GetEntryData(list, static_cast<uint8_t>(i), bytes);
      if (!IsSafeName(name)) name = "entry";
      const std::string path = dir + "/loader/" + LoaderListName(list) + "-" + std::to_string(i) + "-" + name + ".bin";
      if (!WriteBytes(path, bytes.data(), bytes.size(), error)) return false;
    }
  }
  return true;
}

// Unpacks the loader first, and a bare loader stops there with no manifest. An update image then
// writes its header fields into the spec, each file entry into files/, its signature and finally
// manifest.json. Any failure stops at that point with `error` set and leaves what was already
// written.
bool Unpack(const UpdateImage& image, const std::string& dir, bool expandSparse, std::string& error) {
  if (!MakeFolder(dir, error) || !UnpackLoader(image.Boot(), dir, error)) return false;
  PackageSpec spec;
  spec.loader.path = "loader.bin";
  if (image.IsBareLoader()) return true;

  spec.version = image.Version();
  spec.mergeVersion = image.MergeVersion();
  spec.releaseTime = image.GetReleaseTime();
  spec.chip = image.Chip();
  spec.osType = image.OsType();
  spec.backupSize = image.BackupSize();
  spec.firstDiskSizeMb = image.Reserved().FirstDiskSizeMb();
  spec.secondDiskSizeMb = image.Reserved().SecondDiskSizeMb();
  std::vector<FileEntry> table = image.Files();
  // Unlike `image info`, an unreadable file table fails the unpack, since the manifest could not
  // describe the package.
  if (table.empty() && !image.ReadFileTable(table, &error)) return false;
  std::vector<uint8_t> head(PackageHeader::kIdSize);
  // The package id is the first kIdSize bytes at the firmware offset, cut at the first NUL byte.
  // It stays empty when that read fails.
  if (image.GetData(image.FirmwareOffset(), PackageHeader::kIdSize, head.data()))
    spec.packageId = std::string(reinterpret_cast<const char*>(head.data()), strnlen(reinterpret_cast<const char*>(head.data()), head.size()));
  if (!MakeFolder(dir + "/files", error)) return false;

  // Two entries with one name would write the same path under files/, so a repeated name is
  // refused.
  std::set<std::string> names;
  for (size_t i = 0; i < table.size(); ++i) {
    const FileEntry& e = table[i];
    const std::string name = e.Name();
    if (!IsSafeName(name)) {
      error = "file entry " + std::to_string(i) + " has a name that is not a plain file name";
      return false;
    }
    if (!names.insert(name).second) {
      error = "the package holds two files named \"" + name + "\"";
      return false;
    }
    const std::string path = dir + "/files/" + name;
    // Entries are expanded only with --expand-sparse. makeSparse then records that rebuilding
    // should turn the raw file back into a sparse image.
    const bool sparse = expandSparse && e.Size() > 0 && IsSparseImage(image, e);
    if (!(sparse ? ExpandEntry(image, e, path, error) : CopyEntry(image, e, path, error))) return false;
    // The parameter entry becomes parameter.txt only when it is entry 0 and re-encoding its text
    // gives exactly the entry's size, so a rebuild from the text reproduces it. Otherwise it stays
    // an ordinary file. Its bytes are copied into files/ in both cases.
    if (static_cast<int>(i) == image.ParameterEntryIndex() && i == 0) {
      std::string text;
      if (ReadParameterText(image, e, text) && EncodeParameterFile(text).size() == e.Size()) {
        // Stored the way the builder stores it: the manifest names the text.
        if (!WriteBytes(dir + "/parameter.txt", text.data(), text.size(), error)) return false;
        spec.parameterText = text;
        spec.parameterSectors = e.PartitionSectors();
        // Skipping the file spec leaves the manifest naming parameter.txt for this entry instead
        // of files/<name>.
        continue;
      }
    }
    PackageFileSpec f;
    f.name = name;
    f.data.path = "files/" + name;
    f.flashAddress = e.FlashAddress();
    f.partitionSectors = e.PartitionSectors();
    f.makeSparse = sparse;
    spec.files.push_back(f);
  }
  if (image.SignaturePresent()) {
    if (!WriteBytes(dir + "/signature.bin", image.SignatureData().data(), image.SignatureSize(), error)) return false;
    spec.signature.path = "signature.bin";
  }
  const std::string manifest = PackageManifestText(spec, "parameter.txt");
  return WriteBytes(dir + "/manifest.json", manifest.data(), manifest.size(), error);
}

}  // namespace

// Needs FILE and DIR and accepts --expand-sparse and --no-md5. Usage problems give kExitUsage, and
// a failed open or unpack gives kExitFailure with the reason.
int RunImageUnpack(const std::vector<std::string>& args) {
  ImageArgs a;
  if (!SplitImageArgs("unpack", args, {"--expand-sparse", "--no-md5"}, {}, a)) return kExitUsage;
  if (a.words.size() != 2) return ImageError("unpack", "expected FILE DIR", kExitUsage);
  UpdateImage image;
  if (image.Open(a.words[0], !a.Has("--no-md5")) != 0) return ImageError("unpack", image.LastError(), kExitFailure);
  std::string error;
  if (!Unpack(image, a.words[1], a.Has("--expand-sparse"), error)) return ImageError("unpack", error, kExitFailure);
  std::printf("%s unpacked into %s\n", a.words[0].c_str(), a.words[1].c_str());
  return kExitOk;
}

}  // namespace tessel::cli
