// Writes seed inputs for the fuzz targets, made by the package builder:
//   make_fuzz_seeds DIR  ->  DIR/update_image/, DIR/boot_container/,
//                            DIR/parameter/, DIR/sparse/
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image/package_builder.h"
#include "support/random_access_file.h"

using namespace tessel;

namespace {

const char kParameter[] =
    "FIRMWARE_VER:1.0\nTYPE: GPT\n"
    "CMDLINE:mtdparts=x:0x2000@0x4000(misc),0x10000@0x6000(boot:bootable),-@0x16000(userdata:grow)\n"
    "uuid:userdata=614e0000-0000-4b53-8000-1d28000054a9\n";

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

bool Save(const std::string& path, const std::vector<uint8_t>& bytes) {
  OutputFile out;
  return out.Create(path) && out.Append(bytes.data(), bytes.size()) && out.Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (const char* sub : {"", "/update_image", "/boot_container", "/parameter", "/sparse"})
    ::mkdir((dir + sub).c_str(), 0755);

  PackageSpec spec;
  spec.chip = 0x33323838;
  spec.loader.entries471.push_back({"DDR", {Pattern(600, 1), {}}, 1, 0});
  spec.loader.loaderEntries.push_back({"FlashBoot", {Pattern(1024, 2), {}}, 0, 0});
  spec.parameterText = kParameter;
  std::vector<uint8_t> raw = Pattern(8192, 3);
  raw.resize(raw.size() + 16384, 0);
  spec.files.push_back({"boot", {Pattern(3000, 4), {}}, "boot", 0, 0, false});
  spec.files.push_back({"userdata", {raw, {}}, "userdata", 0, 0, true});
  std::string error;
  if (!BuildPackage(spec, dir + "/update_image/package.img", &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::vector<uint8_t> loader;
  if (!BuildLoader(spec.loader, loader) || !Save(dir + "/boot_container/loader.bin", loader) ||
      !Save(dir + "/parameter/parameter.txt", std::vector<uint8_t>(kParameter, kParameter + sizeof kParameter - 1))) {
    std::fprintf(stderr, "cannot write the seeds to %s\n", dir.c_str());
    return 1;
  }

  OutputFile sparse;
  uint64_t written = 0;
  if (!sparse.Create(dir + "/sparse/userdata.simg") || !WriteSparseImage({raw, {}}, sparse, 0, &written) ||
      !sparse.Close())
    return 1;
  std::printf("seeds written to %s\n", dir.c_str());
  return 0;
}
