/*
 * Tests path text helpers (file name, extension, trailing slash) and file helpers (kind, 64-bit
 * size, whole-file read and write, the last error).
 */
#include "support/path_util.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "testing/test_files.h"

namespace tessel {
namespace {

using testing::TempFolder;

// Backslashes become slashes ("C:\\a\\b" gives "C:/a/b/"). The extension is taken only from the
// file name, so "/a.d/b" has none, and "x.tar.gz" gives just "gz". An empty path gets no slash.
TEST(PathText, FileNameExtensionAndSlash) {
  struct Case {
    const char* path;
    const char* fileName;
    const char* extension;
    const char* withSlash;
  };
  const Case cases[] = {
      {"/a/b.img", "b.img", "img", "/a/b.img/"},
      {"C:/a/b.img", "b.img", "img", "C:/a/b.img/"},
      {"C:\\a\\b", "b", "", "C:/a/b/"},
      {"/a.d/b", "b", "", "/a.d/b/"},
      {"x.tar.gz", "x.tar.gz", "gz", "x.tar.gz/"},
      {"/a/", "", "", "/a/"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathFileName(c.path), c.fileName) << c.path;
    EXPECT_EQ(PathExtension(c.path), c.extension) << c.path;
    EXPECT_EQ(PathWithSlash(c.path), c.withSlash) << c.path;
  }
}

TEST(PathFiles, KindAndSize) {
  TempFolder dir;
  testing::WriteBytes(dir / "f", std::string(1234, 'z'));
  EXPECT_EQ(PathKind(dir / "f"), kPathFile);
  EXPECT_EQ(PathKind(dir.Path()), kPathFolder);
  EXPECT_EQ(PathKind(dir / "missing"), kPathMissing);
  EXPECT_EQ(PathKind(""), kPathMissing);
  uint64_t size = 0;
  ASSERT_TRUE(FileSize64(dir / "f", size));
  EXPECT_EQ(size, 1234u);
  EXPECT_FALSE(FileSize64(dir / "missing", size));
  // After the failed FileSize64, LastFileError holds the errno of the missing file.
  EXPECT_EQ(LastFileError(), ENOENT);
}

TEST(PathFiles, WholeFileReadAndWrite) {
  TempFolder dir;
  const std::string data("a\0b\xFF", 4);
  ASSERT_TRUE(WriteWholeFile(dir / "f", data));
  std::string back = "stale";
  ASSERT_TRUE(ReadWholeFile(dir / "f", back));
  EXPECT_EQ(back, data);
  EXPECT_FALSE(ReadWholeFile(dir / "missing", back));
  // A failed read clears the output rather than leaving "stale".
  EXPECT_EQ(back, "");
  EXPECT_FALSE(WriteWholeFile(dir / "no/such/f", data));
}

}  // namespace
}  // namespace tessel
