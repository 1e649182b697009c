// Runs the engine's complete action through the built binary, as a shell's completion
// script would: the words after "--", the cursor in --cword, one candidate per line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace vantrel::testing {
namespace {

using ::testing::HasSubstr;

// Runs the built binary's completion action and compares the exact text it prints. Each test
// passes only the arguments that follow the action name to the helper, which puts the two leading
// words in front and returns the status and both outputs. A fresh fixture per test gives each its
// own scratch folder, used as both home and working directory.
class CompleteE2ETest : public ::testing::Test {
 protected:
  RunResult complete(std::vector<std::string> args) {
    args.insert(args.begin(), {"tarnwick", "complete"});
    RunOptions options;
    options.cwd = dir_.path();
    options.env = {{"HOME", dir_.path()}, {"TARNWICK_VERBOSITY", std::nullopt}};
    const char* bin = std::getenv("VANTREL_BIN");
    return run_program(bin ? bin : "vantrel", args, options);
  }

  TempDir dir_;
};

TEST_F(CompleteE2ETest, PrintsOneCandidatePerLine) {
  RunResult r = complete({"--cword", "1", "--", "tarnwick", "back"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "backup\n");

  // Words count from 0, so cursor 2 is the empty last word: nothing is typed yet, and everything
  // that may follow "list" is expected.
  r = complete({"--cword", "2", "--", "tarnwick", "list", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "files\n-h\n--help\nincrements\nversions\n");

  r = complete({"--", "tarnwick", "list", "files", "/rep"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "::file::\n");

  // An option already on the line is offered again only with --no-unique; the next call, without
  // it, expects no output.
  r = complete({"--no-unique", "--", "tarnwick", "backup", "--acls", "--ac"});
  EXPECT_EQ(r.out, "--acls\n");
  r = complete({"--", "tarnwick", "backup", "--acls", "--ac"});
  EXPECT_EQ(r.out, "");
}

TEST_F(CompleteE2ETest, FailuresEndWithStatusOne) {
  // In the second case the two words have indexes 0 and 1, so cursor 2 is out of range.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "There must be at least one word, the command tarnwick itself, to complete"},
      {{"--cword", "2", "--", "tarnwick", "back"},
       "The word count 2 isn't within range of the words list ['tarnwick', 'back']"},
      {{"--", "tarnwick", "--exclude", "x", "backup", ""}, "Fatal Error: There is a mixture of old and new options"},
  };
  for (const auto& c : cases) {
    const RunResult r = complete(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace vantrel::testing
