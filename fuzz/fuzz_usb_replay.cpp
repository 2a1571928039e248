// A USB recording from the fuzzer's bytes, read and played back into a scan
// and the identification commands of every Rockusb device it shows.
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "fuzz/usb_session.h"
#include "platform/usb_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  const fuzz::MemoryFile file(data, size);
  if (!file.ok()) return 0;
  platform::ReplayUsbHost host(file.Path());
  if (!host.ok()) return 0;
  fuzz::RunUsbSession(host);
  host.Mismatch();
  return 0;
}
