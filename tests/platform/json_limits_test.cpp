#include "platform/json_limits.h"

#include <gtest/gtest.h>

#include "platform/usb_record.h"
#include "testing/temp_folder.h"

namespace tessel {
namespace {

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonLimits, NestingDepthSkipsStrings) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},
      {"1", 0},
      {R"({"a": [1, {"b": []}]})", 4},
      {R"(["[[[", "\"[[", "\\"])", 1},  // brackets in strings, escaped quotes
      {"]]][[", 2},                     // broken text: the parser refuses it later
      {Nested(1000), 1000},
  };
  for (const auto& [text, depth] : cases) EXPECT_EQ(JsonNestingDepth(text), depth) << text;
}

// A million levels would overflow the stack of a recursive parse (or of any recursive
// walk over the document); it is refused before parsing, and so is one level too many.
TEST(JsonLimits, DeepTextIsRefusedBeforeItIsParsed) {
  for (const size_t depth : {kMaxJsonDepth + 1, size_t{1000000}}) {
    rapidjson::Document doc;
    EXPECT_FALSE(ParseJsonLimited(doc, Nested(depth))) << depth;
  }
  rapidjson::Document doc;
  ASSERT_TRUE(ParseJsonLimited(doc, Nested(kMaxJsonDepth)));
  EXPECT_FALSE(doc.HasParseError());
  ASSERT_TRUE(ParseJsonLimited(doc, "[1, 2"));
  EXPECT_TRUE(doc.HasParseError());
}

TEST(JsonLimits, ReplayOfADeepRecordingIsRefused) {
  testing::TempFolder folder;
  const std::string path = folder / "deep.jsonl";
  testing::WriteBytes(path, R"({"call":"Controllers","request":{"x":)" + Nested(1000000) + R"(},"response":{}})" "\n");
  platform::ReplayUsbHost replay(path);
  EXPECT_FALSE(replay.ok());
  EXPECT_NE(replay.Error().find("not a recorded USB call"), std::string::npos) << replay.Error();
}

}  // namespace
}  // namespace tessel
