/*
 * Helpers shared by the commands' argument parsing. Free functions scan the whole argument list
 * for help and JSON flags, build the text for an unknown option, and print a usage error.
 * ArgReader walks the list with Next and Arg, and each parse step either consumes arguments or
 * calls Refuse, which overwrites the caller's problem string. So the message left after a failure
 * is the last reason given. Is remembers every option it is asked about, and Operand later uses
 * those names to suggest one for a stray dash argument.
 */
#include "cli/arg_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cli/command.h"
#include "support/text_util.h"

namespace tessel::cli {

namespace {

bool Among(const std::vector<std::string>& args, const char* a, const char* b = nullptr) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& x) { return x == a || (b && x == b); });
}

}  // namespace

bool WantsHelp(const std::vector<std::string>& args) { return Among(args, "--help", "-h"); }

bool WantsJson(const std::vector<std::string>& args) { return Among(args, "--json"); }

std::string UnknownOptionText(const std::string& arg, const std::vector<std::string>& known) {
  std::string text = "unknown option " + arg;
  // Only the part before '=' is compared, so "--layers=3" is matched as "--layers".
  const std::string name = arg.substr(0, arg.find('='));
  const std::string* best = nullptr;
  size_t bestDistance = 3;  // at most two edits away
  for (const auto& k : known) {
    const size_t d = EditDistance(name, k);
    // Strictly less keeps the earliest known name among equally close ones.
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
  // Options are recorded in the order they are asked about, once each, so a suggestion can only
  // name options tested before the unknown argument.
  if (std::find(known_.begin(), known_.end(), option) == known_.end()) known_.emplace_back(option);
  return Arg() == option;
}

bool ArgReader::Value(std::string& out) {
  // The option is the last argument, so it has no value and at_ stays on it.
  if (at_ + 1 >= args_.size()) return Refuse(Arg() + " needs a value");
  out = args_[++at_];
  return true;
}

bool ArgReader::Number(int low, int high, int& out, const std::string& why) {
  std::string text;
  // Value's own message is replaced by `why`.
  if (!Value(text)) return Refuse(why);
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // Rejects an empty value, trailing characters ("12x") and anything outside low..high.
  if (text.empty() || *end != '\0' || v < low || v > high) return Refuse(why);
  out = static_cast<int>(v);
  return true;
}

bool ArgReader::Operand(std::string& out, const std::string& name) {
  // A lone "-" passes as an operand; anything else starting with '-' is taken for an unknown
  // option.
  if (Arg().size() > 1 && Arg()[0] == '-') return Refuse(UnknownOptionText(Arg(), known_));
  // A second operand is refused, naming the one already taken.
  if (!out.empty()) return Refuse("only one " + name + ", got also " + Arg());
  out = Arg();
  return true;
}

bool ArgReader::Refuse(const std::string& why) {
  problem_ = why;
  return false;
}

}  // namespace tessel::cli
