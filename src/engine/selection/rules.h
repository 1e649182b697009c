#pragma once
// The selection rules behind Select (selection.h): one class per kind of rule, the glob
// translation and the file-list reader. Internal to the selection library and its tests.
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/files/rpath.h"
#include "engine/selection/selection.h"

namespace vantrel::engine::detail {

// What a rule sees of a path.
struct Candidate {
  std::string_view path;               // the full path, bytes
  std::span<const std::string> index;  // below the Select's root
  const AttributeDict& data;
};

// Whether a rule includes or excludes what it matches.
enum class Mode : std::uint8_t { exclude = 0, include = 1 };

class SelectionFunction {
 public:
  SelectionFunction(std::string name, bool can_exclude) : name_(std::move(name)), can_exclude_(can_exclude) {}
  virtual ~SelectionFunction() = default;
  SelectionFunction(const SelectionFunction&) = delete;
  SelectionFunction& operator=(const SelectionFunction&) = delete;

  virtual Verdict judge(const Candidate& c) = 0;
  // False when the rule has no opinion on any path below the directory dir (whose contents'
  // paths begin with below_prefix: its path and a "/"), so that a walk need not ask it there
  // or in its subdirectories.
  virtual bool may_decide_below(const Candidate& dir, std::string_view below_prefix) const {
    (void)dir;
    (void)below_prefix;
    return true;
  }
  // Back to the state before the first path (list rules).
  virtual void restart() {}
  const std::string& name() const { return name_; }
  bool can_exclude() const { return can_exclude_; }

 private:
  std::string name_;
  bool can_exclude_;
};
using RulePtr = std::unique_ptr<SelectionFunction>;

// Building a glob or plain-path rule that could never match under the root.
class FilePrefixError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A wildcard glob with two "/" in a row; the text is the glob.
class GlobbingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The glob as a PCRE2 pattern over bytes (to be compiled with dot-all), without anchors.
std::string glob_to_regex(std::string_view glob);

// Where a rule's tree lies: its root path and the non-empty components of that path.
struct RootInfo {
  std::string path;
  Index components;
  Connection* conn = nullptr;
  std::optional<std::int64_t> devloc;
};

// "Command-line {include|exclude} glob: {glob}". Throws FilePrefixError, GlobbingError.
RulePtr make_glob_rule(std::string_view glob, Mode mode, const RootInfo& root);
// Excludes the index and everything below it.
RulePtr make_index_exclusion(Index index, std::string name);
// Throws utils::RegexError.
RulePtr make_regexp_rule(std::string_view regexp, Mode mode);
RulePtr make_presence_rule(std::string_view filename, Mode mode, Connection* conn);
enum class SizeLimit : std::uint8_t { max, min };
RulePtr make_size_rule(std::int64_t size, SizeLimit limit);
// Matches paths of the given types.
RulePtr make_type_rule(std::vector<FileType> types, Mode mode, std::string name);
RulePtr make_other_filesystems_rule(const RootInfo& root);

// One line of a file list.
struct ListEntry {
  Index index;  // below the root
  Mode mode;
  auto operator<=>(const ListEntry&) const = default;
};
// The lines of a list: split on "\n" (on NUL with null_separator), trailing "\r" removed,
// empty lines skipped; "+ " and "- " choose the mode, other lines take list_mode.
std::vector<std::pair<std::string, Mode>> split_list(std::string_view contents, Mode list_mode, bool null_separator);
// The path's components below the root, or nothing when it does not begin with the root.
std::optional<Index> index_below_root(std::string_view path, const RootInfo& root);
// "Filelist: {name}" over entries sorted by (index, mode).
RulePtr make_filelist_rule(std::vector<ListEntry> entries, Mode list_mode, const std::string& name);

}  // namespace vantrel::engine::detail
