/*
 * Checks CMD5Checksum against known digests: one-shot over a buffer, over the first length bytes
 * of an open descriptor, and streamed with Update and Final.
 */
#include "support/md5_checksum.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/test_files.h"

namespace tessel {
namespace {

TEST(CMD5Checksum, KnownDigestsOfBuffers) {
  // RFC 1321, appendix A.5.
  EXPECT_EQ(CMD5Checksum::GetMD5("", 0), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(CMD5Checksum::GetMD5("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
  const std::string digits =
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
  EXPECT_EQ(CMD5Checksum::GetMD5(digits.data(), digits.size()), "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(CMD5Checksum, FileDigestCoversTheFirstLengthBytes) {
  testing::TempFolder dir;
  // Longer than one 1 MiB read piece, so the pieces must join correctly.
  std::string content((1 << 20) + 1000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + (i >> 11));
  content += "TRAILER";
  testing::WriteBytes(dir / "image", content);
  const int fd = ::open((dir / "image").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const size_t length = content.size() - 7;
  ::lseek(fd, 100, SEEK_SET);  // the digest reads from offset 0 whatever the position
  EXPECT_EQ(CMD5Checksum::GetMD5(fd, length), CMD5Checksum::GetMD5(content.data(), length));
  EXPECT_EQ(CMD5Checksum::GetMD5(fd, 0), "d41d8cd98f00b204e9800998ecf8427e");
  // A length past the file's end gives an empty string, not a digest of what exists.
  EXPECT_EQ(CMD5Checksum::GetMD5(fd, content.size() + 1), "") << "shorter than asked";
  Md5Digest binary{};
  // This overload fills a binary Md5Digest; ToHex of it must equal the hex text for the same
  // bytes.
  ASSERT_TRUE(CMD5Checksum::GetMD5(fd, 3, binary));
  EXPECT_EQ(CMD5Checksum::ToHex(binary), CMD5Checksum::GetMD5(content.data(), 3));
  ::close(fd);
  EXPECT_EQ(CMD5Checksum::GetMD5(fd, 10), "") << "a closed file";
}

TEST(CMD5Checksum, StreamingEqualsOneShot) {
  CMD5Checksum md5;
  md5.Update("a", 1);
  md5.Update("bc", 2);
  EXPECT_EQ(CMD5Checksum::ToHex(md5.Final()), "900150983cd24fb0d6963f7d28e17f72");
  // Final reset the state, so this digest covers no bytes at all.
  EXPECT_EQ(CMD5Checksum::ToHex(md5.Final()), "d41d8cd98f00b204e9800998ecf8427e") << "Final resets";
}

}  // namespace
}  // namespace tessel
