/*
 * Tests the INI document: it parses text into sections and keys, looks names up without regard to
 * case, serializes by name or by creation order, saves and loads UTF-16LE with a byte-order mark,
 * and copes with damaged or random input. Most checks compare Serialize(true), which writes
 * sections and keys in the order they were created with CRLF line ends, against a canonical
 * string. Load with false replaces what the document held and Load with true merges into it. A
 * Load that fails leaves the content as it was.
 */
#include "support/ini_file.h"

#include <gtest/gtest.h>

#include <random>

#include "testing/run_program.h"
#include "testing/test_files.h"

namespace tessel {
namespace {

using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;
using testing::WriteUtf16File;

// Builds the bytes Save is expected to write: the little-endian mark FF FE, then the text as
// UTF-16LE. With mark=false it gives the bare units, for a file that lacks the mark.
std::string Utf16Bytes(std::u16string_view text, bool mark = true) {
  std::string bytes = mark ? "\xFF\xFE" : "";
  AppendUtf16Le(bytes, text);
  return bytes;
}

// What a document holds, written out in creation order.
std::string Parsed(std::string_view text) {
  // A fresh document, so nothing earlier merges in. Creation order makes the expected text follow
  // the input's order.
  IniFile doc;
  doc.Parse(text, false);
  return doc.Serialize(true);
}

// The cases show these rules. Lines before any header are dropped ("k=v" before "[S]"). Lines with
// no "=" are ignored. A key repeated in another case overwrites the value but keeps its first
// spelling ("k=1", "K=2" gives "k=2"). A line with "[" before "=" is read as a header ("a[b]=c"
// gives "[b]"). The name runs to the last "]" ("[x]]" keeps "x]"). "][" makes no section.
TEST(IniFile, LineRules) {
  struct Case {
    const char* text;
    const char* document;
  };
  const Case cases[] = {
      // Names are trimmed; a later header of another case continues the section.
      {"[ General ]\nName=1\n[general]\nOther=2\n", "[General]\r\nName=1\r\nOther=2\r\n"},
      // The space after "=" belongs to the value; blanks at the line's end do not.
      {"[S]\nName = Value \t\r\n", "[S]\r\nName= Value\r\n"},
      // "#" after "=" ends the value; the spaces before it stay.
      {"[S]\nName=Value  # note\nB=Va#lue\n", "[S]\r\nName=Value  \r\nB=Va\r\n"},
      // "#" before "[" or "=" makes a comment.
      {"[S]\n# Name=Value\n#[Sec]\n[Sec] # note\n", "[S]\r\n[Sec]\r\n"},
      {"a[b]=c\n", "[b]\r\n"},
      {"[x]]\n", "[x]]\r\n"},
      {"k=v\n[S]\n", "[S]\r\n"},
      {"[S]\nk=1\nK=2\nother\n\n   \n", "[S]\r\nk=2\r\n"},
      {"\t [S] \t\r\n\t key\t=v\r\n", "[S]\r\nkey=v\r\n"},
      {"][\nx=1\n", ""},
      {"[]\n=v\n", "[]\r\n=v\r\n"},
  };
  // The input text is streamed into the failure message so the failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(Parsed(c.text), c.document) << c.text;
}

// GetSection trims the asked name and ignores case. AddSection with an existing name returns that
// same section rather than a second one.
TEST(IniFile, LookupIgnoresCaseAndKeepsFirstSpelling) {
  IniFile doc;
  // "[LANGUAGE]" continues the first section. Its "kinds=4" replaces the value 3 but leaves the
  // spelling "Kinds".
  doc.Parse("[Language]\nKinds=3\n[LANGUAGE]\nkinds=4\n", false);
  const IniSection* s = doc.GetSection("  language\t");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Name(), "Language");
  EXPECT_EQ(s->GetKeyValue("KINDS"), "4");
  EXPECT_EQ(s->GetKey("kinds")->Name(), "Kinds");
  EXPECT_EQ(s->GetKeyValue("missing"), "");
  EXPECT_EQ(doc.GetSection("System"), nullptr);
  EXPECT_EQ(doc.AddSection("language"), s);
}

// Serialize(false) sorts sections and keys by name, comparing letters in lower case. "A" comes
// before "b", and "_x" comes first because '_' (0x5F) is below lower-case 'a' (0x61), although it
// is above upper-case 'A' (0x41). Serialize(true) keeps the order of the AddSection and
// SetKeyValue calls.
TEST(IniFile, SaveOrdersByNameOrByCreation) {
  IniFile doc;
  IniSection* b = doc.AddSection("b");
  b->SetKeyValue("b", "1");
  b->SetKeyValue("A", "2");
  b->SetKeyValue("_x", "3");  // "_" sorts before letters, which compare in lower case
  doc.AddSection("A");
  EXPECT_EQ(doc.Serialize(false), "[A]\r\n[b]\r\n_x=3\r\nA=2\r\nb=1\r\n");
  EXPECT_EQ(doc.Serialize(true), "[b]\r\nb=1\r\nA=2\r\n_x=3\r\n[A]\r\n");
}

// An empty document saves as a zero-byte file with no mark. A folder that does not exist makes
// Save return false.
TEST(IniFile, SaveWritesMarkAndUtf16OrNothingForAnEmptyDocument) {
  TempFolder dir;
  IniFile doc;
  ASSERT_TRUE(doc.Save(dir / "empty.ini", false));
  EXPECT_EQ(ReadBytes(dir / "empty.ini"), "");
  doc.AddSection("A")->SetKeyValue("k", "v");
  ASSERT_TRUE(doc.Save(dir / "a.ini", false));
  EXPECT_EQ(ReadBytes(dir / "a.ini"), Utf16Bytes(u"[A]\r\nk=v\r\n"));
  EXPECT_FALSE(doc.Save(dir / "no/such/folder.ini", false));
}

// Round trip in both orders: Save, Load into a new document, then Save again must give identical
// bytes. The values carry CJK text, a character outside the basic plane, literal backslash
// escapes, "%", "=" and an empty value. The title's leading blanks survive.
TEST(IniFile, WrittenAndReadBackIsIdentical) {
  TempFolder dir;
  IniFile doc;
  IniSection* prompt = doc.AddSection("PROMPT");
  prompt->SetKeyValue("IDS_HELP", "连接设备\\r\\n😀 100% = done");
  prompt->SetKeyValue("Empty", "");
  // The format cannot keep blanks at the end of a value, a "#" or a "[...]" in it.
  doc.AddSection("DIALOG_102")->SetKeyValue("DIALOG_TITLE", "  固件升级工具");
  for (bool creationOrder : {false, true}) {
    ASSERT_TRUE(doc.Save(dir / "a.ini", creationOrder));
    IniFile again;
    ASSERT_TRUE(again.Load(dir / "a.ini", false));
    ASSERT_TRUE(again.Save(dir / "b.ini", creationOrder));
    EXPECT_EQ(ReadBytes(dir / "a.ini"), ReadBytes(dir / "b.ini"));
    EXPECT_EQ(again.GetSection("DIALOG_102")->GetKeyValue("DIALOG_TITLE"), "  固件升级工具");
  }
}

// Makes a file the way iconv would. The UTF-8 text is converted to UTF-16LE without a mark, and
// the mark is put in front by hand. This needs iconv on PATH.
TEST(IniFile, ReadsFileMadeByIconv) {
  TempFolder dir;
  const std::string source = dir / "utf8.ini";
  testing::WriteBytes(source, "[Language]\nKinds=2\nLang1FontName=微软雅黑\n");
  const std::string target = dir / "utf16.ini";
  const auto iconv = testing::RunProgram({"iconv", "-f", "UTF-8", "-t", "UTF-16LE", source});
  ASSERT_EQ(iconv.exitCode, 0) << iconv.err;
  testing::WriteBytes(target, "\xFF\xFE" + iconv.out);
  // The first four bytes must be the mark followed by "[" as one two-byte unit.
  ASSERT_EQ(ReadBytes(target).substr(0, 4), std::string("\xFF\xFE[\0", 4));
  IniFile doc;
  ASSERT_TRUE(doc.Load(target, false));
  const IniSection* s = doc.GetSection("Language");
  ASSERT_NE(s, nullptr) << "the byte-order mark must not hide the first header";
  EXPECT_EQ(s->GetKeyValue("Kinds"), "2");
  EXPECT_EQ(s->GetKeyValue("Lang1FontName"), "微软雅黑");
}

// Every case loads with true. The "Stale" section added beforehand must vanish, because Load with
// false replaces. Odd trailing byte: it is dropped. 22 bytes cut by 6: this removes "v\r\n", so k
// is empty. 6 bytes: mark plus "[A", an unfinished header, so no section. No mark: still read as
// UTF-16LE. UTF-8 bytes: no sections. Lone units DC00 and D800: each becomes U+FFFD.
TEST(IniFile, DamagedFilesGiveAClearResult) {
  TempFolder dir;
  const std::string good = Utf16Bytes(u"[A]\r\nk=v\r\n");
  struct Case {
    const char* name;
    std::string bytes;
    const char* document;
  };
  const Case cases[] = {
      {"odd length: the last byte is dropped", good + "X", "[A]\r\nk=v\r\n"},
      {"cut inside a line", good.substr(0, good.size() - 6), "[A]\r\nk=\r\n"},
      {"cut inside a header", good.substr(0, 6), ""},
      {"no byte-order mark", Utf16Bytes(u"[A]\nk=v", false), "[A]\r\nk=v\r\n"},
      {"UTF-8 text has no sections", "[A]\r\nk=v\r\n", ""},
      {"unpaired surrogates", Utf16Bytes(u"[A]\r\nk=") + std::string("\x00\xDC\x00\xD8", 4), "[A]\r\nk=\uFFFD\uFFFD\r\n"},
      {"empty file", "", ""},
      {"one byte", "\xFF", ""},
  };
  for (const Case& c : cases) {
    WriteBytes(dir / "f.ini", c.bytes);
    IniFile doc;
    doc.AddSection("Stale");
    EXPECT_TRUE(doc.Load(dir / "f.ini", false)) << c.name;
    EXPECT_EQ(doc.Serialize(true), c.document) << c.name;
  }
}

// Seed 7 makes the 300 rounds repeat identically. Each round is a buffer of up to 299 bytes. The
// first Parse gets the bytes decoded from UTF-16LE to UTF-8 with false, and the second gets the
// raw bytes with true. Passing means neither call, nor Serialize, crashes.
TEST(IniFile, RandomBytesNeverCrash) {
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::string bytes(random() % 300, '\0');
    for (char& b : bytes) {
      // Mostly the characters the parser looks at, as UTF-16LE.
      static const char kInteresting[] = "[]=#\n\r \tab";
      // About half of the bytes come from the table. Subtracting 1 from the size leaves out the
      // terminating NUL, so the index runs 0 to 9.
      b = (random() % 2) ? kInteresting[random() % (sizeof kInteresting - 1)] : static_cast<char>(random());
    }
    IniFile doc;
    doc.Parse(Utf16ToUtf8(ReadUtf16Le(bytes)), false);
    doc.Parse(bytes, true);
    (void)doc.Serialize(false);
  }
}

// Merging "2.ini" finds "[a]" as the existing "[A]". This updates y to 2, keeps x, keeps the
// spelling "A" and adds B. The missing file returns false and changes nothing. Loading "2.ini"
// with false then replaces everything, so the spelling "[a]" appears.
TEST(IniFile, LoadMergesOrReplacesAndKeepsContentWhenUnreadable) {
  TempFolder dir;
  WriteUtf16File(dir / "1.ini", "[A]\nx=1\ny=1\n");
  WriteUtf16File(dir / "2.ini", "[a]\ny=2\n[B]\nz=2\n");
  IniFile doc;
  ASSERT_TRUE(doc.Load(dir / "1.ini", false));
  ASSERT_TRUE(doc.Load(dir / "2.ini", true));
  EXPECT_EQ(doc.Serialize(true), "[A]\r\nx=1\r\ny=2\r\n[B]\r\nz=2\r\n");
  EXPECT_FALSE(doc.Load(dir / "missing.ini", false));
  EXPECT_EQ(doc.Serialize(true), "[A]\r\nx=1\r\ny=2\r\n[B]\r\nz=2\r\n");
  ASSERT_TRUE(doc.Load(dir / "2.ini", false));
  EXPECT_EQ(doc.Serialize(true), "[a]\r\ny=2\r\n[B]\r\nz=2\r\n");
}

// Clear empties the document but keeps counting ordinals. A section made after it still gets an
// ordinal above zero, and creation order z then y holds.
TEST(IniFile, OrdinalsKeepCountingAfterClear) {
  IniFile doc;
  doc.AddSection("first");
  doc.Clear();
  doc.AddSection("z");
  doc.AddSection("y");
  EXPECT_EQ(doc.Serialize(true), "[z]\r\n[y]\r\n");
  EXPECT_GT(doc.GetSection("z")->Ordinal(), 0u);
}

}  // namespace
}  // namespace tessel
