/*
 * Pins the roff page made from a small parser to exact fragments, so a change in escaping, order
 * or nesting shows up as a text difference. One function builds the parser, the first test renders
 * it with page data and searches the result, and the second feeds single strings to the escaper.
 * The fragments are C++ literals, so each doubled backslash stands for one in the page.
 */
#include "client/cli/man_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace vantrel::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every entry provokes one case: text that starts with a dot, an option name too long to share a
// line with its help, commands inside a command, and a command without help text.
argparse::Parser sample_parser() {
  argparse::Parser p({.prog = "tool", .description = ".starts with a dot, has a back\\slash"});
  p.add_argument({"-d", "--debug"}).flag().help("enable debug mode");
  p.add_argument({"--a-very-long-option-name-indeed"}).metavar("VALUE").help("help on the next line");
  auto commands = p.add_subcommands({.dest = "command"});
  argparse::Parser& pause = commands.add_parser("pause", {.help = "hold backups back"});
  pause.add_argument({"-c", "--clear"}).flag().help("clear the delay");
  argparse::Parser& list = commands.add_parser("list", {.help = "list things", .description = "Lists."});
  auto kinds = list.add_subcommands({.dest = "kind"});
  kinds.add_parser("files", {.help = "the files"});
  // Without the automatic help option the usage is the bare "tool hidden", yet the command still
  // appears in the parent's list.
  commands.add_parser("hidden", {.add_help = false});
  return p;
}

TEST(ManPageTest, ShowsWhatTheHelpShows) {
  ::setenv("COLUMNS", "30", 1);  // the page never depends on the terminal
  const std::string page = render_man_page(
      sample_parser(), {.name = "tool", .summary = "does things", .source = "tool 1.0", .manual = "User Commands",
                        .extra = {{"EXIT STATUS", {"0\tsuccess", "Anything else fails."}}}});
  ::unsetenv("COLUMNS");
  EXPECT_THAT(page, ::testing::StartsWith(".TH TOOL 1 \"\" \"tool 1.0\" \"User Commands\"\n.nh\n.ad l\n.SH NAME\ntool \\- does things\n"));
  EXPECT_THAT(page, HasSubstr(".SH SYNOPSIS\n\\fBtool [\\-h] [\\-d] [\\-\\-a\\-very\\-long\\-option\\-name\\-indeed "
                              "VALUE] {pause,\\:list,\\:hidden} ...\\fR\n"));
  EXPECT_THAT(page, HasSubstr(".PP\n\\&.starts with a dot, has a back\\eslash\n"));
  EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\-d, \\-\\-debug\\fR\nenable debug mode\n"));
  EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\-\\-a\\-very\\-long\\-option\\-name\\-indeed VALUE\\fR\nhelp on the next line\n"));
  // Every command with its usage, the parent's one-line help, its own options and its own
  // commands.
  EXPECT_THAT(page, HasSubstr(".SS \\fBtool pause [\\-h] [\\-c]\\fR\n.PP\nhold backups back\n"));
  EXPECT_THAT(page, HasSubstr(".TP\n\\fB\\-c, \\-\\-clear\\fR\nclear the delay\n"));
  // The parent's one-line help comes before the command's own description, each as its own
  // paragraph.
  EXPECT_THAT(page, HasSubstr(".SS \\fBtool list [\\-h] {files} ...\\fR\n.PP\nlist things\n.PP\nLists.\n"));
  EXPECT_THAT(page, HasSubstr(".SS \\fBtool list files [\\-h]\\fR\n"));
  EXPECT_THAT(page, HasSubstr(".SS \\fBtool hidden\\fR\n"));
  // The tab in "0\tsuccess" splits tag from text; the paragraph without a tab becomes a plain .PP
  // one.
  EXPECT_THAT(page, HasSubstr(".SH EXIT STATUS\n.TP\n\\fB0\\fR\nsuccess\n.PP\nAnything else fails.\n"));
  EXPECT_EQ(std::getenv("COLUMNS"), nullptr);
}

TEST(ManPageTest, RoffEscapes) {
  // A dot or quote matters to roff only at the start of a line, so the quotes in "a.b 'c'" stay as
  // they are. The last case shows the optional break \: after a comma or bar that text follows
  // directly, but not after a comma followed by a space.
  const std::pair<const char*, const char*> cases[] = {
      {"plain text", "plain text"},
      {"--force", "\\-\\-force"},
      {"C:\\dir", "C:\\edir"},
      {".dot first", "\\&.dot first"},
      {"'quote first", "\\&'quote first"},
      {"a.b 'c'", "a.b 'c'"},
      {"{a,b}, c|d", "{a,\\:b}, c|\\:d"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(roff_escape(text), escaped) << text;
}

}  // namespace
}  // namespace vantrel::cli
