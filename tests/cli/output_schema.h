#pragma once
// Checks what `tessel` prints for scripts against docs/output-schema.json, the
// schema docs/json-output.md describes.
#include <rapidjson/document.h>
#include <rapidjson/schema.h>
#include <rapidjson/stringbuffer.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/run_program.h"
#include "testing/temp_folder.h"

namespace tessel::testing {

// What is wrong with `json` as the schema's definition `name`; empty when
// nothing is.
inline std::string SchemaProblems(const std::string& json, const std::string& name) {
  rapidjson::Document schema;
  const std::string text = ReadBytes(SourcePath("docs/output-schema.json"));
  if (schema.Parse(text.c_str()).HasParseError()) return "docs/output-schema.json is not valid JSON";
  if (!schema["definitions"].HasMember(name.c_str())) return "the schema defines no " + name;
  // The definition asked for becomes the whole schema; its references stay
  // within the same document.
  const std::string ref = "#/definitions/" + name;
  schema.AddMember("$ref", rapidjson::Value(ref.c_str(), schema.GetAllocator()), schema.GetAllocator());
  rapidjson::SchemaDocument compiled(schema);
  rapidjson::Document doc;
  if (doc.Parse(json.c_str()).HasParseError()) return "not JSON: " + json;
  rapidjson::SchemaValidator validator(compiled);
  if (doc.Accept(validator)) return {};
  rapidjson::StringBuffer where, rule;
  validator.GetInvalidDocumentPointer().StringifyUriFragment(where);
  validator.GetInvalidSchemaPointer().StringifyUriFragment(rule);
  return std::string("at ") + where.GetString() + " the rule " + rule.GetString() + " (" +
         validator.GetInvalidSchemaKeyword() + ") fails: " + json;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace tessel::testing
