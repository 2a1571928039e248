#pragma once
// The per-device result log of a production line: one record per device and
// upgrade, appended to a file that outlives the runs. A file whose name ends
// in ".csv" gets comma-separated lines under a header line (written when the
// file is new or empty); any other name gets one JSON object per line. The
// fields are described in docs/json-output.md.
#include <string>

#include "cli/device_report.h"

namespace tessel::cli {

struct ResultRecord {
  std::string time;           // UTC, "2024-05-01T12:30:00Z"
  std::string package;        // path as given
  std::string packageMd5;     // the MD5 the package carries (a bare loader: of the file)
  std::string packageSha256;  // of the package file as it is on disk
  DeviceOutcome outcome;
};

// "2024-05-01T12:30:00Z" for now.
std::string UtcNow();

class ResultLog {
 public:
  explicit ResultLog(std::string path);
  // Before the run: the file can be appended to, and a CSV file that has
  // lines already starts with this version's header. False with a reason.
  bool Check(std::string& error) const;
  // Appends the record; false with a reason when the file cannot be written.
  bool Append(const ResultRecord& record, std::string& error);

  // One CSV field, quoted when it holds a comma, a quote or a line break.
  static std::string CsvField(const std::string& text);
  static std::string CsvHeader();
  static std::string CsvLine(const ResultRecord& record);
  static std::string JsonLine(const ResultRecord& record);

 private:
  std::string path_;
  bool csv_;
};

}  // namespace tessel::cli
