// Parameter text from the fuzzer's bytes: every parser, then the GPT.
#include <cstdint>
#include <string>
#include <vector>

#include "image/gpt.h"
#include "image/parameter_file.h"

// Each parser gets the same text and only parse_parameter's result is used; the other results are
// dropped, so those calls are exercised only for crashes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  PartitionList partitions;
  UuidList uuids;
  IsGptParameter(text);
  ParseUuidLines(text, uuids);
  uint32_t first = 0, count = 0;
  ParseParameterForPartInfo(text, "userdata", first, count);
  FileEntry entry;
  GetParameterPartSize(text, entry);
  if (parse_parameter(text, partitions)) {
    std::vector<uint8_t> gpt(GptLayout::kBufferSize);
    // The backup GPT is finished only after BuildGpt has accepted the parsed partitions and UUID
    // lines.
    if (BuildGpt(gpt.data(), partitions, uuids, 0x1000000)) FinishBackupGpt(gpt.data());
  }
  return 0;
}
