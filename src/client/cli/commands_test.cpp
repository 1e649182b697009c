/*
 * Table-driven checks of absolute_path and ask_yes_no, using made-up folders for the paths and
 * string streams in place of a terminal.
 */
#include "client/cli/commands.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vantrel::cli {
namespace {

// From /home/u, "../../../.." climbs four levels where only two exist, and the result must stop at
// "/".
TEST(AbsolutePathTest, NormalisesAgainstWorkingFolder) {
  struct Case {
    const char* path;
    const char* cwd;
    const char* expected;
  } cases[] = {
      {"docs", "/home/u", "/home/u/docs"},
      {"docs/", "/home/u", "/home/u/docs"},
      {"./a/./b", "/home/u", "/home/u/a/b"},
      {"../x", "/home/u", "/home/x"},
      {"../../../..", "/home/u", "/"},
      {"/abs//path/", "/home/u", "/abs/path"},
      {"/a/b/../c", "/ignored", "/a/c"},
      {".", "/", "/"},
      {"name with spaces", "/w", "/w/name with spaces"},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute_path(c.path, c.cwd), c.expected) << c.path << " in " << c.cwd;
}

TEST(AskYesNoTest, AcceptsOnlyYesOrY) {
  struct Case {
    const char* input;
    bool expected;
  } cases[] = {{"yes\n", true}, {"Y\n", true}, {"YES\n", true}, {"no\n", false},
               {"yess\n", false}, {"\n", false}, {"", false}};
  // The last input is empty, so the read meets end of input: that must count as no, without an
  // exception.
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    Context ctx{"vantrel", "/", &in, &out};
    EXPECT_EQ(ask_yes_no(ctx, "Proceed? "), c.expected) << c.input;
    // Exact equality also rules out a second prompt after "yess" or an empty line.
    EXPECT_EQ(out.str(), "Proceed? ");
  }
}

}  // namespace
}  // namespace vantrel::cli
