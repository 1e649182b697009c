/*
 * Parses the engine's command line in two interfaces: the current one with subcommands and the
 * deprecated one with action flags. parse() chooses between them from the raw words, builds the
 * matching parser and, for the deprecated one, rewrites the result into the current form and
 * checks the number of locations, so callers get an `action` value with its details either way.
 * The option groups are built once and shared through option_group_parser(). parsed_to_value()
 * turns the result into the engine's own dictionary.
 */
#include "engine/actions/arguments.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>

#include "engine/actions/base_action.h"

namespace vantrel::engine {

using argparse::Argument;
using argparse::ArgumentGroup;
using argparse::ParsedArgs;
using argparse::Parser;

const char* const DEPRECATION_MESSAGE =
    "WARNING: this command line interface is deprecated and will disappear, start using the new one as described "
    "with '--new --help'.";

namespace {

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty text is found at each position and the loop
// would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

const std::vector<std::string>& verbosity_choices() {
  static const std::vector<std::string> choices{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  return choices;
}

// TARNWICK_VERBOSITY when it holds an integer, else 3.
std::int64_t default_verbosity() {
  if (const char* env = std::getenv("TARNWICK_VERBOSITY")) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(env, &end, 10);
    // Rejects a text without digits (end == env), one with something behind the number such as
    // "5x", and a number too large for long, which strtol reports through errno. That is why errno
    // is cleared before the call.
    if (end != env && *end == '\0' && errno == 0) return v;
  }
  return 3;
}

// A mapping file must be readable while parsing; the value is its path.
argparse::Scalar readable_file(const std::string& path) {
  // The stream is opened only to test access and closes on return. A missing or unreadable file is
  // thus reported as a bad argument, before an action has started.
  std::ifstream in(path);
  if (!in) throw argparse::ArgumentTypeError("can't open '" + path + "': " + std::strerror(errno));
  return path;
}

// Options that both interfaces accept: get_parser_new() adds them to its main parser,
// get_parser_compat200() to a parent parser. The default verbosity is worked out on each call, so
// TARNWICK_VERBOSITY is read when a parser is built.
void add_common_options(Parser& p, const std::string& version_string) {
  p.add_argument({"--api-version"}).integer().help("[opt] integer to set the API version forcefully used");
  p.add_argument({"--current-time"}).integer().help("[opt] fake the current time in seconds (for testing)");
  p.add_argument({"--force"}).flag().help("[opt] force action (caution, the result might be dangerous)");
  p.add_argument({"--fsync"})
      .on_off(true)
      .help("[opt] do (or not) often sync the file system (_not_ doing it is faster but can be dangerous)");
  p.add_argument({"--null-separator"}).flag().help("[opt] use null instead of newline in input and output files");
  // The choice of interface is made from the raw words before this option is parsed; declaring it
  // here lets either parser accept the word.
  p.add_argument({"--new"}).on_off(false).help("[opt] enforce (or not) the usage of the new parameters");
  p.add_argument({"--chars-to-quote", "--override-chars-to-quote"})
      .metavar("CHARS")
      .help("[opt] string of characters to quote for safe storing");
  p.add_argument({"--parsable-output"}).flag().help("[opt] output in computer parsable format");
  p.add_argument({"--remote-schema"}).help("[opt] alternative command to call remotely tarnwick");
  p.add_argument({"--remote-tempdir"})
      .metavar("DIR_PATH")
      .help("[opt] use path as temporary directory on the remote side");
  p.add_argument({"--ssh-compression"})
      .on_off(true)
      .help("[opt] use SSH without compression with default remote-schema");
  p.add_argument({"--tempdir"}).metavar("DIR_PATH").help("[opt] use given path as temporary directory");
  p.add_argument({"--terminal-verbosity"})
      .integer()
      .choices(verbosity_choices())
      .metavar("[0-9]")
      .help("[opt] verbosity on the terminal, default given by --verbosity");
  p.add_argument({"--use-compatible-timestamps"})
      .flag()
      .help("[opt] use hyphen '-' instead of colon ':' to represent time");
  p.add_argument({"-v", "--verbosity"})
      .integer()
      .choices(verbosity_choices())
      .metavar("[0-9]")
      .default_value(default_verbosity())
      .help("[opt] overall verbosity on terminal and in logfiles (default is 3)");
  p.add_argument({"-V", "--version"}).version(version_string).help("[opt] output the tarnwick version and exit");
}

// --- option groups -------------------------------------------------------------------------

Parser group_parser() { return Parser({.add_help = false}); }

Parser make_compat200_group() {
  Parser p = group_parser();
  ArgumentGroup g = p.add_argument_group("deprecated options");
  // At most one of the three can be given, so convert_compat200() finds no more than one path to
  // carry over into restrict_path and restrict_mode.
  ArgumentGroup restrict = g.add_mutually_exclusive_group();
  restrict.add_argument({"--restrict"})
      .metavar("DIR_PATH")
      .help("[deprecated] restrict remote access to given path, in read-write mode");
  restrict.add_argument({"--restrict-read-only"})
      .metavar("DIR_PATH")
      .help("[deprecated] restrict remote access to given path, in read-only mode");
  restrict.add_argument({"--restrict-update-only"})
      .metavar("DIR_PATH")
      .help("[deprecated] restrict remote access to given path, in backup update mode");
  g.add_argument({"--ssh-no-compression"})
      .flag()
      .help("[deprecated] use SSH without compression with default remote-schema");
  return p;
}

Parser make_creation_group() {
  Parser p = group_parser();
  ArgumentGroup g = p.add_argument_group("creation options");
  g.add_argument({"--create-full-path"}).flag().help("[sub] create full necessary path to backup repository");
  return p;
}

Parser make_compression_group() {
  Parser p = group_parser();
  ArgumentGroup g = p.add_argument_group("compression options");
  g.add_argument({"--compression"}).on_off(true).help("[sub] compress (or not) snapshot and diff files");
  g.add_argument({"--not-compressed-regexp", "--no-compression-regexp"})
      .metavar("REGEXP")
      .default_value(std::string(DEFAULT_NOT_COMPRESSED_REGEXP))
      .help("[sub] regexp to select files not being compressed");
  return p;
}

Parser make_filesystem_group() {
  Parser p = group_parser();
  ArgumentGroup g = p.add_argument_group("file system options");
  g.add_argument({"--acls"}).on_off(true).help("[sub] handle (or not) Access Control Lists");
  g.add_argument({"--carbonfile"}).on_off(true).help("[sub] handle (or not) carbon files on MacOS X");
  g.add_argument({"--compare-inode"})
      .on_off(true)
      .help("[sub] compare (or not) inodes to decide if hard-linked files have changed");
  g.add_argument({"--eas"}).on_off(true).help("[sub] handle (or not) Extended Attributes");
  g.add_argument({"--hard-links"}).on_off(true).help("[sub] preserve (or not) hard links.");
  g.add_argument({"--resource-forks"}).on_off(true).help("[sub] preserve (or not) resource forks on MacOS X.");
  g.add_argument({"--never-drop-acls"})
      .flag()
      .help("[sub] exit with error instead of dropping acls or acl entries.");
  return p;
}

Parser make_user_group_group() {
  Parser p = group_parser();
  ArgumentGroup g = p.add_argument_group("user and group options");
  // The converter returns the path itself, so the value stays a string and the mapping is not
  // loaded here.
  g.add_argument({"--group-mapping-file"})
      .metavar("MAP_FILE")
      .convert(readable_file)
      .help("[sub] map groups according to file");
  g.add_argument({"--preserve-numerical-ids"}).flag().help("[sub] preserve user and group IDs instead of names");
  g.add_argument({"--user-mapping-file"})
      .metavar("MAP_FILE")
      .convert(readable_file)
      .help("[sub] map users according to file");
  return p;
}

Parser make_statistics_group() {
  Parser p = group_parser();
  ArgumentGroup g = p.add_argument_group("statistics options");
  g.add_argument({"--file-statistics"})
      .on_off(true)
      .help("[sub] do (or not) generate statistics file during backup");
  g.add_argument({"--print-statistics"})
      .on_off(false)
      .help("[sub] print (or not) statistics after a successful backup");
  return p;
}

Parser make_timestamp_group() {
  Parser p = group_parser();
  ArgumentGroup g = p.add_argument_group("timestamp options");
  g.add_argument({"--allow-duplicate-timestamps"})
      .flag()
      .help("[sub] ignore duplicate metadata while checking repository");
  return p;
}

Parser make_restriction_group() {
  Parser p = group_parser();
  ArgumentGroup g = p.add_argument_group("restriction options");
  g.add_argument({"--restrict-path"}).metavar("DIR_PATH").help("[sub] restrict remote access to given path");
  // The default is present even when no restriction is asked for, so it is restrict_path that
  // tells whether there is one.
  g.add_argument({"--restrict-mode"})
      .choices({"read-write", "read-only", "update-only"})
      .default_value(std::string("read-write"))
      .help("[sub] restriction mode for directory (default is 'read-write')");
  return p;
}

// One template per pair of selection options; "SELECT" stands for "exclude" and "include".
struct SelectionTemplate {
  // A row yields two options: "--SELECT-fifos" becomes --exclude-fifos and --include-fifos.
  const char* option;   // "--SELECT-..."
  const char* metavar;  // null: the option takes no value
  const char* help;
  // Picks the ending of the help text and nothing else; no default value is set on the option from
  // it.
  enum class Default { none, include, exclude } default_is;
};

constexpr SelectionTemplate SELECTION_TEMPLATES[] = {
    {"--SELECT", "GLOB", "[sub] SELECT files according to glob pattern", SelectionTemplate::Default::none},
    {"--SELECT-device-files", nullptr, "[sub] SELECT device files", SelectionTemplate::Default::include},
    {"--SELECT-fifos", nullptr, "[sub] SELECT fifo files", SelectionTemplate::Default::include},
    {"--SELECT-filelist", "LIST_FILE", "[sub] SELECT files according to list in given file",
     SelectionTemplate::Default::none},
    {"--SELECT-filelist-stdin", nullptr, "[sub] SELECT files according to list from standard input",
     SelectionTemplate::Default::none},
    {"--SELECT-symbolic-links", nullptr, "[sub] SELECT symbolic links", SelectionTemplate::Default::include},
    {"--SELECT-sockets", nullptr, "[sub] SELECT socket files", SelectionTemplate::Default::include},
    {"--SELECT-globbing-filelist", "GLOBS_FILE", "[sub] SELECT files according to glob list in given file",
     SelectionTemplate::Default::none},
    {"--SELECT-globbing-filelist-stdin", nullptr,
     "[sub] SELECT files according to glob list from standard input", SelectionTemplate::Default::none},
    {"--SELECT-other-filesystems", nullptr, "[sub] SELECT files from other file systems than the source one",
     SelectionTemplate::Default::include},
    {"--SELECT-regexp", "REGEXP", "[sub] SELECT files according to regexp pattern",
     SelectionTemplate::Default::none},
    {"--SELECT-if-present", "FILENAME", "[sub] SELECT directory if it contains the given file",
     SelectionTemplate::Default::none},
    {"--SELECT-special-files", nullptr, "[sub] SELECT all device, fifo, socket files, and symbolic links",
     SelectionTemplate::Default::include},
};

// The options share the destination "selections" and are added as ordered, so the values form one
// list of name and value pairs in command-line order. With a destination of its own for each
// option, it would be lost whether an --include came before or after an --exclude.
Parser make_selection_group() {
  Parser p = group_parser();
  ArgumentGroup g = p.add_argument_group("selection options (applied in the order given)");
  for (const auto& t : SELECTION_TEMPLATES) {
    // Both options of a pair get the same help, for example "[sub] exclude/include fifo files
    // (default is include)".
    std::string help = replace_all(t.help, "SELECT", "exclude/include");
    switch (t.default_is) {
      case SelectionTemplate::Default::none: help += " (no default)"; break;
      case SelectionTemplate::Default::include: help += " (default is include)"; break;
      case SelectionTemplate::Default::exclude: help += " (default is exclude)"; break;
    }
    for (const char* word : {"exclude", "include"}) {
      Argument a = g.add_argument({replace_all(t.option, "SELECT", word)});
      a.dest("selections").help(help);
      // A row without a metavar makes an option that takes no value but still gets its place in
      // the ordered list.
      if (t.metavar) a.ordered().metavar(t.metavar);
      else a.ordered_flag();
    }
  }
  // The size limits join the same list, so their position among the include and exclude options is
  // kept as well. Their values are integers where the others hold text, which is why a pair's
  // value can have more than one type.
  g.add_argument({"--max-file-size"})
      .ordered()
      .integer()
      .dest("selections")
      .metavar("SIZE")
      .help("[sub] exclude files larger than given size in bytes");
  g.add_argument({"--min-file-size"})
      .ordered()
      .integer()
      .dest("selections")
      .metavar("SIZE")
      .help("[sub] exclude files smaller than given size in bytes");
  return p;
}

// --- the compatibility interface's action flags ------------------------------------------

struct ActionFlag {
  // The long form must come last, because flag_dest() takes the destination from the final entry.
  std::vector<std::string> names;
  bool takes_time;  // AT_TIME value
  const char* help;
};

// The one list of action flags: the parser declares its options from it and convert_compat200()
// reads the values back through it. A new flag also needs a branch there; without one it parses
// but ends up as a backup.
const std::vector<ActionFlag>& action_flags() {
  static const std::vector<ActionFlag> flags{
      {{"-b", "--backup-mode"}, false, "[act] back-up directory into back-up repository"},
      {{"--calculate-average"}, false, "[act] calculate average across multiple statistic files"},
      {{"--check-destination-dir"}, false, "[act] check-destination-dir"},
      {{"--compare"}, false, "[act] compare normal (at time now)"},
      {{"--compare-at-time"}, true, "[act=] compare normal at given time"},
      {{"--compare-hash"}, false, "[act] compare by hash (at time now)"},
      {{"--compare-hash-at-time"}, true, "[act=] compare by hash at given time"},
      {{"--compare-full"}, false, "[act] compare full (at time now)"},
      {{"--compare-full-at-time"}, true, "[act=] compare full at given time"},
      {{"--list-at-time"}, true, "[act=] list files and directories at given time"},
      {{"--list-changed-since"}, true, "[act=] list changed files and directories since given time"},
      {{"-l", "--list-increments"}, false, "[act] list increments in backup repository"},
      {{"--list-increment-sizes"}, false, "[act] list increments and their size in backup repository"},
      {{"--remove-older-than"}, true, "[act=] remove increments older than given time"},
      {{"-r", "--restore-as-of"}, true, "[act=] restore files from repo as of given time"},
      {{"--restore"}, false, "[act] restore a specific increment"},
      {{"-s", "--server"}, false, "[act] start tarnwick in server mode"},
      {{"--test-server"}, false, "[act] test communication to one or multiple remote servers"},
      {{"--verify"}, false, "[act] verify hash values in backup repo (at time now)"},
      {{"--verify-at-time"}, true, "[act=] verify hash values in backup repo (at given time)"},
  };
  return flags;
}

// Cuts the two leading dashes and turns the others into underscores: {"-l", "--list-increments"}
// gives list_increments. The result has to be the name under which the parser stores the flag's
// value.
std::string flag_dest(const ActionFlag& flag) {
  std::string d = flag.names.back().substr(2);
  std::replace(d.begin(), d.end(), '-', '_');
  return d;
}

// Turns the compatibility values into the current form: the action flag becomes `action`
// with its method, time, entity and size, and the deprecated options their current ones.
ParsedArgs convert_compat200(const ParsedArgs& old) {
  ParsedArgs v;
  std::map<std::string, bool> flag_set;
  // nullopt means the flag was not given. The branches below test for presence and not for
  // content, so an empty time still selects its action.
  std::map<std::string, std::optional<std::string>> flag_time;
  for (const auto& flag : action_flags()) {
    const std::string dest = flag_dest(flag);
    if (flag.takes_time) flag_time[dest] = old.get_opt_string(dest);
    else flag_set[dest] = old.get_bool(dest);
  }
  // The values that are no action flags, such as locations and verbosity, are carried over
  // unchanged. The flags themselves are left out, since `action` and its details replace them.
  // This comes before the settings below, which overwrite some of the copied values.
  for (const auto& [dest, value] : old.values()) {
    if (!flag_set.count(dest) && !flag_time.count(dest)) v.set(dest, value);
  }
  const std::string NOW = "now";
  // The six compare flags differ only in method and time, so --compare-hash-at-time 3D becomes
  // action compare, method hash, at 3D, and the forms without a time use "now".
  auto compare = [&](const char* method, const std::string& at) {
    v.set("action", std::string("compare"));
    v.set("method", std::string(method));
    v.set("at", at);
  };
  // The parser accepts one action flag at most, so the order of the branches does not decide
  // between flags. The names must match flag_dest(): operator[] creates a false or empty entry for
  // a misspelt one, and that branch would silently never be taken.
  if (flag_set["calculate_average"]) {
    v.set("action", std::string("calculate"));
    v.set("method", std::string("average"));
  } else if (flag_set["check_destination_dir"]) {
    v.set("action", std::string("regress"));
  } else if (flag_set["compare"]) {
    compare("meta", NOW);
  } else if (flag_time["compare_at_time"]) {
    compare("meta", *flag_time["compare_at_time"]);
  } else if (flag_set["compare_hash"]) {
    compare("hash", NOW);
  } else if (flag_time["compare_hash_at_time"]) {
    compare("hash", *flag_time["compare_hash_at_time"]);
  } else if (flag_set["compare_full"]) {
    compare("full", NOW);
  } else if (flag_time["compare_full_at_time"]) {
    compare("full", *flag_time["compare_full_at_time"]);
  } else if (flag_time["list_at_time"]) {
    v.set("action", std::string("list"));
    v.set("entity", std::string("files"));
    v.set("at", *flag_time["list_at_time"]);
    // Both listings of files have the same action and entity; an explicit none here tells the
    // listing at a time from the one of changes since a time.
    v.set("changed_since", std::monostate{});
  } else if (flag_time["list_changed_since"]) {
    v.set("action", std::string("list"));
    v.set("entity", std::string("files"));
    v.set("changed_since", *flag_time["list_changed_since"]);
  } else if (flag_set["list_increments"] || flag_set["list_increment_sizes"]) {
    // Two flags share one action, and `size` keeps them apart: true for --list-increment-sizes,
    // false for --list-increments.
    v.set("action", std::string("list"));
    v.set("entity", std::string("increments"));
    v.set("size", flag_set["list_increment_sizes"]);
  } else if (flag_time["remove_older_than"]) {
    v.set("action", std::string("remove"));
    v.set("entity", std::string("increments"));
    v.set("older_than", *flag_time["remove_older_than"]);
    v.set("size", false);
  } else if (flag_time["restore_as_of"]) {
    v.set("action", std::string("restore"));
    v.set("at", *flag_time["restore_as_of"]);
    v.set("increment", false);
  } else if (flag_set["restore"]) {
    // --restore brings no time of its own, so `at` is none and `increment` says that a specific
    // increment is meant. --restore-as-of is the reverse: a time, and `increment` false.
    v.set("action", std::string("restore"));
    v.set("at", std::monostate{});
    v.set("increment", true);
  } else if (flag_set["server"]) {
    v.set("action", std::string("server"));
  } else if (flag_set["test_server"]) {
    v.set("action", std::string("test"));
  } else if (flag_set["verify"]) {
    v.set("action", std::string("verify"));
    v.set("at", NOW);
  } else if (flag_time["verify_at_time"]) {
    v.set("action", std::string("verify"));
    v.set("at", *flag_time["verify_at_time"]);
  } else {
    v.set("action", std::string("backup"));  // with or without --backup-mode
  }

  // --ssh-compression is on by default, so the copied value is normally true and has to be
  // overwritten here for the deprecated option to have an effect.
  if (v.get_bool("ssh_no_compression")) v.set("ssh_compression", false);
  // Only a server takes over the deprecated restrictions, and --restrict-path wins over them when
  // both are given. For example, --server --restrict-read-only /srv gives restrict_path "/srv" and
  // restrict_mode "read-only", replacing the default "read-write".
  if (v.get_string("action") == "server" && v.is_none("restrict_path")) {
    const std::pair<const char*, const char*> restrictions[] = {
        {"restrict", "read-write"}, {"restrict_read_only", "read-only"}, {"restrict_update_only", "update-only"}};
    for (const auto& [dest, mode] : restrictions) {
      if (auto path = v.get_opt_string(dest)) {
        v.set("restrict_path", *path);
        v.set("restrict_mode", std::string(mode));
      }
    }
  }
  return v;
}

// Compares whole words, so an option written together with its value, as in --name=value, does not
// match the bare name.
bool contains(const std::vector<std::string>& args, const std::string& word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

}  // namespace

// Writes the items the way Python prints a list of strings, for use in error messages: a and it's
// give ['a', "it's"], and no items give [].
std::string list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    // Double quotes are used only when they save escaping: the item has a single quote and no
    // double one. With both kinds, single quotes are used and those inside get a backslash.
    const bool double_quotes = items[i].find('\'') != std::string::npos && items[i].find('"') == std::string::npos;
    const char q = double_quotes ? '"' : '\'';
    out += q;
    for (char c : items[i]) {
      if (c == '\\' || c == q) out += '\\';
      out += c;
    }
    out += q;
  }
  return out + "]";
}

// The returned reference stays valid until the program ends, so callers may keep pointers to it. A
// group missing from the map makes at() throw, so a new OptionGroup value needs its line here too.
const Parser& option_group_parser(OptionGroup group) {
  static const std::map<OptionGroup, Parser> groups = [] {
    std::map<OptionGroup, Parser> g;
    g.emplace(OptionGroup::compat200, make_compat200_group());
    g.emplace(OptionGroup::creation, make_creation_group());
    g.emplace(OptionGroup::compression, make_compression_group());
    g.emplace(OptionGroup::filesystem, make_filesystem_group());
    g.emplace(OptionGroup::user_group, make_user_group_group());
    g.emplace(OptionGroup::statistics, make_statistics_group());
    g.emplace(OptionGroup::timestamp, make_timestamp_group());
    g.emplace(OptionGroup::restriction, make_restriction_group());
    g.emplace(OptionGroup::selection, make_selection_group());
    return g;
  }();
  return groups.at(group);
}

Parser get_parser_new(const std::string& version_string, const ActionMap& actions) {
  // `fromfile` lets an argument starting with '@' name a file with further arguments. The
  // deprecated parser does not set it, which is why uses_new_interface() takes such a word as a
  // sign of the current interface.
  Parser parser({.prog = ENGINE_PROG, .description = "local/remote mirror and incremental backup", .fromfile = true});
  add_common_options(parser, version_string);
  argparse::Subcommands choice = parser.add_subcommands(
      {.title = "possible actions", .dest = "action", .help = "call '%(prog)s <action> --help' for more information"});
  // An action registers its own subcommand with its options, so adding one to the map is enough to
  // make it known to this parser.
  for (const auto& [name, factory] : actions) factory()->add_action_subparser(choice);
  // Gives actions that declare no locations an empty list, so the value can be read without first
  // asking which action was chosen.
  parser.set_default("locations", std::vector<std::string>{});
  return parser;
}

Parser get_parser_compat200(const std::string& version_string) {
  Parser common = group_parser();
  add_common_options(common, version_string);
  // Holds pointers, so `common` must stay alive until the parser below has been constructed; the
  // shared groups live on in their static map.
  std::vector<const Parser*> parents{&common};
  for (OptionGroup group : {OptionGroup::compat200, OptionGroup::creation, OptionGroup::compression,
                            OptionGroup::filesystem, OptionGroup::user_group, OptionGroup::statistics,
                            OptionGroup::timestamp, OptionGroup::restriction, OptionGroup::selection})
    parents.push_back(&option_group_parser(group));
  Parser parser({.prog = ENGINE_PROG,
                 .description = "local/remote mirror and incremental backup (deprecated interface)",
                 .epilog = DEPRECATION_MESSAGE,
                 .parents = parents});
  // Being mutually exclusive, two action flags together, such as --compare --verify, are an error
  // and never reach convert_compat200().
  ArgumentGroup flags = parser.add_argument_group("actions").add_mutually_exclusive_group();
  for (const auto& flag : action_flags()) {
    Argument a = flags.add_argument(flag.names);
    a.help(flag.help);
    if (flag.takes_time) a.metavar("AT_TIME");
    else a.flag();
  }
  // The right number depends on the action, which is known only after parsing, so any number is
  // accepted here and parse() checks it afterwards.
  parser.add_argument({"locations"})
      .nargs(argparse::Nargs::zero_or_more)
      .metavar("[[USER@]SERVER::]PATH")
      .help("[args] locations remote and local to be handled by chosen action");
  return parser;
}

// Looks at the raw words before a parser exists, and the order of the tests settles conflicts.
// --new and complete win over --no-new, and so does a word starting with '@'. --no-new in turn
// wins over --api-version, --help and action names: {"--no-new", "backup"} stays with the
// deprecated interface, {"backup"} alone does not. With none of these words, as in {"/src",
// "/dst"}, the deprecated interface is used.
bool uses_new_interface(const std::vector<std::string>& args, const ActionMap& actions) {
  if (contains(args, "--new") || contains(args, "complete")) return true;
  for (const auto& a : args)
    if (!a.empty() && a[0] == '@') return true;
  if (contains(args, "--no-new")) return false;
  for (const auto& a : args)
    if (a == "--api-version" || a == "--help" || actions.count(a)) return true;
  return false;
}

// A negative count means "at least that many": -1 for calculate and test asks for one location or
// more. An action not in the table counts as 0, so it may have no locations.
int compat200_location_count(const std::string& action) {
  static const std::map<std::string, int> counts{
      {"backup", 2}, {"calculate", -1}, {"compare", 2}, {"info", 0},    {"list", 1},   {"regress", 1},
      {"remove", 1}, {"restore", 2},    {"server", 0},  {"test", -1},   {"verify", 1},
  };
  auto it = counts.find(action);
  return it == counts.end() ? 0 : it->second;
}

ParsedArgs parse(const std::vector<std::string>& args, const std::string& version_string, const ActionMap& actions) {
  // Returned as parsed: the count of locations and the deprecation message below concern the
  // deprecated interface alone.
  if (uses_new_interface(args, actions)) return get_parser_new(version_string, actions).parse_args(args);

  const Parser parser = get_parser_compat200(version_string);
  ParsedArgs values = convert_compat200(parser.parse_args(args));
  const std::string action = values.get_string("action");
  const std::vector<std::string> locations = values.get_list("locations");
  const int wanted = compat200_location_count(action);
  const auto given = static_cast<int>(locations.size());
  // For an exact count: compare wants 2, so a single /a gives "Action compare requires 2
  // location(s) instead of ['/a']."
  if (wanted >= 0 && given != wanted)
    parser.error("Action " + action + " requires " + std::to_string(wanted) + " location(s) instead of " +
                 list_repr(locations) + ".");
  // For a minimum: calculate has -1, so no location at all fails because 0 < 1, while one or more
  // pass.
  if (wanted < 0 && given < -wanted)
    parser.error("Action " + action + " requires at least " + std::to_string(-wanted) + " location(s) instead of " +
                 list_repr(locations) + ".");
  // Asking for the deprecated interface with --no-new silences the warning. It goes to standard
  // error, which keeps standard output free for results that a program may be reading.
  if (!contains(args, "--no-new")) std::cerr << DEPRECATION_MESSAGE << "\n" << std::flush;
  return values;
}

// Tests the value for one exact type after another, so a bool is not taken for an integer. A value
// that is none matches no branch and leaves `v` as it was default-built, but its key is still
// entered in the dictionary.
Value parsed_to_value(const ParsedArgs& values) {
  Dict d;
  for (const auto& [key, value] : values.values()) {
    Value v;
    if (auto b = std::get_if<bool>(&value)) v = *b;
    else if (auto i = std::get_if<std::int64_t>(&value)) v = *i;
    else if (auto s = std::get_if<std::string>(&value)) v = *s;
    else if (auto list = std::get_if<std::vector<std::string>>(&value)) {
      List l;
      for (const auto& item : *list) l.items.emplace_back(item);
      v = Value(std::move(l));
    } else if (auto pairs = std::get_if<std::vector<argparse::OptionPair>>(&value)) {
      List l;
      for (const auto& pair : *pairs) {
        // The value of a pair can itself have several types, such as text for a pattern and an
        // integer for a size limit; visit converts whichever it holds.
        Value second = std::visit([](const auto& x) -> Value { return x; }, pair.value);
        // One (name, value) tuple per option, appended in the order given, because the selection
        // options depend on that order.
        l.items.push_back(Value::tuple({Value(pair.name), second}));
      }
      v = Value(std::move(l));
    }
    d.set(Value(key), std::move(v));
  }
  return Value(std::move(d));
}

}  // namespace vantrel::engine
