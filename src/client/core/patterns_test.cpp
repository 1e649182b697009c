/*
 * Exercises pattern entries, the parser for the patterns file, loading and saving, list editing,
 * grouping by root, the default lists and path joining. Most tests build entries with two small
 * helpers and compare whole vectors, so order, sign and comment all count in each such comparison.
 * The platform is passed as a value, which lets the Windows and macOS grouping rules run on any
 * host. Tests that touch files work inside a temporary directory, and those that depend on
 * environment variables set them through a guard object that restores them afterwards.
 */
#include "client/core/patterns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "client/core/atomic_file.h"
#include "client/core/client_files.h"
#include "process.h"

namespace vantrel::core {

// Readable failure messages.
void PrintTo(const Pattern& p, std::ostream* out) {
  *out << (p.include() ? '+' : '-') << p.pattern();
  if (!p.comment().empty()) *out << " # " << p.comment();
}
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads stand in the namespace
// of the printed types; inside the anonymous namespace below they would not be found.
// PrintToString prints the vector element by element and so comes back to the Pattern overload.
void PrintTo(const RootPatterns& g, std::ostream* out) {
  *out << g.root << ": " << ::testing::PrintToString(g.patterns);
}

namespace {

using platform::Os;
using platform::Platform;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const Platform LINUX{Os::linux, false};
const Platform WINDOWS{Os::windows, false};
const Platform MAC{Os::mac, false};

// Both helpers run the throwing constructor, so a bad text raises InvalidPatternError from inside
// the helper call itself.
Pattern inc(std::string text, std::string comment = {}) { return Pattern(true, std::move(text), std::move(comment)); }
Pattern exc(std::string text, std::string comment = {}) { return Pattern(false, std::move(text), std::move(comment)); }

// Goes through extend(), so entries with the same pattern text collapse to the last one. The
// result can be shorter than the argument and in another order.
Patterns list_of(std::vector<Pattern> entries) {
  Patterns p;
  p.extend(entries);
  return p;
}

TEST(PatternTest, WildcardsAndEquality) {
  EXPECT_TRUE(inc("*.doc").is_wildcard());
  EXPECT_TRUE(inc("/a/fil?").is_wildcard());
  EXPECT_TRUE(inc("/a/[ab]").is_wildcard());
  // Braces are ordinary characters here; only '*', '?' and '[' make a wildcard.
  EXPECT_FALSE(inc("/a/b{c}").is_wildcard());
  EXPECT_EQ(inc("/a", "c"), inc("/a", "c"));
  EXPECT_NE(inc("/a", "c"), inc("/a", "d"));
  EXPECT_NE(inc("/a"), exc("/a"));
  // A line break could not be written to the file.
  EXPECT_THROW(inc("/a\nb"), InvalidPatternError);
  EXPECT_THROW(exc("/a\rb"), InvalidPatternError);
  // Bytes that are not UTF-8 could not be saved and read back unchanged.
  EXPECT_THROW(inc("/data/caf\xe9"), InvalidPatternError);
  EXPECT_THROW(inc("/data", "caf\xe9"), InvalidPatternError);
  try {
    exc("/data/caf\xe9/\xc3\xa9");
  } catch (const InvalidPatternError& e) {
    // Only the lone \xe9 is escaped; the valid two-byte sequence after the slash is shown as it
    // is. No file or line part appears, because the pattern was built directly and not read from a
    // file.
    EXPECT_EQ(e.message(), "the pattern is not valid UTF-8 and could not be stored unchanged: /data/caf\\xe9/\xc3\xa9");
  }
}

TEST(PatternsParseTest, ReadsEntriesAndComments) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Pattern> expected;
  };
  const Case cases[] = {
      {"later comment replaces earlier", "# first\n# second\n+/data\n", {inc("/data", "second")}},
      {"empty line clears the comment", "# first\n# second\n\n+/data\n", {inc("/data")}},
      {"blank-only line clears the comment", "# first\n   \t\n-/data\n", {exc("/data")}},
      {"comment is used once", "#  note  \n+/a\n-/b\n", {inc("/a", "note"), exc("/b")}},
      {"text after the sign unchanged", "+  /with blanks\n-**/*.tmp\n", {inc("  /with blanks"), exc("**/*.tmp")}},
      {"trailing white space stripped", "+/data  \t\r\n# c \r\n-/x\r\n", {inc("/data"), exc("/x", "c")}},
      {"no final line feed", "+/a", {inc("/a")}},
      {"empty pattern", "+\n", {inc("")}},
      {"UTF-8 kept", "# \xc3\xa9t\xc3\xa9\n+/\xe2\x82\xac\n", {inc("/\xe2\x82\xac", "\xc3\xa9t\xc3\xa9")}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Patterns::parse(c.text), c.expected) << c.name;
}

TEST(PatternsParseTest, BadLinesRaiseWithTheWholeLine) {
  struct Case {
    std::string text;
    std::string line;
    std::size_t number;
    std::string reason;
  };
  const std::string SIGN = "a line must start with '#', '+' or '-'";
  const std::string NOT_UTF8 = "the line is not valid UTF-8";
  const Case cases[] = {
      {"+/ok\n +/data\n", " +/data", 2, SIGN},
      {"/data\n", "/data", 1, SIGN},
      {"# c\n*.tmp  \n", "*.tmp", 2, SIGN},
      {"\t-x\n", "\t-x", 1, SIGN},
      {"+/ok\n\n-/data/caf\xe9  \n", "-/data/caf\xe9", 3, NOT_UTF8},
      {"# caf\xe9\n+/a\n", "# caf\xe9", 1, NOT_UTF8},
      {"+/a\n+/\xed\xa0\x80\n", "+/\xed\xa0\x80", 2, NOT_UTF8},  // an encoded surrogate
      {"+/a\rb\n", "+/a\rb", 1, "a pattern cannot hold a line break"},
  };
  for (const auto& c : cases) {
    try {
      Patterns::parse(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const InvalidPatternError& e) {
      // what() is a const char*, but the other side is a std::string, so this compares the
      // characters and not the pointers.
      EXPECT_EQ(e.what(), c.line);
      EXPECT_EQ(e.line(), c.number) << c.line;
      EXPECT_EQ(e.reason(), c.reason) << c.line;
    }
  }
}

class PatternsFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialised from dir, so it must stay declared after it: members are initialised in
  // declaration order.
  std::string path = dir / "patterns";
};

TEST_F(PatternsFileTest, MissingFileGivesAnEmptyList) {
  const Patterns p(path);
  EXPECT_TRUE(p.empty());
  EXPECT_EQ(p.path(), path);
}

TEST_F(PatternsFileTest, BadFileFailsToLoad) {
  write_file(path, "+/a\n +/data\n");
  // The braces matter: Patterns(path); as a statement would declare a new variable called path
  // instead of loading the file.
  EXPECT_THROW(Patterns{path}, InvalidPatternError);
  write_file(path, "+/a\n-/caf\xe9\n");
  try {
    Patterns p(path);
    ADD_FAILURE() << "loaded a file that is not UTF-8";
  } catch (const InvalidPatternError& e) {
    EXPECT_EQ(e.message(), path + ": line 2: the line is not valid UTF-8: -/caf\\xe9");
  }
  // A failed load must leave the user's file byte for byte as it was.
  EXPECT_EQ(read_file(path), "+/a\n-/caf\xe9\n");
}

TEST_F(PatternsFileTest, CommentOnlyWhenPresent) {
  write_file(path, "# first\n# second\n\n+/data\n");
  Patterns p(path);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0], inc("/data"));
  p.save();
  // Loading and saving is not lossless: comments that an empty line cut off from their entry are
  // gone after the save.
  EXPECT_EQ(read_file(path), "+/data\n");

  write_file(path, "# first\n# second\n+/data\n");
  Patterns q(path);
  EXPECT_EQ(q.entries(), std::vector<Pattern>{inc("/data", "second")});
  q.save();
  EXPECT_EQ(read_file(path), "# second\n+/data\n");
}

TEST_F(PatternsFileTest, SaveAndWriteGiveTheSameText) {
  Patterns p(path);
  // These comments cannot be written as they are: one has outer blanks, the other a line feed that
  // would start a new, invalid line. The written text has them trimmed and put on one line, while
  // the blank inside the pattern "/a b" is kept.
  p.extend({inc("/home/u/Documents", "  Documents  "), exc("**/*.tmp"), exc("/a b", "two\nlines"),
            inc("/caf\xc3\xa9")});
  p.save();
  const std::string expected = "# Documents\n+/home/u/Documents\n-**/*.tmp\n# two lines\n-/a b\n+/caf\xc3\xa9\n";
  EXPECT_EQ(read_file(path), expected);
  std::ostringstream out;
  p.write(out);
  EXPECT_EQ(out.str(), expected);
  EXPECT_EQ(Patterns(path).entries(),
            (std::vector<Pattern>{inc("/home/u/Documents", "Documents"), exc("**/*.tmp"), exc("/a b", "two lines"),
                                  inc("/caf\xc3\xa9")}));
}

TEST_F(PatternsFileTest, SaveErrorsKeepTheOldFile) {
  write_file(dir / "plain", "x");
  // The parent "plain" is a regular file, so nothing can exist at this path. The constructor has
  // to treat that as a missing file; only the save below may fail.
  Patterns p(dir / "plain/patterns");
  p.append(inc("/a"));
  EXPECT_THROW(p.save(), FileError);
  EXPECT_THROW(Patterns().save(), std::logic_error);
}

TEST(PatternsListTest, AppendReplacesTheSamePatternText) {
  Patterns p = list_of({exc("/data", "old"), inc("/other")});
  p.append(inc("/data"));
  EXPECT_EQ(p.entries(), (std::vector<Pattern>{inc("/other"), inc("/data")}));
  // "/other" changes its sign and moves behind "/data", since only the pattern text decides what
  // is a duplicate. The two "/x" entries come from the same call, and the later one wins.
  p.extend({exc("/other"), inc("/x"), inc("/x", "again")});
  EXPECT_EQ(p.entries(), (std::vector<Pattern>{inc("/data"), exc("/other"), inc("/x", "again")}));
}

TEST(PatternsListTest, OrdinaryListOperations) {
  Patterns p = list_of({inc("/a"), exc("/b"), inc("/c")});
  EXPECT_EQ(p.size(), 3u);
  EXPECT_EQ(p.index(exc("/b")), 1u);
  // Unlike append(), index() and remove() compare the whole entry, so an include does not find the
  // exclude with the same text.
  EXPECT_FALSE(p.index(inc("/b")));
  EXPECT_TRUE(p.remove(exc("/b")));
  EXPECT_FALSE(p.remove(exc("/b")));
  p.replace(0, inc("/c"));  // no duplicate check in place
  EXPECT_EQ(p.entries(), (std::vector<Pattern>{inc("/c"), inc("/c")}));
  p.erase(1);
  EXPECT_THROW(p.erase(5), std::out_of_range);
  EXPECT_THROW(p.replace(5, inc("/z")), std::out_of_range);
  std::vector<Pattern> seen(p.begin(), p.end());
  EXPECT_EQ(seen, std::vector<Pattern>{inc("/c")});
  p.clear();
  EXPECT_TRUE(p.empty());
}

TEST(GroupByRootsTest, LinuxExample) {
  const Patterns p = list_of({inc("/home/u/Documents"), exc("*.tmp"), exc("/home/u/Documents/cache"), inc("*.doc")});
  EXPECT_EQ(p.group_by_roots(LINUX),
            (std::vector<RootPatterns>{
                {"/", {exc("**/*.tmp"), exc("/home/u/Documents/cache"), inc("/home/u/Documents")}}}));
}

TEST(GroupByRootsTest, WindowsExample) {
  // The "**" exclude names no drive, so it is copied into both groups, while the tmp exclude goes
  // only to C:/. Texts come out with forward slashes and without the "docs" comment.
  const Patterns p =
      list_of({inc("C:\\Users\\u\\Documents", "docs"), inc("D:/Data"), exc("**/Thumbs.db"), exc("C:\\Users\\u\\Documents\\tmp")});
  EXPECT_EQ(p.group_by_roots(WINDOWS),
            (std::vector<RootPatterns>{
                {"C:/", {exc("**/Thumbs.db"), exc("C:/Users/u/Documents/tmp"), inc("C:/Users/u/Documents")}},
                {"D:/", {exc("**/Thumbs.db"), inc("D:/Data")}},
            }));
}

TEST(GroupByRootsTest, RootsAndSelection) {
  struct Case {
    const char* name;
    Platform platform;
    std::vector<Pattern> patterns;
    std::vector<RootPatterns> expected;
  };
  const Case cases[] = {
      {"empty list on POSIX", LINUX, {}, {}},
      {"empty list on Windows", WINDOWS, {}, {}},
      {"only excludes on Windows name no root", WINDOWS, {exc("C:/tmp")}, {}},
      {"lower-case drive names no root", WINDOWS, {inc("c:/data")}, {}},
      {"roots in order of first appearance, once each",
       WINDOWS,
       {inc("E:\\x"), inc("C:/y"), inc("E:/z")},
       {{"E:/", {inc("E:/x"), inc("E:/z")}}, {"C:/", {inc("C:/y")}}}},
      {"exclude of another drive stays out", WINDOWS, {inc("C:/a"), exc("D:/b")}, {{"C:/", {inc("C:/a")}}}},
      {"include wildcard outside the root is never used",
       WINDOWS,
       {inc("C:/a"), inc("*.doc"), exc("*.bak")},
       {{"C:/", {exc("**/*.bak"), inc("C:/a")}}}},
      {"backslashes stay on POSIX", LINUX, {inc("/a\\b"), exc("x\\*")}, {{"/", {exc("**/x\\*"), inc("/a\\b")}}}},
      {"relative includes are left out on POSIX", LINUX, {inc("data"), inc("/srv")}, {{"/", {inc("/srv")}}}},
      {"macOS has the single root /", MAC, {inc("/Users/u")}, {{"/", {inc("/Users/u")}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(list_of(c.patterns).group_by_roots(c.platform), c.expected) << c.name;
}

TEST(GroupByRootsTest, SortRules) {
  // "**" first; then deeper first; then excludes before includes; then by text.
  const Patterns p = list_of({inc("/a"), inc("/b/c"), exc("/a"), exc("**/z"), exc("**/a/b"), inc("/b/b"),
                              exc("/\xc3\xa9"), exc("/z")});
  // exc("/a") replaced inc("/a") on append.
  EXPECT_EQ(p.group_by_roots(LINUX),
            (std::vector<RootPatterns>{{"/",
                                        {exc("**/a/b"), exc("**/z"), inc("/b/b"), inc("/b/c"), exc("/a"), exc("/z"),
                                         exc("/\xc3\xa9")}}}));
  // Includes and excludes alternate at depths 1 to 4. The engine stops at the first match, so the
  // deepest rule has to lead; with "/x" in front, its exclude would hide the includes nested below
  // it.
  const Patterns q = list_of({inc("/x/y"), exc("/x/y/z"), inc("/x/y/z/w"), exc("/x")});
  EXPECT_EQ(q.group_by_roots(LINUX),
            (std::vector<RootPatterns>{{"/", {inc("/x/y/z/w"), exc("/x/y/z"), inc("/x/y"), exc("/x")}}}));
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const std::string& name, const std::string& value) {
    // Saves only on the first call for a name, so setting it twice still restores the value from
    // before the test. The old value is copied into a string because setenv may invalidate the
    // pointer from getenv.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      // A variable that did not exist is removed again rather than set to an empty string, which
      // programs can tell apart.
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class DefaultPatternsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", dir / "home");
    env.set("VANTREL_CONFIG_HOME", dir / "config");
    env.set("USERPROFILE", "C:\\Users\\u");
    env.set("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local");
  }
  TempDir dir;
  // Declared after dir, so it is destroyed first and the variables are restored before the
  // directory object goes.
  ScopedEnv env;
};

TEST_F(DefaultPatternsTest, Linux) {
  Patterns p;
  // Must be gone from the result: defaults() replaces the content and does not add to it.
  p.append(inc("/replaced"));
  p.defaults(LINUX);
  const std::vector<Pattern> expected = {
      inc(dir / "home/Documents", "User's Documents"),
      inc(dir / "config/patterns", "Vantrel Config"),
      exc("/dev", "dev filesystem"),
      exc("/proc", "proc filesystem"),
      exc("/sys", "sys filesystem"),
      exc("/tmp", "Temporary Folder"),
      exc("/run", "Volatile program files"),
      exc("/mnt", "Mounted filesystems"),
      exc("/media", "External media"),
      exc("**/lost+found", "Ext4 Lost and Found"),
      exc("**/.~*", "Hidden temporary files"),
      exc("**/*~", "Vim Temporary files"),
  };
  EXPECT_EQ(p.entries(), expected);
}

TEST_F(DefaultPatternsTest, MacAndOtherPosix) {
  const auto mac = default_patterns(MAC);
  ASSERT_EQ(mac.size(), 3u);
  EXPECT_EQ(mac[2], exc("**/.DS_Store", "Desktop Services Store"));
  EXPECT_EQ(default_patterns(Platform{Os::other_posix, false}).size(), 2u);
}

TEST_F(DefaultPatternsTest, Windows) {
  const auto p = default_patterns(WINDOWS);
  ASSERT_EQ(p.size(), 15u);
  EXPECT_EQ(p[0], inc(join_path(platform::get_home(WINDOWS), "Documents", WINDOWS), "User's Documents"));
  // The line above builds its expected value with join_path itself, so this one checks the
  // separator literally: a backslash and nine letters make ten characters.
  EXPECT_EQ(p[0].pattern().substr(p[0].pattern().size() - 10), "\\Documents");
  EXPECT_EQ(p[1], inc(join_path(platform::get_config_home(WINDOWS), "patterns", WINDOWS), "Vantrel Config"));
  EXPECT_EQ(p[2], exc("**/Thumbs.db", "Thumbnails cache"));
  EXPECT_EQ(p[9], exc("C:/$Recycle.Bin/", "Recycle bin"));
  EXPECT_EQ(p[10], exc(platform::get_temp(), "Temporary Folder"));
  EXPECT_EQ(p[14], exc("**/*.pst.tmp", "Outlook POP temporary files"));
  // Every default pattern text is unique.
  Patterns list;
  // extend() drops earlier entries with the same text, so an unchanged size proves that there were
  // no duplicates.
  list.extend(p);
  EXPECT_EQ(list.size(), p.size());
}

TEST(JoinPathTest, UsesTheSystemSeparator) {
  EXPECT_EQ(join_path("/home/u", "Documents", LINUX), "/home/u/Documents");
  // A base that already ends in a separator gets no second one; on Windows a trailing "/" counts
  // as well as a backslash, as the last two cases show.
  EXPECT_EQ(join_path("/", "etc", LINUX), "/etc");
  EXPECT_EQ(join_path("C:\\Users\\u", "Documents", WINDOWS), "C:\\Users\\u\\Documents");
  EXPECT_EQ(join_path("C:\\", "x", WINDOWS), "C:\\x");
  EXPECT_EQ(join_path("C:/", "x", WINDOWS), "C:/x");
}

}  // namespace
}  // namespace vantrel::core
