#include "packaging/man_format.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string_view>

namespace tessel::packaging {

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// What a usage line starts with; its continuation lines are indented as deep.
constexpr std::string_view kUsage = "usage: ";

bool IsUsageLine(const std::string& line) { return line.rfind(kUsage, 0) == 0; }

size_t Indent(const std::string& line) { return line.find_first_not_of(' '); }

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Roff text: backslashes shown as such, dashes as minus signs (an option never
// breaks at its dashes, and reads as "-" when copied), and a line that would
// start with a control character kept as text.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string Trimmed(const std::string& line) {
  const size_t from = line.find_first_not_of(' ');
  return from == std::string::npos ? std::string() : line.substr(from);
}

// The usage lines as written, without the "usage: " lead (continuation lines
// lose the same width so the columns stay).
void Synopsis(const std::vector<std::string>& block, std::string& out) {
  out += ".nf\n";
  for (const auto& line : block) {
    const bool lead = IsUsageLine(line) || Indent(line) >= kUsage.size();
    out += Escape(lead ? line.substr(kUsage.size()) : Trimmed(line)) + "\n";
  }
  out += ".fi\n";
}

// Text lines become a paragraph; an indented line starts an item of a tagged
// list (its term, and after two spaces its description); a line indented
// deeper than the item continues its description.
void Body(const std::vector<std::string>& block, std::string& out) {
  size_t itemIndent = std::string::npos;
  bool inText = false;
  for (const auto& line : block) {
    const size_t indent = Indent(line);
    if (indent == 0) {
      if (!inText) out += ".PP\n";
      inText = true;
      out += Escape(line) + "\n";
      continue;
    }
    inText = false;
    if (itemIndent == std::string::npos || indent <= itemIndent) {
      itemIndent = indent;
      const std::string item = line.substr(indent);
      const size_t gap = item.find("  ");
      out += ".TP\n" + Escape(item.substr(0, gap)) + "\n";
      if (gap != std::string::npos) out += Escape(Trimmed(item.substr(gap))) + "\n";
    } else {
      out += Escape(Trimmed(line)) + "\n";
    }
  }
}

// Blank lines part the blocks.
std::vector<std::vector<std::string>> Blocks(const std::string& help) {
  std::vector<std::vector<std::string>> blocks(1);
  for (const auto& line : Lines(help)) {
    if (line.empty()) {
      if (!blocks.back().empty()) blocks.emplace_back();
    } else {
      blocks.back().push_back(line);
    }
  }
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

bool IsUsage(const std::vector<std::string>& block) { return IsUsageLine(block[0]); }

// A usage block ends at the first line that does not continue it (indented less
// than "usage: "), when the help goes on without a blank line.
size_t UsageLength(const std::vector<std::string>& block) {
  size_t n = 1;
  while (n < block.size() && Indent(block[n]) >= kUsage.size()) ++n;
  return n;
}

// The synopsis of a usage block, and whatever follows it in the same block as body text.
void UsageAndRest(const std::vector<std::string>& block, std::string& out, bool heading) {
  const size_t n = UsageLength(block);
  if (heading) out += ".SH SYNOPSIS\n";
  Synopsis({block.begin(), block.begin() + static_cast<long>(n)}, out);
  if (n < block.size()) {
    if (heading) out += ".SH DESCRIPTION\n";
    Body({block.begin() + static_cast<long>(n), block.end()}, out);
  }
}

}  // namespace

std::vector<std::string> ListedCommands(const std::string& help) {
  std::vector<std::string> names;
  bool listing = false;
  size_t itemIndent = 0;
  for (const auto& line : Lines(help)) {
    if (line == "Commands:") {
      listing = true;
      itemIndent = 0;
      continue;
    }
    if (!listing) continue;
    const size_t indent = Indent(line);
    if (line.empty() || indent == 0) break;
    if (itemIndent == 0) itemIndent = indent;
    if (indent == itemIndent) names.push_back(line.substr(indent, line.find(' ', indent) - indent));
  }
  return names;
}

std::string FormatManPage(const ManPage& page) {
  std::string out = ".\\\" Written by the build from `" + page.name + " --help`; edit the help text, not this page.\n";
  out += ".TH " + Upper(Escape(page.name)) + " 1 \"\" \"TesselUpgrade " + page.version + "\" \"User Commands\"\n";
  out += ".nh\n.ad l\n";
  out += ".SH NAME\n" + Escape(page.name) + " \\- " + Escape(page.summary) + "\n";
  const auto blocks = Blocks(page.help);
  bool described = false;
  for (const auto& block : blocks) {
    if (IsUsage(block)) {
      UsageAndRest(block, out, !described);
      described = described || UsageLength(block) < block.size();
      continue;
    }
    if (!described) out += ".SH DESCRIPTION\n";
    described = true;
    Body(block, out);
  }
  if (!page.commands.empty()) out += ".SH COMMANDS\n";
  for (const auto& command : page.commands) {
    out += ".SS \"" + Escape(page.name + " " + command.name) + "\"\n";
    for (const auto& block : Blocks(command.help)) {
      if (IsUsage(block)) UsageAndRest(block, out, false);
      else Body(block, out);
    }
  }
  out += ".SH VERSION\nThis page describes " + Escape(page.name) + " " + Escape(page.version) +
         ", part of TesselUpgrade.\n";
  return out;
}

}  // namespace tessel::packaging
