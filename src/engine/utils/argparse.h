#pragma once
// Command-line parser shared by the client and the engine.
//
// A Parser is built once from a description of its arguments, then `parse_args` turns a
// list of words (without the program name) into a ParsedArgs record mapping destination
// names to typed values. Usage errors, `--help` and version options never end the process:
// they throw ParserExit carrying the exit status and the texts for stdout and stderr; the
// caller prints them with `report` and returns the status.
//
// Building:
//   Parser p({.prog = "vantrel", .description = "..."});
//   p.add_argument({"-d", "--debug"}).flag().help("...");
//   Subcommands cmds = p.add_subcommands({.dest = "command"});
//   Parser& pause = cmds.add_parser("pause", {.help = "..."});
//   pause.add_argument({"-d", "--delay"}).integer().default_value(24).help("number of hours");
//   pause.add_argument({"-c", "--clear"}).store_const(std::int64_t{0}).dest("delay");
//
// Names starting with "-" make an option, any other single name a positional argument.
// The destination defaults to the first long option name (else the first short one)
// without leading dashes and with "-" turned into "_"; for a positional it is its name.
//
// Lifetime: Argument, ArgumentGroup and Subcommands are handles into the Parser that made
// them and stay valid as long as that Parser lives (moving a Parser keeps them valid).
// Parsers returned by Subcommands::add_parser are owned by their parent Parser.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace vantrel::argparse {

// Value recorded by an ordered option occurrence: true for options without a value.
using Scalar = std::variant<bool, std::int64_t, std::string>;

// One occurrence of an ordered option: its name without leading dashes and its value.
struct OptionPair {
  std::string name;
  Scalar value;
  bool operator==(const OptionPair&) const = default;
};

// A parsed value: none, bool, integer, string, list of strings or list of option pairs.
using Value = std::variant<std::monostate, bool, std::int64_t, std::string,
                           std::vector<std::string>, std::vector<OptionPair>>;

// Thrown instead of exiting: status 0 for help and version (text in `out`), 2 for usage
// errors (usage line and "<prog>: error: <message>" in `err`).
struct ParserExit : std::exception {
  int status = 0;
  std::string out;
  std::string err;
  ParserExit(int status_, std::string out_, std::string err_);
  const char* what() const noexcept override;
};

// Prints `e.out` on standard output and `e.err` on standard error; returns `e.status`.
int report(const ParserExit& e);

// Thrown by a value converter (see Argument::convert) to reject a value; the parser turns it
// into the usage error "argument <name>: <message>".
struct ArgumentTypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Translation of the parser's own texts (msgids such as "usage: " or
// "the following arguments are required: %s"); "%s" placeholders are filled after translation.
using Translator = std::function<std::string(const std::string&)>;

// Converts one command-line word into a value; throws ArgumentTypeError to reject it.
using Converter = std::function<Scalar(const std::string&)>;

// How many words a positional argument takes. Lists hold the words as given, after their
// type and choices were checked.
enum class Nargs {
  single,        // exactly one word, stored as a string (the default)
  exactly,       // exactly N words, stored as a list (set through nargs(int))
  optional,      // '?': zero or one word, stored as a string or the default
  zero_or_more,  // '*': stored as a list, empty when none
  one_or_more,   // '+': stored as a list
  remainder,     // everything from the first positional word on, unparsed (a leading "--" dropped)
};

enum class Required { no, yes };

namespace detail {
struct ArgumentSpec;
struct GroupSpec;
struct SubcommandsSpec;
struct ParserImpl;
}  // namespace detail

class Parser;

// Handle on one argument being described; every setter returns *this for chaining.
class Argument {
 public:
  Argument& help(const std::string& text);     // "%(prog)s" and "%(default)s" are expanded
  Argument& metavar(const std::string& name);  // name of the value in help and usage
  Argument& dest(const std::string& name);
  Argument& required(Required r = Required::yes);  // for options
  Argument& default_value(Value v);

  // Kinds of values (default: a string).
  Argument& integer();  // int64; "invalid int value" otherwise
  Argument& choices(std::vector<std::string> allowed);  // compared on the converted text
  Argument& convert(Converter fn);                      // custom conversion

  // Actions of options (default: store the value).
  Argument& flag();                  // no value, stores true (default false)
  Argument& store_false();           // no value, stores false (default true)
  Argument& store_const(Value v);    // no value, stores v (default none)
  Argument& on_off(bool default_on); // "--foo" stores true, "--no-foo" false; help shows default
  Argument& ordered();               // each occurrence appends (name, value) to the dest list
  Argument& ordered_flag();          // each occurrence appends (name, true) to the dest list
  Argument& version(const std::string& text);  // prints text + "\n" on stdout, status 0

  // Positional arguments only.
  Argument& nargs(Nargs n);
  Argument& nargs(int count);  // exactly `count` words, stored as a list

 private:
  friend class Parser;
  friend class ArgumentGroup;
  explicit Argument(detail::ArgumentSpec* spec) : spec_(spec) {}
  detail::ArgumentSpec* spec_;
};

// Handle on a titled section of the help, or on a mutually exclusive group.
class ArgumentGroup {
 public:
  Argument add_argument(std::vector<std::string> names);
  // A mutually exclusive group whose members are listed in this section.
  ArgumentGroup add_mutually_exclusive_group(Required r = Required::no);

 private:
  friend class Parser;
  ArgumentGroup(detail::ParserImpl* impl, int section, int mutex)
      : impl_(impl), section_(section), mutex_(mutex) {}
  detail::ParserImpl* impl_;
  int section_;
  int mutex_;  // -1 when not a mutually exclusive group
};

struct SubcommandsConfig {
  std::string title{};        // own help section when not empty ("%(prog)s" not expanded)
  std::string description{};  // text under the title
  std::string dest{};         // where the chosen name is stored; empty: not stored
  std::string help{};         // help of the "{a,b,c}" row
  std::string metavar{};      // replaces "{a,b,c}" when set
  bool required = true;
};

struct SubparserConfig {
  std::string help{};         // row in the parent's help; empty: the command is not listed
  std::string description{};  // shown by the command's own --help
  std::string epilog{};
  std::vector<const Parser*> parents{};  // arguments and groups copied from these parsers
  bool add_help = true;
  bool fromfile = false;
};

// Handle on the sub-command choice of a parser (one per parser, the last positional).
class Subcommands {
 public:
  // Adds a sub-command; its prog is "<parent prog> <name>".
  Parser& add_parser(const std::string& name, const SubparserConfig& config = {});

 private:
  friend class Parser;
  explicit Subcommands(detail::SubcommandsSpec* spec) : spec_(spec) {}
  detail::SubcommandsSpec* spec_;
};

// Result of parsing: every destination of the parser (and of the chosen sub-commands)
// with its value or its default. Getters throw std::out_of_range for an unknown
// destination and std::logic_error when the value has another type.
class ParsedArgs {
 public:
  bool has(const std::string& dest) const;      // the destination exists in the record
  bool is_none(const std::string& dest) const;  // absent or none
  const Value& get(const std::string& dest) const;
  std::string get_string(const std::string& dest) const;
  std::optional<std::string> get_opt_string(const std::string& dest) const;  // none: nullopt
  std::int64_t get_int(const std::string& dest) const;
  std::optional<std::int64_t> get_opt_int(const std::string& dest) const;  // none: nullopt
  bool get_bool(const std::string& dest) const;
  std::vector<std::string> get_list(const std::string& dest) const;  // none: empty
  std::vector<OptionPair> get_pairs(const std::string& dest) const;  // none: empty
  void set(const std::string& dest, Value v);
  const std::map<std::string, Value>& values() const { return values_; }

 private:
  std::map<std::string, Value> values_;
};

struct ParserConfig {
  std::string prog{};
  std::string description{};
  std::string epilog{};
  std::vector<const Parser*> parents{};  // arguments and groups copied from these parsers
  bool add_help = true;      // -h/--help
  bool fromfile = false;     // "@FILE" words are replaced by the lines of FILE
  bool allow_abbrev = true;  // unambiguous prefixes of long options
};

// Read-only view of one argument, for shell completion.
struct ArgumentInfo {
  std::vector<std::string> option_strings;  // empty for a positional; "--no-x" included
  std::string dest;
  std::string metavar;
  bool takes_value = false;
  bool converted = false;  // has a custom converter
  std::vector<std::string> choices;
  Nargs nargs = Nargs::single;
  int count = 1;  // for Nargs::exactly
};

class Parser {
 public:
  explicit Parser(const ParserConfig& config = {});
  ~Parser();
  Parser(Parser&&) noexcept;
  Parser& operator=(Parser&&) noexcept;
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Argument add_argument(std::vector<std::string> names);
  ArgumentGroup add_argument_group(const std::string& title, const std::string& description = {});
  ArgumentGroup add_mutually_exclusive_group(Required r = Required::no);
  Subcommands add_subcommands(const SubcommandsConfig& config = {});
  void set_default(const std::string& dest, Value v);

  // Applies to this parser and its sub-commands, present and future.
  void set_translator(Translator fn);

  // Throws ParserExit on help, version and usage errors.
  ParsedArgs parse_args(const std::vector<std::string>& args) const;

  std::string format_usage() const;  // "usage: ...\n"
  std::string format_help() const;
  // Throws the usage error ParserExit with an already translated message.
  [[noreturn]] void error(const std::string& message) const;

  // Introspection.
  const std::string& prog() const;
  std::vector<ArgumentInfo> arguments() const;
  std::vector<std::string> subcommand_names() const;
  const Parser* subcommand(const std::string& name) const;  // nullptr when unknown

 private:
  friend struct detail::ParserImpl;
  friend class Subcommands;
  std::unique_ptr<detail::ParserImpl> impl_;
};

}  // namespace vantrel::argparse
