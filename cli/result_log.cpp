#include "cli/result_log.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "cli/flash_phases.h"

namespace tessel::cli {

namespace {

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", s);
  return text;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

ResultLog::ResultLog(std::string path) : path_(std::move(path)), csv_(EndsWith(path_, ".csv")) {}

std::string ResultLog::CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string ResultLog::CsvHeader() {
  std::string line = "time,layer,serial,package,md5,result,seconds,failed_step,error";
  for (const auto& phase : UserPhaseNames()) line += "," + phase + "_s";
  return line + "\n";
}

std::string ResultLog::CsvLine(const ResultRecord& r) {
  std::string line;
  for (const std::string* field : {&r.time, &r.layer, &r.serial, &r.package, &r.md5}) line += CsvField(*field) + ",";
  line += std::string(r.ok ? "pass" : "fail") + "," + Seconds(r.seconds) + "," + CsvField(r.failedStep) + "," +
          CsvField(r.error);
  for (const auto& phase : UserPhaseNames()) {
    const auto it = r.phaseSeconds.find(phase);
    line += "," + (it == r.phaseSeconds.end() ? std::string() : Seconds(it->second));
  }
  return line + "\n";
}

std::string ResultLog::JsonLine(const ResultRecord& r) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  const auto text = [&w](const char* key, const std::string& value) {
    w.Key(key);
    w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
  };
  text("time", r.time);
  text("layer", r.layer);
  text("serial", r.serial);
  text("package", r.package);
  text("md5", r.md5);
  text("result", r.ok ? "pass" : "fail");
  w.Key("seconds");
  w.Double(r.seconds);
  text("failedStep", r.failedStep);
  text("error", r.error);
  w.Key("phases");
  w.StartObject();
  for (const auto& phase : UserPhaseNames()) {
    const auto it = r.phaseSeconds.find(phase);
    if (it == r.phaseSeconds.end()) continue;
    w.Key(phase.c_str());
    w.Double(it->second);
  }
  w.EndObject();
  w.EndObject();
  return std::string(buffer.GetString()) + "\n";
}

bool ResultLog::Append(const ResultRecord& record, std::string& error) {
  std::error_code ec;
  const bool fresh = !std::filesystem::exists(path_, ec) || std::filesystem::file_size(path_, ec) == 0;
  FILE* f = std::fopen(path_.c_str(), "ab");
  if (!f) {
    error = path_ + ": " + std::strerror(errno);
    return false;
  }
  // One write per record, so that runs appending to the same file do not interleave lines.
  std::string text = csv_ ? CsvLine(record) : JsonLine(record);
  if (csv_ && fresh) text = CsvHeader() + text;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    error = path_ + ": the record could not be written";
    return false;
  }
  return true;
}

}  // namespace tessel::cli
