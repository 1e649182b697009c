// The complete action: candidates for shell completion of an engine command line.
#include "engine/actions/complete.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"
#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"

namespace vantrel::engine {

namespace {

using argparse::ArgumentInfo;
using argparse::Nargs;
using argparse::Parser;

// An empty prefix matches every string, which is how an empty word under the cursor brings up all
// names. A string shorter than the prefix compares unequal, so it needs no length test.
bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool ends_with(const std::string& s, const std::string& suffix) {
  // The length test must come first: for a shorter string the unsigned subtraction would wrap and
  // compare() would throw.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The name of an option's value as help shows it: its metavar, else its destination in
// capitals.
std::string value_name(const ArgumentInfo& a) {
  if (!a.metavar.empty()) return a.metavar;
  std::string name = a.dest;
  // The lambda takes unsigned char because toupper() is undefined for negative values other than
  // EOF.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  return name;
}

// What completion needs of one parser level (or of both interfaces' top levels together).
struct Tables {
  // Each spelling has its own entry, so "-h" and "--help" are found alike, each with a full copy
  // of the option.
  std::map<std::string, ArgumentInfo> options;  // option string → option
  // The pointers are not owned here, so the parsers must outlive the tables built from them.
  std::map<std::string, const Parser*> subcommands;
  std::vector<ArgumentInfo> locations;  // the positional arguments holding locations

  // Options are filed under all their spellings. Of the positional arguments only "locations" is
  // kept; others, such as the "words" of the complete action, never lead to a file name being
  // offered.
  explicit Tables(const Parser& parser) {
    for (ArgumentInfo& a : parser.arguments()) {
      if (!a.option_strings.empty()) {
        for (const auto& o : a.option_strings) options.emplace(o, a);
      } else if (a.dest == "locations") {
        locations.push_back(std::move(a));
      }
    }
    for (const auto& name : parser.subcommand_names()) subcommands.emplace(name, parser.subcommand(name));
  }

  // Where both levels know the same name, the entry of the first one stays, since insert() does
  // not overwrite. Locations are simply appended, so a location is possible if either level allows
  // it.
  Tables(const Tables& a, const Tables& b) : Tables(a) {
    options.insert(b.options.begin(), b.options.end());
    subcommands.insert(b.subcommands.begin(), b.subcommands.end());
    locations.insert(locations.end(), b.locations.begin(), b.locations.end());
  }

  // Null for an unknown word; otherwise a pointer into the map, valid as long as these tables are.
  const ArgumentInfo* option(const std::string& word) const {
    auto it = options.find(word);
    return it == options.end() ? nullptr : &it->second;
  }
  bool takes_value(const std::string& word) const {
    const ArgumentInfo* a = option(word);
    return a && a->takes_value;
  }
  const Parser* subcommand(const std::string& word) const {
    auto it = subcommands.find(word);
    return it == subcommands.end() ? nullptr : it->second;
  }

  // True when a location may still stand at cursor: the number of locations is open, or
  // the cursor is at or after the place where a fixed number of them, typed last, begins.
  bool location_may_come(std::size_t word_count, std::size_t cursor) const {
    for (const ArgumentInfo& a : locations) {
      std::size_t count = 1;
      switch (a.nargs) {
        case Nargs::zero_or_more:
        case Nargs::one_or_more:
        case Nargs::remainder: return true;
        case Nargs::exactly: count = static_cast<std::size_t>(a.count); break;
        case Nargs::single:
        case Nargs::optional: break;
      }
      // With the two locations of compare and the words "compare x /s /r", cursor 1 gives 1 + 2 <
      // 4, so "x" can't be a location; cursor 2 gives 2 + 2 >= 4, so "/s" can.
      if (cursor + count >= word_count) return true;
    }
    return false;
  }
};

// A word's option part: "--tempdir" of "--tempdir=/tmp".
std::string option_part(const std::string& word) {
  // Short options are returned whole. Without a "=" find() gives npos, and substr() then keeps the
  // entire word.
  if (!starts_with(word, "--")) return word;
  return word.substr(0, word.find('='));
}

// Options and sub-commands ordered by name with their hyphens ignored ("-h" between
// "files" and "--help").
void sort_candidates(std::vector<std::string>& names) {
  // "--list-increments" becomes "listincrements", a prefix of the "listincrementsizes" made from
  // "--list-increment-sizes", and so sorts before it; with hyphens counted the order would be
  // reversed.
  auto key = [](const std::string& s) {
    std::string k;
    for (char c : s)
      if (c != '-') k += c;
    return k;
  };
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    const std::string ka = key(a), kb = key(b);
    // Names that differ only in hyphens have equal keys; comparing the names themselves then keeps
    // the order fixed.
    return ka != kb ? ka < kb : a < b;
  });
}

// within() finds the parser level the cursor belongs to, and match() gives the candidates on that
// level.
class Completer {
 public:
  explicit Completer(Uniqueness uniqueness) : uniqueness_(uniqueness) {}

  // The candidates on one level: the value of the option before the cursor, else the
  // options and sub-commands starting with the word under the cursor.
  std::vector<std::string> match(const Tables& t, const std::vector<std::string>& words, std::size_t cursor,
                                 bool with_subcommands = true) const {
    // The cursor must be a valid index; complete_words() has checked it, and within() shifts it
    // along with the words it cuts off.
    const std::string& word = words[cursor];
    if (cursor > 0) {
      if (const ArgumentInfo* previous = t.option(words[cursor - 1]); previous && previous->takes_value) {
        // The choices are not narrowed by what is typed: "--restrict-mode read" still yields
        // "update-only" too.
        if (!previous->choices.empty()) return previous->choices;
        // Mapping files are named MAP_FILE, file lists LIST_FILE and GLOBS_FILE.
        if (ends_with(value_name(*previous), "_FILE")) return {FILE_CANDIDATE};
        // The word is a value even if it looks like an option, so nothing is offered: "--exclude
        // --inc" gives an empty list.
        return {};
      }
    }
    std::set<std::string> names;
    for (const auto& [name, info] : t.options) names.insert(name);
    if (with_subcommands)
      for (const auto& [name, parser] : t.subcommands) names.insert(name);

    std::vector<std::string> out;
    bool any_started = false;
    for (const auto& name : names) {
      if (!starts_with(name, word)) continue;
      // Noted before the filter below: if the only match is an option typed already, the word is
      // still the start of an option, and no file name should be offered for it.
      any_started = true;
      // The word under the cursor is itself among the words, so without the name != word test a
      // fully typed option would drop out of its own candidates.
      if (uniqueness_ == Uniqueness::unique && name != word &&
          std::find(words.begin(), words.end(), name) != words.end())
        continue;
      out.push_back(name);
    }
    sort_candidates(out);
    // Added after sorting, which keeps it last as callers expect.
    if (!any_started && t.location_may_come(words.size(), cursor)) out.push_back(FILE_CANDIDATE);
    return out;
  }

  // Completion within one parser (words[0] is its own word), descending into the
  // sub-command named among the words.
  std::vector<std::string> within(const Parser& parser, const std::vector<std::string>& words,
                                  std::size_t cursor) const {
    const Tables t(parser);
    if (!t.subcommands.empty()) {
      bool is_value = false;
      for (std::size_t i = 1; i < words.size(); ++i) {
        // Skips the value of the option before it, so a value that happens to equal a
        // sub-command's name is not taken for one.
        if (is_value) {
          is_value = false;
          continue;
        }
        const Parser* sub = t.subcommand(words[i]);
        if (!sub) {
          is_value = t.takes_value(words[i]);
          continue;
        }
        // The sub-command under the cursor is already complete, so it is its own sole candidate.
        if (cursor == i) return {words[i]};
        // Cuts the words so that the sub-command becomes words[0] and moves the cursor by the same
        // amount: "tarnwick list files /r" with cursor 3 becomes "list files /r" with 2, then
        // "files /r" with 1.
        if (cursor > i) return within(*sub, std::vector<std::string>(words.begin() + i, words.end()), cursor - i);
        // The cursor stands before a sub-command that is already chosen, so only this level's
        // options still fit.
        return match(t, words, cursor, /*with_subcommands=*/false);
      }
    }
    return match(t, words, cursor);
  }

 private:
  Uniqueness uniqueness_;
};

}  // namespace

std::vector<std::string> complete_words(const ActionMap& actions, const std::vector<std::string>& words,
                                        std::int64_t cword, Uniqueness uniqueness) {
  // Signed, so that negative positions can be worked out: with two words, -1 becomes 1, while -3
  // becomes -1 and is refused. For an empty list every position is refused.
  const auto count = static_cast<std::int64_t>(words.size());
  if (cword < 0) cword += count;
  if (cword < 0 || cword >= count) return {};
  const auto cursor = static_cast<std::size_t>(cword);
  if (cursor == 0) return {};  // the program itself

  const std::string version = std::string(ENGINE_PROG) + " " + engine_version();
  // Both parsers stay alive to the end of the function, as the tables below point into them.
  const Parser current = get_parser_new(version, actions);
  const Parser compat = get_parser_compat200(version);
  const Tables current_t(current), compat_t(compat), both(current_t, compat_t);
  const Completer completer(uniqueness);
  // Only the program and the word under the cursor are there, so nothing else can decide between
  // the interfaces and both are offered.
  if (words.size() == 2) return completer.match(both, words, cursor);

  // The first action word decides for the current interface; before it, signs of either.
  bool means_current = false, means_compat = false;
  bool is_value = false;
  // Words after the cursor count as well: in "tarnwick --n backup" with the cursor on "--n", the
  // later "backup" settles the interface.
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (is_value) {
      is_value = false;
      continue;
    }
    if (current_t.subcommand(word)) {
      means_current = true;
      // What follows belongs to the action's own parser; judged by the top-level tables, its
      // options could pass for signs of the other interface.
      break;
    }
    const std::string option = option_part(word);
    // These signs are tested by name ahead of the tables, so they decide whichever interfaces list
    // them as options.
    if (word == "--new" || starts_with(word, "@")) {
      means_current = true;
    } else if (word == "--no-new") {
      means_compat = true;
    } else if (current_t.option(option) && !compat_t.option(option)) {
      means_current = true;
    } else if (compat_t.option(option) && !current_t.option(option)) {
      means_compat = true;
    }
    // A word such as "--tempdir=/tmp" carries its value with it, so the next word is not skipped.
    // The joint tables are asked because the interface may still be open.
    is_value = option == word && both.takes_value(word);
  }
  if (means_current && means_compat) log_fatal("There is a mixture of old and new options");
  if (means_current) return completer.within(current, words, cursor);
  // The compatibility interface has no action words to descend into, so its top level is the only
  // one to match.
  if (means_compat) return completer.match(compat_t, words, cursor);
  return completer.match(both, words, cursor);
}

namespace actions {

namespace {

// Prints the result of complete_words() one candidate to a line, for the shell's completion script
// to read.
class CompleteAction final : public BaseAction {
 public:
  CompleteAction()
      : BaseAction({.name = "complete",
                    .security = std::nullopt,
                    .parent_parsers = {},
                    .description = "Output possible options given the current command line state"}) {}

  int pre_check() override {
    int ret = BaseAction::pre_check();
    const std::vector<std::string> words = values.get_list("words");
    const std::int64_t cword = values.get_int("cword");
    const auto count = static_cast<std::int64_t>(words.size());
    if (words.empty()) {
      // complete_words() would answer these cases with an empty list; here they are reported as
      // errors. With three words, positions -3 to 2 pass.
      Log("There must be at least one word, the command tarnwick itself, to complete", log_level::ERROR);
      ret |= RET_CODE_ERR;
    } else if (cword >= count || cword < -count) {
      Log("The word count " + std::to_string(cword) + " isn't within range of the words list " + list_repr(words),
          log_level::ERROR);
      ret |= RET_CODE_ERR;
    }
    return ret;
  }

  // Leaves out BaseAction::setup(), as completing needs nothing beyond the words and the parsers.
  int setup() override { return RET_CODE_OK; }

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    const std::vector<std::string> words = values.get_list("words");
    const std::int64_t cword = values.get_int("cword");
    Log("Words '" + list_repr(words) + "' with index '" + std::to_string(cword) + "' being completed",
        log_level::DEBUG);
    const Uniqueness uniqueness = values.get_bool("unique") ? Uniqueness::unique : Uniqueness::all;
    // Collected first and written in one piece, so a mixture of old and new options, which throws,
    // leaves no partial list on stdout.
    std::string out;
    for (const auto& candidate : complete_words(get_discovered_plugins(), words, cword, uniqueness))
      out += candidate + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return ret;
  }

 protected:
  void add_own_arguments(argparse::Parser& parser) const override {
    // The default of -1 puts the cursor on the last word.
    parser.add_argument({"--cword"})
        .integer()
        .default_value(std::int64_t{-1})
        .help("An index on the words where the cursor is");
    parser.add_argument({"--unique"}).on_off(true).help("Only output options which haven't been entered yet");
    // An empty list is let through by the parser, so pre_check() can answer it with its own
    // message.
    parser.add_argument({"words"})
        .nargs(argparse::Nargs::zero_or_more)
        .help("list of words already typed on the command line (after --)");
  }
};

}  // namespace

void register_complete_action(ActionRegistry& registry) {
  registry.add("complete", [] { return std::make_unique<CompleteAction>(); });
}

}  // namespace actions

}  // namespace vantrel::engine
