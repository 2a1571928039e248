// Build helper: writes a program's manual page from its own --help text, so the
// page never says anything the program does not.
// Usage: tessel_man_page OUT.1 NAME VERSION SUMMARY PROGRAM [--commands]
// With --commands the page also holds each command's --help, for the commands
// the program's --help lists under "Commands:".
#include <cstdio>
#include <string>
#include <vector>

#include "packaging/man_format.h"
#include "support/path_util.h"
#include "support/spawn.h"

namespace {

bool HelpOf(const std::string& program, std::vector<std::string> args, std::string& text) {
  tessel::cmSpawn spawn;
  args.push_back("--help");
  if (!spawn.Run(program, args) || !spawn.WaitReading(60000)) return false;
  size_t length = 0;
  spawn.GetOutput(nullptr, length);
  if (length == 0) return false;
  std::string buffer(length, '\0');
  if (!spawn.GetOutput(buffer.data(), length)) return false;
  text = buffer.c_str();
  return spawn.ExitStatus() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 5 || args.size() > 6 || (args.size() == 6 && args[5] != "--commands")) {
    std::fprintf(stderr, "usage: tessel_man_page OUT.1 NAME VERSION SUMMARY PROGRAM [--commands]\n");
    return 2;
  }
  const std::string& program = args[4];
  tessel::packaging::ManPage page;
  page.name = args[1];
  page.version = args[2];
  page.summary = args[3];
  if (!HelpOf(program, {}, page.help)) {
    std::fprintf(stderr, "tessel_man_page: %s --help failed\n", program.c_str());
    return 1;
  }
  if (args.size() == 6) {
    for (const std::string& command : tessel::packaging::ListedCommands(page.help)) {
      std::string help;
      if (!HelpOf(program, {command}, help)) {
        std::fprintf(stderr, "tessel_man_page: %s %s --help failed\n", program.c_str(), command.c_str());
        return 1;
      }
      page.commands.push_back({command, help});
    }
  }
  if (!tessel::WriteWholeFile(args[0], tessel::packaging::FormatManPage(page))) {
    std::fprintf(stderr, "tessel_man_page: cannot write %s\n", args[0].c_str());
    return 1;
  }
  return 0;
}
