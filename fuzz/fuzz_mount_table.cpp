// A mount table from the fuzzer's bytes: the first byte picks how much of the
// rest names the volume looked up, the remainder is the table.
#include <cstdint>
#include <string>

#include "platform/block_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t nameLength = data[0] % 64 < size - 1 ? data[0] % 64 : size - 1;
  const std::string source(reinterpret_cast<const char*>(data + 1), nameLength);
  const std::string table(reinterpret_cast<const char*>(data + 1 + nameLength), size - 1 - nameLength);
  tessel::platform::MountPointIn(table, source);
  tessel::platform::MountPointIn(table, "/dev/sdb1");
  return 0;
}
