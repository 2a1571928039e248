// A package manifest from the fuzzer's bytes, beside a few small input files.
// A manifest that reads is built, and what the builder wrote must open as a
// package with its MD5 checked.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/json_screen.h"
#include "image/package_builder.h"
#include "image/package_manifest.h"
#include "image/update_image.h"

namespace {

// The files a manifest may name (the seeds name them).
const std::string& InputFolder() {
  static const std::string folder = [] {
    const std::string f = tessel::fuzz::ScratchFolder();
    std::vector<uint8_t> bytes(3000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    tessel::fuzz::WriteFile(f + "a.bin", bytes.data(), bytes.size());
    bytes.assign(8192, 0);
    for (size_t i = 0; i < 2048; ++i) bytes[i] = static_cast<uint8_t>(i);
    tessel::fuzz::WriteFile(f + "r.raw", bytes.data(), bytes.size());
    const std::string parameter =
        "FIRMWARE_VER:1.0\nCMDLINE:mtdparts=x:0x2000@0x4000(boot),-@0x6000(userdata)\n";
    tessel::fuzz::WriteFile(f + "p.txt", reinterpret_cast<const uint8_t*>(parameter.data()), parameter.size());
    return f;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  const std::string json(reinterpret_cast<const char*>(data), size);
  if (!fuzz::JsonStaysHere(json, {})) return -1;
  const std::string& folder = InputFolder();
  PackageSpec spec;
  std::string error;
  if (!ParsePackageManifest(json, folder, spec, &error)) return 0;
  const std::string out = folder + "out.img";
  if (!BuildPackage(spec, out, &error)) return 0;
  UpdateImage image;
  if (image.Open(out, true) != 0) {
    std::fprintf(stderr, "the builder wrote a package that does not open: %s\n", image.LastError().c_str());
    std::abort();
  }
  return 0;
}
