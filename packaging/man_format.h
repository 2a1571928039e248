#pragma once
// Turns a program's --help text into a manual page (roff, man macros): the
// "usage:" lines become the synopsis, indented "term  description" lines a
// tagged list, everything else paragraphs. Every word of the help text stays.
#include <string>
#include <vector>

namespace tessel::packaging {

struct ManCommand {
  std::string name;  // "devices"
  std::string help;  // its --help text
};

struct ManPage {
  std::string name;     // "tessel"
  std::string version;  // "1.0.0.0"
  std::string summary;  // the NAME line after the dash
  std::string help;     // the program's --help text
  std::vector<ManCommand> commands;
};

// The commands a --help text lists under its "Commands:" line, in its order.
std::vector<std::string> ListedCommands(const std::string& help);
std::string FormatManPage(const ManPage& page);

}  // namespace tessel::packaging
