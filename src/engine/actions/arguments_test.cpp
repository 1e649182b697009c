/*
 * Runs whole command lines through the argument parser and checks which interface they reach, the
 * record they leave, or the status and text they stop with. A command line goes through parse_args
 * directly, through parse_quiet when the deprecation warning on standard error has to be caught,
 * or through parse_exit when help, version or a usage error is expected. The larger tests are
 * tables of arguments and expected results, with the arguments printed on failure to show which
 * row broke. The action list comes from plugin discovery, so the tests see the same actions as the
 * lookup that picks the interface.
 */
#include "engine/actions/arguments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "engine/actions/base_action.h"
#include "process.h"

namespace vantrel::engine {
namespace {

using argparse::OptionPair;
using argparse::ParsedArgs;
using argparse::ParserExit;
using ::testing::HasSubstr;
using ::testing::Not;

// The text passed in is the whole line that --version prints, program name included, which is why
// HelpTest can compare the output with it directly.
const char* const VERSION = "tarnwick 1.2.3";

ParsedArgs parse_args(const std::vector<std::string>& args) {
  return parse(args, VERSION, get_discovered_plugins());
}

// Help text with every run of white space made one space, so that wrapping does not matter.
std::string flat(const std::string& text) {
  // A run shrinks to one space but is not trimmed away: "a\n    b" becomes "a b", and a text
  // ending in a newline ends in a space. Expected strings have to allow for that.
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (space && !out.empty() && out.back() == ' ') continue;
    out += space ? ' ' : c;
  }
  return out;
}

// Parses args expecting a ParserExit; answers it.
ParserExit parse_exit(const std::vector<std::string>& args) {
  ::testing::internal::CaptureStderr();
  // The capture has to be ended on each way out of here, because googletest permits one standard
  // error capture at a time and aborts when a second is started.
  try {
    parse_args(args);
  } catch (ParserExit& e) {
    ::testing::internal::GetCapturedStderr();
    // Only the help side is flattened; e.err keeps its line breaks, so expected error texts must
    // match as they were written.
    e.out = flat(e.out);
    return e;
  }
  ::testing::internal::GetCapturedStderr();
  ADD_FAILURE() << "no ParserExit for " << ::testing::PrintToString(args);
  // Status -1 is neither 0 nor 2, so the caller's own status check fails too and the test carries
  // on instead of reading a missing result.
  return ParserExit(-1, "", "");
}

// Parses args quietly (the compatibility interface warns on standard error).
ParsedArgs parse_quiet(const std::vector<std::string>& args, std::string* err = nullptr) {
  ::testing::internal::CaptureStderr();
  ParsedArgs values;
  try {
    values = parse_args(args);
  } catch (...) {
    ::testing::internal::GetCapturedStderr();
    // The capture is released before rethrowing, so a parse that unexpectedly fails breaks its own
    // test and not the next one that captures. In this case err is left untouched.
    throw;
  }
  std::string captured = ::testing::internal::GetCapturedStderr();
  // The text is replaced, not appended, so one string can serve several parses and an empty result
  // means that the last one was silent.
  if (err) *err = captured;
  return values;
}

// The rows pin down precedence: "complete" and "@args" choose the current interface even beside
// --no-new, while an action name or --api-version gives way to it. The long --help and the short
// -h land in different interfaces, which HelpTest relies on to reach both help texts.
TEST(InterfaceChoiceTest, ChoosesTheCurrentInterfaceOnlyWhenAskedFor) {
  const struct {
    std::vector<std::string> args;
    bool current;
  } cases[] = {
      {{"backup", "/src", "/repo"}, true},
      {{"/src", "/repo"}, false},
      {{"--no-new", "/src", "/repo"}, false},
      {{"--no-new", "backup", "/src", "/repo"}, false},
      {{"--new", "/src", "/repo"}, true},
      {{"--no-new", "complete"}, true},
      {{"--no-new", "@args"}, true},
      {{"--api-version", "201", "/src", "/repo"}, true},
      {{"--no-new", "--api-version", "201"}, false},
      {{"--help"}, true},
      {{"-h"}, false},
      {{"--api-version=201", "/src", "/repo"}, false},  // whole words only
      {{"-b", "/src", "/backup-x"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(uses_new_interface(c.args, get_discovered_plugins()), c.current) << ::testing::PrintToString(c.args);
}

TEST(ParseTest, SelectionsKeepTheCommandLineOrder) {
  // Options with and without values are mixed, and max-file-size sits between two path options, so
  // grouping by kind or sorting by name would change the result. The pair's value is typed: "10"
  // has to arrive as a 64-bit integer, not as text.
  ParsedArgs v = parse_args({"backup", "--exclude", "/a", "--include-device-files", "--max-file-size", "10",
                             "--include", "/a/b", "/src", "/repo"});
  EXPECT_EQ(v.get_pairs("selections"),
            (std::vector<OptionPair>{{"exclude", std::string("/a")},
                                     {"include-device-files", true},
                                     {"max-file-size", std::int64_t{10}},
                                     {"include", std::string("/a/b")}}));
  EXPECT_EQ(v.get_list("locations"), (std::vector<std::string>{"/src", "/repo"}));
  // Without selection options the entry reads as none, not as an empty list, and callers have to
  // tell the two apart.
  EXPECT_TRUE(parse_args({"backup", "/src", "/repo"}).is_none("selections"));
  // The same through the compatibility interface.
  ParsedArgs old = parse_quiet({"--exclude", "**", "--include", "/a/b", "/src", "/repo"});
  EXPECT_EQ(old.get_pairs("selections"),
            (std::vector<OptionPair>{{"exclude", std::string("**")}, {"include", std::string("/a/b")}}));
}

TEST(ParseTest, DefaultsOfTheCurrentInterface) {
  ParsedArgs v = parse_args({"backup", "/src", "/repo"});
  EXPECT_EQ(v.get_string("action"), "backup");
  EXPECT_TRUE(v.get_bool("fsync"));
  EXPECT_TRUE(v.get_bool("ssh_compression"));
  EXPECT_TRUE(v.get_bool("compression"));
  EXPECT_FALSE(v.get_bool("print_statistics"));
  EXPECT_EQ(v.get_string("not_compressed_regexp"), DEFAULT_NOT_COMPRESSED_REGEXP);
  EXPECT_TRUE(v.is_none("api_version"));
  // An action that takes no locations still gets the list, empty.
  EXPECT_EQ(parse_args({"info"}).get_list("locations"), std::vector<std::string>{});
  EXPECT_EQ(parse_args({"list", "files", "/repo"}).get_string("at"), "now");
  EXPECT_FALSE(parse_args({"list", "increments", "/repo"}).get_bool("size"));
  EXPECT_EQ(parse_args({"server", "--restrict-path", "/r"}).get_string("restrict_mode"), "read-write");
}

TEST(ParseTest, VerbosityDefaultsFromTheEnvironment) {
  const char* old = std::getenv("TARNWICK_VERBOSITY");
  // The old value is copied because the pointer from getenv may stop being valid once setenv
  // changes the variable.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TARNWICK_VERBOSITY", "7", 1);
  EXPECT_EQ(parse_args({"info"}).get_int("verbosity"), 7);
  ::setenv("TARNWICK_VERBOSITY", "loud", 1);
  // Text that is not a number falls back to 3, the same as when the variable is unset, and does
  // not end the parse. The three results differ within one process, so the variable has to be read
  // again for each parse.
  EXPECT_EQ(parse_args({"info"}).get_int("verbosity"), 3);
  ::unsetenv("TARNWICK_VERBOSITY");
  EXPECT_EQ(parse_args({"info"}).get_int("verbosity"), 3);
  EXPECT_EQ(parse_args({"-v", "9", "info"}).get_int("verbosity"), 9);
  // With nothing saved, the unsetenv above has already put the environment back. The checks use
  // EXPECT, so a failed one does not skip this line.
  if (saved) ::setenv("TARNWICK_VERBOSITY", saved->c_str(), 1);
}

// Expected values after converting compatibility arguments: nullopt means "none".
using Expected = std::map<std::string, std::variant<std::monostate, bool, std::string>>;

void expect_values(const ParsedArgs& v, const Expected& expected, const std::string& context) {
  for (const auto& [key, want] : expected) {
    // ASSERT leaves just this helper, so a missing key ends the checks for one command line and
    // the caller's loop goes on with the next. It also keeps the getters below from being asked
    // for an absent key.
    ASSERT_TRUE(v.has(key)) << context << ": " << key;
    // The alternative held by the expected value selects the getter, so a row also states the
    // type: false is compared as a bool, "now" as a string, and monostate demands none.
    if (std::holds_alternative<std::monostate>(want)) EXPECT_TRUE(v.is_none(key)) << context << ": " << key;
    else if (auto b = std::get_if<bool>(&want)) EXPECT_EQ(v.get_bool(key), *b) << context << ": " << key;
    else EXPECT_EQ(v.get_string(key), std::get<std::string>(want)) << context << ": " << key;
  }
}

// No row holds a word that selects the current interface, so they are all converted from the old
// flags. For example, "-r 3D" gives at "3D" with increment false, while --restore gives at none
// with increment true, as its first location names the increment itself. In the last row the
// losing option contributes neither its path nor its mode.
TEST(Compat200Test, ActionFlagsBecomeTheCurrentForm) {
  const struct {
    std::vector<std::string> args;
    // A literal such as "backup" ends up in the string alternative because the standard variant
    // constructor rules out the pointer to bool conversion.
    Expected expected;
  } cases[] = {
      {{"/src", "/repo"}, {{"action", "backup"}}},
      {{"-b", "/src", "/repo"}, {{"action", "backup"}}},
      {{"--calculate-average", "a", "b", "c"}, {{"action", "calculate"}, {"method", "average"}}},
      {{"--check-destination-dir", "/repo"}, {{"action", "regress"}}},
      {{"--compare", "/src", "/repo"}, {{"action", "compare"}, {"method", "meta"}, {"at", "now"}}},
      {{"--compare-at-time", "1B", "/src", "/repo"}, {{"action", "compare"}, {"method", "meta"}, {"at", "1B"}}},
      {{"--compare-hash", "/src", "/repo"}, {{"action", "compare"}, {"method", "hash"}, {"at", "now"}}},
      {{"--compare-hash-at-time", "2D", "/s", "/r"}, {{"action", "compare"}, {"method", "hash"}, {"at", "2D"}}},
      {{"--compare-full", "/src", "/repo"}, {{"action", "compare"}, {"method", "full"}, {"at", "now"}}},
      {{"--compare-full-at-time", "3h", "/s", "/r"}, {{"action", "compare"}, {"method", "full"}, {"at", "3h"}}},
      {{"--list-at-time", "1D", "/repo"},
       {{"action", "list"}, {"entity", "files"}, {"at", "1D"}, {"changed_since", std::monostate{}}}},
      {{"--list-changed-since", "1D", "/repo"}, {{"action", "list"}, {"entity", "files"}, {"changed_since", "1D"}}},
      {{"-l", "/repo"}, {{"action", "list"}, {"entity", "increments"}, {"size", false}}},
      {{"--list-increment-sizes", "/repo"}, {{"action", "list"}, {"entity", "increments"}, {"size", true}}},
      {{"--remove-older-than", "1Y", "/repo"},
       {{"action", "remove"}, {"entity", "increments"}, {"older_than", "1Y"}, {"size", false}}},
      {{"-r", "3D", "/repo", "/target"}, {{"action", "restore"}, {"at", "3D"}, {"increment", false}}},
      {{"--restore", "/repo/inc", "/target"}, {{"action", "restore"}, {"at", std::monostate{}}, {"increment", true}}},
      {{"-s"}, {{"action", "server"}}},
      {{"--test-server", "host::/path"}, {{"action", "test"}}},
      {{"--verify", "/repo"}, {{"action", "verify"}, {"at", "now"}}},
      {{"--verify-at-time", "5B", "/repo"}, {{"action", "verify"}, {"at", "5B"}}},
      {{"--ssh-no-compression", "/s", "/r"}, {{"ssh_compression", false}}},
      {{"--server", "--restrict-read-only", "/ro"}, {{"restrict_path", "/ro"}, {"restrict_mode", "read-only"}}},
      {{"--server", "--restrict-update-only", "/u"}, {{"restrict_path", "/u"}, {"restrict_mode", "update-only"}}},
      {{"--server", "--restrict", "/rw"}, {{"restrict_path", "/rw"}, {"restrict_mode", "read-write"}}},
      // An explicit --restrict-path wins over the deprecated options.
      {{"--server", "--restrict-path", "/p", "--restrict-read-only", "/ro"},
       {{"restrict_path", "/p"}, {"restrict_mode", "read-write"}}},
  };
  for (const auto& c : cases) {
    const std::string context = ::testing::PrintToString(c.args);
    ParsedArgs v = parse_quiet(c.args);
    expect_values(v, c.expected, context);
    // The old option names must be gone after conversion, so that later code cannot come to depend
    // on them.
    EXPECT_FALSE(v.has("compare_at_time") || v.has("backup_mode") || v.has("restore_as_of")) << context;
  }
}

TEST(Compat200Test, GivesTheSameValuesAsTheCurrentInterface) {
  ParsedArgs old = parse_quiet({"--compare-at-time", "1B", "/src", "/repo"});
  // This goes through parse_args without a capture, since the current interface prints no warning.
  // Just the keys listed below have to agree.
  ParsedArgs now = parse_args({"compare", "--method", "meta", "--at", "1B", "/src", "/repo"});
  for (const char* key : {"action", "method", "at", "locations", "selections", "verbosity", "fsync"})
    EXPECT_EQ(old.get(key), now.get(key)) << key;
}

// The comparison is exact, so other output on standard error would fail it as well. Silence comes
// about in two ways: --no-new with the old interface, and an action word that selects the current
// one.
TEST(Compat200Test, WarnsThatItIsDeprecatedUnlessNoNewIsGiven) {
  std::string err;
  parse_quiet({"/src", "/repo"}, &err);
  EXPECT_EQ(err, std::string(DEPRECATION_MESSAGE) + "\n");
  parse_quiet({"--no-new", "/src", "/repo"}, &err);
  EXPECT_EQ(err, "");
  parse_quiet({"backup", "/src", "/repo"}, &err);
  EXPECT_EQ(err, "");
}

// In the first row --no-new turns "backup" into a plain location, giving three where two are
// needed. "At least 1" is how a negative location count is reported, and "requires 1" a positive
// one. The prefix "tarnwick backup: error:" shows that an error found after the action word is
// reported under that action's name. For -v, 10 is refused while 9 is accepted in the verbosity
// test.
TEST(UsageErrorTest, EndWithStatusTwoAndAMessage) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--no-new", "backup", "/src", "/repo"},
       "tarnwick: error: Action backup requires 2 location(s) instead of ['backup', '/src', '/repo']."},
      {{"--calculate-average"}, "tarnwick: error: Action calculate requires at least 1 location(s) instead of []."},
      {{"--test-server"}, "Action test requires at least 1 location(s) instead of []."},
      {{"-s", "/x"}, "Action server requires 0 location(s) instead of ['/x']."},
      {{"--verify", "/a", "/b"}, "Action verify requires 1 location(s) instead of ['/a', '/b']."},
      {{"--compare", "--verify", "/a"}, "not allowed with argument"},
      {{"--new"}, "the following arguments are required: action"},
      {{"backup", "/src"}, "tarnwick backup: error: the following arguments are required"},
      {{"backup", "--bogus", "/src", "/repo"}, "unrecognized arguments: --bogus"},
      {{"list", "/repo"}, "invalid choice: '/repo'"},
      {{"list", "files", "--at", "1B", "--changed-since", "2B", "/repo"}, "not allowed with argument"},
      {{"remove", "increments", "/repo"}, "the following arguments are required: --older-than"},
      {{"restore", "--at", "1B", "--increment", "/repo", "/t"}, "not allowed with argument"},
      {{"-v", "10", "info"}, "argument -v/--verbosity: invalid choice: '10'"},
      {{"--api-version", "x", "info"}, "invalid int value: 'x'"},
      {{"compare", "--method", "quick", "/s", "/r"}, "invalid choice: 'quick'"},
      {{"server", "--restrict-mode", "all"}, "invalid choice: 'all'"},
      {{"backup", "--user-mapping-file", "/nonexistent/map", "/s", "/r"},
       "argument --user-mapping-file: can't open '/nonexistent/map'"},
      {{"@/nonexistent/args"}, "can't open '/nonexistent/args'"},
  };
  for (const auto& c : cases) {
    ParserExit e = parse_exit(c.args);
    EXPECT_EQ(e.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_THAT(e.err, HasSubstr(c.message)) << ::testing::PrintToString(c.args);
    // The usage text comes with the message, whichever interface or action refused the arguments.
    EXPECT_THAT(e.err, HasSubstr("usage: tarnwick")) << ::testing::PrintToString(c.args);
  }
}

TEST(HelpTest, BothInterfacesAndEveryActionHaveHelp) {
  ParserExit current = parse_exit({"--help"});
  EXPECT_EQ(current.status, 0);
  EXPECT_THAT(current.out, HasSubstr("local/remote mirror and incremental backup options:"));
  EXPECT_THAT(current.out, HasSubstr("possible actions:"));
  EXPECT_THAT(current.out, HasSubstr("call 'tarnwick <action> --help' for more information"));
  EXPECT_THAT(current.out, HasSubstr("(default: True)"));

  ParserExit compat = parse_exit({"-h"});
  EXPECT_EQ(compat.status, 0);
  EXPECT_THAT(compat.out, HasSubstr("(deprecated interface)"));
  EXPECT_THAT(compat.out, HasSubstr("--restrict-read-only"));
  EXPECT_THAT(compat.out, HasSubstr("--list-increment-sizes"));
  EXPECT_THAT(compat.out, HasSubstr("[sub] exclude/include files according to glob pattern (no default)"));
  EXPECT_THAT(compat.out, HasSubstr("this command line interface is deprecated"));

  // Going through the discovered plugins means a new action is covered without touching this test.
  for (const auto& [name, factory] : get_discovered_plugins()) {
    ParserExit e = parse_exit({name, "--help"});
    EXPECT_EQ(e.status, 0) << name;
    EXPECT_THAT(e.out, HasSubstr("usage: tarnwick " + name)) << name;
    // The help was flattened but the description was not, so a description containing a line break
    // or doubled spaces would fail here even when it is printed in full.
    EXPECT_THAT(e.out, HasSubstr(factory()->get_description())) << name;
  }
  ParserExit backup = parse_exit({"backup", "--help"});
  EXPECT_THAT(backup.out, HasSubstr("--max-file-size SIZE"));
  EXPECT_THAT(backup.out, HasSubstr("--user-mapping-file MAP_FILE"));
  // Checks that an action's help shows the option groups it takes and not the others.
  EXPECT_THAT(backup.out, Not(HasSubstr("--restrict-path")));
  ParserExit list = parse_exit({"list", "--help"});
  EXPECT_THAT(list.out, HasSubstr("possible entitys:"));

  ParserExit version = parse_exit({"--version"});
  EXPECT_EQ(version.status, 0);
  // --version does not select the current interface, so this passes through the compatibility one
  // and ends before locations are counted. The trailing space is what flat leaves of the white
  // space ending the text.
  EXPECT_EQ(version.out, std::string(VERSION) + " ");
}

TEST(ParseTest, AtFileArgumentsAreReadLineByLine) {
  vantrel::testing::TempDir dir;
  // A line is one argument, so "/a b" keeps its space and needs no quoting.
  vantrel::testing::write_file(dir / "args", "backup\n--exclude\n/a b\n");
  vantrel::testing::write_file(dir / "more", "--include-fifos\n/src\n/repo\n");
  // The two files are joined in order: the action comes from the first and the locations from the
  // second, and the selections continue across the boundary. The "@" alone picks the current
  // interface, as "backup" is not among the words given.
  ParsedArgs v = parse_args({"@" + (dir / "args"), "@" + (dir / "more")});
  EXPECT_EQ(v.get_string("action"), "backup");
  EXPECT_EQ(v.get_pairs("selections"),
            (std::vector<OptionPair>{{"exclude", std::string("/a b")}, {"include-fifos", true}}));
  EXPECT_EQ(v.get_list("locations"), (std::vector<std::string>{"/src", "/repo"}));
}

TEST(ParseTest, ParsedValuesBecomeADict) {
  ParsedArgs v = parse_args({"backup", "--exclude", "/a", "--max-file-size", "5", "/s", "/r"});
  Value d = parsed_to_value(v);
  ASSERT_TRUE(d.is<Dict>());
  const Value* sel = d.get<Dict>().find(Value("selections"));
  // The search answers a null pointer for an absent key, so this must stop the test before the
  // pointer is followed.
  ASSERT_NE(sel, nullptr);
  EXPECT_EQ(*sel, Value::list({Value::tuple({Value("exclude"), Value("/a")}),
                               Value::tuple({Value("max-file-size"), Value(5)})}));
  EXPECT_EQ(*d.get<Dict>().find(Value("locations")), Value::list({Value("/s"), Value("/r")}));
  // An option that was not given stays in the dict with the value none, so readers can look it up
  // without testing for its presence.
  EXPECT_TRUE(d.get<Dict>().find(Value("api_version"))->is_none());
}

}  // namespace
}  // namespace vantrel::engine
