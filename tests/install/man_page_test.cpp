// Manual pages written from the programs' --help: the formatter on a small
// help text, then every generated page rendered by man with every option of
// its program's help in it.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "install/install_fixture.h"
#include "packaging/man_format.h"

namespace tessel::testing {
namespace {

using packaging::FormatManPage;
using packaging::ListedCommands;
using packaging::ManPage;

constexpr char kHelp[] =
    "usage: demo <command> [--fast]\n"
    "       demo --version\n"
    "\n"
    "Does things.\n"
    ".hidden text and a back\\slash\n"
    "\n"
    "Commands:\n"
    "  run        run it\n"
    "  stop-all   stop every\n"
    "             one of them\n"
    "\n"
    "  --fast     go fast\n";

TEST(ManFormat, HelpBecomesSynopsisListAndEscapedText) {
  EXPECT_EQ(ListedCommands(kHelp), (std::vector<std::string>{"run", "stop-all"}));
  ManPage page{"demo", "9.8.7.6", "does things", kHelp, {{"run", "usage: demo run [--now]\n\n  --now  at once\n"}}};
  const std::string roff = FormatManPage(page);
  const char* const expected[] = {
      ".TH DEMO 1 \"\" \"TesselUpgrade 9.8.7.6\" \"User Commands\"\n",
      ".SH NAME\ndemo \\- does things\n",
      ".SH SYNOPSIS\n.nf\ndemo <command> [\\-\\-fast]\ndemo \\-\\-version\n.fi\n",
      // A line that starts with a dot stays text; a backslash is shown.
      "Does things.\n\\&.hidden text and a back\\eslash\n",
      ".TP\nstop\\-all\nstop every\none of them\n",
      ".TP\n\\-\\-fast\ngo fast\n",
      ".SS \"demo run\"\n.nf\ndemo run [\\-\\-now]\n.fi\n.TP\n\\-\\-now\nat once\n",
  };
  for (const char* piece : expected) EXPECT_NE(roff.find(piece), std::string::npos) << piece << "\nin\n" << roff;
  // No line of the page may start with a control character it did not mean.
  EXPECT_EQ(roff.find("\n.hidden"), std::string::npos);
}

// Options straight after the usage lines, without a blank line between.
TEST(ManFormat, OptionsRightAfterTheUsageAreNoPartOfTheSynopsis) {
  ManPage page{"win", "1.2.3.4", "a window", "usage: win [--a] [--b]\n           [--c]\n  --a  first\n  --b  second\n", {}};
  const std::string roff = FormatManPage(page);
  EXPECT_NE(roff.find(".SH SYNOPSIS\n.nf\nwin [\\-\\-a] [\\-\\-b]\n    [\\-\\-c]\n.fi\n.SH DESCRIPTION\n.TP\n\\-\\-a\nfirst\n"),
            std::string::npos)
      << roff;
}

std::set<std::string> OptionsIn(const std::string& text) {
  std::set<std::string> options;
  const std::regex option("--[a-z0-9][a-z0-9-]*");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
    options.insert(it->str());
  return options;
}

// `man -l` of each page renders, and every option its program's --help names
// (the commands' too, for tessel) is in the rendered page.
TEST(ManPages, EveryPageRendersWithEveryOptionOfItsHelp) {
  ASSERT_TOOL("man");
  struct Page {
    const char* program;
    std::vector<std::vector<std::string>> helps;  // arguments before --help
  };
  std::vector<Page> pages = {
      {"tessel", {{}}},
      {"tessel-fwservice", {{}}},
#ifdef TESSEL_TEST_HAS_WINDOW
      {"TesselUpgrade", {{}}},
#endif
  };
  const ProgramRun top = RunTessel({"--help"});
  ASSERT_EQ(top.exitCode, 0);
  for (const std::string& command : ListedCommands(top.out)) pages[0].helps.push_back({command});
  ASSERT_GE(pages[0].helps.size(), 6u);

  for (const Page& page : pages) {
    SCOPED_TRACE(page.program);
    const std::string file = BuildDir() + "/man/" + page.program + ".1";
    const ProgramRun rendered = RunProgram({"man", "-l", file}, {{"MANWIDTH", "200"}, {"MAN_KEEP_FORMATTING", ""}});
    ASSERT_EQ(rendered.exitCode, 0) << rendered.err;
    EXPECT_NE(rendered.out.find("NAME"), std::string::npos);
    EXPECT_NE(rendered.out.find(std::string("TesselUpgrade ") + TESSEL_TEST_VERSION), std::string::npos);
    EXPECT_EQ(rendered.err, "");  // groff warns about what it cannot read
    for (const auto& args : page.helps) {
      std::vector<std::string> argv{BuildDir() + "/bin/" + page.program};
      argv.insert(argv.end(), args.begin(), args.end());
      argv.push_back("--help");
      const ProgramRun help = RunProgram(argv);
      ASSERT_EQ(help.exitCode, 0) << help.err;
      for (const std::string& option : OptionsIn(help.out))
        EXPECT_NE(rendered.out.find(option), std::string::npos) << option << " of " << argv[0] << " " << (args.empty() ? "" : args[0]);
    }
  }
}

}  // namespace
}  // namespace tessel::testing
