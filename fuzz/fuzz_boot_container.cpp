// A loader file from the fuzzer's bytes: parse it and hand out every entry.
#include <cstdint>
#include <vector>

#include "image/boot_container.h"
#include "image/firmware_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  BootContainer boot(std::vector<uint8_t>(data, data + size));
  if (boot.Parse() != 0) return 0;
  for (int list : {kList471, kList472, kListLoader}) {
    for (unsigned i = 0; i < boot.EntryCount(list); ++i) {
      uint32_t entrySize = 0, delay = 0;
      std::string name;
      std::vector<uint8_t> bytes;
      boot.GetEntryProperty(list, static_cast<uint8_t>(i), entrySize, delay, &name);
      boot.GetEntryData(list, static_cast<uint8_t>(i), bytes);
    }
  }
  KeyHash hash;
  ComputeKeyHash(boot, hash);
  return 0;
}
