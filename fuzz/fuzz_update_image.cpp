// An update image from the fuzzer's bytes, its loader CRC and MD5 made right,
// opened and walked like a package.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/gates.h"
#include "image/firmware_info.h"
#include "image/parameter_file.h"
#include "image/sparse_image.h"
#include "image/update_image.h"

// The file is opened only after its gates are fixed, so the entry walk below gets past Open's
// checksum checks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  std::vector<uint8_t> bytes(data, data + size);
  // Without the rewritten loader CRC and MD5, random bytes would almost always be refused by Open
  // and nothing after it would run.
  fuzz::FixUpdateImageGates(bytes);
  const fuzz::MemoryFile file(bytes.data(), bytes.size());
  if (!file.ok()) return 0;
  UpdateImage image;
  if (image.Open(file.Path(), true) != 0) return 0;
  CheckPartitionSize(image);
  uint32_t first = 0, count = 0;
  GetPartitionInfo(image, "system", first, count);
  std::vector<FileEntry> table;
  image.ReadFileTable(table);
  for (const FileEntry& e : image.Files()) {
    std::string text;
    if (ReadParameterText(image, e, text)) IsGptParameter(text);
    // Only sparse entries declaring under 64 MiB are expanded, so a header claiming a huge size is
    // skipped rather than walked.
    if (IsSparseImage(image, e) && GetSparseSize(image, e) < (64u << 20)) {
      MemorySectorSink sink(1u << 17);
      SparseWalk walk;
      // SparseCheck runs only after a successful download, and each call builds its own source for
      // the entry.
      if (SparseDownload(SparseSourceOf(image, e), sink, walk)) SparseCheck(SparseSourceOf(image, e), sink, walk);
    }
  }
  return 0;
}
