#pragma once
// The per-device result log of a production line: one record per device and
// upgrade, appended to a file that outlives the runs. A file whose name ends
// in ".csv" gets comma-separated lines under a header line (written when the
// file is new or empty); any other name gets one JSON object per line.
#include <map>
#include <string>

namespace tessel::cli {

struct ResultRecord {
  std::string time;        // UTC, "2024-05-01T12:30:00Z"
  std::string layer;       // where the device was found ("2-1->2-3" when a reset moved it)
  std::string serial;      // empty when not known
  std::string package;     // path as given
  std::string md5;         // of the package
  bool ok = false;
  double seconds = 0;
  std::string failedStep;  // "DOWNLOADIMAGE", or a phase name when no plan step failed
  std::string error;
  std::map<std::string, double> phaseSeconds;  // by user phase name
};

// "2024-05-01T12:30:00Z" for now.
std::string UtcNow();

class ResultLog {
 public:
  explicit ResultLog(std::string path);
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
