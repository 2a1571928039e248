// A loader file from the fuzzer's bytes, its CRC made right: parse it and hand
// out every entry.
#include <cstdint>
#include <vector>

#include "fuzz/gates.h"
#include "image/boot_container.h"
#include "image/firmware_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  std::vector<uint8_t> bytes(data, data + size);
  // The CRC is recomputed over the fuzzed bytes first, so inputs pass the checksum test and reach
  // the entry parsing behind it.
  fuzz::FixLoaderCrc(bytes.data(), bytes.size());
  BootContainer boot(std::move(bytes));
  // A nonzero result means the container was rejected, and nothing else runs.
  if (boot.Parse() != 0) return 0;
  for (int list : {kList471, kList472, kListLoader}) {
    for (unsigned i = 0; i < boot.EntryCount(list); ++i) {
      uint32_t entrySize = 0, delay = 0;
      std::string name;
      std::vector<uint8_t> entryData;
      LoaderEntry entry;
      // The index is narrowed to uint8_t, so past 255 entries the indices wrap.
      boot.GetEntryProperty(list, static_cast<uint8_t>(i), entrySize, delay, &name);
      boot.GetEntryData(list, static_cast<uint8_t>(i), entryData);
      boot.GetEntry(list, static_cast<uint8_t>(i), entry);
      // Looks up the name that GetEntryProperty just returned for this entry.
      boot.GetIndexByName(list, name);
    }
  }
  KeyHash hash;
  ComputeKeyHash(boot, hash);
  return 0;
}
