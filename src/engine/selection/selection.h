#pragma once
// File selection: which files of a tree take part in a session.
//
// A Select holds a tree's root and an ordered list of rules built from the selection
// options (--include, --exclude and their relatives, in command-line order). Each rule
// looks at one path and says include, exclude, scan (a directory that is kept only when
// something below it is kept) or nothing; the first include or exclude decides, and a path
// no rule decides is included. The repository's data directory "tarnwick-data" at the top
// of the tree is always excluded.
//
//   Select select(RPath(nullptr, "/"));
//   select.parse_selection_args(prepared.options, prepared.list_contents);  // may end the session
//   IterPtr<RPath> files = select.get_select_iter();                       // index order
//   while (auto rp = files->next()) ...
//
// Every rule is checked when it is built, before any file is looked at: a bad glob or
// regular expression, a size that is not a positive integer, an option without a rule or
// a rule list whose last rule only includes ends the session through the log's fatal path
// (FatalError).
//
// Rules are run in the process that owns the tree. File-list rules keep a position that
// only moves forward, so a Select judges the paths of one walk (or one filtered stream) in
// index order; each new walk or filter starts the lists again.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/files/iterators.h"
#include "engine/files/rpath.h"
#include "engine/utils/argparse.h"

namespace vantrel::engine {

// What one rule, or the rules together, say about a path.
enum class Verdict : std::int8_t {
  none = -1,  // no opinion
  exclude = 0,
  include = 1,
  scan = 2,  // directories only: kept if something below is kept
};

// One selection option as the tree's side receives it: the option with its leading dashes
// ("--exclude") and its argument (empty for options without one).
struct SelectionOption {
  std::string option;
  std::string value;
  bool operator==(const SelectionOption&) const = default;
};

// The options of a command, ready to be sent to the side that owns the tree: the options in
// command-line order, and the contents of each list file in the order of the list options.
struct PreparedSelections {
  std::vector<SelectionOption> options;
  std::vector<std::string> list_contents;
};

// Turns the parsed selection pairs (names without dashes, as the command line records them)
// into options with "--", and reads every list file, in option order. The "-stdin" forms read
// stdin_fd to its end and become the plain list option with the argument "standard input".
// A list file that cannot be read ends the session ("Fatal Error: Cannot read filelist ...").
PreparedSelections get_prepared_selections(const std::vector<argparse::OptionPair>& parsed, int stdin_fd = 0);

class FilterIter;
namespace detail {
class SelectionFunction;
class SelectWalk;
}  // namespace detail

class Select {
 public:
  // A selection of the tree at root (read on root's connection).
  explicit Select(RPath root);
  ~Select();
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  const RPath& root() const { return root_; }

  // Builds one rule per option (per line of a globbing list), in order; list_contents are the
  // contents of the list options in their order. Then refuses a last rule that cannot
  // exclude, and puts the data-directory exclusion in front. Ends the session on a bad rule.
  void parse_selection_args(const std::vector<SelectionOption>& options,
                            const std::vector<std::string>& list_contents);
  // Only the data-directory exclusion (a repository's mirror walked without user rules).
  void parse_rbdir_exclude();

  // The combined verdict of all rules for rp, a path under the root (rp's index starts with
  // the root's). Never none: a path no rule decides is included.
  Verdict select_default(const RPath& rp);

  // The walk over the tree: the root first, whatever the rules say, then every selected path
  // depth-first in index order, with its attributes read. Scanned directories come just before
  // the first thing selected inside them, and not at all when nothing is. A directory that
  // cannot be listed, or an entry that cannot be read, is written to the error log as a
  // "ListError" and skipped. The Select must outlive the walk.
  IterPtr<RPath> get_select_iter();

 private:
  friend class detail::SelectWalk;
  friend class FilterIter;

  // The combined verdict for a record at index (relative to the root) with attributes data,
  // found at path.
  Verdict judge(std::string_view path, std::span<const std::string> index, const AttributeDict& data);
  // Starts every list rule at the top of its list again.
  void restart();
  void add_rule(std::unique_ptr<detail::SelectionFunction> rule);

  RPath root_;
  Index root_components_;  // the non-empty components of the root's path
  std::vector<std::unique_ptr<detail::SelectionFunction>> rules_;
  int prefix_warnings_ = 0;
};

// The records of a stream (indexes relative to the Select's root, in index order, the root
// first) that the rules select, judged as paths under the root: the root always; an excluded
// directory is dropped with everything below it; a scanned directory comes just before the
// first record selected inside it, or not at all. The Select must outlive the filter.
class FilterIter final : public Iter<RORPath> {
 public:
  FilterIter(Select& select, IterPtr<RORPath> records);
  std::optional<RORPath> next() override;

 private:
  Select& select_;
  IterPtr<RORPath> records_;
  std::optional<Index> excluded_;  // the excluded directory whose contents are being skipped
  std::vector<RORPath> held_;      // scanned directories not yet yielded, outermost first
  std::vector<RORPath> ready_;     // records to hand out, in reverse order
  std::string path_;
};

}  // namespace vantrel::engine
