/*
 * Turns a ResultRecord into one CSV or JSON line and appends it to the log file, choosing the
 * format once from the file name. Check runs before a job to test that the file can be opened for
 * appending and that an existing CSV file's first line equals CsvHeader. Append then writes the
 * header as well when the file is missing or empty. CsvLine and CsvHeader walk the same fixed
 * columns and the same UserPhaseNames list, so their column counts only stay equal while both are
 * changed together.
 */
#include "cli/result_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "cli/json_out.h"

namespace tessel::cli {

namespace {

// Always three decimals whatever the size: 1.5 gives "1.500".
std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", s);
  return text;
}

}  // namespace

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the caller's tm rather than a shared one; the 20 characters of the stamp fit
  // the 32-byte buffer.
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

ResultLog::ResultLog(std::string path) : path_(std::move(path)), csv_(path_.ends_with(".csv")) {}

std::string ResultLog::CsvField(const std::string& text) {
  // A spreadsheet reads a field that starts with = + - @ (or a tab or CR) as a formula;
  // serial numbers come from the devices, so such a field is kept as text with a quote.
  const bool formula = !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
  // A formula field is always quoted below, even without a comma: =1+2 is written as '=1+2 inside
  // double quotes.
  const std::string field = formula ? "'" + text : text;
  if (!formula && field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string out = "\"";
  // Each quote inside is doubled, so a"b is written as "a""b".
  for (char c : field) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string ResultLog::CsvHeader() {
  std::string line =
      "time,layer,end_layer,serial,package,package_md5,package_sha256,result,flash_state,seconds,phase,step,code,"
      "message,partition,offset,lba";
  for (const auto& phase : UserPhaseNames()) line += "," + phase + "_s";
  return line + "\n";
}

std::string ResultLog::CsvLine(const ResultRecord& r) {
  const DeviceOutcome& o = r.outcome;
  std::string line;
  for (const std::string* field : {&r.time, &o.layer, &o.EndLayer(), &o.serial, &r.package, &r.packageMd5,
                                   &r.packageSha256})
    line += CsvField(*field) + ",";
  line += std::string(VerdictWord(o.verdict)) + "," + FlashStateWord(o.flash) + "," + Seconds(o.seconds) + "," +
          CsvField(o.phase) + "," + CsvField(o.step) + "," + std::to_string(o.code) + "," + CsvField(o.message) + ",";
  // With no mismatch the two commas leave partition, offset and lba as three empty fields, which
  // keeps the columns under the header.
  if (o.mismatch)
    line += CsvField(o.mismatch->partition) + "," + std::to_string(o.mismatch->offset) + "," +
            std::to_string(o.mismatch->lba);
  else
    line += ",,";
  for (const auto& phase : UserPhaseNames()) {
    const auto it = o.phaseSeconds.find(phase);
    // A phase the device never reached leaves its column empty rather than 0.
    line += "," + (it == o.phaseSeconds.end() ? std::string() : Seconds(it->second));
  }
  return line + "\n";
}

std::string ResultLog::JsonLine(const ResultRecord& r) {
  cli::JsonLine line;
  line.Text("time", r.time);
  WriteOutcomeMembers(line.Writer(), r.outcome);
  line.Text("package", r.package).Text("package_md5", r.packageMd5).Text("package_sha256", r.packageSha256);
  WritePhaseSeconds(line.Writer(), r.outcome.phaseSeconds);
  return line.Finish();
}

bool ResultLog::Check(std::string& error) const {
  // Mode "ab" creates a missing file, so a new log counts as writable and then reads as empty
  // below.
  FILE* f = std::fopen(path_.c_str(), "ab");
  if (!f) {
    error = path_ + ": " + std::strerror(errno);
    return false;
  }
  std::fclose(f);
  if (!csv_) return true;
  std::ifstream in(path_);
  std::string first;
  // An empty file has no first line and passes; its header is added by the first Append.
  if (!std::getline(in, first) || first + "\n" == CsvHeader()) return true;
  error = path_ + " has other columns than this version of tessel writes; give a new file";
  return false;
}

bool ResultLog::Append(const ResultRecord& record, std::string& error) {
  std::error_code ec;
  // Missing or empty means the CSV header goes in front of this first record, in the same write.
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
  // A failed fclose counts as a failed write, because buffered bytes may first reach the file
  // there.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    error = path_ + ": the record could not be written";
    return false;
  }
  return true;
}

}  // namespace tessel::cli
