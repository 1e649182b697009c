/*
 * Checks the rules one at a time by building each through its make_ function and comparing the
 * verdict for a given path or set of attributes with a table. The helpers turn path strings into
 * the root, index and attributes that a rule expects, so no file system is touched. Glob tests
 * build a new rule per case, whereas the file-list test feeds one rule a whole walk because its
 * position carries over from path to path. The text helpers, glob_to_regex, split_list and
 * index_below_root, are also tested directly.
 */
#include "engine/selection/rules.h"

#include <gtest/gtest.h>

#include "engine/core/test_support.h"
#include "engine/utils/byte_regex.h"

namespace vantrel::engine::detail {
namespace {

using testing::ix;

// Lets EXPECT_STREQ report a mismatch in words instead of as enum values.
const char* verdict_text(Verdict v) {
  switch (v) {
    case Verdict::none: return "none";
    case Verdict::exclude: return "exclude";
    case Verdict::include: return "include";
    case Verdict::scan: return "scan";
  }
  return "?";
}

// The non-empty components of a path.
Index components(const std::string& path) {
  Index out;
  for (auto& c : ix(path))
    if (!c.empty()) out.push_back(c);
  return out;
}

// Leaves conn null and devloc unset, so a test about devices has to set the device itself.
RootInfo root_at(const std::string& path) {
  RootInfo root;
  root.path = path;
  root.components = components(path);
  return root;
}

// The verdict of one rule for an absolute path under root.
Verdict judge(SelectionFunction& rule, const RootInfo& root, const std::string& path, FileType type = FileType::dir) {
  Index index = components(path);
  // Assumes that path lies under root and does not check it. With fewer components than the root,
  // the erase would run past the end of the index.
  index.erase(index.begin(), index.begin() + static_cast<std::ptrdiff_t>(root.components.size()));
  AttributeDict data;
  data.type = type;
  // The candidate refers to path, index and data rather than owning them; all three live until
  // judge returns.
  return rule.judge(Candidate{path, index, data});
}

// Compares the exact pattern text, so a change in escaping fails here even if the new pattern
// would match the same paths.
TEST(GlobTranslationTest, WildcardsSetsAndLiterals) {
  struct Case {
    std::string glob, regex;
  } cases[] = {
      {"/a/b", "/a/b"},
      {"*.txt", "[^/]*\\.txt"},
      {"**/x?", ".*/x[^/]"},
      {"[abc]", "[abc]"},
      {"[!a-c]", "[^a-c]"},
      {"[^x]", "[^x]"},
      {"[]a]", "[\\]a]"},       // "]" first belongs to the set
      {"[!]a]", "[^\\]a]"},     // also after the negation
      {"[a\\b]", "[a\\\\b]"},   // a backslash in a set stands for itself
      {"[ab", "\\[ab"},         // no closing "]": a literal "["
      {"\\*x", "\\*x"},         // an escaped wildcard is literal
      {"a\\", "a\\\\"},         // a trailing backslash is itself
      {"a+(b)", "a\\+\\(b\\)"},
      {"\xff\n", "\\x{ff}\\x{0a}"},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_to_regex(c.glob), c.regex) << c.glob;
  // Every translation compiles.
  for (const auto& c : cases) EXPECT_NO_THROW(utils::ByteRegex("^(?:" + glob_to_regex(c.glob) + ")")) << c.glob;
}

TEST(GlobRuleTest, VerdictsOnPaths) {
  struct Case {
    std::string root, glob;
    Mode mode;
    std::string path;
    Verdict expected;
  } cases[] = {
      // Plain paths: the target, what lies below and (include form) the directories above.
      {"/", "/home/u/Documents", Mode::include, "/", Verdict::include},
      {"/", "/home/u/Documents", Mode::include, "/home/u", Verdict::include},
      {"/", "/home/u/Documents", Mode::include, "/home/u/Documents/x/y", Verdict::include},
      {"/", "/home/u/Documents", Mode::include, "/home/u/Music", Verdict::none},
      {"/", "/home/u/Documents", Mode::include, "/home/u/Documents2", Verdict::none},
      {"/", "/home//u/", Mode::include, "/home/u/x", Verdict::include},  // slashes change nothing
      {"/", "/home/u", Mode::exclude, "/home", Verdict::none},
      {"/", "/home/u", Mode::exclude, "/home/u/a", Verdict::exclude},
      {"/srv", "/srv/data", Mode::exclude, "/srv/data", Verdict::exclude},
      // Wildcards: a match covers everything below; leading parts scan.
      {"/", "/home/*/Documents", Mode::include, "/", Verdict::scan},
      {"/", "/home/*/Documents", Mode::include, "/home", Verdict::scan},
      {"/", "/home/*/Documents", Mode::include, "/home/u", Verdict::scan},
      {"/", "/home/*/Documents", Mode::include, "/home/u/Documents", Verdict::include},
      {"/", "/home/*/Documents", Mode::include, "/home/u/Documents/a/b", Verdict::include},
      {"/", "/home/*/Documents", Mode::include, "/home/u/Music", Verdict::none},
      {"/", "/home/*/Documents", Mode::include, "/homer", Verdict::none},
      {"/", "/home/*/Documents", Mode::exclude, "/home/u", Verdict::none},
      {"/", "/home/*/Documents", Mode::exclude, "/home/u/Documents/z", Verdict::exclude},
      {"/", "**/*.tmp", Mode::exclude, "/a/b/c.tmp", Verdict::exclude},
      {"/", "**/*.tmp", Mode::exclude, "/a/c.tmp/inside", Verdict::exclude},
      {"/", "**/*.tmp", Mode::exclude, "/a/a.tmp.bak", Verdict::none},
      {"/", "/a/**", Mode::include, "/a", Verdict::scan},
      {"/", "/a/**", Mode::include, "/a/\nb", Verdict::include},  // "**" crosses newlines too
      {"/", "/**", Mode::exclude, "/", Verdict::exclude},
      {"/", "/**", Mode::exclude, "/x/y", Verdict::exclude},
      {"/", "**", Mode::exclude, "/", Verdict::exclude},
      {"/", "ignorecase:/home/u/*.JPG", Mode::exclude, "/home/u/photo.jpg", Verdict::exclude},
      {"/", "IgnoreCase:/home/u/*.JPG", Mode::exclude, "/HOME/U/PHOTO.Jpg", Verdict::exclude},
      {"/", "/home/u/*.JPG", Mode::exclude, "/home/u/photo.jpg", Verdict::none},
      {"/", "ignorecase:/Home", Mode::include, "/home/x", Verdict::include},
      {"/", "/home/u*/", Mode::include, "/home/u1", Verdict::scan},  // a trailing "/" matches nothing
      {"/", "/home/u*/", Mode::include, "/home/u1/x", Verdict::none},
      {"/", "/d/[!a]*", Mode::include, "/d/abc", Verdict::none},
      {"/", "/d/[!a]*", Mode::include, "/d/xbc", Verdict::include},
      {"/", "/d/f?le", Mode::include, "/d/f/le", Verdict::none},
      {"/", "/d/\xff*", Mode::exclude, "/d/\xff\xfe", Verdict::exclude},  // not UTF-8
      {"/", "/d/x[", Mode::exclude, "/d/x[", Verdict::exclude},
      {"C:/", "C:/x*", Mode::include, "C:/", Verdict::scan},
      {"C:/", "C:/x*", Mode::include, "C:/xy/z", Verdict::include},
  };
  for (const auto& c : cases) {
    const RootInfo root = root_at(c.root);
    // A new rule for each case, so the order of the cases has no influence on the results.
    RulePtr rule = make_glob_rule(c.glob, c.mode, root);
    EXPECT_STREQ(verdict_text(judge(*rule, root, c.path)), verdict_text(c.expected))
        << c.glob << " on " << c.path;
  }
}

// A doubled slash is detected while the leading parts are built, before the root is looked at, so
// it gives GlobbingError. The other globs fail on the root: the wildcard ones because no part
// matches it, the plain ones because their components do not begin with it.
TEST(GlobRuleTest, RefusesGlobsThatCannotMatchUnderTheRoot) {
  struct Case {
    std::string root, glob;
    bool consecutive_slashes;
  } cases[] = {
      {"/home/u", "/etc/*", false},
      {"/home/u", "/etc", false},
      {"/home/u", "relative*", false},
      {"/home/u", "/home/v", false},
      {"/", "/home//x*", true},
      {"/", "/a/*//x", true},
  };
  for (const auto& c : cases) {
    // Exclusions are refused under the same conditions as inclusions, since the check runs before
    // an exclude rule drops its leading parts.
    for (Mode mode : {Mode::include, Mode::exclude}) {
      if (c.consecutive_slashes) EXPECT_THROW(make_glob_rule(c.glob, mode, root_at(c.root)), GlobbingError) << c.glob;
      else EXPECT_THROW(make_glob_rule(c.glob, mode, root_at(c.root)), FilePrefixError) << c.glob;
    }
  }
  // A glob that leads into the root from above is fine.
  EXPECT_NO_THROW(make_glob_rule("/home/*/x", Mode::exclude, root_at("/home/u")));
  // Cut after its "**", this glob has "**" as its only leading part, which matches any root.
  EXPECT_NO_THROW(make_glob_rule("**.txt", Mode::exclude, root_at("/home/u")));
  EXPECT_NO_THROW(make_glob_rule("**//x", Mode::exclude, root_at("/")));  // only the part before "**" counts
}

// The position starts at 0, becomes 1 once "a" is matched, and stays there while "a/b" excludes
// itself and "a/b/c". The path "a/c" moves it to 2, where "z/y" waits through "m" and "z".
// Matching "z/y" moves it to 3, the end of the list, so "zz" gets none.
TEST(FilelistRuleTest, KeepsAForwardPositionThroughTheWalk) {
  const RootInfo root = root_at("/home/u");
  std::vector<ListEntry> entries = {{ix("a"), Mode::include}, {ix("a/b"), Mode::exclude}, {ix("z/y"), Mode::include}};
  RulePtr rule = make_filelist_rule(entries, Mode::include, "list");
  // The list's own mode is include, so this result comes from the single exclude entry.
  EXPECT_TRUE(rule->can_exclude());
  // The paths of a walk, in index order.
  struct Step {
    std::string path;
    Verdict expected;
  } steps[] = {
      {"/home/u", Verdict::include},       // leads to a listed path
      {"/home/u/a", Verdict::include},     // listed
      {"/home/u/a/a", Verdict::none},      // below an include line: left to later rules
      {"/home/u/a/b", Verdict::exclude},   // an exclude line
      {"/home/u/a/b/c", Verdict::exclude}, // and everything below it
      {"/home/u/a/c", Verdict::none},
      {"/home/u/m", Verdict::none},
      {"/home/u/z", Verdict::include},
      {"/home/u/z/y", Verdict::include},
      {"/home/u/zz", Verdict::none},
  };
  // The steps share one rule and must stay in index order; swapping them would change the
  // verdicts.
  for (const auto& s : steps) EXPECT_STREQ(verdict_text(judge(*rule, root, s.path)), verdict_text(s.expected)) << s.path;
  // After the last step the position is past the end, and without the restart "/home/u/a" would
  // get none.
  rule->restart();
  EXPECT_EQ(judge(*rule, root, "/home/u/a"), Verdict::include);

  EXPECT_FALSE(make_filelist_rule({{ix("a"), Mode::include}}, Mode::include, "only includes")->can_exclude());
  // An exclude list reports that it can exclude even if each of its lines says include.
  EXPECT_TRUE(make_filelist_rule({{ix("a"), Mode::include}}, Mode::exclude, "exclude list")->can_exclude());
}

TEST(FilelistRuleTest, SplitsLinesAndReadsTheirKind) {
  using Lines = std::vector<std::pair<std::string, Mode>>;
  // Covers several "\r" before a newline, an empty line, both markers, and "+x", which has no
  // blank after the sign and so remains a path.
  EXPECT_EQ(split_list("/a\r\r\n\n+ /b\n- /c\n+x\n", Mode::exclude, false),
            (Lines{{"/a", Mode::exclude}, {"/b", Mode::include}, {"/c", Mode::exclude}, {"+x", Mode::exclude}}));
  // The explicit length is needed because construction from a plain C string would stop at the
  // first NUL. Ten bytes end right after "/c", so this also checks a last entry without a
  // separator. The newline inside the first name is kept.
  EXPECT_EQ(split_list(std::string("/a\nb\0\0- /c\0", 10), Mode::include, true),
            (Lines{{"/a\nb", Mode::include}, {"/c", Mode::exclude}}));
  // The doubled and the trailing slash add no components, so only "x" remains below the root.
  EXPECT_EQ(index_below_root("/home//u/x/", root_at("/home/u")), std::optional<Index>(ix("x")));
  EXPECT_EQ(index_below_root("/home/v/x", root_at("/home/u")), std::nullopt);
}

TEST(KindRulesTest, SizesTypesAndDevices) {
  const RootInfo root = root_at("/r");
  auto with = [](FileType type, std::int64_t size, std::int64_t dev) {
    AttributeDict d;
    d.type = type;
    d.size = size;
    d.devloc = dev;
    return d;
  };
  // Holds a move-only RulePtr, so the cases are added one by one; a braced initializer list for
  // the vector would have to copy them.
  struct Case {
    RulePtr rule;
    AttributeDict data;
    Verdict expected;
  };
  RootInfo on_dev_7 = root;
  on_dev_7.devloc = 7;
  std::vector<Case> cases;
  // The limit itself is still allowed; the next case shows that one byte more is excluded.
  cases.push_back({make_size_rule(1000, SizeLimit::max), with(FileType::reg, 1000, 7), Verdict::none});
  cases.push_back({make_size_rule(1000, SizeLimit::max), with(FileType::reg, 1001, 7), Verdict::exclude});
  // Larger than the limit, but a directory is not a regular file, so its size is not judged. The
  // symbolic link in the next case is left alone for the same reason.
  cases.push_back({make_size_rule(1000, SizeLimit::max), with(FileType::dir, 4096, 7), Verdict::none});
  cases.push_back({make_size_rule(1000, SizeLimit::max), with(FileType::sym, 5000, 7), Verdict::none});
  cases.push_back({make_size_rule(10, SizeLimit::min), with(FileType::reg, 9, 7), Verdict::exclude});
  cases.push_back({make_size_rule(10, SizeLimit::min), with(FileType::reg, 10, 7), Verdict::none});
  cases.push_back({make_type_rule({FileType::sym}, Mode::include, "x"), with(FileType::sym, 0, 7), Verdict::include});
  cases.push_back({make_type_rule({FileType::sym}, Mode::include, "x"), with(FileType::reg, 0, 7), Verdict::none});
  cases.push_back({make_other_filesystems_rule(on_dev_7), with(FileType::reg, 0, 7), Verdict::none});
  // Device 8 differs from the root's 7, and here a directory is excluded, since this rule does not
  // look at the type.
  cases.push_back({make_other_filesystems_rule(on_dev_7), with(FileType::dir, 0, 8), Verdict::exclude});
  for (auto& c : cases) {
    // The same path serves all the cases because the size, type and device rules read only the
    // attributes.
    const Index index = ix("f");
    EXPECT_STREQ(verdict_text(c.rule->judge(Candidate{"/r/f", index, c.data})), verdict_text(c.expected))
        << c.rule->name() << " on " << c.data.display();
  }
}

}  // namespace
}  // namespace vantrel::engine::detail
