// `tessel results`: the results the store keeps, of this PC or of the whole
// line, as a table, CSV or JSON lines.
#include <algorithm>
#include <cstdio>

#include "app/line_store.h"
#include "cli/arg_reader.h"
#include "cli/command.h"
#include "cli/json_out.h"
#include "cli/line_database.h"
#include "cli/progress_renderer.h"
#include "cli/result_log.h"
#include "support/text_util.h"

namespace tessel::cli {

namespace {

constexpr char kResultsUsage[] =
    "usage: tessel results [--since T] [--station S] [--format table|csv|json] [--db URL]\n\n"
    "The result of every device upgrade the store keeps, in the order they ended: the\n"
    "line's database when one is named, else this PC's own results.db.\n\n"
    "  --since T            only results that ended at or after T: a UTC date or time\n"
    "                       (2024-05-01, 2024-05-01T12:30, 2024-05-01T12:30:00Z) or a time\n"
    "                       back from now (30m, 2h, 7d)\n"
    "  --station S          only the results of station S\n"
    "  --format F           table (default), csv (under a header line) or json (one\n"
    "                       object per line; docs/json-output.md)\n"
    "  --db URL             the database: postgresql://[user@]host[:port]/database[?...],\n"
    "                       a libpq keyword/value string (service=line), or sqlite:PATH\n"
    "                       (default: [Line] DATABASE of config.ini, else results.db)\n\n"
    "Passwords belong in libpq's password file (~/.pgpass) or service file, not on the\n"
    "command line; no message shows one.\n\n"
    "Exit status: 0 success; 1 the database cannot be read; 2 bad arguments.\n";

// Empty strings mean the filter was not given; the format defaults to "table".
struct ResultsArgs {
  std::string since;
  std::string station;
  std::string format = "table";
  std::string db;
};

bool ParseArgs(const std::vector<std::string>& args, ResultsArgs& a, std::string& problem) {
  ArgReader r(args, problem);
  while (r.Next()) {
    bool ok = true;
    if (r.Is("--since")) ok = r.Value(a.since);
    else if (r.Is("--station")) ok = r.Value(a.station);
    else if (r.Is("--db")) ok = r.Value(a.db);
    else if (r.Is("--format"))
      ok = r.Value(a.format) &&
           (a.format == "table" || a.format == "csv" || a.format == "json" || r.Refuse("--format takes table, csv or json"));
    else ok = r.Refuse(r.Arg().rfind("-", 0) == 0 ? UnknownOptionText(r.Arg(), {"--since", "--station", "--format", "--db"})
                                                  : ExtraArgumentText(r.Arg()));
    if (!ok) return false;
  }
  return true;
}

// A run whose end is before its start counts as 0; started 1000 and ended 3500 gives "2.500".
std::string Seconds(const ResultRow& r) { return FixedToText(std::max<int64_t>(0, r.endedMs - r.startedMs) / 1000.0, 3); }

// The header's column order has to match the field order built below. Free-text fields go through
// CsvField; the timestamps, seconds, result, code and flash_state are written as they are.
std::string CsvText(const std::vector<ResultRow>& rows) {
  std::string out =
      "result_id,station,layer,serial,chip,package,version,md5,started,ended,seconds,result,phase,step,code,"
      "message,flash_state,serial_lease\n";
  for (const ResultRow& r : rows) {
    std::string line;
    for (const std::string* text : {&r.resultId, &r.station, &r.layer, &r.serial, &r.chip, &r.package, &r.version,
                                    &r.md5})
      line += ResultLog::CsvField(*text) + ",";
    line += UtcTimeText(r.startedMs) + "," + UtcTimeText(r.endedMs) + "," + Seconds(r) + "," + r.result + "," +
            ResultLog::CsvField(r.phase) + "," + ResultLog::CsvField(r.step) + "," + std::to_string(r.code) + "," +
            ResultLog::CsvField(r.message) + "," + r.flashState + "," + ResultLog::CsvField(r.serialLease);
    out += line + "\n";
  }
  return out;
}

// One JSON object per result; each Finish() adds a complete line.
std::string JsonText(const std::vector<ResultRow>& rows) {
  std::string out;
  for (const ResultRow& r : rows) {
    JsonLine line;
    line.Text("result_id", r.resultId).Text("station", r.station).Text("layer", r.layer).Text("serial", r.serial);
    line.Text("chip", r.chip).Text("package", r.package).Text("version", r.version).Text("md5", r.md5);
    line.Text("started", UtcTimeText(r.startedMs)).Text("ended", UtcTimeText(r.endedMs));
    line.Seconds("seconds", std::max<int64_t>(0, r.endedMs - r.startedMs) / 1000.0);
    line.Text("result", r.result).Text("phase", r.phase).Text("step", r.step).Int("code", r.code);
    line.Text("message", r.message).Text("flash_state", r.flashState).Text("serial_lease", r.serialLease);
    out += line.Finish();
  }
  return out;
}

std::string TableText(const std::vector<ResultRow>& rows) {
  const std::vector<std::string> heads = {"ENDED", "STATION", "LAYER", "SERIAL", "RESULT", "TIME",
                                          "PACKAGE", "VERSION", "PHASE", "STEP", "MESSAGE"};
  std::vector<std::vector<std::string>> cells;
  size_t passed = 0, failed = 0;
  for (const ResultRow& r : rows) {
    passed += r.result == "pass";
    failed += r.result == "fail";
    // The table shows whole seconds: 2500 ms becomes 2.
    const int64_t seconds = std::max<int64_t>(0, r.endedMs - r.startedMs) / 1000;
    // ENDED is truncated to the whole second: endedMs 1234567 is shown as the time for 1234000.
    cells.push_back({UtcTimeText(r.endedMs - r.endedMs % 1000), r.station, r.layer, r.serial.empty() ? "-" : r.serial,
                     r.result, FormatDuration(static_cast<double>(seconds)), r.package, r.version, r.phase, r.step,
                     r.message});
  }
  std::vector<size_t> width(heads.size());
  for (size_t c = 0; c < heads.size(); ++c) {
    width[c] = heads[c].size();
    for (auto& row : cells) {
      // Cells are made terminal-safe before they are measured, so the widths count the text that
      // is actually printed. Each cell is sanitized once, in the pass for its own column.
      row[c] = TerminalSafe(row[c]);
      width[c] = std::max(width[c], row[c].size());
    }
  }
  const auto line = [&](const std::vector<std::string>& row) {
    std::string text;
    // Each column is padded to its width plus two spaces, and the trailing blanks of the line are
    // trimmed: in a 6-wide column, "pass" gets 4 spaces.
    for (size_t c = 0; c < row.size(); ++c) text += row[c] + std::string(width[c] - row[c].size() + 2, ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text + "\n";
  };
  std::string out = line(heads);
  for (const auto& row : cells) out += line(row);
  out += std::to_string(rows.size()) + (rows.size() == 1 ? " result: " : " results: ") + std::to_string(passed) +
         " passed, " + std::to_string(failed) + " failed";
  // Results that are neither "pass" nor "fail" are counted as interrupted, and that part of the
  // footer appears only when there is at least one.
  if (rows.size() > passed + failed) out += ", " + std::to_string(rows.size() - passed - failed) + " interrupted";
  return out + "\n";
}

int RunResults(const std::vector<std::string>& args) {
  if (WantsHelp(args)) {
    std::fputs(kResultsUsage, stdout);
    return kExitOk;
  }
  ResultsArgs a;
  std::string problem;
  if (!ParseArgs(args, a, problem)) return UsageError("results", problem);
  ResultFilter filter;
  filter.station = a.station;
  if (!a.since.empty()) {
    // ParseSince returns an empty value for text it cannot read, which is an argument error (exit
    // 2), not a database error.
    filter.sinceMs = ParseSince(a.since, NowMs());
    if (!filter.sinceMs)
      return UsageError("results", "--since takes a UTC date or time (2024-05-01T12:30) or a time back (2h, 7d)");
  }
  std::unique_ptr<LineStore> store;
  bool missing = false;
  int exit = kExitOk;
  if (!OpenLineDatabase("results", a.db, true, store, &missing, exit)) return exit;
  std::vector<ResultRow> rows;
  // OpenLineDatabase can succeed without a store; then no rows are read and the output is an empty
  // table, just the CSV header, or no JSON lines at all.
  if (store) {
    const StoreStatus read = store->Results(filter, rows);
    if (!read.Ok()) {
      std::fprintf(stderr, "tessel results: %s\n", read.message.c_str());
      return kExitFailure;
    }
  }
  // The whole text is built first and written in one fputs, so a failed read never leaves half a
  // listing on stdout.
  const std::string text = a.format == "csv" ? CsvText(rows) : a.format == "json" ? JsonText(rows) : TableText(rows);
  std::fputs(text.c_str(), stdout);
  return kExitOk;
}

const CommandRegistration kResults({"results", "the results of the devices the store keeps (this PC or the line)",
                                    RunResults});

}  // namespace

}  // namespace tessel::cli
