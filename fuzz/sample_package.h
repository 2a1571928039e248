#pragma once
// A small package, built once per process, for the targets whose input is
// used together with a firmware (its loader, its parameter file).
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "image/package_builder.h"
#include "image/update_image.h"

namespace tessel::fuzz {

inline const UpdateImage& SamplePackage() {
  static const std::unique_ptr<UpdateImage> image = [] {
    PackageSpec spec;
    spec.chip = 0x33353638;
    spec.loader.chip = spec.chip;
    std::vector<uint8_t> code(3000);
    for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 13);
    spec.loader.entries471.push_back({"DDR", {code, {}}, 1, 0});
    spec.loader.loaderEntries.push_back({"FlashData", {code, {}}, 0, 0});
    spec.loader.loaderEntries.push_back({"FlashBoot", {code, {}}, 0, 0});
    spec.parameterText =
        "CMDLINE:mtdparts=x:0x2000@0x4000(misc),0x2000@0x6000(boot),0x8000@0x8000(demo),-@0x10000(userdata)\n";
    const std::string path = ScratchFolder() + "package.img";
    auto opened = std::make_unique<UpdateImage>();
    if (!BuildPackage(spec, path) || opened->Open(path, true) != 0) std::abort();
    return opened;
  }();
  return *image;
}

}  // namespace tessel::fuzz
