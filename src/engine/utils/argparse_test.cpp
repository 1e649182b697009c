/*
 * Runs whole command lines through the parser and compares the values, error texts and help texts
 * that come out. Two builders define a client grammar and a larger engine grammar with nested
 * commands, while tests of single features define a small parser of their own. Lines that must
 * parse go mostly through check_cases, which compares values by destination name. Lines that must
 * end the parse go through exit_of, which hands back the thrown ParserExit with its status and
 * texts. Tests of help layout set COLUMNS, which the whole process shares, and leave it at 80.
 */
#include "engine/utils/argparse.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vantrel::argparse {
namespace {

using Strings = std::vector<std::string>;
using Pairs = std::vector<OptionPair>;

// The client's shape: global flags, a required command word, options per command.
Parser make_client_parser() {
  Parser p({.prog = "vantrel", .description = "Manage the backups of this computer."});
  p.add_argument({"-v", "--version"}).version("vantrel 1.2.3").help("show the version");
  p.add_argument({"-d", "--debug"}).flag().help("show all log records");
  // No command word at all is a usage error naming this dest: "the following arguments are
  // required: command".
  Subcommands cmds = p.add_subcommands({.dest = "command"});

  Parser& backup = cmds.add_parser("backup", {.help = "start a backup in foreground mode"});
  backup.add_argument({"--force"}).flag().help("force execution");

  Parser& include = cmds.add_parser("include", {.help = "include files to be backup"});
  include.add_argument({"pattern"}).nargs(Nargs::one_or_more).help("file pattern");

  Parser& restore = cmds.add_parser("restore", {.help = "restore data from backup"});
  restore.add_argument({"--restore-time"}).help("date time to be restored");
  restore.add_argument({"--force"}).flag();
  restore.add_argument({"pattern"}).nargs(Nargs::zero_or_more);

  Parser& schedule = cmds.add_parser("schedule", {.help = "create the scheduled task"});
  // The three options write to one dest, so the last one on the line wins: "--weekly --hourly"
  // gives 1 and the reverse order gives 168. The default is declared on one of them only and
  // serves the shared dest, so a bare "schedule" gives 24.
  schedule.add_argument({"--hourly"}).store_const(std::int64_t{1}).dest("schedule").default_value(24);
  schedule.add_argument({"--daily"}).store_const(std::int64_t{24}).dest("schedule");
  schedule.add_argument({"--weekly"}).store_const(std::int64_t{168}).dest("schedule");

  Parser& pause = cmds.add_parser("pause", {.help = "delay the backup"});
  pause.add_argument({"-d", "--delay"}).integer().default_value(24).help("number of hours");
  // Shares "delay" with the option above, so clearing is the same as a delay of 0. The -d here
  // does not clash with the global -d: the one before the command word is debug, the one after it
  // is the delay.
  pause.add_argument({"-c", "--clear"}).store_const(std::int64_t{0}).dest("delay");

  Parser& tarnwick = cmds.add_parser("tarnwick");
  // Takes the words after the command as they stand, options included. The parser has no help
  // text, which keeps it out of the command rows of the help, though its name still appears among
  // the choices.
  tarnwick.add_argument({"args"}).nargs(Nargs::remainder);
  return p;
}

// The engine's shape: common options, an action word, option groups shared by actions.
Parser make_engine_parser() {
  // Has no -h of its own because it only lends its arguments to an action, and that action already
  // answers -h.
  Parser selection({.add_help = false});
  auto sel = selection.add_argument_group("selection options");
  for (const char* kind : {"exclude", "include"}) {
    // Ordered options append a pair of option name and value to one shared list, so the order
    // across different options survives. "--exclude /a --include /b" gives {exclude, /a},
    // {include, /b}, which two separate dests could not express.
    sel.add_argument({std::string("--") + kind}).ordered().dest("selections").metavar("GLOB");
    // Takes no value; its pair carries true instead, as in {"include-device-files", true}.
    sel.add_argument({std::string("--") + kind + "-device-files"}).ordered_flag().dest("selections");
  }
  // The value is converted before it joins the list, so "10" is stored as the integer 10 and "1k"
  // is a usage error.
  sel.add_argument({"--max-file-size"}).ordered().integer().dest("selections").metavar("SIZE");

  Parser compression({.add_help = false});
  auto comp = compression.add_argument_group("compression options");
  comp.add_argument({"--compression"}).on_off(true).help("[sub] compress (or not) snapshot and diff files");

  Parser p({.prog = "tarnwick", .description = "local/remote mirror and incremental backup", .fromfile = true});
  p.add_argument({"--api-version"}).integer().help("[opt] integer to set the API version forcefully used");
  p.add_argument({"--force"}).flag();
  p.add_argument({"--fsync"}).on_off(true).help("[opt] do (or not) often sync the file system");
  p.add_argument({"--new"}).on_off(false).help("[opt] enforce (or not) the usage of the new parameters");
  // The value is stored as an integer while the choices are given as text; "12" converts well but
  // is still refused as an invalid choice.
  p.add_argument({"-v", "--verbosity"}).integer().default_value(3)
      .choices({"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"});
  p.add_argument({"-V", "--version"}).version("tarnwick 2.0.1");
  Subcommands actions = p.add_subcommands(
      {.title = "possible actions", .dest = "action",
       .help = "call '%(prog)s <action> --help' for more information"});

  // The two parents are locals that end with this function, so the returned parser relies on their
  // arguments having been copied into the action.
  Parser& backup = actions.add_parser("backup", {.help = "Backup a source directory.",
                                                 .parents = {&selection, &compression}});
  backup.add_argument({"locations"}).nargs(2);

  Parser& list = actions.add_parser("list", {.help = "List files or increments."});
  Subcommands entity = list.add_subcommands({.title = "possible entitys", .dest = "entity"});
  Parser& files = entity.add_parser("files", {.help = "list files"});
  // Giving both options is an error that names the later one first: "--at 1B --changed-since 2B"
  // reports --changed-since as not allowed with --at.
  auto when = files.add_mutually_exclusive_group();
  when.add_argument({"--changed-since"}).metavar("TIME");
  when.add_argument({"--at"}).metavar("TIME").default_value("now");
  files.add_argument({"locations"}).nargs(1);
  Parser& increments = entity.add_parser("increments", {.help = "list increments"});
  increments.add_argument({"--size"}).on_off(false);
  increments.add_argument({"locations"}).nargs(1);

  Parser& remove = actions.add_parser("remove", {.help = "Remove old increments."});
  // Uses the dest "entity" just as the list action does. One command line enters only one action,
  // so the two never compete for it.
  Subcommands rentity = remove.add_subcommands({.dest = "entity"});
  Parser& rinc = rentity.add_parser("increments");
  rinc.add_argument({"--older-than"}).required();
  rinc.add_argument({"locations"}).nargs(1);

  Parser& complete = actions.add_parser("complete", {.help = "Output possible options."});
  // The value may itself be negative: in "--cword -1" the second word is read as a number and not
  // as an option.
  complete.add_argument({"--cword"}).integer().default_value(-1);
  complete.add_argument({"words"}).nargs(Nargs::zero_or_more);
  return p;
}

// One command line with the values it must yield. Only the listed dests are compared, so a row
// names what it is about and leaves the rest open.
struct Case {
  Strings args;
  std::map<std::string, Value> expected;
};

// An unexpected exit is caught per row and the loop goes on. A missing dest is different:
// ASSERT_TRUE returns from this helper, which skips the remaining rows but not the rest of the
// calling test.
void check_cases(const Parser& p, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    try {
      ParsedArgs r = p.parse_args(c.args);
      for (const auto& [dest, v] : c.expected) {
        ASSERT_TRUE(r.has(dest)) << label << dest;
        EXPECT_EQ(r.get(dest), v) << label << dest;
      }
    } catch (const ParserExit& e) {
      ADD_FAILURE() << label << "exited " << e.status << ": " << e.err;
    }
  }
}

// Collapses runs of blanks and line breaks, to compare wrapped help texts.
std::string squash(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool blank = c == ' ' || c == '\n';
    // A blank is dropped only when the output already ends in one, so "a\n    b" becomes "a b". A
    // run at the very start still leaves one blank, because the output is empty then.
    if (blank && !out.empty() && out.back() == ' ') continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// Returns the exit by value so that callers can inspect it after the catch. If parsing succeeds,
// the failure is recorded here and the returned status of -1 matches neither of the statuses the
// tests expect, 0 and 2.
ParserExit exit_of(const Parser& p, const Strings& args) {
  try {
    p.parse_args(args);
  } catch (const ParserExit& e) {
    return e;
  }
  ADD_FAILURE() << "no exit";
  return ParserExit(-1, "", "");
}

// A scratch folder removed with its content at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place with a unique suffix, so it needs a
    // writable buffer and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "argp-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // file before the path is returned. The string is written by its length, which lets embedded
    // NUL bytes through.
    std::ofstream(p) << content;
    return p;
  }
  // Gives the tests a path that exists but cannot be read as an argument file.
  std::string mkdir(const std::string& name) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directory(p);
    return p;
  }

 private:
  std::string path_;
};

// Covers the ways to spell a value ("-d 3", "-d3", "--delay=0"), prefixes such as "--week", and
// "--". Only the first "--" is dropped: "tarnwick -- -- x" yields "--" and "x". An option that was
// not given is still present with an empty Value, and its dest has underscores for dashes, as in
// restore_time.
TEST(ArgparseClientTest, ParsesCommandShapes) {
  const Parser p = make_client_parser();
  check_cases(p, {
      {{"backup"}, {{"command", "backup"}, {"force", false}, {"debug", false}}},
      {{"-d", "backup", "--force"}, {{"debug", true}, {"force", true}}},
      {{"pause"}, {{"command", "pause"}, {"delay", std::int64_t{24}}}},
      {{"pause", "-d", "3"}, {{"delay", std::int64_t{3}}}},
      {{"pause", "-d3"}, {{"delay", std::int64_t{3}}}},
      {{"pause", "--delay=0"}, {{"delay", std::int64_t{0}}}},
      {{"pause", "-c"}, {{"delay", std::int64_t{0}}}},
      {{"-d", "pause", "-d", "5"}, {{"debug", true}, {"delay", std::int64_t{5}}}},
      {{"schedule"}, {{"schedule", std::int64_t{24}}}},
      {{"schedule", "--weekly", "--hourly"}, {{"schedule", std::int64_t{1}}}},
      {{"schedule", "--hourly", "--weekly"}, {{"schedule", std::int64_t{168}}}},
      {{"schedule", "--week"}, {{"schedule", std::int64_t{168}}}},
      {{"include", "a", "b"}, {{"pattern", Strings{"a", "b"}}}},
      {{"include", "--", "-x"}, {{"pattern", Strings{"-x"}}}},
      {{"restore"}, {{"pattern", Strings{}}, {"restore_time", Value{}}}},
      {{"restore", "a", "--force", "b", "--restore-time", "3D"},
       {{"pattern", Strings{"a", "b"}}, {"force", true}, {"restore_time", "3D"}}},
      {{"tarnwick", "--", "--version"}, {{"args", Strings{"--version"}}}},
      {{"tarnwick", "--", "backup", "-v", "9", "--", "/a"},
       {{"args", Strings{"backup", "-v", "9", "--", "/a"}}}},
      {{"tarnwick", "--", "--", "x"}, {{"args", Strings{"--", "x"}}}},
      {{"tarnwick", "backup", "--force"}, {{"args", Strings{"backup", "--force"}}}},
      {{"tarnwick"}, {{"args", Strings{}}}},
  });
}

// Negated options can be shortened too: "--no-fs" sets fsync to false. A shortened ordered option
// is recorded under its full name, so "--exclude-dev" becomes "exclude-device-files". In the last
// row "@x" follows "--" and stays a plain word, although this parser reads argument files.
TEST(ArgparseEngineTest, ParsesCommonOptionsAndActions) {
  const Parser p = make_engine_parser();
  check_cases(p, {
      {{"-v", "5", "--no-fsync", "backup", "/s", "/r"},
       {{"verbosity", std::int64_t{5}}, {"fsync", false}, {"new", false}, {"action", "backup"},
        {"locations", Strings{"/s", "/r"}}, {"selections", Value{}}, {"compression", true}}},
      {{"--new", "--api-version", "201", "backup", "--no-compression", "/s", "/r"},
       {{"new", true}, {"api_version", std::int64_t{201}}, {"compression", false}}},
      {{"--fs", "backup", "/s", "/r"}, {{"fsync", true}}},
      {{"--no-fs", "backup", "/s", "/r"}, {{"fsync", false}}},
      {{"backup", "--exclude", "/a", "--include-device-files", "--max-file-size", "10", "/s", "/r"},
       {{"selections", Pairs{{"exclude", "/a"}, {"include-device-files", true},
                             {"max-file-size", std::int64_t{10}}}}}},
      {{"backup", "--exclude", "**", "--include=/a/b", "--exclude-dev", "/s", "/r"},
       {{"selections", Pairs{{"exclude", "**"}, {"include", "/a/b"},
                             {"exclude-device-files", true}}}}},
      {{"list", "files", "--at", "3D", "/repo"},
       {{"action", "list"}, {"entity", "files"}, {"at", "3D"}, {"changed_since", Value{}},
        {"locations", Strings{"/repo"}}}},
      {{"list", "files", "/repo"}, {{"at", "now"}}},
      {{"list", "increments", "--size", "/repo"}, {{"entity", "increments"}, {"size", true}}},
      {{"remove", "increments", "--older-than", "1B", "/repo"}, {{"older_than", "1B"}}},
      {{"complete", "--cword", "-1", "--", "tarnwick", "--new", "@x"},
       {{"cword", std::int64_t{-1}}, {"words", Strings{"tarnwick", "--new", "@x"}}}},
  });
}

TEST(ArgparseEngineTest, ExpandsArgumentFiles) {
  TempDir dir;
  std::string inner = dir.write("inner", "/repo\n");
  // Each line is one argument, without shell splitting. This content reads as --no-fsync, backup,
  // --exclude, "/a b", /src and then the lines of the inner file. The "\r" must go with the line
  // end, and the empty line must vanish, or it would count as a third location.
  std::string outer = dir.write("outer", "--no-fsync\r\nbackup\n\n--exclude\n/a b\n/src\n@" + inner + "\n");
  const Parser p = make_engine_parser();
  ParsedArgs r = p.parse_args({"@" + outer});
  EXPECT_FALSE(r.get_bool("fsync"));
  EXPECT_EQ(r.get_list("locations"), (Strings{"/src", "/repo"}));
  EXPECT_EQ(r.get_pairs("selections"), (Pairs{{"exclude", "/a b"}}));

  // Creates "x" and then asks for "x.missing" beside it, a name that cannot exist in the fresh
  // folder.
  ParserExit e = exit_of(p, {"@" + dir.write("x", "") + ".missing"});
  EXPECT_EQ(e.status, 2);
  EXPECT_NE(e.err.find("tarnwick: error: can't open '"), std::string::npos) << e.err;

  // Only parsers that enable it read argument files.
  e = exit_of(make_client_parser(), {"@" + outer});
  // Without that setting the word is taken literally, here as the command name.
  EXPECT_NE(e.err.find("invalid choice: '@"), std::string::npos) << e.err;
}

TEST(ArgparseEngineTest, UnreadableArgumentFilesAreUsageErrors) {
  TempDir dir;
  const std::string sub = dir.mkdir("sub");
  // The explicit length carries the content past the NUL; built from the bare literal, the string
  // would end at "/sr".
  const std::string nul = dir.write("nul", std::string("backup\n/sr\0c\n/repo\n", 17));
  // Reaches the same directory through a nested file. The error must name the directory that
  // failed and not the outer file that mentions it.
  const std::string outer = dir.write("outer", "backup\n@" + sub + "\n");
  const struct {
    Strings args;
    std::string error;
  } cases[] = {
      {{"@" + sub}, "tarnwick: error: can't open '" + sub + "': Is a directory\n"},
      {{"--no-fsync", "@" + outer}, "tarnwick: error: can't open '" + sub + "': Is a directory\n"},
      {{"@" + nul}, "tarnwick: error: argument file '" + nul + "' contains a NUL byte\n"},
  };
  const Parser p = make_engine_parser();
  for (const auto& c : cases) {
    ParserExit e = exit_of(p, c.args);
    EXPECT_EQ(e.status, 2) << c.args.back();
    // Cuts off the usage text so that the rest can be compared exactly up to the final newline.
    // When the marker is missing, the whole text is compared, which shows it in the failure
    // message.
    const auto at = e.err.find("tarnwick: error:");
    EXPECT_EQ(at == std::string::npos ? e.err : e.err.substr(at), c.error);
  }
}

TEST(ArgparseTest, ConverterRunsWhileParsing) {
  TempDir dir;
  std::string map_file = dir.write("users", "alice:bob\n");
  Parser p({.prog = "prog"});
  // The converter replaces the path with the content of the file, so the parsed value is
  // "alice:bob\n". An ArgumentTypeError thrown here comes out as a usage error with status 2,
  // prefixed with the name of the option.
  p.add_argument({"--user-mapping-file"}).metavar("MAP_FILE").convert([](const std::string& path) {
    std::ifstream in(path);
    if (!in) throw ArgumentTypeError("can't open '" + path + "'");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Scalar(content);
  });
  EXPECT_EQ(p.parse_args({"--user-mapping-file", map_file}).get_string("user_mapping_file"),
            "alice:bob\n");
  // When the option is absent, the value stays none and is not an empty string.
  EXPECT_TRUE(p.parse_args({}).is_none("user_mapping_file"));
  ParserExit e = exit_of(p, {"--user-mapping-file", "/nonexistent/m"});
  EXPECT_EQ(e.status, 2);
  EXPECT_NE(e.err.find("prog: error: argument --user-mapping-file: can't open '/nonexistent/m'\n"),
            std::string::npos)
      << e.err;
}

// A command line that must fail. The message is matched as the beginning of the error line, so a
// long list of choices can be cut short, as in the verbosity row.
struct ErrorCase {
  Strings args;
  std::string usage_prog;  // the parser whose usage is shown
  std::string message;
};

// Some rows fix which of two mistakes is reported. "--bogus status" complains about the command
// and not the unknown option, and "-v 12 info" stops at the verbosity before looking at the
// action. In "pause -d --clear" a known option is not swallowed as the value of -d.
TEST(ArgparseErrorTest, UsageErrorsExitWithStatusTwo) {
  const Parser client = make_client_parser();
  const Parser engine = make_engine_parser();
  const std::vector<std::pair<const Parser*, ErrorCase>> cases = {
      {&client, {{}, "vantrel", "the following arguments are required: command"}},
      {&client, {{"--bogus", "status"}, "vantrel", "argument command: invalid choice: 'status'"}},
      {&client, {{"pause", "-x"}, "vantrel pause", "unrecognized arguments: -x"}},
      {&client, {{"pause", "-d", "abc"}, "vantrel pause", "argument -d/--delay: invalid int value: 'abc'"}},
      {&client, {{"pause", "-d"}, "vantrel pause", "argument -d/--delay: expected one argument"}},
      {&client, {{"pause", "-d", "--clear"}, "vantrel pause", "argument -d/--delay: expected one argument"}},
      {&client, {{"backup", "--force=yes"}, "vantrel backup", "argument --force: ignored explicit argument 'yes'"}},
      {&client, {{"include"}, "vantrel include", "the following arguments are required: pattern"}},
      {&client, {{"backup", "extra"}, "vantrel backup", "unrecognized arguments: extra"}},
      {&client, {{"sleep"}, "vantrel",
                 "argument command: invalid choice: 'sleep' (choose from 'backup', 'include', "
                 "'restore', 'schedule', 'pause', 'tarnwick')"}},
      {&engine, {{"-v", "12", "info"}, "tarnwick", "argument -v/--verbosity: invalid choice: '12' (choose from '0', '1'"}},
      {&engine, {{"--no-new"}, "tarnwick", "the following arguments are required: action"}},
      {&engine, {{"backup", "/s"}, "tarnwick backup", "the following arguments are required: locations"}},
      {&engine, {{"backup", "/s", "/r", "/x"}, "tarnwick backup", "unrecognized arguments: /x"}},
      {&engine, {{"backup", "--ex", "/a", "/s", "/r"}, "tarnwick backup",
                 "ambiguous option: --ex could match --exclude, --exclude-device-files"}},
      {&engine, {{"backup", "--max-file-size", "1k", "/s", "/r"}, "tarnwick backup",
                 "argument --max-file-size: invalid int value: '1k'"}},
      {&engine, {{"list", "files", "--at", "1B", "--changed-since", "2B", "/r"}, "tarnwick list files",
                 "argument --changed-since: not allowed with argument --at"}},
      {&engine, {{"list", "/r"}, "tarnwick list", "argument entity: invalid choice: '/r' (choose from 'files', 'increments')"}},
      {&engine, {{"list"}, "tarnwick list", "the following arguments are required: entity"}},
      {&engine, {{"remove", "increments", "/r"}, "tarnwick remove increments",
                 "the following arguments are required: --older-than"}},
  };
  for (const auto& [parser, c] : cases) {
    ParserExit e = exit_of(*parser, c.args);
    std::string label = c.message;
    EXPECT_EQ(e.status, 2) << label;
    EXPECT_TRUE(e.out.empty()) << label;
    // Searching backwards from position 0 can only match at the start. "usage: vantrel " would
    // also fit the usage of "vantrel pause"; the error line checked next tells the two apart,
    // since the colon follows the program name directly.
    EXPECT_EQ(e.err.rfind("usage: " + c.usage_prog + " ", 0), 0u) << e.err;
    std::string error_line = c.usage_prog + ": error: " + c.message;
    EXPECT_NE(e.err.find("\n" + error_line), std::string::npos) << e.err;
    EXPECT_EQ(e.err.back(), '\n') << label;
  }
}

// Each positional takes as much as it can while leaving enough for those after it. With "a b c d
// z", first takes a, second takes b, rest takes c and d, and z is held back for last. With "a z"
// only first and last get a word. Options in between do not disturb this, a lone "-" is an
// ordinary word, and "-5" after -n is its value.
TEST(ArgparseTest, PositionalsShareWordsLeftToRight) {
  Parser p({.prog = "prog"});
  p.add_argument({"first"});
  p.add_argument({"second"}).nargs(Nargs::optional).default_value("none given");
  p.add_argument({"rest"}).nargs(Nargs::zero_or_more);
  p.add_argument({"last"}).nargs(Nargs::one_or_more);
  p.add_argument({"--keep"}).store_false();
  p.add_argument({"-n"}).integer();
  check_cases(p, {
      {{"a", "z"}, {{"first", "a"}, {"second", "none given"}, {"rest", Strings{}},
                    {"last", Strings{"z"}}, {"keep", true}}},
      {{"a", "b", "z"}, {{"second", "b"}, {"rest", Strings{}}, {"last", Strings{"z"}}}},
      {{"a", "b", "c", "d", "z"}, {{"second", "b"}, {"rest", Strings{"c", "d"}}, {"last", Strings{"z"}}}},
      {{"a", "--keep", "-n", "-5", "-", "z"},
       {{"keep", false}, {"n", std::int64_t{-5}}, {"second", "-"}, {"last", Strings{"z"}}}},
      {{"-n-5", "a", "z"}, {{"n", std::int64_t{-5}}}},
  });
  // Only last is named, because second and rest may both stay empty.
  EXPECT_NE(exit_of(p, {"a"}).err.find("error: the following arguments are required: last\n"),
            std::string::npos);
}

TEST(ArgparseTest, AbbreviationOfAliasesAndOnOff) {
  Parser p({.prog = "prog"});
  // "--chars" is a prefix of both names, but they belong to one argument, so it is not ambiguous.
  // The dest comes from the first name.
  p.add_argument({"--chars-to-quote", "--chars-to-quote-override"});
  p.add_argument({"--sync"}).on_off(true);
  p.add_argument({"--syncing"}).flag();
  EXPECT_EQ(p.parse_args({"--chars", "ab"}).get_string("chars_to_quote"), "ab");
  // "--no-s" has a single match, --no-sync, because the plain flag --syncing has no negated form.
  EXPECT_FALSE(p.parse_args({"--no-s"}).get_bool("sync"));
  EXPECT_TRUE(p.parse_args({"--sync"}).get_bool("sync"));  // an exact name beats prefixes
  ParserExit e = exit_of(p, {"--syn"});
  EXPECT_NE(e.err.find("prog: error: ambiguous option: --syn could match --sync, --syncing\n"),
            std::string::npos) << e.err;
}

TEST(ArgparseTest, RequiredMutuallyExclusiveGroup) {
  Parser p({.prog = "prog"});
  // One of the two must be given. The usage shows this with round brackets in place of the square
  // ones around optional arguments.
  auto g = p.add_mutually_exclusive_group(Required::yes);
  g.add_argument({"--at"});
  g.add_argument({"--increment"}).flag();
  EXPECT_EQ(p.parse_args({"--increment"}).get_bool("increment"), true);
  ParserExit e = exit_of(p, {});
  EXPECT_NE(e.err.find("prog: error: one of the arguments --at --increment is required\n"),
            std::string::npos) << e.err;
  EXPECT_NE(p.format_usage().find("(--at AT | --increment)"), std::string::npos) << p.format_usage();
}

// Fixes the width first, because the expected texts below contain line breaks that depend on it.
TEST(ArgparseTest, HelpAndVersionExitWithStatusZero) {
  ::setenv("COLUMNS", "80", 1);
  const Parser client = make_client_parser();
  // The version ends the parse at once, so the missing command word is not reported.
  ParserExit v = exit_of(client, {"-v"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "vantrel 1.2.3\n");
  EXPECT_TRUE(v.err.empty());

  ParserExit h = exit_of(client, {"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_TRUE(h.err.empty());
  EXPECT_EQ(h.out.rfind("usage: vantrel [-h] [-v] [-d]\n"
                        "               {backup,include,restore,schedule,pause,tarnwick} ...\n"
                        "\nManage the backups of this computer.\n\npositional arguments:\n", 0), 0u)
      << h.out;
  EXPECT_NE(h.out.find("    pause               delay the backup\n"), std::string::npos) << h.out;
  // Looks for the indented row only; the name still stands in the braces of the usage line.
  EXPECT_EQ(h.out.find("    tarnwick "), std::string::npos) << "commands without help are not listed";
  EXPECT_NE(h.out.find("\noptions:\n  -h, --help            show this help message and exit\n"),
            std::string::npos) << h.out;

  ParserExit sub = exit_of(client, {"pause", "-h"});
  EXPECT_EQ(sub.out.rfind("usage: vantrel pause [-h] [-d DELAY] [-c]\n", 0), 0u) << sub.out;
  // The help column adapts to the longest entry: an indent of 2, the 17 characters of "-d, --delay
  // DELAY" and a gap of 2 put the text at column 21. In the main help it starts at 24.
  EXPECT_NE(sub.out.find("  -d, --delay DELAY  number of hours\n"), std::string::npos) << sub.out;

  const Parser engine = make_engine_parser();
  ParserExit ev = exit_of(engine, {"--force", "-V", "backup"});
  EXPECT_EQ(ev.out, "tarnwick 2.0.1\n");
  std::string eh = exit_of(engine, {"-h"}).out;
  EXPECT_NE(eh.find("[--fsync | --no-fsync]"), std::string::npos) << eh;
  // Compared with blanks collapsed, since the option names and the help text may stand on
  // different lines. The default is appended to the help of on/off options without being written
  // in it.
  EXPECT_NE(squash(eh).find(" --fsync, --no-fsync [opt] do (or not) often sync the file system "
                           "(default: True) --new"), std::string::npos) << eh;
  EXPECT_NE(squash(eh).find("the usage of the new parameters (default: False)"), std::string::npos) << eh;
  // "%(prog)s" in the help of the group has been replaced by the program name.
  EXPECT_NE(eh.find("\npossible actions:\n  {backup,list,remove,complete}\n"
                    "                        call 'tarnwick <action> --help' for more information\n"
                    "    backup              Backup a source directory.\n"),
            std::string::npos) << eh;
  std::string bh = exit_of(engine, {"backup", "-h"}).out;
  EXPECT_NE(bh.find("\nselection options:\n  --exclude GLOB\n"), std::string::npos) << bh;
  EXPECT_NE(bh.find("\ncompression options:\n  --compression, --no-compression\n"), std::string::npos) << bh;
}

TEST(ArgparseTest, HelpWrapsToColumns) {
  Parser p({.prog = "prog"});
  p.add_argument({"--long-option"}).metavar("LONG_METAVAR_NAME")
      .help("one two three four five six seven eight nine ten");
  ::setenv("COLUMNS", "50", 1);
  // The width is read during this call, so the variable can be set back to 80 right after it,
  // before a check can fail.
  std::string help = p.format_help();
  ::setenv("COLUMNS", "80", 1);
  std::istringstream lines(help);
  // Two columns are kept free: 50 - 2 = 48.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 48u) << line;
  // On one line the usage would take 17 + 33 = 50 characters, more than 48, so the option moves to
  // a line of its own under the first one.
  EXPECT_NE(help.find("usage: prog [-h]\n            [--long-option LONG_METAVAR_NAME]\n"),
            std::string::npos) << help;
  // The option is too long to share a line with its help, which starts below it at column 24 and
  // has 48 - 24 = 24 characters per line. "one two three four five" takes 23, and "six seven eight
  // nine ten" fills exactly 24.
  EXPECT_NE(help.find("  --long-option LONG_METAVAR_NAME\n"
                      "                        one two three four five\n"
                      "                        six seven eight nine ten\n"), std::string::npos) << help;
}

TEST(ArgparseTest, TranslatorReachesSubcommands) {
  Parser p = make_client_parser();
  // Receives the message templates with their placeholders still in them; the values are filled in
  // afterwards. It is set on the top parser once the commands exist and must still reach "pause".
  // Unknown templates have to come back unchanged, as the last line does.
  p.set_translator([](const std::string& msgid) {
    if (msgid == "usage: ") return std::string("utilisation : ");
    if (msgid == "%s: error: %s\n") return std::string("%s : erreur : %s\n");
    if (msgid == "argument %s: invalid int value: '%s'")
      return std::string("argument %s : entier invalide : « %s »");
    return msgid;
  });
  ParserExit e = exit_of(p, {"pause", "-d", "x"});
  EXPECT_EQ(e.err.rfind("utilisation : vantrel pause ", 0), 0u) << e.err;
  EXPECT_NE(e.err.find("\nvantrel pause : erreur : argument -d/--delay : entier invalide : « x »\n"),
            std::string::npos) << e.err;
}

// Separates three states: a value of another type throws logic_error, an unknown name throws
// out_of_range from get, and is_none is true for an unknown name too. Only has tells an absent
// dest from an empty one.
TEST(ArgparseTest, ParsedArgsAccessorsCheckTypes) {
  ParsedArgs r = make_client_parser().parse_args({"pause"});
  EXPECT_EQ(r.get_int("delay"), 24);
  EXPECT_EQ(r.get_opt_int("delay"), 24);
  EXPECT_THROW(r.get_string("delay"), std::logic_error);
  EXPECT_THROW(r.get("nothing"), std::out_of_range);
  EXPECT_TRUE(r.is_none("nothing"));
  EXPECT_FALSE(r.has("nothing"));
  EXPECT_EQ(r.get_opt_string("restore_time"), std::nullopt);  // dest of another command: absent
  // Emptying a value that held an integer makes the optional and list accessors return nothing
  // instead of throwing.
  r.set("delay", Value{});
  EXPECT_EQ(r.get_opt_int("delay"), std::nullopt);
  EXPECT_TRUE(r.get_pairs("delay").empty());
}

TEST(ArgparseTest, IntrospectionForCompletion) {
  const Parser engine = make_engine_parser();
  EXPECT_EQ(engine.subcommand_names(), (Strings{"backup", "list", "remove", "complete"}));
  const Parser* list = engine.subcommand("list");
  // Stops the test here, since the pointer is dereferenced next.
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->prog(), "tarnwick list");
  EXPECT_EQ(list->subcommand_names(), (Strings{"files", "increments"}));
  EXPECT_EQ(engine.subcommand("nothing"), nullptr);
  bool found_fsync = false;
  for (const auto& a : engine.arguments()) {
    if (a.dest == "fsync") {
      found_fsync = true;
      EXPECT_EQ(a.option_strings, (Strings{"--fsync", "--no-fsync"}));
      // Both spellings of an on/off option carry their meaning in the name, so no value word
      // follows them.
      EXPECT_FALSE(a.takes_value);
    }
    if (a.dest == "verbosity") {
      EXPECT_EQ(a.choices.size(), 10u);
    }
  }
  // Without this the loop would pass even if the argument were not listed at all.
  EXPECT_TRUE(found_fsync);
  // Arguments copied from a parent parser belong to each child independently.
  const Parser* backup = engine.subcommand("backup");
  // Held in a local so that begin() and end() belong to the same container.
  auto args = backup->arguments();
  EXPECT_TRUE(std::any_of(args.begin(), args.end(), [](const ArgumentInfo& a) {
    return a.option_strings == Strings{"--max-file-size"} && a.takes_value;
  }));
}

TEST(ArgparseTest, DefinitionMistakesAreLogicErrors) {
  Parser p({.prog = "prog"});
  p.add_argument({"--dup"});
  EXPECT_THROW(p.add_argument({"--dup"}), std::logic_error);
  // Taken already by the automatic help option.
  EXPECT_THROW(p.add_argument({"-h"}), std::logic_error);
  EXPECT_THROW(p.add_argument({"--x"}).nargs(2), std::logic_error);
  // A positional has no option string whose presence could switch a flag on.
  EXPECT_THROW(p.add_argument({"pos"}).flag(), std::logic_error);
}

}  // namespace
}  // namespace vantrel::argparse
