#pragma once
// Fix-ups that carry a fuzzer's input past the checksums guarding a format, so
// that what lies behind a gate gets fuzzed and not only the gate.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/sn_pool.h"
#include "image/checksums.h"
#include "image/image_layout.h"
#include "image/le_bytes.h"
#include "image/update_image.h"
#include "support/md5_checksum.h"

namespace tessel::fuzz {

// The last four bytes of a loader file become the CRC of the rest.
inline void FixLoaderCrc(uint8_t* loader, size_t size) {
  if (size < 4) return;
  le::Put32(loader + size - 4, LoaderCrc32(loader, size - 4));
}

// An update image gets the CRC of its boot loader and the MD5 of its firmware
// where the file says they are; anything that does not fit is left as it is.
inline void FixUpdateImageGates(std::vector<uint8_t>& file) {
  if (file.size() < ImageHeader::kSize || !ImageHeader::HasMagic(file.data())) return;
  const ImageHeader h = ImageHeader::Decode(file.data());
  if (h.bootSize >= 4 && uint64_t{h.bootOffset} + h.bootSize <= file.size())
    FixLoaderCrc(file.data() + h.bootOffset, h.bootSize);
  const uint64_t end = h.FirmwareEnd();
  const size_t md5 = UpdateImage::kMd5TextSize;
  if (file.size() < md5 || end < h.firmwareOffset || end > file.size() - md5) return;
  const uint64_t md5At = file.size() - end >= UpdateImage::kSignatureThreshold ? end : file.size() - md5;
  const std::string text = CMD5Checksum::GetMD5(file.data(), static_cast<size_t>(end));
  std::memcpy(file.data() + md5At, text.data(), md5);
}

// A serial-number pool (sn.dat) gets its data CRC and its header CRC where its
// header size says; a header size that does not fit is left as it is.
inline void FixSnFileCrcs(std::vector<uint8_t>& file) {
  using L = SnFileLayout;
  if (file.size() < L::kStatusAt + 4) return;
  const uint32_t h = le::Get32(&file[L::kHeaderSizeAt]);
  if (h < L::kStatusAt + 4 || h > file.size()) return;
  le::Put32(&file[L::kDataCrcAt], Crc32(file.data() + h, file.size() - h));
  le::Put32(&file[h - 4], Crc32(file.data(), h - 4));
}

}  // namespace tessel::fuzz
