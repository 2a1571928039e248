#include "cli/arg_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cli/command.h"

namespace tessel::cli {

namespace {

size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool Among(const std::vector<std::string>& args, const char* a, const char* b = nullptr) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& x) { return x == a || (b && x == b); });
}

}  // namespace

bool WantsHelp(const std::vector<std::string>& args) { return Among(args, "--help", "-h"); }

bool WantsJson(const std::vector<std::string>& args) { return Among(args, "--json"); }

std::string UnknownOptionText(const std::string& arg, const std::vector<std::string>& known) {
  std::string text = "unknown option " + arg;
  const std::string name = arg.substr(0, arg.find('='));
  const std::string* best = nullptr;
  size_t bestDistance = 3;  // at most two edits away
  for (const auto& k : known) {
    const size_t d = EditDistance(name, k);
    if (d < bestDistance) {
      bestDistance = d;
      best = &k;
    }
  }
  if (best) text += " (did you mean " + *best + "?)";
  return text;
}

std::string ExtraArgumentText(const std::string& arg) { return "unexpected argument \"" + arg + "\""; }

int UsageError(const std::string& command, const std::string& problem) {
  std::fprintf(stderr, "tessel %s: %s\nRun `tessel %s --help` for its arguments.\n", command.c_str(),
               problem.c_str(), command.c_str());
  return kExitUsage;
}

bool ArgReader::Is(const char* option) {
  if (std::find(known_.begin(), known_.end(), option) == known_.end()) known_.emplace_back(option);
  return Arg() == option;
}

bool ArgReader::Value(std::string& out) {
  if (at_ + 1 >= args_.size()) return Refuse(Arg() + " needs a value");
  out = args_[++at_];
  return true;
}

bool ArgReader::Number(int low, int high, int& out, const std::string& why) {
  std::string text;
  if (!Value(text)) return Refuse(why);
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < low || v > high) return Refuse(why);
  out = static_cast<int>(v);
  return true;
}

bool ArgReader::Operand(std::string& out, const std::string& name) {
  if (Arg().size() > 1 && Arg()[0] == '-') return Refuse(UnknownOptionText(Arg(), known_));
  if (!out.empty()) return Refuse("only one " + name + ", got also " + Arg());
  out = Arg();
  return true;
}

bool ArgReader::Refuse(const std::string& why) {
  problem_ = why;
  return false;
}

}  // namespace tessel::cli
