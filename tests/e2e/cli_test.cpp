// Runs the built `vantrel` binary in temporary folders and checks its files, output and
// exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "process.h"

namespace vantrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Only an unset VANTREL_BIN selects the bare name `vantrel`. A variable that is set but empty is
// returned as it stands, because the test is on the pointer and not on the text.
std::string binary() {
  const char* bin = std::getenv("VANTREL_BIN");
  return bin ? bin : "vantrel";
}

// Googletest builds a new fixture object for each test, so the temporary folder and the
// environment are never shared between tests. The constructor creates the home folder alone. A
// test that places files in the configuration or data folder must create that folder first, and
// one that doesn't also checks that the binary copes with its absence.
class CliTest : public ::testing::Test {
 protected:
  CliTest() {
    std::filesystem::create_directories(home());
    // The pairs without a value stand for variables that must be absent, so that the settings of
    // whoever runs the tests can't redirect the folders or change the language. LANG=C keeps the
    // messages in the wording that the assertions compare.
    env_ = {{"HOME", home()},
            {"VANTREL_CONFIG_HOME", config()},
            {"VANTREL_DATA_HOME", data()},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_DATA_HOME", std::nullopt},
            {"LANGUAGE", std::nullopt},
            {"LC_ALL", std::nullopt},
            {"LC_MESSAGES", std::nullopt},
            {"LANG", "C"}};
  }

  RunResult run(const std::vector<std::string>& args, RunOptions options = {}) {
    // `emplace` leaves an existing key alone, so a variable the caller put in `options.env` wins
    // over the one in `env_`. The order matters: assigning here instead would undo overrides such
    // as `LD_DEBUG` or an absent `DISPLAY` whenever both maps name the same key.
    for (const auto& [key, value] : env_) options.env.emplace(key, value);
    // Relative patterns are resolved against the working folder, so the default must be a known
    // one: `docs` then becomes `<home>/docs` in the stored file.
    if (options.cwd.empty()) options.cwd = home();
    return run_program(binary(), args, options);
  }

  // Runs as an ordinary user, for whom permissions count (root passes every check): the
  // test's folder is handed to that user first.
  RunResult run_unprivileged(const std::vector<std::string>& args) {
    if (geteuid() != 0) return run(args);
    // The recursive iterator visits what lies below the folder but not the folder itself, hence
    // the separate call after the loop. `lchown` changes a symbolic link rather than its target,
    // so nothing outside the temporary folder changes owner.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
      if (lchown(entry.path().c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown " << entry.path();
    if (lchown(dir_.path().c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown " << dir_.path();
    // setpriv takes its own options first, then the program and that program's arguments. Clearing
    // the supplementary groups matters as much as the two ids, because a group kept from root
    // could still grant access to a file.
    std::vector<std::string> full = {"--reuid=65534", "--regid=65534", "--clear-groups", binary()};
    full.insert(full.end(), args.begin(), args.end());
    RunOptions options;
    for (const auto& [key, value] : env_) options.env.emplace(key, value);
    options.cwd = home();
    return run_program("/usr/bin/setpriv", full, options);
  }

  // The records of the data folder's log (the test runs it as an ordinary user).
  std::string user_log() const {
    // The overload with an error code returns false where the other would throw, for instance when
    // the folder is missing. A log that doesn't exist yet reads as empty text, so a caller can
    // take its length as the starting point for new records.
    std::error_code ec;
    return std::filesystem::exists(data() + "/vantrel.log", ec) ? read_file(data() + "/vantrel.log") : "";
  }

  // The extra level `u` keeps a pattern that climbs out of home within the temporary folder:
  // `../shared/x` becomes `<dir>/home/shared/x`.
  std::string home() const { return dir_ / "home/u"; }
  std::string config() const { return dir_ / "config"; }
  std::string data() const { return dir_ / "data"; }
  std::string patterns_file() const { return config() + "/patterns"; }
  std::string settings_file() const { return config() + "/vantrel.properties"; }

  TempDir dir_;
  // A test may change an entry before it calls `run`, as the one with the unwritable folder does.
  // The path helpers such as `config()` don't follow such a change and keep naming the default
  // folders.
  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(CliTest, HelpAndVersion) {
  RunResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Vantrel manage your computer's backup"));
  for (const char* command : {"start", "backup", "exclude", "include", "link", "patterns", "restore", "stop",
                              "schedule", "status", "unlink", "pause", "ui"})
    EXPECT_THAT(help.out, HasSubstr(command));

  RunResult version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, ::testing::MatchesRegex("vantrel [0-9A-Za-z.]+\n"));

  RunResult pause_help = run({"pause", "--help"});
  EXPECT_EQ(pause_help.status, 0);
  EXPECT_THAT(pause_help.out, HasSubstr("number of hours"));
}

// The toolkit, HTTP and system bus libraries are loaded only by the commands that use them:
// the loader's trace of a start lists every library it initialises.
TEST_F(CliTest, StartsWithoutTheLibrariesOnlySomeCommandsUse) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"status"}, {"tarnwick", "--version"}}) {
    RunOptions options;
    options.env["LD_DEBUG"] = "libs";
    RunResult result = run(args, options);
    EXPECT_EQ(result.status, 0) << args.back();
    // This check gives the next ones their meaning: with an empty trace, every "library not
    // loaded" assertion below would hold without proving anything.
    EXPECT_THAT(result.err, HasSubstr("calling init:")) << "no trace of the loader";
    // The slash in front ties the match to the file name at the end of a path, so `libtk` is found
    // in `/usr/lib/libtk8.6.so` but not in the middle of some other name.
    for (const char* library : {"libcurl", "libtcl", "libtk", "libxml2", "libsystemd"})
      EXPECT_THAT(result.err, Not(HasSubstr(std::string("/") + library))) << args.back();
  }
}

TEST_F(CliTest, UsageErrorsEndWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},                        // the command is required
      {"nosuchcommand"},
      {"pause", "-d", "abc"},    // not an integer
      {"pause", "--nosuch"},
      {"include"},               // at least one pattern
      {"status", "extra"},
  };
  // Each case must leave standard output empty, so that a script reading it never takes a usage
  // text for a result. The arguments are joined only to name the failing case; for the first one
  // that text is empty.
  for (const auto& args : cases) {
    RunResult r = run(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(r.status, 2) << joined;
    EXPECT_THAT(r.err, HasSubstr("usage:")) << joined;
    EXPECT_THAT(r.err, HasSubstr("error:")) << joined;
    EXPECT_EQ(r.out, "") << joined;
  }
}

TEST_F(CliTest, IncludeAndExcludeStorePatterns) {
  ASSERT_EQ(run({"include", "docs", "../shared/./x"}).status, 0);
  ASSERT_EQ(run({"exclude", "*.tmp", "docs/cache"}).status, 0);
  // The same text again replaces the earlier entry and moves it to the end.
  ASSERT_EQ(run({"exclude", "docs"}).status, 0);
  // After the two first runs the file holds +docs, +shared/x, -*.tmp and -docs/cache. Excluding
  // `docs` then drops the `+` entry of the same path and appends a `-` entry, which is why `docs`
  // comes last and once. `../shared/./x` is normalised, while the wildcard `*.tmp` gets no folder
  // in front.
  std::string base = home();
  std::string parent = dir_ / "home";
  EXPECT_EQ(read_file(patterns_file()), "+" + parent + "/shared/x\n"
                                        "-*.tmp\n"
                                        "-" + base + "/docs/cache\n"
                                        "-" + base + "/docs\n");
  RunResult list = run({"patterns"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, read_file(patterns_file()));
}

TEST_F(CliTest, PatternsKeepCommentsOfTheFile) {
  std::filesystem::create_directories(config());
  write_file(patterns_file(), "# first\n# second\n+/data\n\n-/data/tmp\n");
  ASSERT_EQ(run({"include", "/srv"}).status, 0);
  // The listing is compared, not the file. It lacks the first comment line and the blank line,
  // keeps `# second` in its place before `+/data`, and ends with the new entry.
  EXPECT_EQ(run({"patterns"}).out, "# second\n+/data\n-/data/tmp\n+/srv\n");
}

TEST_F(CliTest, OptionWordsForCommandsAreRewrittenAnywhere) {
  // `--backup` becomes the word `backup` wherever it stands, here as a pattern.
  ASSERT_EQ(run({"include", "--backup", "--status"}).status, 0);
  EXPECT_EQ(read_file(patterns_file()), "+" + home() + "/backup\n+" + home() + "/status\n");
  RunResult word = run({"status"});
  RunResult option = run({"--status"});
  EXPECT_EQ(option.status, word.status);
  EXPECT_EQ(option.out, word.out);
  EXPECT_EQ(option.err, word.err);
}

TEST_F(CliTest, BadPatternsLineIsShownWithoutTrace) {
  std::filesystem::create_directories(config());
  // The second line starts with a blank, so its first character is neither `+` nor `-`. A command
  // that only reads and one that would save must both stop there, and the file must come out byte
  // for byte the same.
  write_file(patterns_file(), "+/ok\n +/indented\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"patterns"}, {"include", "/x"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(" +/indented"));
    EXPECT_THAT(r.err, Not(HasSubstr("Traceback")));
  }
  EXPECT_EQ(read_file(patterns_file()), "+/ok\n +/indented\n");
}

TEST_F(CliTest, UnwritableConfigurationFolderIsAClearError) {
  // A regular file stands where a parent folder is needed, so creating the folder fails for root
  // too. Permission bits would not give that result, since root passes them.
  write_file(dir_ / "file", "not a folder");
  env_["VANTREL_CONFIG_HOME"] = dir_ / "file/config";
  RunResult r = run({"include", "/data"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("file/config/patterns"));
}

TEST_F(CliTest, PatternThatIsNotUtf8IsRefusedAndNothingIsWritten) {
  std::filesystem::create_directories(config());
  write_file(patterns_file(), "+/ok\n");
  // The byte E9 opens a three-byte sequence in UTF-8 and nothing follows it, so the argument is
  // malformed. The message must show it as the four characters `\xe9`, which is why the expected
  // text has a doubled backslash.
  RunResult r = run({"include", "/data/caf\xe9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("/data/caf\\xe9"));
  EXPECT_THAT(r.err, HasSubstr("UTF-8"));
  EXPECT_THAT(r.err, Not(HasSubstr("Traceback")));
  EXPECT_EQ(read_file(patterns_file()), "+/ok\n");
  // A valid name outside ASCII goes through unchanged, then survives later saves.
  ASSERT_EQ(run({"include", "/data/caf\xc3\xa9"}).status, 0);
  ASSERT_EQ(run({"exclude", "*.tmp"}).status, 0);
  EXPECT_EQ(read_file(patterns_file()), "+/ok\n+/data/caf\xc3\xa9\n-*.tmp\n");
}

TEST_F(CliTest, HandEditedPatternsFileThatIsNotUtf8IsReportedNeverRewritten) {
  std::filesystem::create_directories(config());
  // The bad byte is on the third line, and the comment counts as a line. Saving would have to
  // re-encode or drop that text, so `include` must fail before it writes, just as `patterns` fails
  // while reading.
  const std::string content = "# mine\n+/ok\n-/data/caf\xe9\n";
  write_file(patterns_file(), content);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"patterns"}, {"include", "/x"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_THAT(r.err, HasSubstr("line 3")) << args[0];
    EXPECT_THAT(r.err, HasSubstr("/data/caf\\xe9")) << args[0];
    EXPECT_THAT(r.err, HasSubstr("UTF-8")) << args[0];
    EXPECT_THAT(r.err, Not(HasSubstr("Traceback"))) << args[0];
  }
  EXPECT_EQ(read_file(patterns_file()), content);
}

TEST_F(CliTest, MalformedEscapeInSettingsIsReportedAndTheFileKept) {
  std::filesystem::create_directories(config());
  const std::string content = "#saved\nremotehost=h\nusername=\\u00\n";
  write_file(settings_file(), content);
  RunResult r = run({"pause"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("vantrel.properties"));
  EXPECT_THAT(r.err, HasSubstr("line 3"));
  EXPECT_THAT(r.err, HasSubstr("username"));
  EXPECT_THAT(r.err, Not(HasSubstr("Traceback")));
  EXPECT_EQ(read_file(settings_file()), content);
}

TEST_F(CliTest, PermissionProblemsAreOneLineNamingFileOperationAndReason) {
  std::filesystem::create_directories(config());
  std::filesystem::create_directories(data());
  write_file(patterns_file(), "+/ok\n");
  // Mode 0200 forbids reading the file. Mode 0000 on the folder hides the file inside it. Mode
  // 0500 still lets the file be read but lets nothing be created in the folder, so the same
  // command now fails at the later step, the write.
  struct Case {
    const char* what;
    std::string chmod_path;
    mode_t mode;
    std::vector<std::string> args;
    std::string file;
    std::string operation;
  } cases[] = {
      {"unreadable patterns", patterns_file(), 0200, {"patterns"}, patterns_file(), "read"},
      {"unreadable folder", config(), 0000, {"include", "/x"}, patterns_file(), "read"},
      {"unwritable folder", config(), 0500, {"include", "/x"}, patterns_file(), "write"},
      {"unwritable folder, settings", config(), 0500, {"pause"}, settings_file(), "write"},
  };
  for (const auto& c : cases) {
    std::filesystem::permissions(c.chmod_path, static_cast<std::filesystem::perms>(c.mode));
    const std::string log_before = user_log();
    RunResult r = run_unprivileged(c.args);
    // The mode is put back before the assertions, so that the next case starts from a folder that
    // can be entered and the temporary folder can be removed at the end. It applies to the
    // patterns file as well in the first case.
    std::filesystem::permissions(c.chmod_path, static_cast<std::filesystem::perms>(0750));
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, "vantrel: cannot " + c.operation + " '" + c.file + "': Permission denied\n") << c.what;
    // The failure is in the log at error level, where a user searching for errors looks.
    std::string log = user_log().substr(log_before.size());
    EXPECT_THAT(log, ::testing::ContainsRegex("\\[ERROR\\]\\[MainThread  \\] cannot " + c.operation + " '" +
                                              c.file + "': Permission denied"))
        << c.what << "\n" << log;
    EXPECT_THAT(log, Not(::testing::ContainsRegex("\\[DEBUG\\][^\n]*Permission denied"))) << c.what;
  }
}

TEST_F(CliTest, SavingThroughSymbolicLinksUpdatesTheTarget) {
  std::filesystem::create_directories(config());
  std::filesystem::create_directories(dir_ / "kept");
  write_file(dir_ / "kept/settings", "remotehost=h\n");
  write_file(dir_ / "kept/patterns", "+/ok\n");
  // One absolute link, and one relative link reaching the target through a second link.
  std::filesystem::create_symlink(dir_ / "kept/settings", settings_file());
  std::filesystem::create_symlink(dir_ / "kept/patterns", dir_ / "kept/patterns-link");
  std::filesystem::create_symlink("../kept/patterns-link", patterns_file());
  // The second round is the real test of the links: had the first save replaced a link by a plain
  // file, the second would go there and `/more1` would be missing from the target.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(run({"pause", "-d", "5"}).status, 0);
    ASSERT_EQ(run({"include", "/more" + std::to_string(round)}).status, 0);
  }
  EXPECT_TRUE(std::filesystem::is_symlink(settings_file()));
  EXPECT_TRUE(std::filesystem::is_symlink(patterns_file()));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "kept/patterns-link"));
  EXPECT_THAT(read_file(dir_ / "kept/settings"), HasSubstr("pause_until="));
  EXPECT_THAT(read_file(dir_ / "kept/settings"), HasSubstr("remotehost=h\n"));
  EXPECT_EQ(read_file(dir_ / "kept/patterns"), "+/ok\n+/more0\n+/more1\n");
  // The folder must hold the two links and nothing else, so a temporary file left behind by a save
  // would show up here.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(config())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"patterns", "vantrel.properties"}));
}

TEST_F(CliTest, PauseSetsAndClearsTheDelay) {
  auto pause_until = [&]() -> std::optional<long long> {
    std::smatch m;
    std::string text = read_file(settings_file());
    static const std::regex line("(^|\n)pause_until=([0-9]+)\n");
    if (!std::regex_search(text, m, line)) return std::nullopt;
    return std::stoll(m[2]);
  };
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
  };
  // An absent `hours` means that no `pause_until` line may remain. The cases share one settings
  // file and their order matters: each clearing case follows one that set a delay, so there is
  // something to clear. A delay of 0 counts as clearing.
  struct Case {
    std::vector<std::string> args;
    std::optional<int> hours;
  } cases[] = {
      {{"pause"}, 24}, {{"pause", "-c"}, std::nullopt}, {{"pause", "-d", "3"}, 3},
      {{"pause", "-d", "0"}, std::nullopt}, {{"pause", "--delay", "48"}, 48}, {{"pause", "--clear"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The binary reads the clock somewhere between these two readings, so its value must lie
    // between `before + delay` and `after + delay`. For 3 hours the delay is 3 × 3600 × 1000 =
    // 10,800,000 ms.
    long long before = now_ms();
    ASSERT_EQ(run(c.args).status, 0) << c.args.back();
    long long after = now_ms();
    auto value = pause_until();
    if (!c.hours) {
      EXPECT_FALSE(value) << c.args.back();
      continue;
    }
    ASSERT_TRUE(value) << c.args.back();
    long long delay = *c.hours * 3600LL * 1000;
    EXPECT_GE(*value, before + delay);
    EXPECT_LE(*value, after + delay);
  }
}

TEST_F(CliTest, EngineArgumentsPassUnparsed) {
  RunResult r = run({"tarnwick", "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::MatchesRegex("tarnwick [0-9A-Za-z.]+\n"));
  // Under its own name the executable is the engine.
  RunOptions as_engine;
  as_engine.argv0 = "tarnwick";
  RunResult named = run({"--version"}, as_engine);
  EXPECT_EQ(named.status, 0);
  EXPECT_EQ(named.out, r.out);
}

// Without a display the window cannot open: one line saying so, status 1, by either name.
TEST_F(CliTest, WindowWithoutADisplayIsOneLineError) {
  RunOptions headless;
  headless.env["DISPLAY"] = std::nullopt;
  headless.env["WAYLAND_DISPLAY"] = std::nullopt;
  RunResult r = run({"ui"}, headless);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot open the window"));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // Under this name the executable opens the window without any argument, where `vantrel` alone
  // ends with a usage error.
  headless.argv0 = "vantrelw";
  RunResult windowed = run({}, headless);
  EXPECT_EQ(windowed.status, 1);
  EXPECT_THAT(windowed.err, HasSubstr("cannot open the window"));
}

TEST_F(CliTest, LogFileHasRecordsAndRedirectedOutputStaysQuiet) {
  // An administrator logs to the system's log folder, anyone else to the data folder.
  std::string log_file = geteuid() == 0 ? std::string("/var/log/vantrel.log") : data() + "/vantrel.log";
  std::error_code ec;
  // For a missing file the call sets the error code and returns the largest possible number, so
  // the size is put back to zero below. The log may hold records of earlier runs, and only what
  // follows this offset belongs to the test.
  auto before = std::filesystem::file_size(log_file, ec);
  if (ec) before = 0;
  RunResult r = run({"-d", "include", "/data"});
  ASSERT_EQ(r.status, 0);
  RunResult quiet = run({"include", "/more"});
  ASSERT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  std::string log = read_file(log_file);
  log = log.size() >= before ? log.substr(before) : log;  // rotated meanwhile: the whole new file
  static const std::regex record(
      "(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} \\[[0-9]+\\]\\[DEBUG\\]\\[MainThread  \\] "
      "vantrel [^ ]+: command include\n");
  EXPECT_TRUE(std::regex_search(log, record)) << log;
  // The debug run showed its records on the console.
  EXPECT_THAT(r.out, HasSubstr("command include"));
}

}  // namespace
}  // namespace vantrel::testing
