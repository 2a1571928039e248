// A serial-number pool (sn.dat) from the fuzzer's bytes, its two CRCs made
// right. A pool that loads hands out numbers and gives some back; the file it
// rewrote must load again with the same free count.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/sn_pool.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/gates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  using L = SnFileLayout;
  if (size == 0) return 0;
  // The first byte steers the run; the rest is the file.
  const uint8_t steer = data[0];
  std::vector<uint8_t> file(data + 1, data + size);
  fuzz::FixSnFileCrcs(file);
  const std::string path = fuzz::ScratchFolder() + "sn.dat";
  if (!fuzz::WriteFile(path, file.data(), file.size())) return 0;
  SnPool pool;
  if (!pool.LoadSnRes(path)) return 0;
  for (int i = 0; i < (steer & 7); ++i) {
    SnNumber number;
    if (pool.NextSn(number) != SnTakeResult::kOk) break;
    if (number.serial.size() > L::kRecordSize) std::abort();
    pool.NextSn_End(number.index, (steer >> (3 + i % 5)) & 1);
  }
  SnPool again;
  if (!again.LoadSnRes(path) || again.FreeCount() != pool.FreeCount()) {
    std::fprintf(stderr, "the pool rewrote sn.dat into a file that does not load as it left it\n");
    std::abort();
  }
  return 0;
}
