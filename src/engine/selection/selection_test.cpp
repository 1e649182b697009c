/*
 * Pins down which paths a list of selection options keeps, by building small trees in a temporary
 * folder and comparing the exact paths that come out. Options are parsed into a Select, which is
 * then read either through its own directory walk or through FilterIter over a prepared stream of
 * records; several tests demand the same answer from both. The tree tests share a fixture that
 * builds its folder anew for each test, and some add files of their own before walking. The rest
 * covers the messages of bad rules and the loading of list contents, which takes place before any
 * Select is built.
 */
#include "engine/selection/selection.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "engine/core/globals.h"
#include "engine/core/log_capture_test_util.h"
#include "engine/core/test_support.h"
#include "process.h"

namespace vantrel::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;
namespace fs = std::filesystem;

using Options = std::vector<SelectionOption>;

// Creates the paths under dir: names ending in "/" are directories, others files holding
// their own name.
void make_tree(const std::string& dir, const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    const std::string full = dir + "/" + p;
    // The trailing slash is how an empty directory gets into a tree: "home/w/Documents/" has no
    // file that would create it as a parent.
    if (p.ends_with("/")) {
      fs::create_directories(full);
    } else {
      fs::create_directories(fs::path(full).parent_path());
      // A file's size is therefore the length of its relative path, so "b.tmp.bak" has 9 bytes.
      // The size rules tested further down depend on this.
      write_file(full, p);
    }
  }
}

// "T" at the start of an option's value (after an "ignorecase:") stands for the tree's folder.
Options under(const std::string& tree, Options options) {
  for (auto& o : options) {
    // 11 is the length of "ignorecase:", so the search for "T/" begins right behind the prefix,
    // and at 0 for values without it.
    const std::size_t at = o.value.starts_with("ignorecase:") ? 11 : 0;
    if (o.value.compare(at, 2, "T/") == 0) o.value.replace(at, 1, tree);
  }
  return options;
}

// Keeps the order in which the iterator yields, so a comparison with an expected list checks the
// order as well as the choice. The root itself appears as ".".
std::vector<std::string> walk(Select& select) {
  std::vector<std::string> out;
  IterPtr<RPath> it = select.get_select_iter();
  while (auto rp = it->next()) out.push_back(rp->get_indexpath());
  return out;
}

// The lists argument carries the text of the list files, so no list has to exist on disk; the
// value of a filelist option then serves as its name in messages.
std::vector<std::string> walk(const std::string& root, const Options& options,
                              const std::vector<std::string>& lists = {}) {
  Select select{RPath(nullptr, root)};
  select.parse_selection_args(options, lists);
  return walk(select);
}

// The fatal message of building the rules, or "" when they build.
std::string build_error(const std::string& root, const Options& options, const std::vector<std::string>& lists = {}) {
  // The capture has to exist before parsing starts, because a fatal error is both logged and
  // thrown, and the handler below checks that the two texts agree.
  testing::LogCapture capture;
  Select select{RPath(nullptr, root)};
  try {
    select.parse_selection_args(options, lists);
  } catch (const FatalError& e) {
    EXPECT_THAT(capture.err(), HasSubstr("Fatal Error: " + std::string(e.what())));
    return e.what();
  }
  return "";
}

// Gives each test its own copy of a small home tree. Tests may add to it or change its permissions
// without affecting one another.
class SelectTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two photo names differ only in case, so the tree needs a case-sensitive file system.
    // "tarnwick-data/session" is there to be left out: the walks must skip it even when no rule is
    // given.
    make_tree(tmp.path(), {"a.tmp/inner", "b.tmp.bak", "home/u/Documents/a.txt", "home/u/Documents/tmp/t.txt",
                           "home/u/Music/m.mp3", "home/u/photo.jpg", "home/u/PHOTO.Jpg", "home/v/Music/x",
                           "home/w/Documents/", "tarnwick-data/session"});
  }
  TempDir tmp;
};

TEST_F(SelectTreeTest, WalksInIndexOrderWithTheRulesOfTheCommandLine) {
  // Index order lists a directory, then all it contains, then its next sibling. Names compare by
  // byte, which puts "PHOTO.Jpg" before "photo.jpg".
  const std::vector<std::string> everything = {
      ".", "a.tmp", "a.tmp/inner", "b.tmp.bak", "home", "home/u", "home/u/Documents", "home/u/Documents/a.txt",
      "home/u/Documents/tmp", "home/u/Documents/tmp/t.txt", "home/u/Music", "home/u/Music/m.mp3",
      "home/u/PHOTO.Jpg", "home/u/photo.jpg", "home/v", "home/v/Music", "home/v/Music/x", "home/w",
      "home/w/Documents"};
  const std::vector<std::string> documents = {".", "home", "home/u", "home/u/Documents", "home/u/Documents/a.txt",
                                              "home/u/Documents/tmp", "home/u/Documents/tmp/t.txt"};
  // Removes exact strings, not subtrees, so a case that drops a folder has to name the folder's
  // contents too.
  auto without = [](std::vector<std::string> v, const std::vector<std::string>& gone) {
    std::erase_if(v, [&](const std::string& s) { return std::find(gone.begin(), gone.end(), s) != gone.end(); });
    return v;
  };
  // One set of options with the paths it must keep. The same table drives the walk and the stream
  // filter, and "what" labels a failure.
  struct Case {
    const char* what;
    Options options;
    std::vector<std::string> expected;
  } cases[] = {
      {"no rules: all but the data directory", {}, everything},
      {"one folder, everything else excluded",
       {{"--include", "T/home/u/Documents"}, {"--exclude", "T/**"}},
       documents},
      {"a trailing slash changes nothing",
       {{"--include", "T/home/u/Documents/"}, {"--exclude", "T/**"}},
       documents},
      {"a wildcard folder: only the directories that lead to a match",
       {{"--include", "T/home/*/Documents"}, {"--exclude", "T/**"}},
       [&] {
         auto v = documents;
         // "home/w/Documents" is empty yet matches the pattern itself, so it is kept along with
         // its parent. "home/v" has no Documents folder; nothing below it is selected, and it is
         // not yielded either.
         v.insert(v.end(), {"home/w", "home/w/Documents"});
         return v;
       }()},
      {"an exclusion before the include wins",
       {{"--exclude", "T/home/u/Documents/tmp"}, {"--include", "T/home/u/Documents"}, {"--exclude", "T/**"}},
       without(documents, {"home/u/Documents/tmp", "home/u/Documents/tmp/t.txt"})},
      {"an include before the exclusion wins",
       {{"--include", "T/home/u/Documents"}, {"--exclude", "T/home/u/Documents/tmp"}, {"--exclude", "T/**"}},
       documents},
      {"a name pattern at any depth", {{"--exclude", "**/*.tmp"}}, without(everything, {"a.tmp", "a.tmp/inner"})},
      {"case ignored", {{"--exclude", "ignorecase:T/home/u/*.JPG"}},
       without(everything, {"home/u/PHOTO.Jpg", "home/u/photo.jpg"})},
      {"regular expressions",
       {{"--include-regexp", "Music"}, {"--exclude-regexp", "\\.(jpg|Jpg)$"}},
       without(everything, {"home/u/PHOTO.Jpg", "home/u/photo.jpg"})},
      {"a regular expression that excludes a folder", {{"--exclude-regexp", "/home/[uv]$"}},
       {".", "a.tmp", "a.tmp/inner", "b.tmp.bak", "home", "home/w", "home/w/Documents"}},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(tmp.path(), under(tmp.path(), c.options)), c.expected) << c.what;

  // Filtering the records of the whole tree gives the same selection as the walk.
  std::vector<RORPath> all;
  {
    // No options are parsed here, so this Select yields all but the data directory, giving the
    // filter the full set of records to choose from.
    Select plain{RPath(nullptr, tmp.path())};
    IterPtr<RPath> it = plain.get_select_iter();
    while (auto rp = it->next()) all.push_back(RORPath(rp->index, rp->data));
  }
  for (const auto& c : cases) {
    // The records hold an index relative to the root, while the rules are absolute paths. The
    // Select therefore needs the same root as the walk for the two to meet.
    Select select{RPath(nullptr, tmp.path())};
    select.parse_selection_args(under(tmp.path(), c.options), {});
    FilterIter filter(select, iter_from_vector(all));
    std::vector<std::string> got;
    while (auto rec = filter.next()) got.push_back(rec->get_indexpath());
    // The prefix tells this loop's failures from those of the walk above, which prints the same
    // case names.
    EXPECT_EQ(got, c.expected) << "filtered: " << c.what;
  }
}

// The walk asks, inside each folder, only the rules that may decide something there; the
// stream filter asks every rule. Both must select the same files.
TEST(SelectWalkTest, SkippingRulesThatCannotDecideChangesNothing) {
  TempDir tmp;
  const std::string r = tmp.path();
  std::vector<std::string> paths;
  // Numbers 0 to 11 make prefixes overlap: "directory-1*" takes directory-1, directory-10 and
  // directory-11. The file names do the same with 2, 20 and the upper-case 22.
  for (int d = 0; d < 12; ++d)
    for (const char* f : {"file-1.txt", "file-2.txt", "file-20.txt", "file-9.txt", "x.tmp", "cache/c", "FILE-22.txt"})
      paths.push_back("directory-" + std::to_string(d) + "/" + f);
  make_tree(r, paths);
  const Options rules = {
      {"--exclude", r + "/directory-9*/file-9*.txt"}, {"--exclude", "**/*.tmp"},
      {"--exclude", "**/cache"},                      {"--include", r + "/directory-1*"},
      {"--exclude", "ignorecase:" + r + "/directory-2*/FILE-2*"},
      {"--include", r + "/directory-2*/file-2?.txt"}, {"--include", r + "/directory-3*/**"},
      {"--exclude", r + "/directory-4/file-2*"},      {"--include", r + "/directory-4*"},
      {"--include", r + "/directory-5*/file-*[0-1].txt"},
      {"--include", r + "/directory-7"},              {"--include", r + "/*/file-9.txt"},
      {"--include", r + "/directory-8*/c*/c"},        {"--exclude", r + "/**"},
  };
  Select walker{RPath(nullptr, r)};
  walker.parse_selection_args(rules, {});
  const std::vector<std::string> walked = walk(walker);

  // The records come from a walk without rules, so the filter also sees what the ruled walk never
  // entered.
  std::vector<RORPath> all;
  {
    Select plain{RPath(nullptr, r)};
    IterPtr<RPath> it = plain.get_select_iter();
    while (auto rp = it->next()) all.push_back(RORPath(rp->index, rp->data));
  }
  Select filterer{RPath(nullptr, r)};
  filterer.parse_selection_args(rules, {});
  FilterIter filter(filterer, iter_from_vector(all));
  std::vector<std::string> filtered;
  while (auto rec = filter.next()) filtered.push_back(rec->get_indexpath());
  // Equality alone would also hold if both sides made the same mistake or selected nothing, hence
  // the single paths checked below.
  EXPECT_EQ(walked, filtered);
  // Spot checks that the rules did their work.
  auto has = [&](const std::string& p) { return std::find(walked.begin(), walked.end(), p) != walked.end(); };
  EXPECT_TRUE(has("directory-1/file-2.txt"));
  EXPECT_FALSE(has("directory-1/x.tmp"));
  EXPECT_FALSE(has("directory-2/FILE-22.txt"));
  EXPECT_FALSE(has("directory-2/file-20.txt"));  // the case-blind exclusion comes first
  EXPECT_TRUE(has("directory-2/file-9.txt"));
  // The narrower "file-2*" exclusion precedes the include of the whole folder, so the other files
  // of directory-4 stay, as the next check shows.
  EXPECT_FALSE(has("directory-4/file-20.txt"));
  EXPECT_TRUE(has("directory-4/file-1.txt"));
  EXPECT_TRUE(has("directory-5/file-1.txt"));
  EXPECT_FALSE(has("directory-5/file-2.txt"));
  // directory-6 has no rule of its own. The walk must still enter it, because a wildcard in the
  // folder position could match inside.
  EXPECT_TRUE(has("directory-6/file-9.txt"));
  EXPECT_FALSE(has("directory-6/file-1.txt"));
  EXPECT_FALSE(has("directory-9/file-9.txt"));
  EXPECT_FALSE(has("directory-8/cache/c"));  // "**/cache" comes first
}

// The client's shape: the root "/", absolute rules and a final "--exclude /**".
TEST_F(SelectTreeTest, ClientRulesOnTheSystemRoot) {
  make_tree(tmp.path(), {"home/u/Documents/keep/k.txt", "home/v/Documents/keepsake"});
  const std::string t = tmp.path();
  std::vector<std::string> above;  // "/", "/tmp", ... up to the tree
  // Each parent goes in at the front, so a tree at "/tmp/abc" gives "/tmp", "/tmp/abc". The loop
  // stops before the root, which is added afterwards.
  for (fs::path p = t; p != p.root_path(); p = p.parent_path()) above.insert(above.begin(), p.string());
  above.insert(above.begin(), "/");
  // Collects full paths instead of index paths, since the root is now "/" and the expected lists
  // are absolute.
  auto absolute = [](Select& select) {
    std::vector<std::string> out;
    IterPtr<RPath> it = select.get_select_iter();
    while (auto rp = it->next()) out.push_back(rp->path);
    return out;
  };
  auto expect = [&](std::vector<std::string> below) {
    std::vector<std::string> v = above;
    for (auto& b : below) v.push_back(t + "/" + b);
    return v;
  };

  {  // A folder deep inside an excluded one, named by a plain path before the exclusion.
    Select select{RPath(nullptr, "/")};
    select.parse_selection_args(under(t, {{"--include", "T/home/u/Documents/keep"},
                                          {"--exclude", "T/home/u/Documents"},
                                          {"--include", "T/home/v"},
                                          {"--exclude", "/**"}}),
                                {});
    // "home/u/Documents" appears although a rule excludes it, as the way to "keep"; its a.txt and
    // tmp do not. "home/v" is included as a whole, so its Music folder comes along.
    EXPECT_EQ(absolute(select), expect({"home", "home/u", "home/u/Documents", "home/u/Documents/keep",
                                        "home/u/Documents/keep/k.txt", "home/v", "home/v/Documents",
                                        "home/v/Documents/keepsake", "home/v/Music", "home/v/Music/x"}));
  }
  {  // The same through a wildcard: the excluded folder is only scanned.
    Select select{RPath(nullptr, "/")};
    select.parse_selection_args(
        under(t, {{"--include", "T/home/*/Documents/keep*"}, {"--exclude", "T/home/u/Documents"}, {"--exclude", "/**"}}),
        {});
    // "keep*" matches the folder "keep" and the file "keepsake". Unlike above, "home/v" is now
    // just a way to its match, so Music is missing.
    EXPECT_EQ(absolute(select), expect({"home", "home/u", "home/u/Documents", "home/u/Documents/keep",
                                        "home/u/Documents/keep/k.txt", "home/v", "home/v/Documents",
                                        "home/v/Documents/keepsake"}));
  }
}

TEST_F(SelectTreeTest, FileListsAndGlobbingLists) {
  testing::LogCapture capture(5);
  const std::string t = tmp.path();
  // An include list with an exclude line below a listed folder.
  EXPECT_EQ(walk(t, {{"--include-filelist", "list"}, {"--exclude", t + "/**"}},
                 {t + "/home/u/Documents\n- " + t + "/home/u/Documents/tmp\n"}),
            (std::vector<std::string>{".", "home", "home/u", "home/u/Documents"}));
  // Listed paths leave what lies below them to later rules.
  EXPECT_EQ(walk(t, {{"--include-filelist", "list"}, {"--include", t + "/home/u/Documents/tmp"}, {"--exclude", t + "/**"}},
                 {t + "/home/u/Documents\n- " + t + "/home/u/Documents/a.txt\n"}),
            (std::vector<std::string>{".", "home", "home/u", "home/u/Documents", "home/u/Documents/tmp",
                                      "home/u/Documents/tmp/t.txt"}));
  EXPECT_THAT(capture.out(), HasSubstr("Reading filelist list"));
  EXPECT_THAT(capture.out(), HasSubstr("Sorting filelist list"));

  // Lines outside the root are ignored, the first five of them reported.
  capture.clear();
  std::string outside;
  // Seven lines, numbered 0 to 6, so that two lie past the limit of five: number 4 is the last one
  // reported and number 5 must not show up.
  for (int i = 0; i < 7; ++i) outside += "/elsewhere/" + std::to_string(i) + "\n";
  // The valid line comes after all the ignored ones and still takes effect, removing home with
  // everything below it.
  EXPECT_EQ(walk(t, {{"--exclude-filelist", "bad"}}, {outside + t + "/home\n"}),
            (std::vector<std::string>{".", "a.tmp", "a.tmp/inner", "b.tmp.bak"}));
  EXPECT_EQ(capture.err().find("/elsewhere/5"), std::string::npos);
  EXPECT_THAT(capture.err(), HasSubstr("File specification '/elsewhere/4' in filelist bad doesn't start with correct "
                                       "prefix " + t + ". Ignoring."));
  EXPECT_THAT(capture.err(), HasSubstr("Future prefix errors will not be logged"));

  // A globbing list: one rule per line, in line order.
  EXPECT_EQ(walk(t, {{"--include-globbing-filelist", "globs"}},
                 {"- **/Documents/tmp\n" + t + "/home/*/Documents\n- **\n"}),
            (std::vector<std::string>{".", "home", "home/u", "home/u/Documents", "home/u/Documents/a.txt", "home/w",
                                      "home/w/Documents"}));
}

TEST_F(SelectTreeTest, NulSeparatedListsCarryNewlinesInNames) {
  // The separator is process-wide state, so the globals are saved before the test changes them.
  testing::ScopedGlobals saved;
  make_tree(tmp.path(), {"odd\nname/x", "odd/y"});
  globals().null_separator = true;
  // The terminator is built as a string of length one, because appending the literal "\0" would
  // add nothing: it reads as an empty C string.
  const std::string list = tmp.path() + "/odd\nname" + std::string(1, '\0');
  // Split at newlines, the entry would name the folder "odd", which exists in the tree as well.
  // Only "odd\nname" in the result proves that it was read whole. Its file x is not listed and
  // goes to "**".
  EXPECT_EQ(walk(tmp.path(), {{"--include-filelist", "list"}, {"--exclude", "**"}}, {list}),
            (std::vector<std::string>{".", "odd\nname"}));
}

TEST_F(SelectTreeTest, SizesKindsAndPresenceFiles) {
  const std::string t = tmp.path();
  // The two sizes sit on either side of the limits used below. A maximum of 1000 still keeps k1000
  // and a minimum of 1001 still keeps k1001, so both limits are inclusive.
  write_file(t + "/k1000", std::string(1000, 'x'));
  write_file(t + "/k1001", std::string(1001, 'x'));
  ASSERT_EQ(::symlink("k1001", (t + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((t + "/fifo").c_str(), 0600), 0);
  {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = t + "/sock";
    // The path must fit into sun_path together with its terminating null, which the copy below
    // includes. A temporary folder with a very long name fails here, before the copy.
    ASSERT_LT(name.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
    // Binding creates the socket's entry in the file system, and the entry stays after the
    // descriptor is closed.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
  make_tree(t, {"skip/.nobackup", "skip/deep/x", "keepme/.keep", "keepme/y"});
  // Reduces a walk to the names directly below the root, so the table need not repeat the contents
  // of each folder.
  auto top = [&](const Options& options) {
    std::vector<std::string> names;
    for (const auto& p : walk(t, under(t, options)))
      if (p.find('/') == std::string::npos && p != ".") names.push_back(p);
    return names;
  };
  const std::vector<std::string> rest = {"a.tmp", "b.tmp.bak", "home"};
  // Adds the fixture's own top-level names and sorts. Byte order is also the walk's order at a
  // single level, so the case may give its names in any order.
  auto plus = [&](std::vector<std::string> v) {
    v.insert(v.end(), rest.begin(), rest.end());
    std::sort(v.begin(), v.end());
    return v;
  };
  // Size rules touch regular files alone: the directories, the link, the fifo and the socket
  // survive both limits. The special-file rules cover symbolic links too, which is why "link"
  // vanishes with the fifo and the socket.
  struct Case {
    Options options;
    std::vector<std::string> expected;
  } cases[] = {
      {{{"--max-file-size", "1000"}}, plus({"fifo", "k1000", "keepme", "link", "skip", "sock"})},
      {{{"--min-file-size", "1001"}},  // b.tmp.bak holds only its name
       {"a.tmp", "fifo", "home", "k1001", "keepme", "link", "skip", "sock"}},
      {{{"--exclude-special-files", ""}}, plus({"k1000", "k1001", "keepme", "skip"})},
      {{{"--exclude-symbolic-links", ""}}, plus({"fifo", "k1000", "k1001", "keepme", "skip", "sock"})},
      {{{"--exclude-fifos", ""}, {"--exclude-sockets", ""}, {"--exclude-device-files", ""}},
       plus({"k1000", "k1001", "keepme", "link", "skip"})},
      {{{"--include-special-files", ""}, {"--exclude", "T/**"}}, {"fifo", "link", "sock"}},
      {{{"--exclude-if-present", ".nobackup"}}, plus({"fifo", "k1000", "k1001", "keepme", "link", "sock"})},
      {{{"--include-if-present", ".keep"}, {"--exclude", "T/**"}}, {"keepme"}},
      {{{"--exclude-other-filesystems", ""}}, plus({"fifo", "k1000", "k1001", "keepme", "link", "skip", "sock"})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(top(c.options), c.expected) << c.options.front().option << " " << c.options.front().value;
  // A presence rule keeps what is below the directory it includes, through the files' parent.
  EXPECT_THAT(walk(t, under(t, {{"--include-if-present", ".keep"}, {"--exclude", "T/**"}})),
              ElementsAre(".", "keepme", "keepme/.keep", "keepme/y"));
}

TEST(SelectOtherFilesystemsTest, ExcludesPathsOnAnotherDevice) {
  struct stat root_st {}, proc_st {};
  // The device of "/proc/self" is compared with that of "/", because in some environments both are
  // the same and the rule would have nothing to exclude.
  if (::lstat("/", &root_st) != 0 || ::lstat("/proc/self", &proc_st) != 0 || root_st.st_dev == proc_st.st_dev)
    GTEST_SKIP() << "/proc is not a file system of its own here";
  Select select{RPath(nullptr, "/")};
  select.parse_selection_args({{"--exclude-other-filesystems", ""}}, {});
  // The verdict is asked for directly, without a walk, which from "/" would cover the whole
  // system.
  EXPECT_EQ(select.select_default(RPath(nullptr, "/", {"proc"})), Verdict::exclude);
  EXPECT_EQ(select.select_default(RPath(nullptr, "/", {"proc", "self"})), Verdict::exclude);
  EXPECT_EQ(select.select_default(RPath(nullptr, "/", {"tarnwick-data"})), Verdict::exclude);
}

TEST_F(SelectTreeTest, NamesThatAreNotText) {
  const std::string odd = "caf\xe9";  // Latin-1, not UTF-8
  // "plain/x" is the counterexample that both patterns must reject. In the glob, "?" has to match
  // the single byte 0xE9, although it is no complete UTF-8 character.
  make_tree(tmp.path(), {odd + "/x", "plain/x"});
  // A regular expression matches the folder alone; a glob the folder and what is below it.
  EXPECT_EQ(walk(tmp.path(), {{"--include-regexp", "/caf\\xe9$"}, {"--exclude", "**"}}),
            (std::vector<std::string>{".", odd}));
  EXPECT_EQ(walk(tmp.path(), {{"--include", tmp.path() + "/caf?"}, {"--exclude", "**"}}),
            (std::vector<std::string>{".", odd, odd + "/x"}));
}

TEST_F(SelectTreeTest, UnreadableDirectoriesAreKeptEmpty) {
  // As an unprivileged user: a folder that cannot be listed is yielded without its contents,
  // and a presence rule cannot see into it.
  make_tree(tmp.path(), {"closed/.nobackup", "closed/x", "open/y"});
  // Mode 0311 lets a user enter the folder but not list it. Opening a file in it by a known name
  // would still be possible, so the test pins the outcome where listing alone is refused.
  ASSERT_EQ(::chmod((tmp.path() + "/closed").c_str(), 0311), 0);
  // Root reads directories whatever their mode, so the walk has to run as another user. The
  // outcome comes back as a number, 0 for a match.
  const int rc = testing::as_unprivileged(tmp.path(), [&] {
    const auto got = walk(tmp.path(), {{"--exclude-if-present", ".nobackup"}, {"--exclude", "**/home"}});
    const std::vector<std::string> expected = {".", "a.tmp", "a.tmp/inner", "b.tmp.bak", "closed", "open", "open/y"};
    return got == expected ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  ::chmod((tmp.path() + "/closed").c_str(), 0755);
}

TEST(SelectErrorsTest, BadRulesEndTheSessionWithTheirMessage) {
  TempDir tmp;
  const std::string t = tmp.path();
  // An option list, the contents of its lists and the beginning of the expected message. An empty
  // message means that the rules must build. In the first case, offset 3 is the end of the
  // three-character pattern "a(b", where the missing parenthesis is noticed.
  struct Case {
    Options options;
    std::vector<std::string> lists;
    std::string message;
  } cases[] = {
      {{{"--include-regexp", "a(b"}}, {},
       "Failed compiling regular expression a(b: missing closing parenthesis at offset 3"},
      {{{"--exclude", "/etc/*"}}, {},
       "The file specification '/etc/*'\ncannot match any files in the base directory '" + t +
           "'.\nUseful file specifications begin with the base directory or some\npattern (such as '**') which "
           "matches the base directory"},
      {{{"--include", "/etc"}, {"--exclude", "**"}}, {}, "The file specification '/etc'\ncannot match"},
      {{{"--exclude", t + "//x*"}}, {},
       "Fatal Error while processing expression 'Consecutive '/'s found in globbing string " + t + "//x*'"},
      {{{"--exclude", "**"}, {"--include", t + "/x"}}, {},
       "Last selection expression Command-line include glob: " + t +
           "/x\nonly specifies that files be included.  Because the default is to\ninclude all files, the "
           "expression is redundant.  Exiting because this\nprobably isn't what you meant"},
      {{{"--include-filelist", "only-plus"}}, {"+ " + t + "/a\n"}, "Last selection expression Filelist: only-plus\n"},
      {{{"--include-regexp", "x"}}, {}, "Last selection expression Regular expression: x\n"},
      {{{"--max-file-size", "0"}}, {}, "Max and min file size must be a positive integer and not '0'"},
      {{{"--min-file-size", "12k"}}, {}, "Max and min file size must be a positive integer and not '12k'"},
      {{{"--include-device-files", ""}}, {}, "Bad selection option --include-device-files."},
      {{{"--include-other-filesystems", ""}}, {}, "Bad selection option --include-other-filesystems."},
      // Fine: an exclude list, and a last rule that can exclude.
      {{{"--include-filelist", "mixed"}}, {"+ " + t + "/a\n- " + t + "/b\n"}, ""},
      {{{"--exclude-filelist", "plain"}}, {t + "/a\n"}, ""},
  };
  for (const auto& c : cases) {
    const std::string got = build_error(t, c.options, c.lists);
    // Kept apart because every string starts with the empty string: StartsWith would accept any
    // error for the cases that must succeed.
    if (c.message.empty()) EXPECT_EQ(got, "") << c.options.front().option;
    else EXPECT_THAT(got, ::testing::StartsWith(c.message)) << c.options.front().option;
  }
}

TEST(PreparedSelectionsTest, ReadsListFilesAndStandardInputInOptionOrder) {
  TempDir tmp;
  write_file(tmp / "list", "/a\n/b\n");
  // The pipe's reading end takes the place of standard input, passed as a descriptor below.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The five bytes fit into the pipe's buffer, so writing before anyone reads does not block.
  // Closing the writing end afterwards gives the reader its end of file.
  ASSERT_EQ(::write(pipe_fds[1], "- /c\n", 5), 5);
  ::close(pipe_fds[1]);
  using argparse::OptionPair;
  const PreparedSelections p = get_prepared_selections(
      {{"exclude", std::string("/x")}, {"include-filelist", tmp / "list"}, {"exclude-globbing-filelist-stdin", true},
       {"exclude-sockets", true}, {"max-file-size", std::int64_t{10}}},
      pipe_fds[0]);
  ::close(pipe_fds[0]);
  // Names gain their dashes, a bare switch gets an empty value and a number becomes decimal text.
  // The "-stdin" ending is dropped, with "standard input" as the value instead of a path.
  EXPECT_EQ(p.options, (Options{{"--exclude", "/x"},
                                {"--include-filelist", tmp / "list"},
                                {"--exclude-globbing-filelist", "standard input"},
                                {"--exclude-sockets", ""},
                                {"--max-file-size", "10"}}));
  // Only the two list options contribute contents, in the order of the options and not by source.
  EXPECT_EQ(p.list_contents, (std::vector<std::string>{"/a\n/b\n", "- /c\n"}));
}

TEST(PreparedSelectionsTest, AnUnreadableListIsAnErrorNotAnEmptySelection) {
  TempDir tmp;
  {
    testing::LogCapture capture;
    try {
      get_prepared_selections({{"include-filelist", tmp / "missing"}});
      // Reached when no exception was thrown; without it, a missing list that was silently
      // accepted would pass the test.
      FAIL() << "a missing list was accepted";
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot read filelist " + (tmp / "missing") + ": No such file or directory");
    }
  }
  write_file(tmp / "secret", "/a\n");
  ASSERT_EQ(::chmod((tmp / "secret").c_str(), 0600), 0);
  // The codes tell the outcomes apart: 0 for the expected message, 2 for another fatal error, 1
  // when the list was accepted.
  const int rc = testing::as_unprivileged(tmp.path(), [&] {
    testing::LogCapture capture;
    try {
      get_prepared_selections({{"exclude-filelist", tmp / "secret"}});
    } catch (const FatalError& e) {
      return std::string(e.what()).ends_with(": Permission denied") ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(rc, 0);
}

TEST(FilterIterTest, HeldBackAndExcludedDirectories) {
  TempDir tmp;
  // Builds a record from a path and a type alone; an empty path gives the root's empty index.
  auto rec = [](const std::string& path, FileType type) {
    AttributeDict d;
    d.type = type;
    return RORPath(path.empty() ? Index{} : testing::ix(path), d);
  };
  // The records are in index order, each directory before its contents, as a walk would deliver
  // them.
  std::vector<RORPath> records = {rec("", FileType::dir),       rec("d", FileType::dir),
                                  rec("d/f", FileType::reg),    rec("x", FileType::dir),
                                  rec("x/w", FileType::dir),    rec("x/w/v", FileType::reg),
                                  rec("x/y", FileType::dir),    rec("x/y/a", FileType::reg),
                                  rec("x/y/z", FileType::reg),  rec("x/y/z2", FileType::reg)};
  // The folder on disk is empty, so none of the records below the root exists there and the filter
  // has to decide from the stream.
  Select select{RPath(nullptr, tmp.path())};
  // "d" is excluded on its own name; a later rule would include what lies in it.
  select.parse_selection_args({{"--exclude-regexp", "/d$"},
                               {"--include-regexp", "/d/f$"},
                               {"--include", tmp.path() + "/x/y/z*"},
                               {"--exclude", "**"}},
                              {});
  FilterIter filter(select, iter_from_vector(records));
  std::vector<std::string> got;
  while (auto r = filter.next()) got.push_back(r->get_indexpath());
  // "x" and "x/y" match no include themselves and appear only because "x/y/z" is selected below
  // them. "x/w" leads to nothing and is dropped. "d/f" stays out despite its include, since its
  // folder was excluded first.
  EXPECT_THAT(got, ElementsAre(".", "x", "x/y", "x/y/z", "x/y/z2"));
}

}  // namespace
}  // namespace vantrel::engine
