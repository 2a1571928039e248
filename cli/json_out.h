#pragma once
// The JSON that `tessel` writes, in one style for every command: each
// document and each event line carries the schema version, keys are
// snake_case, seconds are numbers rounded to milliseconds. Every key is
// described in docs/json-output.md and checked by docs/output-schema.json;
// a new key goes into both.
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <string>

namespace tessel::cli {

// Raised when a key is renamed, removed or changes its meaning; new keys do
// not raise it.
inline constexpr int kJsonSchemaVersion = 1;

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void JsonText(JsonWriter& w, const char* key, const std::string& value);
// Seconds rounded to milliseconds.
void JsonSeconds(JsonWriter& w, const char* key, double seconds);
// "schema": kJsonSchemaVersion, the first member of every top-level object
// (of any RapidJSON writer: image info writes pretty JSON).
template <class Writer>
void JsonSchemaMember(Writer& w) {
  w.Key("schema");
  w.Int(kJsonSchemaVersion);
}

// One top-level JSON object on one line, "schema" first.
class JsonLine {
 public:
  JsonLine();
  // An event line: "event" (and "layer" when not empty) after "schema".
  explicit JsonLine(const char* event, const std::string& layer = {});
  JsonLine(const JsonLine&) = delete;
  JsonLine& operator=(const JsonLine&) = delete;
  JsonLine& Text(const char* key, const std::string& value);
  JsonLine& Int(const char* key, int64_t value);
  JsonLine& Uint(const char* key, uint64_t value);
  JsonLine& Bool(const char* key, bool value);
  JsonLine& Seconds(const char* key, double seconds);
  // For nested members.
  JsonWriter& Writer() { return writer_; }
  // The object's text with a line break; the builder is done after it.
  std::string Finish();
  // Writes Finish() to `out` and flushes it, so that a reader of a pipe sees
  // every event as it happens.
  void Print(FILE* out = stdout);

 private:
  rapidjson::StringBuffer buffer_;
  JsonWriter writer_;
};

}  // namespace tessel::cli
