/*
 * Runs main_run() inside the test process and checks its status, its output and the globals it
 * leaves behind. Factories make the actions within main_run(), so a test can't reach the instance:
 * it writes the wanted step results into script() beforehand and reads the recorded calls from
 * there afterwards. The fixture registers the fake actions and starts each test with a fresh
 * script, and run() captures both output streams around the call. A test that needs a clean call
 * list for a second run resets script() itself, since the calls add up. Some tests skip main_run()
 * and call a single step directly.
 */
#include "engine/actions/main_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "engine/actions/base_action.h"
#include "engine/repo/locations.h"
#include "engine/actions/arguments.h"
#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/actions/plugins.h"
#include "engine/core/signals.h"
#include "engine/core/test_support.h"
#include "process.h"

namespace vantrel::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// What the fake action's steps answer, and what they did.
struct FakeScript {
  // The defaults let the steps succeed, so a test sets just the ones it cares about. The values
  // are return-code bits and can be combined.
  int pre_check = RET_CODE_OK;
  int conn_status = RET_CODE_OK;
  int check = RET_CODE_OK;
  int setup = RET_CODE_OK;
  int run = RET_CODE_OK;
  int exit = RET_CODE_OK;  // what leaving the action's location answers
  // runtime throws a plain std::runtime_error, which main_run() lets out to its caller; fatal goes
  // through log_fatal(), which main_run() turns into a status.
  enum class Throw { none, runtime, fatal } run_throws = Throw::none;
  // Step names in call order. A step adds its name before it does anything else, so one that fails
  // or throws is listed too.
  std::vector<std::string> calls;
};

// Handed out by reference: assigning FakeScript{} to it clears the answers and the recorded calls
// together.
FakeScript& script() {
  static FakeScript s;
  return s;
}

// An action whose steps answer what script() says; registered as "fake" (no locations) and
// "fakeloc" (locations but no security class).
class FakeAction : public BaseAction {
 public:
  explicit FakeAction(std::string name)
      : BaseAction({.name = std::move(name), .security = std::nullopt, .parent_parsers = {}, .description = "A fake action."}) {}

  int pre_check() override {
    script().calls.push_back("pre_check");
    const int ret = BaseAction::pre_check();
    // The base checks run for real and their failure wins; otherwise the scripted value alone is
    // the result.
    return step_failed(ret) ? ret : script().pre_check;
  }
  void connect() override {
    script().calls.push_back("connect");
    BaseAction::connect();
    // connect() returns nothing, so its result travels in conn_status. The scripted bits are added
    // to those the base left there.
    conn_status |= script().conn_status;
  }
  int check() override {
    script().calls.push_back("check");
    // OR keeps a failure of the base check visible next to the scripted bits.
    return BaseAction::check() | script().check;
  }
  int setup() override {
    script().calls.push_back("setup");
    return script().setup;  // the base set-up changes the process (umask, handlers)
  }
  int run() override {
    script().calls.push_back("run");
    if (script().run_throws == FakeScript::Throw::runtime) throw std::runtime_error("run broke");
    // log_fatal() doesn't return, so the line below is reached just for Throw::none.
    if (script().run_throws == FakeScript::Throw::fatal) log_fatal("the run gave up", 3);
    return script().run;
  }
  void cleanup() override {
    script().calls.push_back("cleanup");
    // A location that exists only to be left: its exit() gives the scripted bits, and leave()
    // carries them into the result of the action.
    struct Left : repo::ReadLocation {
      Left() : repo::ReadLocation(RPath::without_base(nullptr), false) {}
      int exit() override { return script().exit; }
    } location;
    leave(&location);
    BaseAction::cleanup();
  }

 protected:
  void add_own_arguments(argparse::Parser& parser) const override {
    // One class serves both registered names, so the name decides whether the command line takes
    // locations.
    if (get_name() == "fakeloc") parser.add_argument({"locations"}).nargs(argparse::Nargs::zero_or_more);
  }
};

struct Output {
  int status;
  std::string out;
  std::string err;
};

class MainRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry outlives a test, so from the second test on add() is given names that it
    // already holds.
    get_discovered_plugins();
    action_registry().add("fake", [] { return std::make_unique<FakeAction>("fake"); });
    action_registry().add("fakeloc", [] { return std::make_unique<FakeAction>("fakeloc"); });
    script() = FakeScript{};
    saved_verbosity_ = Log.verbosity;
    saved_term_verbosity_ = Log.term_verbosity;
    saved_termverbset_ = Log.termverbset;
    // umask() can't be read without setting it, so a mask is set for a moment and the old one put
    // back at once.
    saved_umask_ = ::umask(022);
    ::umask(saved_umask_);
    // Copied, because a later setenv() may invalidate the pointer. It stays empty when the
    // variable is unset, so TearDown() can tell that from an empty value.
    if (const char* tmp = std::getenv("TMPDIR")) saved_tmpdir_ = tmp;
  }
  void TearDown() override {
    Log.verbosity = saved_verbosity_;
    Log.term_verbosity = saved_term_verbosity_;
    Log.termverbset = saved_termverbset_;
    ::umask(saved_umask_);
    // Handlers installed by a set-up step belong to the process and would otherwise last into the
    // next test.
    restore_signal_handlers();
    if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  static Output run(const std::vector<std::string>& args) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Output o{};
    // An exception has to end both captures before it travels on, as googletest aborts when a
    // stream is captured twice at once. The rethrow lets EXPECT_THROW see it.
    try {
      o.status = main_run(args);
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      ::testing::internal::GetCapturedStderr();
      throw;
    }
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
  }

  testing::ScopedGlobals globals_;
  int saved_verbosity_ = 3;
  int saved_term_verbosity_ = 3;
  bool saved_termverbset_ = false;
  mode_t saved_umask_ = 022;
  std::optional<std::string> saved_tmpdir_;
};

TEST_F(MainRunTest, StepsRunInOrderAndTheFirstFailureEndsThem) {
  // The calls expected for a failure in each step. After a failed pre_check nothing else runs, not
  // even cleanup; from connect on, cleanup follows. A failing check, for example, gives pre_check,
  // connect, check, cleanup, with setup and run left out.
  const struct {
    const char* failing;  // step whose result has the error bit
    std::vector<std::string> calls;
  } cases[] = {
      {"pre_check", {"pre_check"}},
      {"connect", {"pre_check", "connect", "cleanup"}},
      {"check", {"pre_check", "connect", "check", "cleanup"}},
      {"setup", {"pre_check", "connect", "check", "setup", "cleanup"}},
      {"run", {"pre_check", "connect", "check", "setup", "run", "cleanup"}},
  };
  for (const auto& c : cases) {
    script() = FakeScript{};
    // Two bits, to show that the status comes through whole. With the file bit set, the missing
    // file summary below also means that it was held back and not that there was nothing to
    // report.
    const int failure = RET_CODE_ERR | RET_CODE_FILE_ERR;
    // A std::string makes the comparisons below compare text; two char pointers would compare
    // addresses.
    const std::string step = c.failing;
    if (step == "pre_check") script().pre_check = failure;
    if (step == "connect") script().conn_status = failure;
    if (step == "check") script().check = failure;
    if (step == "setup") script().setup = failure;
    if (step == "run") script().run = failure;
    Output o = run({"fake"});
    EXPECT_EQ(o.status, failure) << step;
    EXPECT_EQ(script().calls, c.calls) << step;
    EXPECT_THAT(o.err, HasSubstr("ERROR: Action fake failed on step " + step + "\n")) << step;
    // A failed action gives no summaries of warnings.
    EXPECT_THAT(o.err, Not(HasSubstr("failed on one or more files"))) << step;
  }
}

TEST_F(MainRunTest, ResultsAreOredAndWarningsSummarised) {
  // Warning bits don't end the sequence: check and run warn differently, all six steps still run,
  // and the status carries both bits, each with its own summary line.
  script().check = RET_CODE_WARN;
  script().run = RET_CODE_FILE_WARN;
  Output o = run({"fake"});
  EXPECT_EQ(o.status, RET_CODE_WARN | RET_CODE_FILE_WARN);
  EXPECT_THAT(script().calls, ElementsAre("pre_check", "connect", "check", "setup", "run", "cleanup"));
  EXPECT_THAT(o.err, HasSubstr("WARNING: Action fake emitted warnings, see previous messages for details\n"));
  EXPECT_THAT(o.err, HasSubstr("WARNING: Action fake emitted a warning on one or more files, see previous messages "
                               "for details\n"));
  EXPECT_THAT(o.err, Not(HasSubstr("failed on one or more files")));

  // A repository that could not be left cleanly (its lock not released) warns too.
  script() = FakeScript{};
  // This result arrives during cleanup, the last step, so main_run() has to take the final status
  // after cleanup and not after run.
  script().exit = RET_CODE_WARN;
  o = run({"fake"});
  EXPECT_EQ(o.status, RET_CODE_WARN);
  EXPECT_THAT(o.err, HasSubstr("WARNING: Action fake emitted warnings"));

  // With no bit set there are no summaries, and stderr must stay empty: one stray message at the
  // default verbosity fails this.
  script() = FakeScript{};
  o = run({"fake"});
  EXPECT_EQ(o.status, RET_CODE_OK);
  EXPECT_EQ(o.err, "");
}

TEST_F(MainRunTest, CleanupRunsWhenAStepThrows) {
  script().run_throws = FakeScript::Throw::runtime;
  // The exception leaves main_run() unchanged, but cleanup must have run on its way out.
  EXPECT_THROW(run({"fake"}), std::runtime_error);
  EXPECT_EQ(script().calls.back(), "cleanup");

  script() = FakeScript{};
  script().run_throws = FakeScript::Throw::fatal;
  Output o = run({"fake"});
  // The code given to log_fatal() becomes the status, and no exception gets out.
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(script().calls.back(), "cleanup");
  EXPECT_THAT(o.err, HasSubstr("Fatal Error: the run gave up\n"));
}

// Three things are wrong at once: the action name, the temporary directory and locations without a
// security class. All three messages must come from one call, so the base check can't return at
// the first problem. It is called directly because main_run() would pick the action by its name.
TEST_F(MainRunTest, BasePreCheckReportsEveryProblem) {
  FakeAction action("fake");
  argparse::ParsedArgs values;
  values.set("action", std::string("other"));
  values.set("tempdir", std::string("/nonexistent/tmp"));
  values.set("locations", std::vector<std::string>{"/a"});
  action.set_values(values);
  ::testing::internal::CaptureStderr();
  const int ret = action.pre_check();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ret, RET_CODE_ERR);
  EXPECT_THAT(err, HasSubstr("Action value 'other' doesn't fit name of action class 'fake'."));
  EXPECT_THAT(err, HasSubstr("Temporary directory '/nonexistent/tmp' doesn't exist."));
  EXPECT_THAT(err, HasSubstr("Action 'fake' must have a security class to handle locations"));

  // The direct call above has already recorded a pre_check; without the reset the list below would
  // hold two.
  script() = FakeScript{};
  Output o = run({"fakeloc", "/a"});
  EXPECT_EQ(o.status, RET_CODE_ERR);
  EXPECT_THAT(script().calls, ElementsAre("pre_check"));
  EXPECT_THAT(o.err, HasSubstr("Action 'fakeloc' must have a security class to handle locations"));
}

TEST_F(MainRunTest, UsageErrorsAndHelpEndBeforeAnyStep) {
  // With --no-new the word "backup" counts as a location, as the message shows: three are given
  // where two are wanted.
  Output o = run({"--no-new", "backup", "/src", "/repo"});
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.err, HasSubstr("tarnwick: error: Action backup requires 2 location(s) instead of "
                               "['backup', '/src', '/repo'].\n"));
  o = run({"fake", "--bogus"});
  EXPECT_EQ(o.status, 2);
  // Neither the wrong count nor the unknown option may get as far as a step.
  EXPECT_TRUE(script().calls.empty());
  o = run({"fake", "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, HasSubstr("usage: tarnwick fake"));
  for (const char* flag : {"-V", "--version"}) {
    o = run({flag});
    EXPECT_EQ(o.status, 0);
    // The version line must be the whole of stdout, so the comparison is exact and not a substring
    // match.
    EXPECT_EQ(o.out, "tarnwick " + engine_version() + "\n");
  }
}

TEST_F(MainRunTest, FatalErrorsEndWithTheirCode) {
  // 300 is a well-formed number outside 200 to 201, so it is refused with a fatal error and status
  // 1, not with the usage status 2.
  Output o = run({"--api-version", "300", "fake"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("Fatal Error: API version 300 must be between 200 and 201.\n"));
  EXPECT_TRUE(script().calls.empty());
}

TEST_F(MainRunTest, GlobalOptionsAreStoredForEveryLaterServer) {
  // Emptied first, so that the list compared below holds just what this run records.
  globals().changed_settings.clear();
  Output o = run({"--api-version", "201", "--current-time", "10000", "--chars-to-quote", "A-Z", "--no-fsync",
                  "--null-separator", "-v", "4", "--terminal-verbosity", "2", "fake"});
  ASSERT_EQ(o.status, 0) << o.err;
  const Globals& g = globals();
  EXPECT_EQ(g.get_api_version(), 201);
  EXPECT_EQ(g.current_time, 10000.0);
  EXPECT_EQ(g.chars_to_quote, "A-Z");
  EXPECT_FALSE(g.do_fsync);
  EXPECT_EQ(g.null_separator, true);
  // No pattern was given on this command line, so the default is stored.
  EXPECT_EQ(g.no_compression_regexp_string, DEFAULT_NOT_COMPRESSED_REGEXP);
  EXPECT_EQ(Log.verbosity, 4);
  EXPECT_EQ(Log.term_verbosity, 2);
  // The order counts here and is that of storing, not of the command line: --current-time comes
  // second there and fifth here. The compression pattern and the timestamp setting are listed
  // although neither was given, while the API version is not listed.
  EXPECT_THAT(g.changed_settings, ElementsAre("no_compression_regexp_string", "null_separator",
                                              "use_compatible_timestamps", "do_fsync", "current_time",
                                              "chars_to_quote"));
}

TEST_F(MainRunTest, ActionSpecificOptionsAreStoredForTheirActionsOnly) {
  // Backup and restore carry the file-system options; the backup of a missing source fails
  // its check after the options were stored.
  globals().changed_settings.clear();
  Output o = run({"backup", "--no-acls", "--no-compression", "--not-compressed-regexp", ".*\\.x$",
                  "--print-statistics", "/src", "/repo"});
  EXPECT_EQ(o.status, RET_CODE_ERR);
  const Globals& g = globals();
  // One option, --no-acls, turns off both kinds of ACL; the extended attributes below keep their
  // default of true.
  EXPECT_EQ(g.acls_active, false);
  EXPECT_EQ(g.win_acls_active, false);
  EXPECT_EQ(g.eas_active, true);
  EXPECT_EQ(g.compression, 0);
  EXPECT_EQ(g.no_compression_regexp_string, ".*\\.x$");
  EXPECT_EQ(g.print_statistics, true);
  EXPECT_THAT(o.err, HasSubstr("Action backup failed on step check"));
  EXPECT_THAT(g.changed_settings, Not(::testing::Contains("server")));

  // The server action would serve on this process's standard input: only its options are
  // stored here.
  globals() = Globals();
  parse_cmdlineoptions_compat200(parse({"--no-new", "-s"}, "tarnwick test", get_discovered_plugins()));
  EXPECT_EQ(globals().server, true);
  EXPECT_THAT(globals().changed_settings, Not(::testing::Contains("server")));
  // Unset, not false: the server's options include no ACL choice, so nothing was stored in the
  // fresh globals. For the backup above the same field was false.
  EXPECT_EQ(globals().acls_active, std::nullopt);
}

TEST_F(MainRunTest, InfoPrintsTheRuntimeInformationAsYaml) {
  Output o = run({"info"});
  ASSERT_EQ(o.status, 0) << o.err;
  // rfind() from position 0 can match only at the start, which makes this a starts-with test. The
  // next line checks the last four characters, the YAML end marker with its newline.
  EXPECT_EQ(o.out.rfind("---\n", 0), 0u);
  EXPECT_EQ(o.out.substr(o.out.size() - 4), "...\n");
  YAML::Node doc = YAML::Load(o.out);
  for (const char* section : {"exec", "runtime", "system"}) EXPECT_TRUE(doc[section].IsMap()) << section;
  EXPECT_EQ(doc["exec"]["version"].as<std::string>(), engine_version());
  EXPECT_EQ(doc["exec"]["api_version"]["min"].as<int>(), 200);
  // Index 0 is taken by the program, so the first argument is at 1.
  EXPECT_EQ(doc["exec"]["argv"][1].as<std::string>(), "info");
  EXPECT_EQ(doc["exec"]["parsed"]["action"].as<std::string>(), "info");
  EXPECT_EQ(doc["exec"]["parsed"]["verbosity"].as<int>(), 3);
  EXPECT_TRUE(doc["system"]["platform"].IsScalar());
}

TEST_F(MainRunTest, DebugVerbosityLogsTheRuntimeInformation) {
  Output o = run({"-v", "8", "fake"});
  ASSERT_EQ(o.status, 0) << o.err;
  // This is read from stdout, whereas the warnings and errors in the other tests are read from
  // stderr.
  EXPECT_THAT(o.out, HasSubstr("Runtime information =>"));
  EXPECT_THAT(o.out, HasSubstr("Cleaning up"));
}

TEST_F(MainRunTest, TestActionNeedsRemoteLocations) {
  // One local location is enough to refuse the action, and just that one is named. The failure
  // comes in pre_check, before connect, so the host is never contacted.
  Output o = run({"test", "/local", "host::/remote"});
  EXPECT_EQ(o.status, RET_CODE_ERR);
  EXPECT_THAT(o.err, HasSubstr("Only remote locations can be tested but location '/local' isn't remote"));
  EXPECT_THAT(o.err, Not(HasSubstr("'host::/remote' isn't remote")));
  EXPECT_THAT(o.err, HasSubstr("Action test failed on step pre_check"));
}

// The temporary directory holds for the whole process from the start, before any step.
TEST_F(MainRunTest, TempdirIsSetAtStartUp) {
  vantrel::testing::TempDir dir;
  script().check = RET_CODE_ERR;  // ends before the setup step
  run({"--tempdir", dir.path(), "fake"});
  // ASSERT, because the comparison below must not be made with a null pointer.
  ASSERT_NE(std::getenv("TMPDIR"), nullptr);
  EXPECT_EQ(std::getenv("TMPDIR"), dir.path());
}

TEST_F(MainRunTest, BaseSetupAppliesTheProcessSettings) {
  FakeAction action("fake");
  argparse::ParsedArgs values;
  values.set("action", std::string("fake"));
  values.set("current_time", std::int64_t{123456});
  action.set_values(values);
  globals().set_api_version(Value(201));
  // The qualified call goes past the override in FakeAction, which leaves the base set-up out.
  // This changes the real process; TearDown() puts the umask and the handlers back.
  EXPECT_EQ(action.BaseAction::setup(), RET_CODE_OK);
  EXPECT_EQ(globals().current_time, 123456.0);
  // umask() returns the mask it replaces, so asking for 077 and getting 077 shows that the set-up
  // had set it.
  EXPECT_EQ(::umask(077), 077);
  EXPECT_TRUE(signal_handlers_installed());
  EXPECT_NE(globals().client_conn, nullptr);
  // Without a remote location the client side is this process, so both names refer to the same
  // connection.
  EXPECT_EQ(globals().client_conn, globals().local_connection);
}

// Exposes the no-compression pattern step of the actions that compress.
class CompressingAction : public FakeAction {
 public:
  CompressingAction() : FakeAction("fake") {}
  using BaseAction::set_no_compression_regexp;
};

TEST_F(MainRunTest, NoCompressionPatternIsCompiledAndShared) {
  CompressingAction action;
  argparse::ParsedArgs values;
  values.set("not_compressed_regexp", std::string(DEFAULT_NOT_COMPRESSED_REGEXP));
  action.set_values(values);
  // An existing setting would win, so it is cleared to let the option supply the pattern.
  globals().no_compression_regexp_string.reset();
  ASSERT_EQ(action.set_no_compression_regexp(), RET_CODE_OK);
  ASSERT_NE(globals().no_compression_regexp, nullptr);
  // The match ignores case and takes a path with directories. Just the last extension counts:
  // a.tar.gz matches, archive.gz.txt doesn't.
  EXPECT_TRUE(globals().no_compression_regexp->match("dir/Photo.JPG"));
  EXPECT_TRUE(globals().no_compression_regexp->match("a.tar.gz"));
  EXPECT_FALSE(globals().no_compression_regexp->match("notes.txt"));
  EXPECT_FALSE(globals().no_compression_regexp->match("archive.gz.txt"));

  // The stored setting wins over the option.
  globals().no_compression_regexp_string = "(unclosed";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(action.set_no_compression_regexp(), RET_CODE_ERR);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("No compression regular expression '(unclosed' doesn't compile"));
}

}  // namespace
}  // namespace vantrel::engine
