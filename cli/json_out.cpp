/*
 * Builds the single-line JSON objects the commands print. JsonLine wraps a RapidJSON writer over a
 * string buffer: its constructor opens the object and writes "schema" first, callers then chain
 * typed members, and Finish or Print closes the object and adds the line break. The free helpers
 * let other writers format text and seconds the same way.
 */
#include "cli/json_out.h"

#include <cmath>
#include <cstdio>

namespace tessel::cli {

void JsonText(JsonWriter& w, const char* key, const std::string& value) {
  w.Key(key);
  // The length is passed explicitly, so a value with an embedded zero byte keeps its full length
  // instead of ending at that byte.
  w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

void JsonSeconds(JsonWriter& w, const char* key, double seconds) {
  w.Key(key);
  // For example, 1.23456 s becomes 1234.56 ms, rounds to 1235, and is written as 1.235.
  const double rounded = std::round(seconds * 1000) / 1000;
  // Whole seconds stay numbers with a fraction, so that readers see one type.
  w.Double(std::isfinite(rounded) ? rounded : 0.0);
}

JsonLine::JsonLine() : writer_(buffer_) {
  writer_.StartObject();
  JsonSchemaMember(writer_);
}

JsonLine::JsonLine(const char* event, const std::string& layer) : JsonLine() {
  Text("event", event);
  if (!layer.empty()) Text("layer", layer);
}

JsonLine& JsonLine::Text(const char* key, const std::string& value) {
  JsonText(writer_, key, value);
  return *this;
}

JsonLine& JsonLine::Int(const char* key, int64_t value) {
  writer_.Key(key);
  writer_.Int64(value);
  return *this;
}

JsonLine& JsonLine::Uint(const char* key, uint64_t value) {
  writer_.Key(key);
  writer_.Uint64(value);
  return *this;
}

JsonLine& JsonLine::Bool(const char* key, bool value) {
  writer_.Key(key);
  writer_.Bool(value);
  return *this;
}

JsonLine& JsonLine::Seconds(const char* key, double seconds) {
  JsonSeconds(writer_, key, seconds);
  return *this;
}

std::string JsonLine::Finish() {
  writer_.EndObject();
  return std::string(buffer_.GetString(), buffer_.GetSize()) + "\n";
}

void JsonLine::Print(FILE* out) {
  const std::string text = Finish();
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace tessel::cli
