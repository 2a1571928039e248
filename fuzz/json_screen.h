#pragma once
// Keeps a fuzzer's JSON away from the machine's files: a document passes when
// none of its texts names a path outside the current folder and none of its
// keys is one of `refusedKeys` (files the parser would write). Parsed
// iteratively, so that a deep document cannot overflow the stack here.
#include <rapidjson/document.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace tessel::fuzz {

inline bool JsonStaysHere(const std::string& text, std::initializer_list<const char*> refusedKeys) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
  if (doc.HasParseError()) return true;  // the parser under test refuses it too
  const auto localText = [](const rapidjson::Value& v) {
    const std::string s(v.GetString(), v.GetStringLength());
    return s.find('/') == std::string::npos && s.find("..") == std::string::npos;
  };
  std::vector<const rapidjson::Value*> todo{&doc};
  while (!todo.empty()) {
    const rapidjson::Value* v = todo.back();
    todo.pop_back();
    if (v->IsString() && !localText(*v)) return false;
    if (v->IsArray())
      for (const auto& item : v->GetArray()) todo.push_back(&item);
    if (v->IsObject()) {
      for (const auto& member : v->GetObject()) {
        if (!localText(member.name)) return false;
        for (const char* key : refusedKeys)
          if (member.name.GetStringLength() == std::strlen(key) && std::strcmp(member.name.GetString(), key) == 0)
            return false;
        todo.push_back(&member.value);
      }
    }
  }
  return true;
}

}  // namespace tessel::fuzz
