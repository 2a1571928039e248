#pragma once
// JSON from outside (package manifests, scenes, recorded USB sessions, the firmware
// service's replies) is parsed without recursion, and text nested deeper than
// kMaxJsonDepth is refused before it is parsed: the parse itself then cannot run out
// of stack, and neither can the walks over the document that recurse (copies, writers).
#include <rapidjson/document.h>

#include <cstddef>
#include <string_view>

namespace tessel {

inline constexpr size_t kMaxJsonDepth = 128;

// The deepest nesting of arrays and objects in the text; strings are skipped.
inline size_t JsonNestingDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = ++depth > deepest ? depth : deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// False, with the document untouched, when the text is nested too deeply; otherwise the
// text is parsed and the document's parse error tells whether it was valid JSON.
inline bool ParseJsonLimited(rapidjson::Document& doc, std::string_view text) {
  if (JsonNestingDepth(text) > kMaxJsonDepth) return false;
  doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  return true;
}

}  // namespace tessel
