/*
 * Builds the rule objects that judge one path at a time as include, exclude, scan or no opinion.
 * The make_ functions near the end choose the class: a glob becomes a constant verdict, a
 * comparison of path components or a compiled pattern, and the other kinds each have their own
 * class. Pattern globs go through CompiledGlob, which tries cheap byte tests first and runs the
 * expression from glob_to_regex only when those leave the answer open. The file-list and presence
 * rules carry state from one path to the next, which restart() resets. The file-list rule also
 * needs its entries sorted and the paths judged in index order.
 */
#include "engine/selection/rules.h"

#include <algorithm>
#include <cstdio>

#include "engine/files/robust.h"
#include "engine/utils/byte_regex.h"

namespace vantrel::engine::detail {

namespace {

using utils::ByteRegex;

// Does not depend on the locale, unlike std::isalnum, so a glob's translation does not vary with
// the environment.
bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Folds ASCII letters only: 'A' (65) becomes 'a' (97), while bytes from 0x80 up keep their value,
// so UTF-8 sequences pass through unchanged.
unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// One byte as a pattern literal (inside or outside a class).
void append_literal(std::string& out, unsigned char c) {
  // Letters and digits must go out bare, because a backslash before one of them can start a PCRE2
  // escape such as \d or \z.
  if (is_alnum(c) || c == '/') {
    out += static_cast<char>(c);
  } else if (c < 0x20 || c >= 0x7f) {
    char buf[8];
    // Six characters and the terminating NUL at most, as in \x{ff}, so the buffer of 8 is large
    // enough.
    std::snprintf(buf, sizeof buf, "\\x{%02x}", c);
    out += buf;
  } else {
    // PCRE2 takes a backslash before ASCII punctuation as that character itself, so escaping is
    // correct even where the character has no special meaning.
    out += '\\';
    out += static_cast<char>(c);
  }
}

// The backslash counts as a wildcard because an escape has to be resolved before bytes can be
// compared. It therefore sends a glob down the pattern route and ends a literal prefix.
bool is_wildcard_char(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool starts_with(std::string_view s, std::string_view prefix, bool ignorecase) {
  if (s.size() < prefix.size()) return false;
  if (!ignorecase) return s.compare(0, prefix.size(), prefix) == 0;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(static_cast<unsigned char>(s[i])) != lower(static_cast<unsigned char>(prefix[i]))) return false;
  return true;
}

// Whether prefix is a prefix of index.
bool has_prefix(std::span<const std::string> index, std::span<const std::string> prefix) {
  // Compares whole components, so {home, u} is a prefix of {home, u, x} but not of {home, u2}. An
  // empty prefix fits every index. The size test comes first because std::equal would otherwise
  // read past the end of a shorter index.
  return prefix.size() <= index.size() && std::equal(prefix.begin(), prefix.end(), index.begin());
}

// Keeps empty parts: "/a//b" gives "", "a", "", "b", and an empty string gives one empty part. The
// returned views point into s, so its bytes must outlive them.
std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

// Dropping the empty parts makes leading, doubled and trailing slashes irrelevant: "/home//u/" and
// "/home/u" both give {home, u}.
Index components_of(std::string_view path) {
  Index out;
  for (std::string_view part : split_slash(path))
    if (!part.empty()) out.emplace_back(part);
  return out;
}

std::string verdict_word(Mode mode) { return mode == Mode::include ? "include" : "exclude"; }
Verdict verdict_of(Mode mode) { return mode == Mode::include ? Verdict::include : Verdict::exclude; }
std::string glob_name(std::string_view glob, Mode mode) {
  return "Command-line " + verdict_word(mode) + " glob: " + std::string(glob);
}

// ---- globs -----------------------------------------------------------------------------------

// "**" alone: the same verdict for every path.
class EverythingRule final : public SelectionFunction {
 public:
  explicit EverythingRule(Mode mode) : SelectionFunction(glob_name("**", mode), mode == Mode::exclude), mode_(mode) {}
  Verdict judge(const Candidate&) override { return verdict_of(mode_); }

 private:
  Mode mode_;
};

// A plain path: its target index below the root.
class PlainPathRule final : public SelectionFunction {
 public:
  PlainPathRule(Index target, Mode mode, std::string name)
      : SelectionFunction(std::move(name), mode == Mode::exclude), target_(std::move(target)), mode_(mode) {}
  Verdict judge(const Candidate& c) override {
    // Covers the target itself as well as what lies below it, since an index is a prefix of
    // itself.
    if (has_prefix(c.index, target_)) return verdict_of(mode_);
    // A directory leading to the target is included as an ordinary entry.
    if (mode_ == Mode::include && has_prefix(target_, c.index)) return Verdict::include;
    return Verdict::none;
  }
  // Either the directory lies at or below the target, or the target lies at or below the
  // directory. With the target a/b, the directories a and a/b/c return true, while a/c returns
  // false and can be skipped.
  bool may_decide_below(const Candidate& dir, std::string_view) const override {
    return has_prefix(dir.index, target_) || has_prefix(target_, dir.index);
  }

 private:
  Index target_;
  Mode mode_;
};

// The longest run of literal bytes in the glob outside sets and escapes: bytes that every
// match holds somewhere, cheap to look for before running the pattern.
std::string longest_literal_run(std::string_view glob) {
  std::string best, run;
  for (std::size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    if (c == '*' || c == '?' || c == '[' || c == '\\') {
      if (run.size() > best.size()) best = run;
      run.clear();
      if (c == '[' || c == '\\') break;  // sets and escapes: stop here, simply
      continue;
    }
    run += c;
  }
  if (run.size() > best.size()) best = run;
  return best;
}

// A glob (or one leading part of it) compiled for fast rejection: most paths of a tree share
// no literal prefix with a given glob and are turned away by one comparison of bytes.
class CompiledGlob {
 public:
  // whole_path: the glob must match the whole path; else the path up to its end or a "/"
  // (so that it also matches everything below a matching directory).
  CompiledGlob(std::string_view glob, bool ignorecase, bool whole_path)
      : ignorecase_(ignorecase), whole_path_(whole_path) {
    std::size_t n = 0;
    while (n < glob.size() && !is_wildcard_char(glob[n])) ++n;
    prefix_ = glob.substr(0, n);
    literal_ = n == glob.size();
    // Holds only for the form that also covers what lies below: once the prefix fits, "**" can
    // take all the rest of the path, so no expression is needed.
    prefix_then_anything_ = !whole_path && glob.substr(n) == "**";
    // "*" and "?" never match "/": without "**" or a set, a whole-path match has exactly
    // the glob's number of "/".
    if (glob.find("**") == std::string_view::npos && glob.find('[') == std::string_view::npos)
      slashes_ = static_cast<int>(std::count(glob.begin(), glob.end(), '/'));
    // Leaves regex_ null. matches() relies on this by returning for both of these cases before it
    // reaches the expression.
    if (literal_ || prefix_then_anything_) return;
    // The needle is searched for byte by byte, so it would wrongly turn away paths that differ
    // only in case. It stays empty when case is ignored.
    if (!ignorecase) needle_ = longest_literal_run(glob.substr(n));
    // Anchored in the pattern itself, so that the JIT-compiled matcher serves.
    std::string pattern = "^(?:" + glob_to_regex(glob) + (whole_path ? ")\\z" : ")(?:\\z|/)");
    // DOTALL lets the ".*" of "**" cross newline bytes, which a file name may contain. The pattern
    // ends in \z rather than $, because $ would also match just before a final newline.
    regex_ = std::make_unique<ByteRegex>(std::move(pattern),
                                         ByteRegex::DOTALL | (ignorecase ? ByteRegex::IGNORECASE : ByteRegex::NONE));
  }

  // Whether some path beginning with below_prefix could match.
  bool may_match_below(std::string_view below_prefix) const {
    // A whole-path literal matches a single path, so it must be strictly longer than below_prefix
    // to lie below it: "/home" cannot match anything under "/home/".
    if (literal_ && whole_path_) return prefix_.size() > below_prefix.size() && starts_with(prefix_, below_prefix, ignorecase_);
    // Each match begins with prefix_, so a match below is possible only if one of the two strings
    // begins with the other. The answer errs towards true: the prefix "/home" also accepts
    // "/homer/", which costs extra calls but loses no match.
    return starts_with(below_prefix, prefix_, ignorecase_) || starts_with(prefix_, below_prefix, ignorecase_);
  }

  // path_slashes: the number of "/" in path.
  bool matches(std::string_view path, int path_slashes) const {
    if (whole_path_ && slashes_ >= 0 && path_slashes != slashes_) return false;
    if (!starts_with(path, prefix_, ignorecase_)) return false;
    // A longer path must continue with "/" right after the prefix, so "/home" covers "/home/x" but
    // not "/homer". The index is in range because the path is known to start with the prefix and
    // to differ from it in length.
    if (literal_) return path.size() == prefix_.size() || (!whole_path_ && path[prefix_.size()] == '/');
    if (prefix_then_anything_) return true;
    // The search starts after the prefix because the needle was taken from the rest of the glob.
    // Finding it proves nothing yet; only its absence decides.
    if (!needle_.empty() && path.find(needle_, prefix_.size()) == std::string_view::npos) return false;
    return regex_->search(path);
  }

 private:
  bool ignorecase_;
  bool whole_path_;
  std::string prefix_;                 // literal bytes every match begins with
  bool literal_ = false;               // the glob is all literal: the bytes decide
  bool prefix_then_anything_ = false;  // the glob is prefix + "**": the prefix decides
  int slashes_ = -1;                   // "/" in a whole-path match; -1: any number
  std::string needle_;                 // literal bytes every match holds after the prefix
  std::unique_ptr<ByteRegex> regex_;
};

// Combines full_, which matches a path or anything below a match, with parts_, which match the
// directories on the way there. In include mode the first gives include and the second gives scan;
// in exclude mode only full_ is consulted.
class WildcardGlobRule final : public SelectionFunction {
 public:
  WildcardGlobRule(std::string_view glob, std::string name, Mode mode, const RootInfo& root)
      : SelectionFunction(std::move(name), mode == Mode::exclude), mode_(mode) {
    std::string_view body = glob;
    constexpr std::string_view IGNORECASE_PREFIX = "ignorecase:";
    // The marker itself is recognised in any case, so "IgnoreCase:/x" works too. It has to be
    // removed before compiling, or it would become part of the literal prefix.
    if (starts_with(body, IGNORECASE_PREFIX, true)) {
      ignorecase_ = true;
      body.remove_prefix(IGNORECASE_PREFIX.size());
    }
    full_ = std::make_unique<CompiledGlob>(body, ignorecase_, false);
    build_leading_parts(body);
    // The include form must at least lead somewhere from the root, else nothing under the
    // root can ever match.
    if (include_verdict(root.path) == Verdict::none) throw FilePrefixError(std::string(glob));
    if (mode_ == Mode::exclude) parts_.clear();
  }

  bool may_decide_below(const Candidate&, std::string_view below_prefix) const override {
    if (full_->may_match_below(below_prefix)) return true;
    return std::any_of(parts_.begin(), parts_.end(),
                       [&](const CompiledGlob& part) { return part.may_match_below(below_prefix); });
  }

  Verdict judge(const Candidate& c) override {
    // The slash count of -1 is never read here, because full_ is not compiled as a whole-path
    // glob.
    if (mode_ == Mode::exclude) return full_->matches(c.path, -1) ? Verdict::exclude : Verdict::none;
    return include_verdict(c.path);
  }

 private:
  Verdict include_verdict(std::string_view path) const {
    // Must come before the leading parts: the last part can be the complete glob, and testing it
    // first would turn an include into a scan.
    if (full_->matches(path, -1)) return Verdict::include;
    if (parts_.empty()) return Verdict::none;
    // Counted once and shared, since each leading part may compare it with its own number of
    // slashes.
    const int slashes = static_cast<int>(std::count(path.begin(), path.end(), '/'));
    for (const CompiledGlob& part : parts_)
      if (part.matches(path, slashes)) return Verdict::scan;
    return Verdict::none;
  }

  // The glob up to its first "**", cut at every "/": each leading part matches the
  // directories on the way to a match.
  void build_leading_parts(const std::string_view whole) {
    std::string_view glob = whole;
    const std::size_t stars = glob.find("**");
    if (stars != std::string_view::npos) glob = glob.substr(0, stars + 2);
    const std::vector<std::string_view> parts = split_slash(glob);
    // Skips the first and last parts, which are empty for a leading and a trailing "/". An empty
    // part in between means two slashes in a row.
    for (std::size_t i = 1; i + 1 < parts.size(); ++i)
      if (parts[i].empty()) throw GlobbingError(std::string(whole));
    std::string leading;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) leading += '/';
      leading += parts[i];
      std::string part = leading;
      const bool drive = parts[0].size() == 2 && parts[0][1] == ':' && is_alnum(static_cast<unsigned char>(parts[0][0]));
      // Only the copy gets the slash, not leading: "/home/u" needs "/" and "C:/x" needs "C:/" as
      // first part, yet the next parts must come out as "/home" and "C:/x" with a single slash.
      if (i == 0 && (part.empty() || drive)) part += '/';
      parts_.emplace_back(part, ignorecase_, true);
    }
  }

  Mode mode_;
  bool ignorecase_ = false;
  std::unique_ptr<CompiledGlob> full_;
  std::vector<CompiledGlob> parts_;  // the leading parts (include form only)
};

// ---- regular expressions, presence, sizes, types ---------------------------------------------

class RegexpRule final : public SelectionFunction {
 public:
  RegexpRule(std::string_view regexp, Mode mode)
      : SelectionFunction("Regular expression: " + std::string(regexp), mode == Mode::exclude),
        regex_(std::string(regexp)),
        mode_(mode) {}
  // The search is not anchored, so the expression may match anywhere in the full path, including
  // the part above the root.
  Verdict judge(const Candidate& c) override { return regex_.search(c.path) ? verdict_of(mode_) : Verdict::none; }

 private:
  ByteRegex regex_;
  Mode mode_;
};

// In both modes a directory is judged by whether it holds the named entry. In include mode the
// other entries of such a directory are included as well, by looking at their parent.
class PresenceRule final : public SelectionFunction {
 public:
  PresenceRule(std::string_view filename, Mode mode, Connection* conn)
      : SelectionFunction("Presence file: " + std::string(filename), mode == Mode::exclude),
        filename_(filename),
        mode_(mode),
        conn_(conn) {}

  Verdict judge(const Candidate& c) override {
    if (c.data.type == FileType::dir) return contains(c.path) ? verdict_of(mode_) : Verdict::none;
    // The empty index is the root itself, whose parent lies outside the tree, so it is not judged
    // by that parent.
    if (mode_ == Mode::include && c.data.exists() && !c.index.empty()) {
      const std::size_t slash = c.path.rfind('/');
      if (slash == std::string_view::npos) return Verdict::none;
      // For an entry directly under "/", as in "/f", the slash is at position 0 and the parent
      // must stay "/" rather than become empty.
      const std::string_view parent = slash == 0 ? c.path.substr(0, 1) : c.path.substr(0, slash);
      // Files come one directory at a time: one listing answers for all of them.
      if (parent != cached_dir_) {
        cached_dir_ = parent;
        cached_answer_ = contains(parent);
      }
      return cached_answer_ ? Verdict::include : Verdict::none;
    }
    return Verdict::none;
  }
  void restart() override { cached_dir_.reset(); }

 private:
  // Whether the directory can be listed and holds an entry named filename_.
  bool contains(std::string_view dir) const {
    AttributeDict known;
    known.type = FileType::dir;
    const RPath rp(conn_, std::string(dir), {}, std::move(known));
    // The handler does nothing with an error. A directory whose listing yields no names is
    // answered as not holding the file.
    const auto names = check_common_error([](const std::exception&) {}, [&] { return rp.listdir(); });
    return names && std::find(names->begin(), names->end(), filename_) != names->end();
  }

  std::string filename_;
  Mode mode_;
  Connection* conn_;
  // Unset until the first listing and after restart(), so the next file lists its directory anew.
  // cached_answer_ has meaning only while this is set.
  std::optional<std::string> cached_dir_;
  bool cached_answer_ = false;
};

class SizeRule final : public SelectionFunction {
 public:
  SizeRule(std::int64_t size, SizeLimit limit)
      : SelectionFunction((limit == SizeLimit::max ? "Maximum" : "Minimum") + std::string(" size ") +
                              std::to_string(size),
                          true),
        size_(size),
        limit_(limit) {}
  Verdict judge(const Candidate& c) override {
    // Only regular files with a known size are judged, so a directory's or symbolic link's size
    // has no effect.
    if (c.data.type != FileType::reg || !c.data.size) return Verdict::none;
    // The limit itself is allowed in both directions: with a maximum of 1000, a file of 1000
    // passes and one of 1001 is excluded.
    const bool outside = limit_ == SizeLimit::max ? *c.data.size > size_ : *c.data.size < size_;
    return outside ? Verdict::exclude : Verdict::none;
  }

 private:
  std::int64_t size_;
  SizeLimit limit_;
};

class TypeRule final : public SelectionFunction {
 public:
  TypeRule(std::vector<FileType> types, Mode mode, std::string name)
      : SelectionFunction(std::move(name), mode == Mode::exclude), types_(std::move(types)), mode_(mode) {}
  Verdict judge(const Candidate& c) override {
    return std::find(types_.begin(), types_.end(), c.data.type) != types_.end() ? verdict_of(mode_) : Verdict::none;
  }

 private:
  std::vector<FileType> types_;
  Mode mode_;
};

class OtherFilesystemsRule final : public SelectionFunction {
 public:
  explicit OtherFilesystemsRule(std::optional<std::int64_t> root_device)
      : SelectionFunction("Match other filesystems", true), root_device_(root_device) {}
  Verdict judge(const Candidate& c) override {
    // Both device numbers must be known. If either is missing the rule has no opinion rather than
    // excluding the path.
    return c.data.devloc && root_device_ && *c.data.devloc != *root_device_ ? Verdict::exclude : Verdict::none;
  }

 private:
  std::optional<std::int64_t> root_device_;
};

// ---- file lists ------------------------------------------------------------------------------

class FilelistRule final : public SelectionFunction {
 public:
  FilelistRule(std::vector<ListEntry> entries, bool can_exclude, const std::string& name)
      : SelectionFunction("Filelist: " + name, can_exclude), entries_(std::move(entries)) {}

  // The walk visits paths in index order, so the position only moves forward.
  Verdict judge(const Candidate& c) override {
    // Loops because one path can overtake several entries, for example when listed paths do not
    // exist in the tree.
    while (pos_ < entries_.size()) {
      const ListEntry& e = entries_[pos_];
      const std::span<const std::string> entry(e.index);
      if (e.mode == Mode::include) {
        if (std::ranges::equal(entry, c.index)) {
          // Moving on here means an include line covers just its own path; what lies below it is
          // judged against the next entry.
          ++pos_;
          return Verdict::include;
        }
        if (has_prefix(entry, c.index)) return Verdict::include;  // a directory leading to it
        if (std::ranges::lexicographical_compare(entry, c.index)) {
          ++pos_;
          continue;
        }
        // The entry still lies ahead in index order, so it stays current for a later path.
        return Verdict::none;
      }
      // The position stays put so that everything below the entry is excluded too. This test must
      // precede the comparison below, because {a, b} sorts before {a, b, c} and the entry would
      // otherwise be dropped at its first child.
      if (has_prefix(c.index, entry)) return Verdict::exclude;
      if (std::ranges::lexicographical_compare(entry, c.index)) {
        ++pos_;
        continue;
      }
      return Verdict::none;
    }
    return Verdict::none;
  }
  void restart() override { pos_ = 0; }

 private:
  std::vector<ListEntry> entries_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string glob_to_regex(std::string_view glob) {
  std::string out;
  out.reserve(glob.size() * 2);
  const std::size_t n = glob.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = glob[i++];
    // A backslash at the very end has nothing to escape, so it falls through to the last branch
    // and becomes a literal backslash.
    if (c == '\\' && i < n) {
      append_literal(out, static_cast<unsigned char>(glob[i++]));
    } else if (c == '*') {
      if (i < n && glob[i] == '*') {
        ++i;
        out += ".*";
      } else {
        out += "[^/]*";
      }
    } else if (c == '?') {
      out += "[^/]";
    } else if (c == '[') {
      std::size_t j = i;
      // Looks for the closing bracket from behind a negation sign, and a "]" in first place is a
      // member: in "[!]a]" the set is "!]a".
      if (j < n && (glob[j] == '!' || glob[j] == '^')) ++j;
      if (j < n && glob[j] == ']') ++j;
      while (j < n && glob[j] != ']') ++j;
      // Only the "[" is consumed here, so the characters after it are translated as ordinary glob
      // text.
      if (j >= n) {
        out += "\\[";
        continue;
      }
      std::string_view set = glob.substr(i, j - i);
      i = j + 1;
      out += '[';
      if (!set.empty() && (set[0] == '!' || set[0] == '^')) {
        out += '^';
        set.remove_prefix(1);
      }
      for (const char s : set) {
        if (s == '-') out += '-';  // ranges stay ranges
        else append_literal(out, static_cast<unsigned char>(s));
      }
      out += ']';
    } else {
      append_literal(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

RulePtr make_glob_rule(std::string_view glob, Mode mode, const RootInfo& root) {
  std::string name = glob_name(glob, mode);
  if (glob == "**") return std::make_unique<EverythingRule>(mode);
  // A glob marked ignorecase takes this route even without wildcards, because PlainPathRule
  // compares components byte for byte.
  const bool wildcard = std::any_of(glob.begin(), glob.end(), is_wildcard_char) ||
                        starts_with(glob, "ignorecase:", true);
  if (wildcard) return std::make_unique<WildcardGlobRule>(glob, std::move(name), mode, root);
  // A glob that names the root itself gives an empty index, which is a prefix of every index, so
  // the rule then covers the whole tree.
  std::optional<Index> target = index_below_root(glob, root);
  if (!target) throw FilePrefixError(std::string(glob));
  return std::make_unique<PlainPathRule>(std::move(*target), mode, std::move(name));
}

RulePtr make_index_exclusion(Index index, std::string name) {
  return std::make_unique<PlainPathRule>(std::move(index), Mode::exclude, std::move(name));
}

RulePtr make_regexp_rule(std::string_view regexp, Mode mode) { return std::make_unique<RegexpRule>(regexp, mode); }

RulePtr make_presence_rule(std::string_view filename, Mode mode, Connection* conn) {
  return std::make_unique<PresenceRule>(filename, mode, conn);
}

RulePtr make_size_rule(std::int64_t size, SizeLimit limit) { return std::make_unique<SizeRule>(size, limit); }

RulePtr make_type_rule(std::vector<FileType> types, Mode mode, std::string name) {
  return std::make_unique<TypeRule>(std::move(types), mode, std::move(name));
}

RulePtr make_other_filesystems_rule(const RootInfo& root) { return std::make_unique<OtherFilesystemsRule>(root.devloc); }

std::vector<std::pair<std::string, Mode>> split_list(std::string_view contents, Mode list_mode, bool null_separator) {
  std::vector<std::pair<std::string, Mode>> lines;
  const char separator = null_separator ? '\0' : '\n';
  std::size_t start = 0;
  // The bound includes contents.size() so that a start just behind a final separator is still
  // handled; it yields an empty line, which is skipped. The last round sets start to size + 1 and
  // ends the loop.
  while (start <= contents.size()) {
    std::size_t end = contents.find(separator, start);
    if (end == std::string_view::npos) end = contents.size();
    std::string_view line = contents.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    Mode mode = list_mode;
    // The blank is part of the marker, so a line such as "+x" is a path beginning with "+" and
    // keeps the list's own mode.
    if (line.starts_with("+ ")) {
      mode = Mode::include;
      line.remove_prefix(2);
    } else if (line.starts_with("- ")) {
      mode = Mode::exclude;
      line.remove_prefix(2);
    }
    lines.emplace_back(std::string(line), mode);
  }
  return lines;
}

std::optional<Index> index_below_root(std::string_view path, const RootInfo& root) {
  Index components = components_of(path);
  // Guards the iterator arithmetic below, which would run past the end if the path had fewer
  // components than the root. The root itself yields an empty index, not nullopt.
  if (!has_prefix(components, root.components)) return std::nullopt;
  return Index(components.begin() + static_cast<std::ptrdiff_t>(root.components.size()), components.end());
}

RulePtr make_filelist_rule(std::vector<ListEntry> entries, Mode list_mode, const std::string& name) {
  // FilelistRule only moves forward, so it depends on this order. Ties on the index are ordered by
  // mode, and exclude is 0, so if a path is listed both ways its exclude entry comes first and
  // decides.
  std::sort(entries.begin(), entries.end());
  // One "- " line is enough to make an include list able to exclude.
  const bool can_exclude = list_mode == Mode::exclude ||
                           std::any_of(entries.begin(), entries.end(), [](const ListEntry& e) { return e.mode == Mode::exclude; });
  return std::make_unique<FilelistRule>(std::move(entries), can_exclude, name);
}

}  // namespace vantrel::engine::detail
