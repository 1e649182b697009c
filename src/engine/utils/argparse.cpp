/*
 * Turns argument words into named, typed values and builds usage and help text from the same
 * definitions. Builder handles fill in argument specs owned by a parser; parsing then sets
 * defaults, walks the words once to apply options and collect positional words, shares those words
 * out, hands the tail to a sub-command's own parser, and checks for required and unknown arguments
 * last. Nothing here ends the process: help, version and usage errors leave as a ParserExit, while
 * mistakes in the definitions throw std::logic_error. Sub-commands or a remainder positional must
 * be defined after the other positionals, because only the last one can take the tail.
 */
#include "engine/utils/argparse.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

namespace vantrel::argparse {

namespace detail {

// What a matched argument does to its destination. Of the option actions, store and ordered
// consume a text; takes_value() has to agree with the cases in apply() that dereference it.
enum class Action {
  store,
  store_const,
  store_true,
  store_false,
  on_off,
  ordered,
  ordered_flag,
  help,
  version,
  subcommands,
};

// How a text becomes a Scalar in parse(): kept as it is, passed through parse_int(), or passed
// through the spec's converter.
enum class Kind { string, integer, converted };

// Specs are held by unique_ptr in ParserImpl::arguments, so raw pointers to them stay valid while
// that vector grows. Builder handles, mutex groups and the `seen` set in parse() all depend on
// this.
struct ArgumentSpec {
  // on_off() uses this to check its generated names for conflicts; copy_from() has to point it at
  // the child parser.
  ParserImpl* owner = nullptr;
  std::vector<std::string> option_strings;  // empty for a positional
  std::string name;                         // positional name
  std::string dest;
  std::string help;
  std::string metavar;
  bool required = false;
  Value default_value;
  // Tells a default that was set, even to None, from one that was left alone. Among arguments
  // sharing a destination, parse() lets a set default replace an implied one.
  bool default_set = false;
  Kind kind = Kind::string;
  Converter converter;
  std::vector<std::string> choices;
  Action action = Action::store;
  Value const_value;
  std::string version_text;
  bool on_off_default = false;
  Nargs nargs = Nargs::single;
  // Used when nargs is `exactly`; nargs(int) refuses anything below 1.
  int count = 1;
  // Index into ParserImpl::sections. help_text() indexes its row lists with it directly, so it
  // must be in range.
  int section = 0;
  // Index into ParserImpl::mutexes, or -1 for none. The groups are stored by value and move when
  // that vector grows, so a pointer to one would not last.
  int mutex = -1;
  // Set for the sub-commands positional and null otherwise; the ParserImpl owns the target.
  SubcommandsSpec* subcommands = nullptr;

  bool positional() const { return option_strings.empty(); }
  // Callers of apply() pass a text exactly when this is true for an option.
  bool takes_value() const {
    return positional() || action == Action::store || action == Action::ordered;
  }
  // Help and version end the parse by throwing, so they get no default and store no value,
  // although add() still derives a dest for them.
  bool has_dest() const { return action != Action::help && action != Action::version; }
};

struct GroupSpec {
  std::string title;
  std::string description;
};

// A set of options of which at most one may be given, and at least one if `required`. The members
// are not owned; they point into ParserImpl::arguments of the same parser.
struct MutexSpec {
  bool required = false;
  int section = 0;
  std::vector<ArgumentSpec*> members;
};

// The sub-commands of one parser. `argument` is the positional that stands for them in usage, help
// and parsing, and its `choices` grow together with `entries`.
struct SubcommandsSpec {
  ParserImpl* owner = nullptr;
  SubcommandsConfig config;
  ArgumentSpec* argument = nullptr;
  struct Entry {
    std::string name;
    std::string help;
    std::unique_ptr<Parser> parser;
  };
  // Entries move when the vector grows, but each Parser sits on the heap, so references returned
  // by add_parser() stay good.
  std::vector<Entry> entries;
};

// Parsing state of one parser level.
struct State {
  // Holds defaults first, then overwritten by what the words supply.
  std::map<std::string, Value> values;
  // Destinations set by the words themselves rather than by a default. Merging a sub-command's
  // result needs this difference, since `values` alone can't show it.
  std::set<std::string> explicit_dests;
};

// Everything behind a Parser. It lives on the heap and keeps its address when the Parser is moved,
// which keeps the owner pointers and builder handles valid.
struct ParserImpl {
  ParserConfig config;  // parents cleared once copied
  Translator translator;
  std::vector<std::unique_ptr<ArgumentSpec>> arguments;
  std::vector<GroupSpec> sections;  // 0: positional arguments, 1: options
  std::vector<MutexSpec> mutexes;
  std::unique_ptr<SubcommandsSpec> subcommands;
  // Applied in order after the arguments' own defaults, so they override those, and a later entry
  // for the same destination wins.
  std::vector<std::pair<std::string, Value>> parser_defaults;

  // Without a translator the message id itself is the text.
  std::string tr(const std::string& msgid) const { return translator ? translator(msgid) : msgid; }

  ArgumentSpec* add(std::vector<std::string> names, int section, int mutex);
  void copy_from(const ParserImpl& parent);
  void check_new_option(const std::string& option) const;
  const ArgumentSpec* find_option(const std::string& option, bool* negated) const;

  // Since it never returns, lambdas such as take_next() can end in a call to it without producing
  // a value.
  [[noreturn]] void fail(const std::string& message) const;
  std::string usage_text() const;
  std::string help_text() const;
  void parse(const std::vector<std::string>& input, State& state) const;
  std::vector<std::string> expand_fromfile(const std::vector<std::string>& args, int depth) const;
};

}  // namespace detail

using detail::Action;
using detail::ArgumentSpec;
using detail::Kind;
using detail::ParserImpl;

namespace {

// Replaces each "%s" of `format` by the next of `args`, and "%%" by "%".
std::string fill(const std::string& format, std::initializer_list<std::string> args) {
  // Inserted texts are not scanned again, so a user's word containing "%s" can't shift the later
  // arguments. A "%s" left over when `args` has run out is copied literally.
  std::string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == 's' && next != args.end()) {
        out += *next++;
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // Stepping over the inserted text keeps a replacement that contains `from` from being replaced
  // again without end.
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// True for "-5", "-.5" and "-1."; false for "-", "-1.2.3" and "-1e5", since only digits and one
// dot are accepted and at least one digit is needed.
bool is_negative_number(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;
  bool digit = false, dot = false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      digit = true;
    } else if (s[i] == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digit;
}

// A word that names an option rather than a value ("-" alone and negative numbers are values).
bool looks_like_option(const std::string& s) {
  return s.size() > 1 && s[0] == '-' && !is_negative_number(s);
}

// Accepts surrounding blanks and a leading plus, which std::from_chars does not take itself: " +42
// " gives 42. Trailing characters, an empty text and a number outside 64 bits all give nullopt.
std::optional<std::int64_t> parse_int(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  if (b < e && text[b] == '+') ++b;
  if (b == e) return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data() + b, text.data() + e, value);
  // Comparing `ptr` with the end rejects "12x", where from_chars succeeds after reading just "12".
  if (ec != std::errc() || ptr != text.data() + e) return std::nullopt;
  return value;
}

std::string value_text(const Scalar& v) {
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return std::get<bool>(v) ? "True" : "False";
}

// The cases follow the order of the alternatives in Value. Reordering that variant without
// changing this switch would make std::get throw.
std::string value_text(const Value& v) {
  switch (v.index()) {
    case 0: return "None";
    case 1: return std::get<bool>(v) ? "True" : "False";
    case 2: return std::to_string(std::get<std::int64_t>(v));
    case 3: return std::get<std::string>(v);
    case 4: return "[" + join(std::get<std::vector<std::string>>(v), ", ") + "]";
    default: return "[...]";
  }
}

// Takes the first long name, or the first name if there is no long one, strips the leading dashes
// and turns the others into underscores: {"-n", "--dry-run"} gives "dry_run".
std::string dest_from_names(const std::vector<std::string>& names) {
  std::string chosen;
  for (const auto& n : names)
    if (starts_with(n, "--")) {
      chosen = n;
      break;
    }
  if (chosen.empty()) chosen = names.front();
  chosen.erase(0, chosen.find_first_not_of('-'));
  std::replace(chosen.begin(), chosen.end(), '-', '_');
  return chosen;
}

std::string choices_metavar(const std::vector<std::string>& choices) {
  return "{" + join(choices, ",") + "}";
}

// Uses COLUMNS when it is a number from 1 to 9999, and 80 columns otherwise.
int terminal_width() {
  if (const char* c = std::getenv("COLUMNS")) {
    if (auto n = parse_int(c); n && *n > 0 && *n < 10000) return static_cast<int>(*n);
  }
  return 80;
}

// Greedy word wrap; words longer than `width` stay whole on their own line.
std::vector<std::string> wrap(const std::string& text, std::size_t width) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string word, line;
  while (in >> word) {
    // The extra 1 is the joining blank. The test for an empty line keeps a word wider than `width`
    // from pushing a blank line ahead of itself.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Wraps each line of `text` separately, so explicit line breaks stay.
std::string fill_paragraphs(const std::string& text, std::size_t width, const std::string& indent) {
  std::string out;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    // When the indent uses up the whole width, the remaining width becomes 1 instead of wrapping
    // round below zero, which puts each word on its own line.
    auto lines = wrap(raw, width > indent.size() ? width - indent.size() : 1);
    // A blank input line yields no wrapped lines, so it is written here to keep paragraphs apart.
    if (lines.empty()) out += "\n";
    for (const auto& l : lines) out += indent + l + "\n";
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ParserExit, ParsedArgs

ParserExit::ParserExit(int status_, std::string out_, std::string err_)
    : status(status_), out(std::move(out_)), err(std::move(err_)) {}

// Gives the error text if there is one, otherwise the help or version text.
const char* ParserExit::what() const noexcept { return err.empty() ? out.c_str() : err.c_str(); }

// Prints what the exception carries and hands back the status, so the caller decides when the
// process ends.
int report(const ParserExit& e) {
  if (!e.out.empty()) std::cout << e.out << std::flush;
  if (!e.err.empty()) std::cerr << e.err << std::flush;
  return e.status;
}

namespace {
// Shared lookup of the typed getters. An unknown destination throws std::out_of_range and a wrong
// type std::logic_error; the first derives from the second, so a handler that tells them apart
// must catch out_of_range first.
template <typename T>
const T& typed(const std::map<std::string, Value>& values, const std::string& dest,
               const char* type_name) {
  auto it = values.find(dest);
  if (it == values.end()) throw std::out_of_range("no parsed argument '" + dest + "'");
  if (auto p = std::get_if<T>(&it->second)) return *p;
  throw std::logic_error("parsed argument '" + dest + "' is not " + type_name);
}
}  // namespace

bool ParsedArgs::has(const std::string& dest) const { return values_.count(dest) != 0; }

// An unknown destination counts as none too, so the optional and list getters return an empty
// result for a misspelled name where get() would throw.
bool ParsedArgs::is_none(const std::string& dest) const {
  auto it = values_.find(dest);
  return it == values_.end() || std::holds_alternative<std::monostate>(it->second);
}

const Value& ParsedArgs::get(const std::string& dest) const {
  auto it = values_.find(dest);
  if (it == values_.end()) throw std::out_of_range("no parsed argument '" + dest + "'");
  return it->second;
}

std::string ParsedArgs::get_string(const std::string& dest) const {
  return typed<std::string>(values_, dest, "a string");
}

std::optional<std::string> ParsedArgs::get_opt_string(const std::string& dest) const {
  if (is_none(dest)) return std::nullopt;
  return get_string(dest);
}

std::int64_t ParsedArgs::get_int(const std::string& dest) const {
  return typed<std::int64_t>(values_, dest, "an integer");
}

std::optional<std::int64_t> ParsedArgs::get_opt_int(const std::string& dest) const {
  if (is_none(dest)) return std::nullopt;
  return get_int(dest);
}

bool ParsedArgs::get_bool(const std::string& dest) const {
  return typed<bool>(values_, dest, "a boolean");
}

std::vector<std::string> ParsedArgs::get_list(const std::string& dest) const {
  if (is_none(dest)) return {};
  return typed<std::vector<std::string>>(values_, dest, "a list");
}

// The pairs are in command-line order, including those of different options that share the
// destination.
std::vector<OptionPair> ParsedArgs::get_pairs(const std::string& dest) const {
  if (is_none(dest)) return {};
  return typed<std::vector<OptionPair>>(values_, dest, "a list of pairs");
}

void ParsedArgs::set(const std::string& dest, Value v) { values_[dest] = std::move(v); }

// ---------------------------------------------------------------------------------------------
// Building

Argument& Argument::help(const std::string& text) {
  spec_->help = text;
  return *this;
}
Argument& Argument::metavar(const std::string& name) {
  spec_->metavar = name;
  return *this;
}
Argument& Argument::dest(const std::string& name) {
  spec_->dest = name;
  return *this;
}
Argument& Argument::required(Required r) {
  spec_->required = r == Required::yes;
  return *this;
}
Argument& Argument::default_value(Value v) {
  // Recording that a default was set matters even when `v` is None.
  spec_->default_value = std::move(v);
  spec_->default_set = true;
  return *this;
}
Argument& Argument::integer() {
  // integer() and convert() write the same field, so the later call decides.
  spec_->kind = Kind::integer;
  return *this;
}
Argument& Argument::choices(std::vector<std::string> allowed) {
  // Compared with the text of the converted value, not with the word typed: for an integer
  // argument "08" becomes 8 and matches the choice "8".
  spec_->choices = std::move(allowed);
  return *this;
}
Argument& Argument::convert(Converter fn) {
  spec_->kind = Kind::converted;
  spec_->converter = std::move(fn);
  return *this;
}

namespace {
// These actions are triggered by an option word, and a positional has none.
void require_option(const ArgumentSpec* s, const char* what) {
  if (s->positional())
    throw std::logic_error(std::string(what) + " is only for options: " + s->name);
}
}  // namespace

Argument& Argument::flag() {
  require_option(spec_, "flag()");
  spec_->action = Action::store_true;
  return *this;
}
Argument& Argument::store_false() {
  require_option(spec_, "store_false()");
  spec_->action = Action::store_false;
  return *this;
}
Argument& Argument::store_const(Value v) {
  require_option(spec_, "store_const()");
  spec_->action = Action::store_const;
  spec_->const_value = std::move(v);
  return *this;
}
// Doubles the names: after {"--fsync"} the list is {"--fsync", "--no-fsync"}, positive names in
// the first half and their negations in the same order in the second. find_option() and
// option_usage() depend on this layout.
Argument& Argument::on_off(bool default_on) {
  require_option(spec_, "on_off()");
  std::vector<std::string> negated;
  for (const auto& o : spec_->option_strings) {
    if (!starts_with(o, "--")) throw std::logic_error("on_off() needs long options: " + o);
    std::string no = "--no-" + o.substr(2);
    // Checked before anything is inserted, so a conflict leaves the argument as it was.
    spec_->owner->check_new_option(no);
    negated.push_back(no);
  }
  spec_->option_strings.insert(spec_->option_strings.end(), negated.begin(), negated.end());
  spec_->action = Action::on_off;
  spec_->on_off_default = default_on;
  return *this;
}
Argument& Argument::ordered() {
  require_option(spec_, "ordered()");
  spec_->action = Action::ordered;
  return *this;
}
Argument& Argument::ordered_flag() {
  require_option(spec_, "ordered_flag()");
  spec_->action = Action::ordered_flag;
  return *this;
}
Argument& Argument::version(const std::string& text) {
  require_option(spec_, "version()");
  spec_->action = Action::version;
  spec_->version_text = text;
  return *this;
}
Argument& Argument::nargs(Nargs n) {
  if (!spec_->positional()) throw std::logic_error("nargs() is only for positional arguments");
  // The enum value alone carries no count, so the other overload has to be used.
  if (n == Nargs::exactly) throw std::logic_error("use nargs(int) for a fixed count");
  spec_->nargs = n;
  return *this;
}
Argument& Argument::nargs(int count) {
  if (!spec_->positional()) throw std::logic_error("nargs() is only for positional arguments");
  if (count < 1) throw std::logic_error("nargs(int) needs a count of at least 1");
  spec_->nargs = Nargs::exactly;
  spec_->count = count;
  return *this;
}

// Looks through the parser's existing arguments, including the generated "--no-" names. `negated`
// is needed for the call and then ignored.
void ParserImpl::check_new_option(const std::string& option) const {
  bool negated;
  if (find_option(option, &negated))
    throw std::logic_error("conflicting option string: " + option + " in " + config.prog);
}

// Creates and registers one argument. The first character of the first name decides between option
// and positional; a `section` below 0 selects the built-in section for that kind. The returned
// pointer stays owned by `arguments`.
ArgumentSpec* ParserImpl::add(std::vector<std::string> names, int section, int mutex) {
  if (names.empty() || names.front().empty()) throw std::logic_error("argument without a name");
  auto spec = std::make_unique<ArgumentSpec>();
  spec->owner = this;
  bool option = names.front()[0] == '-';
  if (option) {
    for (const auto& n : names) {
      if (n.size() < 2 || n[0] != '-') throw std::logic_error("bad option string: " + n);
      // The new spec is not in `arguments` yet, so each name is compared with the earlier
      // arguments.
      check_new_option(n);
    }
    spec->option_strings = names;
    spec->dest = dest_from_names(names);
  } else {
    if (names.size() != 1) throw std::logic_error("a positional argument has one name");
    if (mutex >= 0) throw std::logic_error("positional arguments can't be mutually exclusive");
    spec->name = spec->dest = names.front();
  }
  if (section < 0) section = option ? 1 : 0;
  spec->section = section;
  spec->mutex = mutex;
  ArgumentSpec* raw = spec.get();
  if (mutex >= 0) mutexes[mutex].members.push_back(raw);
  arguments.push_back(std::move(spec));
  return raw;
}

// Exact match over all option strings. `*negated` is written only when something is found, so
// callers must not read it after a null result unless they set it beforehand.
const ArgumentSpec* ParserImpl::find_option(const std::string& option, bool* negated) const {
  for (const auto& a : arguments) {
    const auto& os = a->option_strings;
    auto it = std::find(os.begin(), os.end(), option);
    // Testing the position as well as the prefix matters for an on/off option that is itself
    // called "--no-cache": its names are "--no-cache" and "--no-no-cache", and only index 1, in
    // the second half, means off.
    if (it != os.end()) {
      *negated = a->action == Action::on_off && starts_with(option, "--no-") &&
                 static_cast<std::size_t>(it - os.begin()) >= os.size() / 2;
      return a.get();
    }
  }
  return nullptr;
}

// Copies a parent's arguments by value, so later changes to the parent don't reach this parser.
// Section and mutex numbers are local to a parser and have to be translated on the way.
void ParserImpl::copy_from(const ParserImpl& parent) {
  // The two built-in sections exist in both parsers and coincide; others are appended. With 3
  // sections already here, the parent's section 2 becomes 3.
  std::map<int, int> section_map{{0, 0}, {1, 1}};
  for (std::size_t s = 2; s < parent.sections.size(); ++s) {
    section_map[static_cast<int>(s)] = static_cast<int>(sections.size());
    sections.push_back(parent.sections[s]);
  }
  std::map<int, int> mutex_map;
  for (std::size_t m = 0; m < parent.mutexes.size(); ++m) {
    mutex_map[static_cast<int>(m)] = static_cast<int>(mutexes.size());
    // Members start empty and are filled with the copies below. Pointers to the parent's specs
    // would never match the `seen` set of this parser.
    mutexes.push_back({parent.mutexes[m].required, section_map[parent.mutexes[m].section], {}});
  }
  for (const auto& a : parent.arguments) {
    // Each parser makes its own help option as configured, and copying a second one would conflict
    // with it.
    if (a->action == Action::help || a->action == Action::subcommands) continue;
    // A name defined by two parents, or already present here, throws instead of being hidden.
    for (const auto& o : a->option_strings) check_new_option(o);
    auto copy = std::make_unique<ArgumentSpec>(*a);
    copy->owner = this;
    copy->section = section_map[a->section];
    copy->mutex = a->mutex >= 0 ? mutex_map[a->mutex] : -1;
    if (copy->mutex >= 0) mutexes[copy->mutex].members.push_back(copy.get());
    arguments.push_back(std::move(copy));
  }
  parser_defaults.insert(parser_defaults.end(), parent.parser_defaults.begin(),
                         parent.parser_defaults.end());
}

Argument ArgumentGroup::add_argument(std::vector<std::string> names) {
  return Argument(impl_->add(std::move(names), section_, mutex_));
}

// The new group keeps the section of this one, so its options are listed under the same title.
ArgumentGroup ArgumentGroup::add_mutually_exclusive_group(Required r) {
  impl_->mutexes.push_back({r == Required::yes, section_, {}});
  return ArgumentGroup(impl_, section_, static_cast<int>(impl_->mutexes.size()) - 1);
}

// Builds a full Parser whose program name is the parent's plus `name`, such as "tool run", so its
// own usage and errors show the whole command.
Parser& Subcommands::add_parser(const std::string& name, const SubparserConfig& config) {
  for (const auto& e : spec_->entries)
    if (e.name == name) throw std::logic_error("conflicting sub-command: " + name);
  ParserConfig pc;
  pc.prog = spec_->owner->config.prog + " " + name;
  pc.description = config.description;
  pc.epilog = config.epilog;
  pc.parents = config.parents;
  pc.add_help = config.add_help;
  pc.fromfile = config.fromfile;
  pc.allow_abbrev = spec_->owner->config.allow_abbrev;
  auto parser = std::make_unique<Parser>(pc);
  // Takes the translator set so far; one set later is passed down by Parser::set_translator().
  parser->impl_->translator = spec_->owner->translator;
  Parser& ref = *parser;
  spec_->entries.push_back({name, config.help, std::move(parser)});
  // The names serve as the default metavar, as in "{run,stop}", and as the list in the invalid
  // choice message.
  spec_->argument->choices.push_back(name);
  return ref;
}

Parser::Parser(const ParserConfig& config) : impl_(std::make_unique<detail::ParserImpl>()) {
  impl_->config = config;
  // The parents are needed only during construction; dropping the pointers means they need not
  // outlive this parser.
  impl_->config.parents.clear();
  // Must come before copy_from(), which numbers appended sections from the current size and counts
  // on 0 and 1 being taken.
  impl_->sections = {{"positional arguments", ""}, {"options", ""}};
  if (config.add_help) {
    auto* h = impl_->add({"-h", "--help"}, 1, -1);
    h->action = Action::help;
  }
  for (const Parser* parent : config.parents) impl_->copy_from(*parent->impl_);
}

// Defined here, where ParserImpl is a complete type, as unique_ptr needs in order to delete it.
Parser::~Parser() = default;
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;

// The first -1 lets add() choose the section, the second means no mutex group.
Argument Parser::add_argument(std::vector<std::string> names) {
  return Argument(impl_->add(std::move(names), -1, -1));
}

ArgumentGroup Parser::add_argument_group(const std::string& title, const std::string& description) {
  impl_->sections.push_back({title, description});
  return ArgumentGroup(impl_.get(), static_cast<int>(impl_->sections.size()) - 1, -1);
}

ArgumentGroup Parser::add_mutually_exclusive_group(Required r) {
  // Members are options, listed in the options section.
  impl_->mutexes.push_back({r == Required::yes, 1, {}});
  return ArgumentGroup(impl_.get(), 1, static_cast<int>(impl_->mutexes.size()) - 1);
}

// The sub-commands become one positional with a special action. It goes with the positional
// arguments unless a title asks for a section of its own.
Subcommands Parser::add_subcommands(const SubcommandsConfig& config) {
  if (impl_->subcommands) throw std::logic_error("a parser has one set of sub-commands");
  int section = 0;
  if (!config.title.empty()) {
    impl_->sections.push_back({config.title, config.description});
    section = static_cast<int>(impl_->sections.size()) - 1;
  }
  auto spec = std::make_unique<detail::SubcommandsSpec>();
  spec->owner = impl_.get();
  spec->config = config;
  // add() refuses an empty name, so a placeholder is passed; the real dest, possibly empty, is put
  // back just below. With an empty dest the chosen name is not stored.
  std::string name = config.dest.empty() ? "{}" : config.dest;
  spec->argument = impl_->add({name}, section, -1);
  spec->argument->action = Action::subcommands;
  spec->argument->dest = config.dest;
  spec->argument->help = config.help;
  spec->argument->metavar = config.metavar;
  spec->argument->required = config.required;
  // Moving the unique_ptr afterwards doesn't move the object, so this pointer holds.
  spec->argument->subcommands = spec.get();
  impl_->subcommands = std::move(spec);
  return Subcommands(impl_->subcommands.get());
}

void Parser::set_default(const std::string& dest, Value v) {
  impl_->parser_defaults.emplace_back(dest, std::move(v));
}

// Recurses into the existing sub-commands, which keep their own copies.
void Parser::set_translator(Translator fn) {
  impl_->translator = fn;
  if (impl_->subcommands)
    for (auto& e : impl_->subcommands->entries) e.parser->set_translator(fn);
}

const std::string& Parser::prog() const { return impl_->config.prog; }

std::vector<ArgumentInfo> Parser::arguments() const {
  std::vector<ArgumentInfo> out;
  for (const auto& a : impl_->arguments) {
    if (a->action == Action::subcommands) continue;
    ArgumentInfo info;
    info.option_strings = a->option_strings;
    // Help and version report an empty dest because they store nothing.
    info.dest = a->has_dest() ? a->dest : std::string();
    info.metavar = a->metavar;
    info.takes_value = a->takes_value();
    info.converted = a->kind == Kind::converted;
    info.choices = a->choices;
    info.nargs = a->nargs;
    info.count = a->count;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<std::string> Parser::subcommand_names() const {
  std::vector<std::string> out;
  if (impl_->subcommands)
    for (const auto& e : impl_->subcommands->entries) out.push_back(e.name);
  return out;
}

const Parser* Parser::subcommand(const std::string& name) const {
  if (impl_->subcommands)
    for (const auto& e : impl_->subcommands->entries)
      if (e.name == name) return e.parser.get();
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Help and usage

namespace {

// Order of preference: explicit metavar, list of choices, then the name, which for an option is
// the upper-case dest: "dry_run" shows as "DRY_RUN".
std::string metavar_of(const ArgumentSpec& a) {
  if (!a.metavar.empty()) return a.metavar;
  if (!a.choices.empty()) return choices_metavar(a.choices);
  if (a.positional()) return a.dest.empty() ? a.name : a.dest;
  std::string m = a.dest;
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::toupper(c); });
  return m;
}

// Name of an argument in error messages: "-d/--delay", or the positional's name.
std::string display_name(const ArgumentSpec& a) {
  if (!a.positional()) return join(a.option_strings, "/");
  if (a.action == Action::subcommands) {
    // Error messages prefer the dest to a metavar here, unlike usage and help.
    if (!a.dest.empty()) return a.dest;
    return metavar_of(a);
  }
  return metavar_of(a);
}

std::string positional_usage(const ArgumentSpec& a) {
  std::string m = metavar_of(a);
  switch (a.nargs) {
    case Nargs::single: break;
    case Nargs::optional: m = "[" + m + "]"; break;
    case Nargs::zero_or_more: m = "[" + m + " ...]"; break;
    case Nargs::one_or_more: m = m + " [" + m + " ...]"; break;
    case Nargs::remainder: m = "..."; break;
    case Nargs::exactly: {
      std::string one = m;
      // With a count of 3 and the name FILE this gives "FILE FILE FILE".
      for (int i = 1; i < a.count; ++i) m += " " + one;
      break;
    }
  }
  if (a.action == Action::subcommands) m += " ...";
  return m;
}

// "-d DELAY" (first option string), "--fsync | --no-fsync" for on/off options.
std::string option_usage(const ArgumentSpec& a) {
  if (a.action == Action::on_off) {
    // The second half of the names are the negations, so index `half` is the counterpart of index
    // 0.
    std::size_t half = a.option_strings.size() / 2;
    return a.option_strings[0] + " | " + a.option_strings[half];
  }
  std::string u = a.option_strings.front();
  if (a.takes_value()) u += " " + metavar_of(a);
  return u;
}

std::string invocation(const ArgumentSpec& a) {
  if (a.positional()) return metavar_of(a);
  std::string inv = join(a.option_strings, ", ");
  if (a.takes_value()) inv += " " + metavar_of(a);
  return inv;
}

}  // namespace

// Lists options first and positionals after them, whatever order they were defined in. Each part
// is kept whole when lines are broken.
std::string ParserImpl::usage_text() const {
  std::vector<std::string> parts;
  std::set<int> mutex_done;
  for (const auto& a : arguments) {
    if (a->positional()) continue;
    if (a->mutex >= 0) {
      // A group is printed once, at the place of its first member.
      if (mutex_done.count(a->mutex)) continue;
      mutex_done.insert(a->mutex);
      const auto& m = mutexes[a->mutex];
      std::vector<std::string> alts;
      for (const auto* member : m.members) alts.push_back(option_usage(*member));
      std::string body = join(alts, " | ");
      // Parentheses are used only for a required choice between several options; a single required
      // one stands bare, and an optional group gets brackets.
      parts.push_back(m.required && alts.size() > 1 ? "(" + body + ")"
                      : m.required                  ? body
                                                    : "[" + body + "]");
      continue;
    }
    std::string u = option_usage(*a);
    parts.push_back(a->required ? u : "[" + u + "]");
  }
  for (const auto& a : arguments)
    if (a->positional()) parts.push_back(positional_usage(*a));

  std::string head = tr("usage: ") + config.prog;
  std::size_t width = static_cast<std::size_t>(std::max(terminal_width() - 2, 20));
  std::string line = head;
  std::string all = head;
  for (const auto& p : parts) all += " " + p;
  if (all.size() <= width) return all + "\n";

  // Too long: wrap the parts under the program name, or under "usage: " when the name is long.
  std::size_t indent = head.size() + 1;
  std::string out;
  // At 80 columns `width` is 78 and the limit 58. A longer program name gets a line to itself and
  // the parts are indented under "usage: " instead.
  if (indent > width * 3 / 4) {
    out = head + "\n";
    indent = tr("usage: ").size();
    line = std::string(indent - 1, ' ');
  }
  bool first = true;
  for (const auto& p : parts) {
    // A line no longer than the indent holds no part yet, so an oversized part is added to it
    // rather than leaving a blank line before it.
    if (!first && line.size() + 1 + p.size() > width && line.size() > indent) {
      out += line + "\n";
      // One blank short of the indent, since the next part brings its own leading blank.
      line = std::string(indent - 1, ' ');
    }
    line += " " + p;
    first = false;
  }
  return out + line + "\n";
}

std::string ParserImpl::help_text() const {
  const std::size_t width = static_cast<std::size_t>(std::max(terminal_width() - 2, 20));
  // The help column starts at 24 at the latest. On narrow terminals it moves left to leave 20
  // columns for help, but never below 4: a width of 30 gives 10.
  const std::size_t max_help_position = std::min<std::size_t>(24, std::max<std::size_t>(width - 20, 4));

  auto expand = [&](const ArgumentSpec& a) {
    std::string h = a.help;
    if (a.action == Action::help && h.empty()) h = tr("show this help message and exit");
    if (a.action == Action::version && h.empty()) h = tr("show program's version number and exit");
    h = replace_all(h, "%(prog)s", config.prog);
    Value def = a.default_value;
    // An on/off option keeps its implied default in a separate field; one set with default_value()
    // has precedence, as in parse().
    if (a.action == Action::on_off) def = a.default_set ? a.default_value : Value(a.on_off_default);
    h = replace_all(h, "%(default)s", value_text(def));
    if (a.action == Action::on_off && !h.empty())
      h += std::string(" (default: ") + (std::get_if<bool>(&def) && std::get<bool>(def) ? "True" : "False") + ")";
    return h;
  };

  struct Row {
    std::string inv;
    std::string help;
    std::size_t indent;
  };
  // One row list per section, collected in full first because the help column depends on the
  // longest entry of them all.
  std::vector<std::vector<Row>> rows(sections.size());
  std::size_t max_len = 0;
  for (const auto& a : arguments) {
    Row r{invocation(*a), expand(*a), 2};
    max_len = std::max(max_len, r.indent + r.inv.size());
    rows[a->section].push_back(r);
    if (a->action == Action::subcommands) {
      for (const auto& e : a->subcommands->entries) {
        // A sub-command without help is left out of this listing but can still be chosen.
        if (e.help.empty()) continue;
        Row sub{e.name, replace_all(e.help, "%(prog)s", e.parser->prog()), 4};
        max_len = std::max(max_len, sub.indent + sub.inv.size());
        rows[a->section].push_back(sub);
      }
    }
  }
  // If the longest entry is "  -d, --delay DELAY", 19 characters, help starts at column 21; longer
  // entries stop counting once 24 is reached.
  const std::size_t help_position = std::min(max_len + 2, max_help_position);
  const std::size_t help_width = std::max<std::size_t>(width > help_position ? width - help_position : 0, 11);

  std::string out = usage_text();
  if (!config.description.empty()) out += "\n" + fill_paragraphs(config.description, width, "");
  for (std::size_t s = 0; s < sections.size(); ++s) {
    if (rows[s].empty() && sections[s].description.empty()) continue;
    // Only the two built-in titles are message ids of this parser; the caller's titles are printed
    // as given.
    std::string title = s < 2 ? tr(sections[s].title) : sections[s].title;
    out += "\n" + title + ":\n";
    if (!sections[s].description.empty())
      out += fill_paragraphs(sections[s].description, width, "  ");
    for (const auto& r : rows[s]) {
      std::string line = std::string(r.indent, ' ') + r.inv;
      auto help_lines = wrap(r.help, help_width);
      if (help_lines.empty()) {
        out += line + "\n";
        continue;
      }
      // Two blanks must fit between entry and help; otherwise the help starts on the next line, in
      // the same column.
      if (line.size() + 2 <= help_position) {
        line += std::string(help_position - line.size(), ' ') + help_lines[0];
        out += line + "\n";
      } else {
        out += line + "\n";
        out += std::string(help_position, ' ') + help_lines[0] + "\n";
      }
      for (std::size_t i = 1; i < help_lines.size(); ++i)
        out += std::string(help_position, ' ') + help_lines[i] + "\n";
    }
  }
  if (!config.epilog.empty()) out += "\n" + fill_paragraphs(config.epilog, width, "");
  return out;
}

std::string Parser::format_usage() const { return impl_->usage_text(); }
std::string Parser::format_help() const { return impl_->help_text(); }

// Status 2 with the usage and message as error text. A sub-command reports through its own
// ParserImpl, so the user sees that command's usage.
void ParserImpl::fail(const std::string& message) const {
  throw ParserExit(2, "", usage_text() + fill(tr("%s: error: %s\n"), {config.prog, message}));
}

void Parser::error(const std::string& message) const { impl_->fail(message); }

// ---------------------------------------------------------------------------------------------
// Parsing

std::vector<std::string> ParserImpl::expand_fromfile(const std::vector<std::string>& args,
                                                     int depth) const {
  std::vector<std::string> out;
  bool options_ended = false;
  for (const auto& a : args) {
    // A lone "@" is an ordinary word, and after "--" words starting with "@" are no longer read as
    // files.
    if (options_ended || a.size() < 2 || a[0] != '@') {
      if (a == "--") options_ended = true;
      out.push_back(a);
      continue;
    }
    std::string path = a.substr(1);
    // Stops a file that names itself. The command line is depth 0, so a chain of 17 files is still
    // read and the next one fails.
    if (depth > 16) fail(fill(tr("too many nested argument files: '%s'"), {path}));
    // A directory opens like a file and then reads as empty: its arguments would vanish.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
      fail(fill(tr("can't open '%s': %s"), {path, std::strerror(EISDIR)}));
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(fill(tr("can't open '%s': %s"), {path, std::strerror(errno)}));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      // The file is read in binary mode, so the carriage return of a CRLF line ending has to be
      // removed here.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A NUL byte would silently cut the argument wherever it is used as a C string.
      if (line.find('\0') != std::string::npos) fail(fill(tr("argument file '%s' contains a NUL byte"), {path}));
      // Each line is one whole argument, blanks included; empty lines are skipped.
      if (!line.empty()) lines.push_back(line);
    }
    if (in.bad()) fail(fill(tr("can't read '%s': %s"), {path, std::strerror(errno)}));
    // Lines may name further files, whose arguments land at the position of the "@" word.
    auto nested = expand_fromfile(lines, depth + 1);
    out.insert(out.end(), nested.begin(), nested.end());
  }
  return out;
}

// Fills `state` from the words or throws. Options are applied as they are met, whereas missing and
// unknown arguments are collected and reported at the end.
void ParserImpl::parse(const std::vector<std::string>& input, detail::State& state) const {
  const std::vector<std::string> args = config.fromfile ? expand_fromfile(input, 0) : input;

  // Defaults: the first argument of a destination decides, unless a later one sets one explicitly.
  std::set<std::string> explicit_default;
  for (const auto& a : arguments) {
    if (!a->has_dest() || a->dest.empty()) continue;
    Value def;
    if (a->default_set) {
      def = a->default_value;
    } else if (a->action == Action::store_true) {
      def = false;
    } else if (a->action == Action::store_false) {
      def = true;
    } else if (a->action == Action::on_off) {
      def = a->on_off_default;
    } else if (a->positional() &&
               (a->nargs == Nargs::zero_or_more || a->nargs == Nargs::remainder)) {
      def = std::vector<std::string>{};
    }
    bool have = state.values.count(a->dest) != 0;
    // If a flag with an implied false and a store_false option share a destination, the first to
    // be defined gives false. A later default_value() replaces that, and any after it is ignored.
    if (!have || (a->default_set && !explicit_default.count(a->dest))) {
      state.values[a->dest] = def;
      if (a->default_set) explicit_default.insert(a->dest);
    }
  }
  // These count as defaults: they are not entered in explicit_dests, so a word or a merge can
  // still override them.
  for (const auto& [dest, v] : parser_defaults) state.values[dest] = v;

  std::vector<const ArgumentSpec*> positionals;
  for (const auto& a : arguments)
    if (a->positional()) positionals.push_back(a.get());
  const ArgumentSpec* terminal = nullptr;
  // A sub-command or a remainder takes everything from its first word on, options included, so it
  // is kept out of the normal distribution.
  if (!positionals.empty() && (positionals.back()->action == Action::subcommands ||
                               positionals.back()->nargs == Nargs::remainder)) {
    terminal = positionals.back();
    positionals.pop_back();
  }
  // How many positional words must come before the terminal starts. Two for `exactly` 2, so the
  // third such word is the sub-command name; an optional positional also claims one.
  std::size_t needed_before_terminal = 0;
  for (const auto* p : positionals) {
    switch (p->nargs) {
      case Nargs::exactly: needed_before_terminal += p->count; break;
      case Nargs::zero_or_more: break;
      default: needed_before_terminal += 1;
    }
  }

  // Tracks arguments rather than destinations, because several options can share one dest and a
  // default doesn't satisfy `required`.
  std::set<const ArgumentSpec*> seen;
  std::vector<std::pair<std::size_t, std::string>> extras;  // (position, word)
  std::vector<std::pair<std::size_t, std::string>> words;   // positional words
  std::optional<std::size_t> terminal_start;

  // Converts first and checks the choices afterwards. Only ArgumentTypeError becomes a usage
  // error; other exceptions from a converter pass through to the caller.
  auto convert = [&](const ArgumentSpec& a, const std::string& text) -> Scalar {
    Scalar v = text;
    if (a.kind == Kind::integer) {
      auto n = parse_int(text);
      if (!n) fail(fill(tr("argument %s: invalid int value: '%s'"), {display_name(a), text}));
      v = *n;
    } else if (a.kind == Kind::converted) {
      try {
        v = a.converter(text);
      } catch (const ArgumentTypeError& e) {
        fail(fill(tr("argument %s: %s"), {display_name(a), e.what()}));
      }
    }
    if (!a.choices.empty() &&
        std::find(a.choices.begin(), a.choices.end(), value_text(v)) == a.choices.end()) {
      std::vector<std::string> quoted;
      for (const auto& c : a.choices) quoted.push_back("'" + c + "'");
      fail(fill(tr("argument %s: invalid choice: '%s' (choose from %s)"),
                {display_name(a), text, join(quoted, ", ")}));
    }
    return v;
  };

  auto mark_seen = [&](const ArgumentSpec& a) {
    if (a.mutex >= 0) {
      for (const auto* other : mutexes[a.mutex].members)
        if (other != &a && seen.count(other))
          fail(fill(tr("argument %s: not allowed with argument %s"),
                    {display_name(a), display_name(*other)}));
    }
    seen.insert(&a);
  };

  auto to_value = [](const Scalar& s) -> Value {
    return std::visit([](const auto& x) -> Value { return x; }, s);
  };

  auto apply = [&](const ArgumentSpec& a, const std::string& matched, bool negated,
                   const std::optional<std::string>& text) {
    // Comes before the conversion, so a mutual exclusion is reported ahead of a bad value.
    mark_seen(a);
    if (a.has_dest() && !a.dest.empty()) state.explicit_dests.insert(a.dest);
    switch (a.action) {
      // Thrown at once, so help works even when required arguments are missing, but an error in an
      // earlier word still comes first.
      case Action::help: throw ParserExit(0, help_text(), "");
      case Action::version: throw ParserExit(0, a.version_text + "\n", "");
      case Action::store: state.values[a.dest] = to_value(convert(a, *text)); break;
      case Action::store_const: state.values[a.dest] = a.const_value; break;
      case Action::store_true: state.values[a.dest] = true; break;
      case Action::store_false: state.values[a.dest] = false; break;
      case Action::on_off: state.values[a.dest] = !negated; break;
      case Action::ordered:
      case Action::ordered_flag: {
        Value& slot = state.values[a.dest];
        // The slot may still hold None or some other default; the first use replaces it with a
        // list, and later uses append.
        if (!std::holds_alternative<std::vector<OptionPair>>(slot))
          slot = std::vector<OptionPair>{};
        Scalar v = a.action == Action::ordered ? convert(a, *text) : Scalar(true);
        // Stores the name that matched without its dashes: "-d 3 --delay 4" gives the pairs ("d",
        // "3") and ("delay", "4"). Abbreviations arrive here already expanded.
        std::get<std::vector<OptionPair>>(slot).push_back(
            {matched.substr(matched.find_first_not_of('-')), std::move(v)});
        break;
      }
      case Action::subcommands: break;
    }
  };

  // Resolves a long option word to (argument, full option string) by exact name or prefix.
  auto resolve_long = [&](const std::string& name) -> std::pair<const ArgumentSpec*, std::string> {
    bool neg;
    // An exact name wins, so "--log" is not ambiguous beside "--log-file".
    if (const auto* a = find_option(name, &neg)) return {a, name};
    if (!config.allow_abbrev) return {nullptr, ""};
    std::vector<std::string> matches;
    std::set<const ArgumentSpec*> owners;
    const ArgumentSpec* found = nullptr;
    for (const auto& a : arguments)
      for (const auto& o : a->option_strings)
        if (starts_with(o, "--") && starts_with(o, name)) {
          matches.push_back(o);
          owners.insert(a.get());
          found = a.get();
        }
    // Several long names of one argument are no ambiguity, unless they mean on and off.
    if (matches.size() > 1 && (owners.size() > 1 || found->action == Action::on_off))
      fail(fill(tr("ambiguous option: %s could match %s"), {name, join(matches, ", ")}));
    if (matches.empty()) return {nullptr, ""};
    return {found, matches.front()};
  };

  bool options_ended = false;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i];
    if (!options_ended && word == "--") {
      options_ended = true;
      ++i;
      continue;
    }
    if (options_ended || !looks_like_option(word)) {
      // Once the earlier positionals have their minimum, this word starts the terminal. The rest
      // is not examined here, so this parser's options have to precede a sub-command.
      if (terminal && words.size() >= needed_before_terminal) {
        terminal_start = i;
        break;
      }
      words.emplace_back(i, word);
      ++i;
      continue;
    }

    // An option word. Value taken from the next word when needed and present.
    auto take_next = [&](const ArgumentSpec& a) -> std::string {
      // Accepts "-5" and "-" as values. Advancing `i` marks the word as used; the caller then
      // steps past it.
      if (i + 1 < args.size() && !looks_like_option(args[i + 1]) && args[i + 1] != "--") {
        ++i;
        return args[i];
      }
      fail(fill(tr("argument %s: expected one argument"), {display_name(a)}));
    };

    if (starts_with(word, "--")) {
      std::size_t eq = word.find('=');
      std::string name = word.substr(0, eq);
      std::optional<std::string> explicit_value;
      // Splits at the first "=", so "--set=a=b" has the value "a=b". "--set=" carries an empty
      // value and does not reach for the next word.
      if (eq != std::string::npos) explicit_value = word.substr(eq + 1);
      auto [a, full] = resolve_long(name);
      if (!a) {
        extras.emplace_back(i, word);
        ++i;
        continue;
      }
      bool negated = false;
      // The name may have been found by prefix, so the on or off meaning is looked up again from
      // the full name.
      find_option(full, &negated);
      if (a->takes_value()) {
        std::string value = explicit_value ? *explicit_value : take_next(*a);
        apply(*a, full, negated, value);
      } else {
        if (explicit_value)
          fail(fill(tr("argument %s: ignored explicit argument '%s'"),
                    {display_name(*a), *explicit_value}));
        apply(*a, full, negated, std::nullopt);
      }
      ++i;
      continue;
    }

    // Single dash: "-d", "-d3", "-d=3", or grouped flags "-cv".
    bool negated = false;
    // Tried before the letters are split, so a single-dash option with a longer name is not read
    // as grouped flags.
    if (const auto* a = find_option(word, &negated)) {
      if (a->takes_value()) {
        std::string value = take_next(*a);
        apply(*a, word, false, value);
      } else {
        apply(*a, word, false, std::nullopt);
      }
      ++i;
      continue;
    }
    std::string head = word.substr(0, 2);
    const ArgumentSpec* first = find_option(head, &negated);
    if (!first) {
      // Reached only when the first letter is no option: "-foo=3" can then still match an option
      // called "-foo".
      std::size_t eq = word.find('=');
      const ArgumentSpec* long_single = eq != std::string::npos ? find_option(word.substr(0, eq), &negated) : nullptr;
      if (long_single && long_single->takes_value()) {
        apply(*long_single, word.substr(0, eq), false, word.substr(eq + 1));
      } else {
        extras.emplace_back(i, word);
      }
      ++i;
      continue;
    }
    // For "-cvd3" the flags c and v are applied, then d takes the rest, "3", as its value and ends
    // the word. If nothing follows d, the next word is used.
    std::size_t pos = 1;
    while (pos < word.size()) {
      std::string opt = std::string("-") + word[pos];
      const ArgumentSpec* a = find_option(opt, &negated);
      if (!a) {
        // The first letter was found above, so `pos` is at least 2 here and the letter before it
        // is a known flag, which the message names.
        fail(fill(tr("argument %s: ignored explicit argument '%s'"),
                  {display_name(*find_option(std::string("-") + word[pos - 1], &negated)),
                   word.substr(pos)}));
      }
      if (a->takes_value()) {
        std::string rest = word.substr(pos + 1);
        if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
        apply(*a, opt, false, rest.empty() ? take_next(*a) : rest);
        break;
      }
      apply(*a, opt, false, std::nullopt);
      ++pos;
    }
    ++i;
  }

  // Hand the words out to the positional arguments, left to right, each taking what the
  // following ones can spare.
  std::vector<std::string> missing_positionals;
  std::set<const ArgumentSpec*> missing_set;
  {
    auto min_of = [](const ArgumentSpec* p) -> std::size_t {
      switch (p->nargs) {
        case Nargs::exactly: return static_cast<std::size_t>(p->count);
        case Nargs::single:
        case Nargs::one_or_more: return 1;
        default: return 0;
      }
    };
    std::size_t next = 0;
    for (std::size_t k = 0; k < positionals.size(); ++k) {
      const ArgumentSpec* p = positionals[k];
      // What the later positionals need at least is held back. For one-or-more SRC followed by
      // DEST and the words a b c, 1 is reserved, SRC takes a and b, and DEST gets c.
      std::size_t rest_min = 0;
      for (std::size_t j = k + 1; j < positionals.size(); ++j) rest_min += min_of(positionals[j]);
      std::size_t avail = words.size() - next;
      std::size_t spare = avail > rest_min ? avail - rest_min : 0;
      std::size_t take = 0;
      switch (p->nargs) {
        case Nargs::single: take = std::min<std::size_t>(1, avail); break;
        case Nargs::exactly: take = std::min<std::size_t>(p->count, avail); break;
        case Nargs::optional: take = std::min<std::size_t>(1, spare); break;
        case Nargs::zero_or_more:
        // Takes its minimum even when nothing is spare, so with one word SRC is filled and DEST is
        // the one reported missing.
        case Nargs::one_or_more: take = std::max(spare, std::min(min_of(p), avail)); break;
        case Nargs::remainder: take = avail; break;
      }
      if (take < min_of(p)) {
        // Noted instead of failing at once, so that one message can name all missing arguments.
        missing_set.insert(p);
        next += take;
        continue;
      }
      std::vector<std::string> taken;
      for (std::size_t j = 0; j < take; ++j) taken.push_back(words[next + j].second);
      next += take;
      // An optional or zero-or-more positional that got no words does not count as given.
      if (take > 0 || p->nargs == Nargs::exactly || p->nargs == Nargs::one_or_more) {
        mark_seen(*p);
        state.explicit_dests.insert(p->dest);
      }
      if (p->nargs == Nargs::single || p->nargs == Nargs::optional) {
        if (!taken.empty()) state.values[p->dest] = to_value(convert(*p, taken.front()));
      } else {
        // Converts only to check each word; the list keeps the original strings.
        for (const auto& t : taken) (void)convert(*p, t);
        state.values[p->dest] = taken;
      }
    }
    // Surplus words keep their positions so they can be sorted in among the unknown options.
    for (; next < words.size(); ++next) extras.push_back(words[next]);
  }

  // The terminal positional: a sub-command parses the rest itself, a remainder keeps it whole.
  bool terminal_missing = false;
  if (terminal) {
    if (terminal->action == Action::subcommands) {
      if (terminal_start) {
        const std::string& name = args[*terminal_start];
        const Parser* chosen = nullptr;
        for (const auto& e : terminal->subcommands->entries)
          if (e.name == name) chosen = e.parser.get();
        if (!chosen) {
          std::vector<std::string> quoted;
          for (const auto& c : terminal->choices) quoted.push_back("'" + c + "'");
          fail(fill(tr("argument %s: invalid choice: '%s' (choose from %s)"),
                    {display_name(*terminal), name, join(quoted, ", ")}));
        }
        if (!terminal->dest.empty()) {
          state.values[terminal->dest] = name;
          state.explicit_dests.insert(terminal->dest);
        }
        // Starts from a fresh state so the sub-command's defaults and explicit values can be told
        // from this level's.
        detail::State sub;
        std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(*terminal_start) + 1,
                                      args.end());
        chosen->impl_->parse(rest, sub);
        // The sub-command's value wins unless it is a mere default and this level was given one
        // explicitly: with a shared flag, "tool --verbose run" keeps true even though run defaults
        // it to false.
        for (auto& [dest, v] : sub.values)
          if (sub.explicit_dests.count(dest) || !state.values.count(dest) ||
              !state.explicit_dests.count(dest))
            state.values[dest] = std::move(v);
        // Passed upwards so that an enclosing parser's merge sees values given at deeper levels.
        state.explicit_dests.insert(sub.explicit_dests.begin(), sub.explicit_dests.end());
      } else if (terminal->required) {
        terminal_missing = true;
      }
    } else {
      std::vector<std::string> rest;
      if (terminal_start)
        rest.assign(args.begin() + static_cast<std::ptrdiff_t>(*terminal_start), args.end());
      // Kept word for word, including any "--" or options after the first word.
      state.values[terminal->dest] = rest;
      if (!rest.empty()) state.explicit_dests.insert(terminal->dest);
    }
  }

  // Required arguments, in the order they were defined.
  std::vector<std::string> missing;
  for (const auto& a : arguments) {
    if (a.get() == terminal) {
      if (terminal_missing) missing.push_back(display_name(*a));
    } else if (a->positional()) {
      if (missing_set.count(a.get())) missing.push_back(display_name(*a));
    } else if (a->required && !seen.count(a.get())) {
      missing.push_back(display_name(*a));
    }
  }
  if (!missing.empty())
    fail(fill(tr("the following arguments are required: %s"), {join(missing, ", ")}));
  // Here the check is for at least one member; mark_seen() has already ruled out more than one.
  for (const auto& m : mutexes) {
    if (!m.required) continue;
    bool any = std::any_of(m.members.begin(), m.members.end(),
                           [&](const ArgumentSpec* a) { return seen.count(a) != 0; });
    if (!any) {
      std::vector<std::string> names;
      for (const auto* a : m.members) names.push_back(display_name(*a));
      fail(fill(tr("one of the arguments %s is required"), {join(names, " ")}));
    }
  }
  if (!extras.empty()) {
    // Restores command-line order, since unknown options were collected before the surplus
    // positional words.
    std::sort(extras.begin(), extras.end());
    std::vector<std::string> texts;
    for (const auto& e : extras) texts.push_back(e.second);
    fail(fill(tr("unrecognized arguments: %s"), {join(texts, " ")}));
  }
}

// Hands over the values alone; which ones were explicit is not kept in the result.
ParsedArgs Parser::parse_args(const std::vector<std::string>& args) const {
  detail::State state;
  impl_->parse(args, state);
  ParsedArgs out;
  for (auto& [dest, v] : state.values) out.set(dest, std::move(v));
  return out;
}

}  // namespace vantrel::argparse
