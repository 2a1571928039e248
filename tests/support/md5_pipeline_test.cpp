#include "support/md5_pipeline.h"

#include <gtest/gtest.h>

#include <string>

namespace tessel {
namespace {

std::string Hex(const Md5Digest& d) { return CMD5Checksum::ToHex(d); }

TEST(Md5Pipeline, KnownDigestsInPiecesAcrossBlocks) {
  // Blocks of 7 bytes, two of them: the 80 digits cross many blocks and the
  // caller waits for free ones.
  Md5Pipeline md5(7, 2);
  EXPECT_EQ(Hex(md5.Final()), "d41d8cd98f00b204e9800998ecf8427e");
  const std::string digits =
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
  for (size_t at = 0; at < digits.size(); at += 3) md5.Update(digits.data() + at, std::min<size_t>(3, digits.size() - at));
  EXPECT_EQ(Hex(md5.Final()), "57edf4a22be3c955ac49da2e2107b67a");  // RFC 1321, A.5
  // Final started over.
  md5.Update("abc", 3);
  EXPECT_EQ(Hex(md5.Final()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Pipeline, ResetDropsWhatCameBefore) {
  Md5Pipeline md5(4, 3);
  md5.Update("some bytes of an answer that is thrown away", 43);
  md5.Reset();
  md5.Update("abc", 3);
  EXPECT_EQ(Hex(md5.Final()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Pipeline, ManyBlocksInFlight) {
  // 3 MiB + 5 bytes in 64 KiB blocks: the same digest as one pass.
  std::string data((3 << 20) + 5, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 13));
  Md5Pipeline md5(64 * 1024, 4);
  for (size_t at = 0; at < data.size(); at += 16384) md5.Update(data.data() + at, std::min<size_t>(16384, data.size() - at));
  EXPECT_EQ(Hex(md5.Final()), CMD5Checksum::GetMD5(data.data(), data.size()));
}

}  // namespace
}  // namespace tessel
