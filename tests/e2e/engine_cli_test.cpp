// Runs the engine's command line through the built binary, as `vantrel tarnwick ...` and
// under the name `tarnwick`, and checks exit statuses and output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

namespace vantrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Tests start the binary named by VANTREL_BIN, or vantrel if that is unset, through engine or
// as_tarnwick, and check status, standard output and standard error separately. The first helper
// puts the word tarnwick before the arguments, the second changes argv0; both end in run, which
// sets up environment and working directory. Relative paths in the command lines therefore refer
// to the test's temporary directory. The expected statuses separate command lines that cannot be
// used, which give 2, from actions that start and then fail, which give 1.
std::string binary() {
  const char* bin = std::getenv("VANTREL_BIN");
  return bin ? bin : "vantrel";
}

class EngineCliTest : public ::testing::Test {
 protected:
  // `vantrel tarnwick args...`
  RunResult engine(std::vector<std::string> args, RunOptions options = {}) {
    // args is a copy, so a caller's list stays unchanged and can still be printed in a failure
    // message.
    args.insert(args.begin(), "tarnwick");
    return run(args, options);
  }
  // The binary invoked under the name `tarnwick`.
  RunResult as_tarnwick(const std::vector<std::string>& args, RunOptions options = {}) {
    options.argv0 = "tarnwick";
    return run(args, options);
  }
  RunResult run(const std::vector<std::string>& args, RunOptions options) {
    // emplace does not replace an existing key, so a value the caller put into options.env wins
    // over these defaults.
    options.env.emplace("HOME", dir_.path());
    options.env.emplace("TARNWICK_VERBOSITY", std::nullopt);
    // A wide, fixed width keeps long help lines from being wrapped inside the texts that the tests
    // look for.
    options.env.emplace("COLUMNS", "200");
    if (options.cwd.empty()) options.cwd = dir_.path();
    return run_program(binary(), args, options);
  }

  TempDir dir_;
};

TEST_F(EngineCliTest, VersionUnderBothNames) {
  for (const RunResult& r : {engine({"--version"}), engine({"-V"}), as_tarnwick({"--version"})}) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("tarnwick "));
    EXPECT_EQ(r.out.back(), '\n');
  }
  // The whole output is compared, so the name used to start the program must not show in it.
  EXPECT_EQ(engine({"--version"}).out, as_tarnwick({"--version"}).out);
}

TEST_F(EngineCliTest, HelpOfBothInterfaces) {
  RunResult current = engine({"--help"});
  EXPECT_EQ(current.status, 0);
  EXPECT_THAT(current.out, HasSubstr("usage: tarnwick"));
  EXPECT_THAT(current.out, HasSubstr("possible actions:"));

  // Started as tarnwick without --new, the program shows the help of the old interface.
  RunResult compat = as_tarnwick({"-h"});
  EXPECT_EQ(compat.status, 0);
  EXPECT_THAT(compat.out, HasSubstr("local/remote mirror and incremental backup (deprecated interface)"));
  EXPECT_THAT(compat.out, HasSubstr("--remove-older-than AT_TIME"));

  RunResult action = engine({"remove", "increments", "--help"});
  EXPECT_EQ(action.status, 0);
  EXPECT_THAT(action.out, HasSubstr("usage: tarnwick remove increments"));
  EXPECT_THAT(action.out, HasSubstr("--older-than TIME"));
}

TEST_F(EngineCliTest, UsageErrorsEndWithStatusTwo) {
  // In the first case --no-new selects the interface without action words, so backup is read as a
  // location: three are found where two are needed.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--no-new", "backup", "/src", "/repo"},
       "tarnwick: error: Action backup requires 2 location(s) instead of ['backup', '/src', '/repo']."},
      {{"--new"}, "tarnwick: error: the following arguments are required: action"},
      {{"backup", "--max-file-size", "big", "/s", "/r"}, "invalid int value: 'big'"},
      {{"--frobnicate", "info"}, "unrecognized arguments: --frobnicate"},
  };
  for (const auto& c : cases) {
    RunResult r = engine(c.args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_THAT(r.err, HasSubstr("usage: tarnwick")) << ::testing::PrintToString(c.args);
    EXPECT_THAT(r.err, HasSubstr(c.message)) << ::testing::PrintToString(c.args);
    // Usage and error text belong on standard error; a script reading standard output must get
    // nothing.
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
  }
}

// A location that names no path or no host: one error line and status 2, no trace.
TEST_F(EngineCliTest, LocationsWithoutPathOrHostAreUsageErrors) {
  const struct {
    std::string location;
    std::string message;
  } cases[] = {
      {"", "tarnwick list: error: No location could be identified in ''"},
      {"x::", "tarnwick list: error: No file path in location 'x::' ending with '::'"},
      {"::repo", "tarnwick list: error: No file host in location '::repo' starting with '::'"},
  };
  for (const auto& c : cases) {
    RunResult r = engine({"list", "increments", c.location});
    EXPECT_EQ(r.status, 2) << c.location << r.err;
    // The whole of standard error is compared, so a usage text or a second line would fail the
    // test.
    EXPECT_EQ(r.err, c.message + "\n") << c.location;
  }
}

// Command lines that name the wrong thing are refused with a clear error, and change
// nothing: a link as source or repository (not replaced, not even by --force), a selection
// rule that does not compile (no half-made repository), a restore into the repository, of a
// path that was never backed up, or of an increment file that is not there.
TEST_F(EngineCliTest, MistakenLocationsAreRefusedAndChangeNothing) {
  namespace fs = std::filesystem;
  fs::create_directories(dir_ / "src");
  write_file(dir_ / "src/a", "a");
  fs::create_directories(dir_ / "elsewhere");
  // Link targets are relative to the directory holding the link, so both links point to siblings
  // inside dir_.
  fs::create_symlink("src", dir_ / "src-link");
  fs::create_symlink("elsewhere", dir_ / "repo-link");
  // This real session gives the restore cases a repository to work on.
  ASSERT_EQ(engine({"--current-time", "1600000000", "backup", "src", "repo"}).status, 0);
  // Made after the backup, this directory gives the restore case an existing parent inside the
  // repository, and it must still be empty at the end.
  fs::create_directories(dir_ / "repo/sub");
  // The name has the form of an increment of a, but its time in 2001 lies long before the only
  // session, in 2020.
  const std::string missing_inc = "repo/tarnwick-data/increments/a.2001-01-01T00:00:00Z.diff.gz";
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"backup", "src-link", "new-repo"}, "Source path src-link is a symbolic link, which is not followed"},
      {{"--force", "backup", "src", "repo-link"}, "Target path repo-link is a symbolic link, which is not followed"},
      {{"backup", "--include-regexp", "(", "src", "new-repo"}, "Failed compiling regular expression"},
      {{"restore", "repo", "repo/sub/out"}, "The target repo/sub/out is inside the repository repo"},
      {{"restore", "repo/never-there", "out"}, "The path repo/never-there is not in the repository at any time"},
      {{"restore", missing_inc, "out"}, "There is no increment file " + missing_inc + " in the repository"},
  };
  for (const auto& c : cases) {
    RunResult r = engine(c.args);
    // Status 1, not 2: the command line itself parses, and it is the action that refuses.
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << ::testing::PrintToString(c.args);
    // The error must not suggest --force as a way out; the second case already passes it and is
    // refused all the same.
    EXPECT_THAT(r.err, Not(HasSubstr("--force"))) << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(fs::exists(dir_ / "new-repo"));
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  // is_symlink looks at the link itself, so a link replaced by a real directory would be noticed.
  // The next check shows that nothing was written through it.
  EXPECT_TRUE(fs::is_symlink(dir_ / "repo-link"));
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_TRUE(fs::is_empty(dir_ / "repo/sub"));
}

TEST_F(EngineCliTest, DeprecatedInterfaceWarns) {
  const std::string warning =
      "WARNING: this command line interface is deprecated and will disappear, start using the new one as "
      "described with '--new --help'.";
  // Two locations without an action word mean a backup in the old interface, and the test expects
  // it to fail in its check step.
  RunResult old = as_tarnwick({"/src", "/repo"});
  EXPECT_THAT(old.err, HasSubstr(warning));
  EXPECT_THAT(old.err, HasSubstr("Action backup failed on step check"));
  EXPECT_EQ(old.status, 1);

  // Asking for the old interface with --no-new silences the warning.
  RunResult quiet = as_tarnwick({"--no-new", "/src", "/repo"});
  EXPECT_THAT(quiet.err, Not(HasSubstr(warning)));
  RunResult current = engine({"backup", "/src", "/repo"});
  EXPECT_THAT(current.err, Not(HasSubstr(warning)));
  EXPECT_THAT(current.err, HasSubstr("Action backup failed on step check"));
}

TEST_F(EngineCliTest, StepMessagesAndSelectionOrder) {
  // Selections keep the order of the command line, whatever their kind.
  RunResult backup = engine({"-v", "9", "backup", "--exclude", "**/a", "--include", "/src/b", "--max-file-size", "5",
                             "--exclude-regexp", "x$", dir_ / "src", dir_ / "repo"});
  // src was never created here, so the backup fails its check, but only after verbosity 9 has
  // printed the parsed arguments.
  EXPECT_EQ(backup.status, 1);
  // The size limit appears as the number 5 without quotes, while the other values stay quoted
  // strings.
  EXPECT_THAT(backup.out, HasSubstr("\"selections\": [(\"exclude\", \"**/a\"), (\"include\", \"/src/b\"), "
                                    "(\"max-file-size\", 5), (\"exclude-regexp\", \"x$\")]"));
  EXPECT_THAT(backup.err, HasSubstr("ERROR: Action backup failed on step check"));
  // Cleaning up is still reported although the check failed.
  EXPECT_THAT(backup.out, HasSubstr("* Cleaning up"));

  RunResult pre_check = engine({"--tempdir", dir_ / "missing", "info"});
  EXPECT_EQ(pre_check.status, 1);
  EXPECT_THAT(pre_check.err, HasSubstr("Temporary directory '" + (dir_ / "missing") + "' doesn't exist."));
  EXPECT_THAT(pre_check.err, HasSubstr("Action info failed on step pre_check"));
  // The missing temporary directory stops info before it prints anything.
  EXPECT_EQ(pre_check.out, "");

  RunResult one_location = engine({"backup", "/only"});
  // A missing second location is found while parsing, hence 2 and not the 1 of a failed check.
  EXPECT_EQ(one_location.status, 2);
  EXPECT_THAT(one_location.err, HasSubstr("error: the following arguments are required: [[USER@]SERVER::]PATH"));
}

TEST_F(EngineCliTest, AtFileArgumentsAndInfo) {
  // Each line of the file becomes one argument, so this reads as -v 2 info.
  write_file(dir_ / "args", "-v\n2\ninfo\n");
  RunResult r = engine({"@" + (dir_ / "args")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("---\n"));
  EXPECT_THAT(r.out, HasSubstr("\nexec:\n"));
  // The newline and the four spaces pin the key to its indentation, so the text cannot match in
  // the middle of another line.
  EXPECT_THAT(r.out, HasSubstr("\n    verbosity: 2\n"));
  EXPECT_THAT(r.out, HasSubstr("\nsystem:\n"));
  // The output has to be a complete YAML document, from the opening "---" to the closing "...".
  EXPECT_EQ(r.out.substr(r.out.size() - 4), "...\n");
}

}  // namespace
}  // namespace vantrel::testing
