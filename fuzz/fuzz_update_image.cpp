// An update image from the fuzzer's bytes, opened and walked like a package.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "image/firmware_info.h"
#include "image/parameter_file.h"
#include "image/sparse_image.h"
#include "image/update_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  const int fd = memfd_create("package", 0);
  if (fd < 0) return 0;
  if (write(fd, data, size) == static_cast<ssize_t>(size)) {
    UpdateImage image;
    if (image.Open("/proc/self/fd/" + std::to_string(fd), size % 2 == 0) == 0) {
      CheckPartitionSize(image);
      uint32_t first = 0, count = 0;
      GetPartitionInfo(image, "system", first, count);
      for (const FileEntry& e : image.Files()) {
        std::string text;
        if (ReadParameterText(image, e, text)) IsGptParameter(text);
        if (IsSparseImage(image, e) && GetSparseSize(image, e) < (64u << 20)) {
          MemorySectorSink sink(1u << 17);
          SparseWalk walk;
          SparseDownload(SparseSourceOf(image, e), sink, walk);
        }
      }
    }
  }
  close(fd);
  return 0;
}
