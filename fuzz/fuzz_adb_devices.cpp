// "adb devices" output from the fuzzer's bytes. Every serial number found must
// be a non-empty piece of one line: it becomes an argument of the next adb call.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "discovery/adb_debug_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  for (const auto& device : tessel::ParseAdbDevices(output)) {
    if (device.serial.empty() || device.serial.find('\n') != std::string::npos ||
        output.find(device.serial) == std::string::npos)
      std::abort();
  }
  return 0;
}
