/*
 * Entry point of tessel. It answers help and version itself. Otherwise it looks up the first
 * argument among the registered commands and runs the match with the remaining arguments. Any
 * exception is turned into a message and the failure status. Commands() keeps the registry in a
 * function-local static, so it is built on its first use wherever that happens.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "cli/command.h"
#include "tessel_version.h"

namespace tessel::cli {

std::vector<Command>& Commands() {
  static std::vector<Command> commands;
  return commands;
}

namespace {

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: tessel <command> [arguments]\n"
               "       tessel --version\n\n"
               "Commands:\n");
  // A copy is sorted, so the registry keeps its own order.
  auto sorted = Commands();
  std::sort(sorted.begin(), sorted.end(),
            [](const Command& a, const Command& b) { return a.name < b.name; });
  // Names are padded to ten columns so the summaries line up.
  for (const auto& c : sorted) std::fprintf(out, "  %-10s %s\n", c.name.c_str(), c.summary.c_str());
  std::fprintf(out, "\nRun `tessel <command> --help` for the arguments of a command.\n");
}

}  // namespace
}  // namespace tessel::cli

int main(int argc, char** argv) {
  using namespace tessel::cli;
  // With no command at all, the usage goes to standard error with the usage status; asking for
  // help prints it to standard output with success.
  if (argc < 2) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  const std::string first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") {
    PrintUsage(stdout);
    return kExitOk;
  }
  if (first == "--version") {
    std::printf("tessel %s\n", TESSEL_VERSION_TEXT);
    return kExitOk;
  }
  for (const auto& c : Commands()) {
    if (c.name != first) continue;
    // Whatever escapes a command (memory asked for by a broken input, above all) ends it
    // with a message and the failure status instead of an abort.
    try {
      // The command receives the arguments after its own name, and its return value becomes the
      // exit status.
      return c.run(std::vector<std::string>(argv + 2, argv + argc));
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "tessel %s: out of memory\n", first.c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tessel %s: %s\n", first.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "tessel %s: unexpected failure\n", first.c_str());
    }
    return kExitFailure;
  }
  // Reached only when no registered name matched the first argument.
  std::fprintf(stderr, "tessel: unknown command \"%s\"\n\n", first.c_str());
  PrintUsage(stderr);
  return kExitUsage;
}
