#pragma once
// The include and exclude patterns (the "patterns" file) and their grouping into one
// engine run per root folder.
//
// File format: UTF-8 text, one entry per line, each line stripped of trailing white space
// first (a line that is not UTF-8 is an InvalidPatternError: replacing its bytes would
// change the pattern behind the user's back):
//   "# text"  a comment: the text, stripped, becomes the pending comment (a later comment
//             line replaces it); an empty line clears the pending comment;
//   "+path"   an include, "-path" an exclude: the rest of the line, unchanged, is the
//             pattern; the entry takes the pending comment, which is then cleared;
//   anything else (a leading blank too) is an InvalidPatternError carrying the line.
// Written as: "# " + comment when there is one, then "+" or "-" + pattern, each line
// ending with "\n".

#include <cstddef>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/platform.h"

namespace vantrel::core {

// A patterns line that is neither a comment nor an include or exclude, a line or pattern
// that is not UTF-8, or a pattern text that cannot be written on one line; what() is the
// whole offending text, message() the line for the user.
class InvalidPatternError : public std::runtime_error {
 public:
  explicit InvalidPatternError(const std::string& text, std::string reason = {}, std::size_t line = 0,
                               std::string file = {});
  const std::string& reason() const { return reason_; }
  std::size_t line() const { return line_; }  // 1 for the first line; 0: not from a file
  const std::string& file() const { return file_; }
  // "<file>: line <n>: <reason>: <text>" (the parts that are known), the text's bytes that
  // are not UTF-8 shown as "\xNN".
  std::string message() const;

 private:
  std::string reason_;
  std::size_t line_;
  std::string file_;
};

// An include or exclude pattern: a path or a glob, with an optional comment.
class Pattern {
 public:
  // Throws InvalidPatternError when `pattern` holds a line break or `pattern` or `comment`
  // is not UTF-8 (it could not be saved and read back unchanged).
  Pattern(bool include, std::string pattern, std::string comment = {});

  bool include() const { return include_; }
  const std::string& pattern() const { return pattern_; }
  const std::string& comment() const { return comment_; }
  // True when the pattern contains '*', '?' or '['.
  bool is_wildcard() const;

  friend bool operator==(const Pattern&, const Pattern&) = default;

 private:
  bool include_;
  std::string pattern_;
  std::string comment_;
};

// The patterns of one root folder, ready for one engine run.
struct RootPatterns {
  std::string root;               // "/" or a drive such as "C:/"
  std::vector<Pattern> patterns;  // normalised texts, no comments, in rule order
  friend bool operator==(const RootPatterns&, const RootPatterns&) = default;
};

// An ordered list of patterns in which no two entries have the same pattern text (append
// keeps that true; replacing an entry in place does not check).
class Patterns {
 public:
  using const_iterator = std::vector<Pattern>::const_iterator;

  // An empty list bound to no file (save() then throws std::logic_error).
  Patterns() = default;
  // Loads the file at `path`; a missing file gives an empty list. Throws
  // InvalidPatternError (naming `path` and the line) for a bad line and FileError when the
  // file cannot be read.
  explicit Patterns(std::string path);

  // The entries of a patterns text. Throws InvalidPatternError with the line number.
  static std::vector<Pattern> parse(std::string_view text);

  const std::string& path() const { return path_; }

  // Removes every entry with the same pattern text, then adds `pattern` at the end.
  void append(Pattern pattern);
  void extend(const std::vector<Pattern>& patterns);
  // Replaces the content with the default list of platform `p`.
  void defaults(const platform::Platform& p = platform::Platform::current());

  // Rewrites the file whole (atomically; throws FileError, leaving the old file as it was).
  void save() const;
  // Writes the file's text to `out`.
  void write(std::ostream& out) const;
  std::string text() const;

  // One engine run per root folder. Roots: on Windows each drive ("C:/") that an include
  // pattern starts with ("C:/" or "C:\", upper-case letters only), in order of first
  // appearance; elsewhere the single root "/"; an empty list gives none. Each root takes,
  // from all patterns in order, with texts normalised (on Windows a backslash becomes "/") and
  // comments dropped: the patterns that start with the root; excludes that start with
  // "**"; other wildcard excludes with "**/" put in front. Each list is in the order the
  // engine's first-match rules need: "**" patterns first, then more path components
  // first, then excludes before includes, then by text (code-point order).
  std::vector<RootPatterns> group_by_roots(
      const platform::Platform& p = platform::Platform::current()) const;

  // Ordinary list operations.
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Pattern& operator[](std::size_t i) const { return entries_[i]; }
  const Pattern& at(std::size_t i) const { return entries_.at(i); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  // Position of the first entry equal to `pattern`.
  std::optional<std::size_t> index(const Pattern& pattern) const;
  // Removes the first entry equal to `pattern`; false when there is none.
  bool remove(const Pattern& pattern);
  // Removes the entry at `i` (throws std::out_of_range).
  void erase(std::size_t i);
  // Replaces the entry at `i` (throws std::out_of_range); no duplicate check.
  void replace(std::size_t i, Pattern pattern);
  void clear() { entries_.clear(); }
  const std::vector<Pattern>& entries() const { return entries_; }

 private:
  std::string path_;
  std::vector<Pattern> entries_;
};

// The default list of platform `p`, comments translated.
std::vector<Pattern> default_patterns(const platform::Platform& p = platform::Platform::current());

}  // namespace vantrel::core
