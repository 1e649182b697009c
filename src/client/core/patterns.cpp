/*
 * Keeps the ordered list of include and exclude patterns, reads and writes it as text, and derives
 * from it the rules for each root to back up. A Pattern checks its text when built, so what
 * parse() accepts and text() writes has no line break inside an entry. Editing works on the list
 * in memory and reaches the disk only through save(). group_by_roots() leaves the list as it is
 * and returns sorted copies, one group per drive on Windows and a single one for "/" elsewhere.
 */
#include "client/core/patterns.h"

#include <algorithm>
#include <ostream>

#include "client/core/atomic_file.h"
#include "client/core/client_files.h"
#include "client/core/utf8.h"
#include "client/platform/i18n.h"

namespace vantrel::core {

namespace {

// A fixed ASCII set, so the result does not depend on the locale and bytes of UTF-8 sequences are
// never taken for white space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view rstrip(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return rstrip(s);
}

// substr shortens the range when the text is shorter than the prefix, so short texts compare
// unequal without a length check.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_windows(const platform::Platform& p) { return p.os == platform::Os::windows; }

// "C:/" for a text starting with an upper-case drive letter, a colon and a slash or
// backslash.
std::optional<std::string> drive_root(std::string_view text) {
  if (text.size() < 3 || text[0] < 'A' || text[0] > 'Z' || text[1] != ':' || (text[2] != '/' && text[2] != '\\'))
    return std::nullopt;
  return std::string(text.substr(0, 2)) + "/";
}

std::string normalize(std::string_view text, const platform::Platform& p) {
  std::string out(text);
  // Done for Windows only, because elsewhere a backslash is an ordinary character in a file name.
  if (is_windows(p)) std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Counts slashes plus one: "/home/a" gives 3 and "/home" gives 2. A trailing slash adds one as
// well, so "C:/Recovery/" gives 3.
std::size_t component_count(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')) + 1;
}

// Rule order: patterns for names anywhere ("**...") first, then deeper paths before
// shallower ones, then excludes before includes, then by text.
bool rule_order(const Pattern& a, const Pattern& b) {
  const bool a_any = starts_with(a.pattern(), "**"), b_any = starts_with(b.pattern(), "**");
  if (a_any != b_any) return a_any;
  const auto a_depth = component_count(a.pattern()), b_depth = component_count(b.pattern());
  if (a_depth != b_depth) return a_depth > b_depth;
  if (a.include() != b.include()) return !a.include();
  return a.pattern() < b.pattern();  // bytewise on UTF-8 is code-point order
}

// Comments are written on one line.
std::string one_line(std::string_view text) {
  // A line break left inside would start a line without '#', which parse() would refuse or read as
  // a pattern.
  std::string out(strip(text));
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return out;
}

}  // namespace

// ---- InvalidPatternError ----

InvalidPatternError::InvalidPatternError(const std::string& text, std::string reason, std::size_t line,
                                         std::string file)
    : std::runtime_error(text), reason_(std::move(reason)), line_(line), file_(std::move(file)) {}

std::string InvalidPatternError::message() const {
  std::string out;
  if (!file_.empty()) out += file_ + ": ";
  if (line_ > 0) out += _("line") + " " + std::to_string(line_) + ": ";
  if (!reason_.empty()) out += reason_ + ": ";
  return out + utf8::printable(what());
}

// ---- Pattern ----

Pattern::Pattern(bool include, std::string pattern, std::string comment)
    : include_(include), pattern_(std::move(pattern)), comment_(std::move(comment)) {
  // The stored form has one pattern per line, so a break would split the entry when the file is
  // read back.
  if (pattern_.find_first_of("\r\n") != std::string::npos)
    throw InvalidPatternError(pattern_, _("a pattern cannot hold a line break"));
  if (!utf8::is_valid(pattern_))
    throw InvalidPatternError(pattern_, _("the pattern is not valid UTF-8 and could not be stored unchanged"));
  if (!utf8::is_valid(comment_))
    throw InvalidPatternError(comment_, _("the comment is not valid UTF-8 and could not be stored unchanged"));
}

bool Pattern::is_wildcard() const { return pattern_.find_first_of("*?[") != std::string::npos; }

// ---- Patterns ----

Patterns::Patterns(std::string path) : path_(std::move(path)) {
  std::string content;
  // A file that does not exist gives an empty list and no error.
  if (!read_file_if_exists(path_, content)) return;
  try {
    entries_ = parse(content);
  } catch (const InvalidPatternError& e) {
    // parse() knows the line number but not the file, so the error is thrown again with the path
    // added.
    throw InvalidPatternError(e.what(), e.reason(), e.line(), path_);
  }
}

// Reads one entry per line and holds the latest comment until the pattern it belongs to arrives.
// The first bad line ends the parse with its number, and no partial list is returned.
std::vector<Pattern> Patterns::parse(std::string_view text) {
  std::vector<Pattern> out;
  std::string comment;
  std::string_view rest = text;
  for (std::size_t number = 1; !rest.empty(); ++number) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    // Without a newline the rest is the last line, so a final line that lacks one is still read; a
    // newline at the very end adds no empty line.
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    // Also drops the carriage return of files with Windows line ends, which Pattern would
    // otherwise refuse.
    line = rstrip(line);
    if (!utf8::is_valid(line))
      throw InvalidPatternError(std::string(line), _("the line is not valid UTF-8"), number);
    if (line.empty()) {
      // A blank line parts a comment from what follows, so a heading on its own is not attached to
      // the next pattern.
      comment.clear();
    } else if (line.front() == '#') {
      // Replaces a comment still waiting: of several comment lines in a row, only the last is
      // kept.
      comment = std::string(strip(line.substr(1)));
    } else if (line.front() == '+' || line.front() == '-') {
      try {
        // The text after the sign is taken as it stands, so a blank following '+' becomes part of
        // the pattern.
        out.emplace_back(line.front() == '+', std::string(line.substr(1)), std::move(comment));
      } catch (const InvalidPatternError& e) {  // a lone carriage return inside the line
        throw InvalidPatternError(std::string(line), e.reason(), number);
      }
      // The move left the string in an unspecified state, and the next pattern must not inherit
      // this comment.
      comment.clear();
    } else {
      throw InvalidPatternError(std::string(line), _("a line must start with '#', '+' or '-'"), number);
    }
  }
  return out;
}

void Patterns::append(Pattern pattern) {
  // Compares the text alone, so adding an exclude for "/a" replaces an include for "/a". This has
  // to run before the move below, which empties the text being compared.
  std::erase_if(entries_, [&](const Pattern& e) { return e.pattern() == pattern.pattern(); });
  entries_.push_back(std::move(pattern));
}

void Patterns::extend(const std::vector<Pattern>& patterns) {
  // Goes through append(), so when a text occurs twice the later entry wins and takes the later
  // place.
  for (const auto& p : patterns) append(p);
}

void Patterns::defaults(const platform::Platform& p) { entries_ = default_patterns(p); }

// Writes the form parse() reads, such as "# Docs" on one line and "+/home/a" on the next; an empty
// comment gets no line.
std::string Patterns::text() const {
  std::string out;
  for (const auto& e : entries_) {
    const std::string comment = one_line(e.comment());
    if (!comment.empty()) out += "# " + comment + "\n";
    out += e.include() ? '+' : '-';
    out += e.pattern();
    out += '\n';
  }
  return out;
}

void Patterns::write(std::ostream& out) const { out << text(); }

void Patterns::save() const {
  // A list built without a path has nowhere to go, which is a mistake of the caller and not a file
  // error.
  if (path_.empty()) throw std::logic_error("Patterns::save: the list is bound to no file");
  write_file_atomically(path_, text());
}

std::optional<std::size_t> Patterns::index(const Pattern& pattern) const {
  const auto it = std::find(entries_.begin(), entries_.end(), pattern);
  if (it == entries_.end()) return std::nullopt;
  return static_cast<std::size_t>(it - entries_.begin());
}

bool Patterns::remove(const Pattern& pattern) {
  const auto i = index(pattern);
  if (!i) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*i));
  return true;
}

void Patterns::erase(std::size_t i) {
  // The vector's own erase has undefined behaviour past the end, so the index is checked first.
  if (i >= entries_.size()) throw std::out_of_range("Patterns::erase: index out of range");
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
}

// The entry keeps its place in the list, where append() would move it to the end; at() throws
// std::out_of_range for a bad index.
void Patterns::replace(std::size_t i, Pattern pattern) { entries_.at(i) = std::move(pattern); }

// Roots are collected first and filled afterwards, so an exclude listed before the include that
// opens its drive is still found.
std::vector<RootPatterns> Patterns::group_by_roots(const platform::Platform& p) const {
  std::vector<RootPatterns> groups;
  if (entries_.empty()) return groups;
  if (is_windows(p)) {
    for (const auto& e : entries_) {
      // Only includes open a root, as a drive with nothing but excludes has nothing to back up.
      if (!e.include()) continue;
      const auto root = drive_root(e.pattern());
      if (!root) continue;
      // Gives one group per drive, in the order in which the includes first name them.
      const bool seen =
          std::any_of(groups.begin(), groups.end(), [&](const RootPatterns& g) { return g.root == *root; });
      if (!seen) groups.push_back({*root, {}});
    }
  } else {
    groups.push_back({"/", {}});
  }
  for (auto& group : groups) {
    for (const auto& e : entries_) {
      const std::string text = normalize(e.pattern(), p);
      if (starts_with(text, group.root) || (!e.include() && starts_with(text, "**")))
        group.patterns.emplace_back(e.include(), text);
      else if (!e.include() && e.is_wildcard())
        group.patterns.emplace_back(false, "**/" + text);
    }
    // Being stable, the sort keeps the list's order for entries that compare equal, such as two
    // spellings of one Windows path that differ only in their slashes.
    std::stable_sort(group.patterns.begin(), group.patterns.end(), rule_order);
  }
  return groups;
}

// ---- defaults ----

std::vector<Pattern> default_patterns(const platform::Platform& p) {
  // Every platform gets these two includes, so the client's own pattern file is part of the
  // backup.
  std::vector<Pattern> out = {
      {true, join_path(platform::get_home(p), "Documents", p), _("User's Documents")},
      {true, join_path(platform::get_config_home(p), PATTERNS_FILE_NAME, p), _("Vantrel Config")},
  };
  const auto exclude = [&](std::string pattern, std::string comment) {
    out.emplace_back(false, std::move(pattern), std::move(comment));
  };
  switch (p.os) {
    case platform::Os::windows:
      exclude("**/Thumbs.db", _("Thumbnails cache"));
      exclude("**/desktop.ini", _("Arrangement of a Windows folder"));
      exclude("C:/swapfile.sys", _("Swap System File"));
      exclude("C:/pagefile.sys", _("Page System File"));
      exclude("C:/hiberfil.sys", _("Hibernation System File"));
      exclude("C:/System Volume Information", _("System Volume Information"));
      exclude("C:/Recovery/", _("System Recovery"));
      exclude("C:/$Recycle.Bin/", _("Recycle bin"));
      exclude(platform::get_temp(), _("Temporary Folder"));
      exclude("**/*.bak", _("AutoCAD backup files"));
      exclude("**/~$*", _("Office temporary files"));
      exclude("**/*.ost.tmp", _("Outlook IMAP temporary files"));
      exclude("**/*.pst.tmp", _("Outlook POP temporary files"));
      break;
    case platform::Os::mac:
      exclude("**/.DS_Store", _("Desktop Services Store"));
      break;
    case platform::Os::linux:
      // This and the next two are filled by the kernel while the system runs and hold no stored
      // files.
      exclude("/dev", _("dev filesystem"));
      exclude("/proc", _("proc filesystem"));
      exclude("/sys", _("sys filesystem"));
      exclude("/tmp", _("Temporary Folder"));
      exclude("/run", _("Volatile program files"));
      exclude("/mnt", _("Mounted filesystems"));
      exclude("/media", _("External media"));
      exclude("**/lost+found", _("Ext4 Lost and Found"));
      exclude("**/.~*", _("Hidden temporary files"));
      exclude("**/*~", _("Vim Temporary files"));
      break;
    // No excludes are known for these systems, so only the two includes are returned.
    case platform::Os::other_posix:
      break;
  }
  return out;
}

}  // namespace vantrel::core
