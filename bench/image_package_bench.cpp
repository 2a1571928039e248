// In-process costs of the package readers: opening a package with its MD5
// check, and expanding a sparse image into a file. The whole-command
// comparisons against md5sum and simg2img are in image_commands_bench.sh.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "image/package_builder.h"
#include "image/sector_sink.h"
#include "image/sparse_image.h"
#include "image/update_image.h"
#include "support/random_access_file.h"
#include "tests/testing/temp_folder.h"

namespace {

using namespace tessel;

// A folder for the inputs, removed at exit: the disk is shared.
const testing::TempFolder& Space() {
  static const testing::TempFolder folder;
  return folder;
}

// A raw file of `size` bytes: random data in every fourth 4 MiB extent,
// holes elsewhere (zeros that cost no disk space).
std::string RawFile(const std::string& name, uint64_t size) {
  const std::string path = Space() / name;
  OutputFile out;
  out.Create(path);
  std::mt19937_64 rng(42);
  std::vector<uint8_t> extent(4 << 20);
  for (uint64_t at = 0; at + extent.size() <= size; at += 4 * extent.size()) {
    for (size_t i = 0; i + 8 <= extent.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(&extent[i], &v, 8);
    }
    out.WriteAt(at, extent.data(), extent.size());
  }
  out.SetSize(size);
  out.Close();
  return path;
}

std::string Package(const std::string& name, uint64_t size, bool sparse) {
  const std::string path = Space() / name;
  if (std::filesystem::exists(path)) return path;
  PackageSpec spec;
  spec.loader.entries471.push_back({"DDR", {std::vector<uint8_t>(4096, 1), {}}, 0, 0});
  spec.parameterText = "CMDLINE:mtdparts=x:0x2000@0x2000(misc),-@0x4000(userdata:grow)\n";
  spec.files.push_back({"userdata", {{}, RawFile(name + ".raw", size)}, "userdata", 0, 0, sparse});
  std::string error;
  if (!BuildPackage(spec, path, &error)) std::fprintf(stderr, "%s\n", error.c_str());
  std::filesystem::remove(Space() / (name + ".raw"));
  return path;
}

void BM_OpenWithMd5(benchmark::State& state) {
  const std::string path = Package("open.img", uint64_t(state.range(0)) << 20, false);
  for (auto _ : state) {
    UpdateImage image;
    if (image.Open(path, true) != 0) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(path)));
}
BENCHMARK(BM_OpenWithMd5)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ExpandSparse(benchmark::State& state) {
  const std::string path = Package("sparse.img", uint64_t(state.range(0)) << 20, true);
  UpdateImage image;
  image.Open(path, false);
  const FileEntry& entry = image.Files()[1];
  const SparseSource source = SparseSourceOf(image, entry);
  const uint64_t expanded = GetSparseSize(source);
  const std::string out = Space() / "expanded.raw";
  for (auto _ : state) {
    OutputFile file;
    file.Create(out);
    FileSectorSink sink(file, static_cast<uint32_t>(expanded / 512));
    SparseWalk walk;
    walk.pieceBytes = state.range(1) << 10;
    if (!SparseDownload(source, sink, walk) || !sink.Flush() || !file.SetSize(expanded) || !file.Close())
      state.SkipWithError("expand failed");
  }
  std::filesystem::remove(out);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(expanded));
}
BENCHMARK(BM_ExpandSparse)->Args({512, 16})->Args({512, 1024})->Args({512, 8192})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
