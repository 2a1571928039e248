// `tessel serials`: the line's serial numbers: how many are free, leased,
// written and void, which station holds which leases; importing a pool;
// releasing the leases of a station that died.
#include <algorithm>
#include <cstdio>

#include "app/line_store.h"
#include "app/serial_import.h"
#include "cli/arg_reader.h"
#include "cli/command.h"
#include "cli/line_database.h"
#include "support/text_util.h"

namespace tessel::cli {

namespace {

constexpr char kSerialsUsage[] =
    "usage: tessel serials [import FILE | release --station S [--layer L]] [--db URL]\n\n"
    "The serial numbers of the line's database: without a command, how many are free,\n"
    "leased, written and void, and the leases each station holds (on a layer: a device\n"
    "has the number now; ahead: the station leased it for devices to come).\n\n"
    "Commands:\n"
    "  import FILE\n"
    "        load a pool: an sn.dat (its used numbers count as written) or a CSV of\n"
    "        numbers (first field the number; a second field used or 1 marks it\n"
    "        written). A number the line has already, or a pool imported before, is\n"
    "        refused and nothing is imported\n"
    "  release --station S [--layer L]\n"
    "        free the leases of station S (only the one on layer L): after a station\n"
    "        died and a person checked that its devices carry no number of them\n\n"
    "  --db URL   the database: postgresql://[user@]host[:port]/database[?...], a libpq\n"
    "             keyword/value string (service=line), or sqlite:PATH\n"
    "             (default: [Line] DATABASE of config.ini)\n\n"
    "A station never frees another's leases by itself: a lease of a station that died\n"
    "stays until it is released here.\n\n"
    "Exit status: 0 success; 1 the database cannot be used or refused the import;\n"
    "2 bad arguments, or no database is named.\n";

// `layer` is optional so that "not given" (release every lease of the station) can be told apart
// from "given but empty", which ParseArgs refuses.
struct SerialsArgs {
  std::string verb;  // "", "import", "release"
  std::string file;
  std::string station;
  std::optional<std::string> layer;
  std::string db;
};

bool ParseArgs(const std::vector<std::string>& args, SerialsArgs& a, std::string& problem) {
  ArgReader r(args, problem);
  std::string layer;
  while (r.Next()) {
    bool ok = true;
    if (r.Is("--db")) ok = r.Value(a.db);
    else if (r.Is("--station")) ok = r.Value(a.station);
    else if (r.Is("--layer")) {
      ok = r.Value(layer);
      a.layer = layer;
    } else if (r.Arg().rfind("-", 0) == 0) ok = r.Refuse(UnknownOptionText(r.Arg(), {"--db", "--station", "--layer"}));
    else if (a.verb.empty()) {
      a.verb = r.Arg();
      if (a.verb != "import" && a.verb != "release")
        ok = r.Refuse("unknown serials command \"" + a.verb + "\" (import, release)");
    } else if (a.verb == "import" && a.file.empty()) a.file = r.Arg();
    else ok = r.Refuse(ExtraArgumentText(r.Arg()));
    if (!ok) return false;
  }
  if (a.verb == "import" && a.file.empty()) return r.Refuse("import needs the FILE of the pool");
  if (a.verb == "release" && a.station.empty()) return r.Refuse("release needs --station S");
  // These checks run after the loop, so the order of the arguments does not matter: "--station S
  // import F" is refused just like "import F --station S".
  if (a.verb != "release" && (!a.station.empty() || a.layer))
    return r.Refuse("--station and --layer go with release");
  if (a.layer && a.layer->empty()) return r.Refuse("--layer needs a layer");
  return true;
}

int Import(LineStore& store, const std::string& file) {
  std::vector<PoolEntry> entries;
  std::string error;
  if (!ReadPoolFile(file, entries, error)) {
    std::fprintf(stderr, "tessel serials: %s\n", TerminalSafe(error).c_str());
    return kExitFailure;
  }
  ImportSummary summary;
  // The pool file is read completely before the store is touched, so an unreadable file changes
  // nothing in the database.
  const StoreStatus imported = store.ImportPool(file, entries, NowMs(), summary);
  if (!imported.Ok()) {
    std::fprintf(stderr, "tessel serials: %s: %s\n", TerminalSafe(file).c_str(), imported.message.c_str());
    return kExitFailure;
  }
  // The pool id is shortened to its first 12 characters; substr also copes with a shorter id.
  std::printf("imported %zu serial numbers from %s (%lld free, %lld written) into %s; pool %s\n", entries.size(),
              TerminalSafe(file).c_str(), static_cast<long long>(summary.free),
              static_cast<long long>(summary.written), store.Describe().c_str(), summary.poolId.substr(0, 12).c_str());
  return kExitOk;
}

int Release(LineStore& store, const SerialsArgs& a) {
  int64_t freed = 0;
  // With no layer, all of the station's leases are released; with a layer, only the one on it.
  const StoreStatus released = store.Release(a.station, a.layer, freed);
  if (!released.Ok()) {
    std::fprintf(stderr, "tessel serials: %s\n", released.message.c_str());
    return kExitFailure;
  }
  const std::string where = TerminalSafe(a.station) + (a.layer ? " on layer " + TerminalSafe(*a.layer) : "");
  // Finding nothing to release is not an error and still exits 0.
  if (freed == 0) std::printf("station %s holds no leased serial numbers\n", where.c_str());
  else std::printf("released %lld serial numbers of station %s; they are free again\n", static_cast<long long>(freed),
                   where.c_str());
  return kExitOk;
}

int Show(LineStore& store) {
  SerialCounts counts;
  std::vector<StationLeases> leases;
  StoreStatus status = store.Counts(counts);
  // Leases are queried only if Counts succeeded, so the message printed is that of the first
  // failure.
  if (status.Ok()) status = store.Leases(leases);
  if (!status.Ok()) {
    std::fprintf(stderr, "tessel serials: %s\n", status.message.c_str());
    return kExitFailure;
  }
  std::string out = store.Describe() + "\n";
  // The four states are printed in a fixed order, with "void" read from counts.voided.
  const std::pair<const char*, int64_t> states[] = {
      {"free", counts.free}, {"leased", counts.leased}, {"written", counts.written}, {"void", counts.voided}};
  for (const auto& [word, n] : states) out += StringPrintf("%-8s %lld\n", word, static_cast<long long>(n));
  if (leases.empty()) {
    out += "\nno station holds leases\n";
  } else {
    std::vector<std::vector<std::string>> cells{{"STATION", "LAYER", "NUMBERS", "SINCE", "SERIAL"}};
    for (const StationLeases& l : leases)
      cells.push_back({TerminalSafe(l.station), l.layer.empty() ? "ahead" : TerminalSafe(l.layer),
                       std::to_string(l.count), UtcTimeText(l.sinceMs - l.sinceMs % 1000), TerminalSafe(l.serial)});
    // The header row sits in `cells`, so it is measured together with the data; every cell was
    // made terminal-safe as it was added.
    std::vector<size_t> width(cells[0].size(), 0);
    for (const auto& row : cells)
      for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    out += "\n";
    for (const auto& row : cells) {
      std::string text;
      for (size_t c = 0; c < row.size(); ++c) text += row[c] + std::string(width[c] - row[c].size() + 2, ' ');
      while (!text.empty() && text.back() == ' ') text.pop_back();
      out += text + "\n";
    }
  }
  std::fputs(out.c_str(), stdout);
  return kExitOk;
}

int RunSerials(const std::vector<std::string>& args) {
  if (WantsHelp(args)) {
    std::fputs(kSerialsUsage, stdout);
    return kExitOk;
  }
  SerialsArgs a;
  std::string problem;
  if (!ParseArgs(args, a, problem)) return UsageError("serials", problem);
  std::unique_ptr<LineStore> store;
  int exit = kExitOk;
  if (!OpenLineDatabase("serials", a.db, false, store, nullptr, exit)) return exit;
  // With no verb, the counts and leases are shown; import and release each end the command with
  // their own exit status.
  if (a.verb == "import") return Import(*store, a.file);
  if (a.verb == "release") return Release(*store, a);
  return Show(*store);
}

const CommandRegistration kSerials({"serials", "the line's serial numbers: counts, leases, import, release",
                                    RunSerials});

}  // namespace

}  // namespace tessel::cli
