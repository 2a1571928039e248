// Production extras from the fuzzer's bytes; the first byte says which:
// a demo image (its 256-byte header and data), a demo configuration (.dcf) or
// the misc block read from a device, which the recovery rewrites parse.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/demo_data.h"
#include "app/misc_command.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/sample_package.h"

namespace {

// Each text field of a rewritten block ends with a zero inside the field.
void CheckFields(const tessel::MiscBlock& block) {
  using L = tessel::MiscBlockLayout;
  if (std::memchr(&block[L::kCommandAt], 0, L::kCommandField) == nullptr ||
      std::memchr(&block[L::kRecoveryAt], 0, L::kRecoveryField) == nullptr)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  if (size == 0) return 0;
  const uint8_t kind = data[0] % 3;
  ++data;
  --size;
  const std::string& folder = fuzz::ScratchFolder();
  if (kind == 0) {
    DemoImageHeader header;
    if (size >= DemoImageHeader::kSize && DemoImageHeader::Decode(data, header)) {
      uint8_t again[DemoImageHeader::kSize];
      header.Encode(again);
    }
    const std::string path = folder + "demo.img";
    if (!fuzz::WriteFile(path, data, size)) return 0;
    uint32_t first = 0, count = 0;
    if (IsDemoImage(path)) CheckDemoImageDownload(path, fuzz::SamplePackage(), first, count, nullptr);
  } else if (kind == 1) {
    // A file the configuration may name, beside it.
    static const bool beside = fuzz::WriteFile(folder + "part.bin", reinterpret_cast<const uint8_t*>("data"), 4);
    (void)beside;
    const std::string path = folder + "demo.dcf";
    if (!fuzz::WriteFile(path, data, size)) return 0;
    DemoConfig config;
    LoadDemoConfigFile(path, config, nullptr);
  } else {
    MiscBlock old{};
    std::memcpy(old.data(), data, std::min(size, old.size()));
    MiscBlock out{};
    bool changed = false;
    if (RewriteWipeAll(old, "--wipe_data", out, changed) && changed) CheckFields(out);
    if (RewriteForResize(old, "userdata", out)) CheckFields(out);
    if (RewriteForResize(old, "system", out)) CheckFields(out);
  }
  return 0;
}
