// Restores and listings with the real binary: a tree backed up through five changing
// sessions (new, changed, deleted, type changes both ways, permission-only changes, odd
// names) comes back exactly as each session left it, locally at both API levels and over a
// real sshd; restores into a target holding another copy change only what differs; a
// restore never writes outside its target; a damaged repository never reports success.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "process.h"
#include "sshd.h"
#include "trees.h"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ts(long t) { return utc_time_string(t); }

constexpr long DAY = 86400;
constexpr long T0 = 1600000000;
long session_time(int i) { return T0 + i * DAY; }

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "src"); }

  RunResult engine(std::vector<std::string> args, int api = 201) { return run_engine(dir_.path(), std::move(args), api); }

  void write(const std::string& rel, const std::string& content, time_t mtime = 1500000000) {
    write_file(dir_ / ("src/" + rel), content);
    set_mtime(dir_ / ("src/" + rel), mtime);
  }
  std::string src(const std::string& rel) const { return dir_ / ("src/" + rel); }

  // Session i's changes to the source tree.
  void change_tree(int i) {
    const std::string big(300000, 'b');
    switch (i) {
      case 0:
        fs::create_directories(src("dir/deep"));
        write("keep", "never changes");
        write("grows", big);
        write("goes", "deleted in session 2");
        write("dir/deep/file", "deep");
        write("becomes-dir", "a file that becomes a directory");
        write("odd\nname \xff\xfe", "a name with a newline and bytes that are not UTF-8");
        fs::create_symlink("keep", src("link"));
        ::mkfifo(src("pipe").c_str(), 0640);
        ::chmod(src("dir").c_str(), 0750);
        break;
      case 1:
        write("grows", big + "tail", 1500000100);
        ::chmod(src("keep").c_str(), 0600);  // permissions only
        fs::remove(src("goes"));
        write("new", "new in session 2");
        break;
      case 2:
        fs::remove(src("becomes-dir"));
        fs::create_directories(src("becomes-dir"));
        write("becomes-dir/inside", "now a directory");
        fs::remove(src("link"));
        write("link", "a link that became a file");
        write("grows", "b" + big + "tail2", 1500000200);
        break;
      case 3:
        fs::remove_all(src("dir"));
        write("dir", "a directory that became a file");
        write("odd\nname \xff\xfe", "changed odd content", 1500000300);
        break;
      case 4:
        fs::remove(src("new"));
        fs::remove(src("pipe"));
        write("last", "only in the last session");
        break;
    }
    set_mtime(dir_ / "src", 1500000000 + i);
  }

  // Five sessions; kept[i] is the tree as session i left it.
  void five_sessions(const std::string& repo, int api, const std::vector<std::string>& pre = {}) {
    for (int i = 0; i < 5; ++i) {
      change_tree(i);
      std::vector<std::string> args = pre;
      args.insert(args.end(), {"--current-time", std::to_string(session_time(i)), "backup", dir_ / "src", repo});
      RunResult r = engine(args, api);
      ASSERT_EQ(r.status, 0) << r.err;
      kept_.push_back(tree_of(dir_ / "src"));
    }
  }

  // A restore; options before the action word (--force, --remote-schema, ...) go in pre.
  RunResult restore(const std::vector<std::string>& args, int api = 201, const std::vector<std::string>& pre = {}) {
    std::vector<std::string> full = pre;
    full.push_back("restore");
    full.insert(full.end(), args.begin(), args.end());
    return engine(full, api);
  }

  TempDir dir_;
  std::vector<Tree> kept_;
};

TEST_F(RestoreTest, EverySessionComesBackLocallyAtBothApiLevels) {
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    kept_.clear();
    fs::remove_all(dir_ / "src");
    fs::create_directories(dir_ / "src");
    const std::string repo = dir_ / ("repo" + std::to_string(api));
    ASSERT_NO_FATAL_FAILURE(five_sessions(repo, api));
    for (int i = 0; i < 5; ++i) {
      const std::string target = dir_ / ("out" + std::to_string(api) + "-" + std::to_string(i));
      RunResult r = restore({"--at", ts(session_time(i)), repo, target}, api);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(r.err, Not(HasSubstr("Traceback")));
      EXPECT_EQ(tree_of(target), kept_[i]) << "session " << i;
    }
  }
}

// One folder of 50,000 entries, two sessions: both restore exactly and verify passes. A
// folder's entries are held as names, not as restore files (the memory goal is the
// benchmark's).
TEST_F(RestoreTest, AFolderOfFiftyThousandEntries) {
  const std::string repo = dir_ / "repo";
  const std::vector<std::string> fast{"--no-fsync"};
  fs::create_directories(src("wide"));
  for (int i = 0; i < 50000; ++i) write_file(src("wide/f" + std::to_string(i)), std::to_string(i));
  set_mtime(src("wide"), 1500000000);
  std::vector<Tree> kept;
  for (int s = 0; s < 2; ++s) {
    if (s == 1) {
      for (int i = 0; i < 50000; i += 500) {
        write("wide/f" + std::to_string(i), "changed " + std::to_string(i), 1500000100);
        fs::remove(src("wide/f" + std::to_string(i + 1)));
        write("wide/g" + std::to_string(i), "new");
      }
      set_mtime(src("wide"), 1500000100);
    }
    std::vector<std::string> args = fast;
    args.insert(args.end(), {"--current-time", std::to_string(session_time(s)), "backup", src(""), repo});
    RunResult r = engine(args);
    ASSERT_EQ(r.status, 0) << r.err;
    kept.push_back(tree_of(src("")));
  }
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    const std::string out = dir_ / ("out" + std::to_string(s));
    RunResult r = restore({"--at", std::to_string(session_time(s)), repo, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree_of(out), kept[s]);
  }
  RunResult r = engine({"verify", repo});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The timeline of one entry over the five sessions: new, changed, unchanged (no line),
// deleted, new again and type changes; a folder's own; YAML with --parsable-output; and a
// path that was never backed up.
TEST_F(RestoreTest, ListVersionsGivesEachChangeOfOneEntry) {
  const std::string repo = dir_ / "repo";
  ASSERT_NO_FATAL_FAILURE(five_sessions(repo, 201));
  const auto at = [](int i) { return ts(session_time(i)); };
  const struct {
    const char* path;
    std::string lines;
  } cases[] = {
      {"grows", at(0) + " new 300000\n" + at(1) + " changed 300004\n" + at(2) + " changed 300006\n"},
      {"goes", at(0) + " new 20\n" + at(1) + " deleted\n"},
      {"new", at(1) + " new 16\n" + at(4) + " deleted\n"},
      {"becomes-dir", at(0) + " new 31\n" + at(2) + " changed\n"},
      {"link", at(0) + " new\n" + at(2) + " changed 25\n"},
      {"dir", at(0) + " new\n" + at(3) + " changed 30\n"},
      {"dir/deep/file", at(0) + " new 4\n" + at(3) + " deleted\n"},
      {"keep", at(0) + " new 13\n"},  // a change of permissions alone is no new version
      {"last", at(4) + " new 24\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RunResult r = engine({"list", "versions", repo + "/" + c.path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.lines);
  }
  RunResult yaml = engine({"--parsable-output", "list", "versions", repo + "/goes"});
  EXPECT_EQ(yaml.status, 0) << yaml.err;
  EXPECT_EQ(yaml.out, "---\n- time: \"" + at(0) + "\"\n  change: new\n  size: 20\n- time: \"" + at(1) +
                          "\"\n  change: deleted\n...\n");
  RunResult never = engine({"list", "versions", repo + "/never-there"});
  EXPECT_EQ(never.status, 1);
  EXPECT_THAT(never.err, HasSubstr("was never backed up in this repository"));
}

// Over 21 sessions the metadata keeps full snapshots between its diffs: a change in any
// session, next to those snapshots or not, is one line of the entry's timeline. For each
// session k, one entry changes its content, one only its modification time, one is created,
// one deleted, one becomes a link, a folder is created, a folder becomes a file; and one
// has only its permissions changed (no line).
TEST_F(RestoreTest, ListVersionsAcrossTheKeptSnapshots) {
  const std::string repo = dir_ / "repo";
  constexpr int SESSIONS = 21;
  for (int i = 0; i < SESSIONS; ++i) {
    const time_t when = static_cast<time_t>(session_time(i) - 3600);
    for (int k = 1; k < SESSIONS; ++k) {
      const std::string n = std::to_string(k);
      if (i == 0) {
        for (const char* kind : {"content", "mtime", "deleted", "becomes-link", "mode"})
          write(std::string(kind) + n, "first", 1500000000);
        fs::create_directories(src("folder" + n + "/inside"));
      }
      if (i != k) continue;
      write("content" + n, "second version", when);
      write("mtime" + n, "first", when);
      write("created" + n, "new file", when);
      fs::remove(src("deleted" + n));
      fs::remove(src("becomes-link" + n));
      fs::create_symlink("content" + n, src("becomes-link" + n));
      fs::permissions(src("mode" + n), fs::perms::owner_read);
      fs::create_directories(src("new-folder" + n));
      fs::remove_all(src("folder" + n));
      write("folder" + n, "now a file", when);
    }
    RunResult r = engine({"--current-time", std::to_string(session_time(i)), "backup", dir_ / "src", repo});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  int snapshots = 0;
  for (const auto& e : fs::directory_iterator(repo + "/tarnwick-data"))
    snapshots += e.path().filename().string().starts_with("mirror_metadata.") &&
                 e.path().filename().string().find(".snapshot") != std::string::npos;
  EXPECT_GE(snapshots, 3) << "the newest and at least two kept between the diffs";
  const auto at = [](int i) { return ts(session_time(i)); };
  for (int k = 1; k < SESSIONS; ++k) {
    const std::string n = std::to_string(k);
    SCOPED_TRACE(k);
    const std::pair<std::string, std::string> cases[] = {
        {"content" + n, at(0) + " new 5\n" + at(k) + " changed 14\n"},
        {"mtime" + n, at(0) + " new 5\n" + at(k) + " changed 5\n"},
        {"created" + n, at(k) + " new 8\n"},
        {"deleted" + n, at(0) + " new 5\n" + at(k) + " deleted\n"},
        {"becomes-link" + n, at(0) + " new 5\n" + at(k) + " changed\n"},
        {"mode" + n, at(0) + " new 5\n"},
        {"new-folder" + n, at(k) + " new\n"},
        {"folder" + n, at(0) + " new\n" + at(k) + " changed 10\n"},
        {"folder" + n + "/inside", at(0) + " new\n" + at(k) + " deleted\n"},
    };
    for (const auto& [path, lines] : cases) {
      RunResult r = engine({"list", "versions", repo + "/" + path});
      EXPECT_EQ(r.status, 0) << path << ": " << r.err;
      EXPECT_EQ(r.out, lines) << path;
    }
  }
}

TEST_F(RestoreTest, TimesBetweenAndBeforeSessionsAndIncrementFiles) {
  const std::string repo = dir_ / "repo";
  ASSERT_NO_FATAL_FAILURE(five_sessions(repo, 201));
  // Between sessions 1 and 2: the state session 1 wrote; before the first: the first.
  struct Case {
    std::string at;
    int session;
  } cases[] = {{ts(session_time(1) + 3600), 1}, {ts(T0 - DAY), 0}, {"now", 4}, {"2B", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    const std::string target = dir_ / ("at-" + std::to_string(c.session));
    RunResult r = restore({"--at", c.at, repo, target});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree_of(target), kept_[c.session]);
    fs::remove_all(target);
  }
  // An increment file as the source restores that file as of the increment's time.
  const std::string inc = repo + "/tarnwick-data/increments/grows." + ts(session_time(1)) + ".diff.gz";
  ASSERT_TRUE(fs::exists(inc));
  RunResult r = restore({inc, dir_ / "grows-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir_ / "grows-1"), std::string(300000, 'b') + "tail");
  r = restore({"--at", "now", inc, dir_ / "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("You can't give an increment file and a time to restore at the same time."));
  r = restore({"--increment", repo, dir_ / "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("You can't use the --increment option and _not_ give an increment file"));
  // A sub-directory and a single file.
  r = restore({"--at", ts(session_time(2)), repo + "/becomes-dir", dir_ / "sub"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir_ / "sub/inside"), "now a directory");
  r = restore({"--at", ts(session_time(0)), repo + "/keep", dir_ / "single"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir_ / "single"), "never changes");
  r = restore({"--exclude", "**/x", repo + "/becomes-dir", dir_ / "y"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("You can't combine restoring of a sub-path and file selection"));
  r = restore({"--exclude-device-files", repo + "/becomes-dir", dir_ / "y"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A selection on a whole-repository restore leaves out what it excludes, on both sides: an
  // excluded file already in the target stays as it is.
  fs::create_directories(dir_ / "sel");
  write_file(dir_ / "sel/grows", "the target's own copy");
  r = restore({"--exclude", "**/grows", "--exclude", "**/keep", repo, dir_ / "sel"}, 201, {"--force"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(read_file(dir_ / "sel/grows"), "the target's own copy");
  EXPECT_FALSE(fs::exists(dir_ / "sel/keep"));
  EXPECT_EQ(read_file(dir_ / "sel/last"), "only in the last session");
}

TEST_F(RestoreTest, IntoATargetHoldingAnotherCopyOnlyWithForce) {
  const std::string repo = dir_ / "repo";
  ASSERT_NO_FATAL_FAILURE(five_sessions(repo, 201));
  const std::string target = dir_ / "target";
  ASSERT_EQ(restore({repo, target}).status, 0);
  RunResult r = restore({"--at", ts(session_time(1)), repo, target});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("exists and isn't empty, call with '--force' to overwrite"));
  EXPECT_EQ(tree_of(target), kept_[4]);
  // Newer copy → older session, then back; a stray file goes, a changed one is put right.
  // A directory inside the target that was a file then is not emptied: what it holds may
  // be newer than any session.
  write_file(target + "/stray", "not in any session");
  r = restore({"--at", ts(session_time(1)), repo, target}, 201, {"--force"});
  ASSERT_EQ(r.status, 6) << r.err;  // the warning about overwriting, the directory kept
  EXPECT_THAT(r.err, HasSubstr("content might be force overwritten by restore"));
  EXPECT_THAT(r.err, HasSubstr("Not replacing the directory " + target + "/becomes-dir, which holds 1 entries"));
  auto restored = tree_of(target);
  auto expected = kept_[1];
  for (const char* name : {"becomes-dir", "becomes-dir/inside"}) restored.erase(name), expected.erase(name);
  EXPECT_EQ(restored, expected);
  EXPECT_EQ(read_file(target + "/becomes-dir/inside"), "now a directory");
  write_file(target + "/grows", "tampered");
  r = restore({"--at", ts(session_time(3)), repo, target}, 201, {"--force"});
  ASSERT_EQ(r.status, 6) << r.err;  // the directory "dir", a file by then, is kept too
  EXPECT_THAT(r.err, HasSubstr("Not replacing the directory " + target + "/dir, which holds 1 entries (deep)"));
  restored = tree_of(target);
  expected = kept_[3];
  for (const char* name : {"dir", "dir/deep", "dir/deep/file"}) restored.erase(name), expected.erase(name);
  EXPECT_EQ(restored, expected);
  // Removed by the user, the directory makes way.
  fs::remove_all(target + "/dir");
  r = restore({"--at", ts(session_time(3)), repo, target}, 201, {"--force"});
  ASSERT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(tree_of(target), kept_[3]);
}

// A forced restore replaces a non-empty directory by a file only where the user named that
// directory as the target, and then says what goes; inside the target it keeps it.
TEST_F(RestoreTest, NonEmptyDirectoryIsReplacedByAFileOnlyWhenItIsTheTarget) {
  write("f", "a file");
  write("x", "x was a file");
  const std::string repo = dir_ / "repo";
  ASSERT_EQ(engine({"--current-time", std::to_string(T0), "backup", dir_ / "src", repo}).status, 0);

  const std::string target = dir_ / "target";
  ASSERT_EQ(restore({repo, target}).status, 0);
  fs::remove(target + "/x");
  fs::create_directories(target + "/x");
  write_file(target + "/x/mine", "made since");
  RunResult r = restore({repo, target}, 201, {"--force"});
  EXPECT_EQ(r.status & 5, 4) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Not replacing the directory " + target + "/x, which holds 1 entries (mine)"));
  EXPECT_EQ(read_file(target + "/x/mine"), "made since");
  EXPECT_EQ(read_file(target + "/f"), "a file");

  const std::string named = dir_ / "named";
  fs::create_directories(named + "/sub");
  write_file(named + "/a", "1");
  r = restore({repo + "/f", named}, 201, {"--force"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Target path " + named + " is a directory holding 2 entries (a, sub); it is deleted"));
  EXPECT_EQ(read_file(named), "a file");
}

TEST_F(RestoreTest, ListingsMatchTheSessions) {
  const std::string repo = dir_ / "repo";
  ASSERT_NO_FATAL_FAILURE(five_sessions(repo, 201));
  for (int i = 0; i < 5; ++i) {
    RunResult r = engine({"list", "files", "--at", ts(session_time(i)), repo});
    ASSERT_EQ(r.status, 0) << r.err;
    // One line per name, decoded as UTF-8: the odd name shows its newline escaped.
    const std::string odd_shown = "odd\\nname \xEF\xBF\xBD\xEF\xBF\xBD";
    std::string expected = ".\n";
    for (const auto& [path, desc] : kept_[i]) expected += (path.starts_with("odd") ? odd_shown : path) + "\n";
    EXPECT_EQ(r.out, expected) << "session " << i;
  }
  // Names that could pass for another line of a listing are escaped in every listing.
  RunResult changed = engine({"list", "files", "--changed-since", ts(session_time(2)), repo});
  EXPECT_THAT(changed.out, HasSubstr("changed odd\\nname \xff\xfe\n"));
  RunResult compared = engine({"compare", "--at", ts(session_time(2)), dir_ / "src", repo});
  EXPECT_THAT(compared.out, HasSubstr(": odd\\nname \xEF\xBF\xBD\xEF\xBF\xBD\n"));
  RunResult r = engine({"list", "files", "--changed-since", ts(session_time(3)), repo});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "changed .\nnew     last\ndeleted new\ndeleted pipe\n");
  r = engine({"list", "files", "--changed-since", "now", repo});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = engine({"list", "files", "--at", "not-a-time", repo});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("couldn't be parsed"));
}

TEST_F(RestoreTest, OverSshBothWays) {
  if (std::string reason = SshServer::unavailable_reason(); !reason.empty())
    GTEST_SKIP() << "no sshd on this machine: " << reason;
  SshServer server;
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    kept_.clear();
    fs::remove_all(dir_ / "src");
    fs::create_directories(dir_ / "src");
    const std::string schema =
        server.remote_schema(SchemaPlaceholder::percent_s, "--api-version " + std::to_string(api) + " server");
    const std::string local_repo = dir_ / ("repo" + std::to_string(api));
    ASSERT_NO_FATAL_FAILURE(five_sessions(local_repo, api));
    const std::string remote = std::string(HOST_ALIAS) + "::";
    for (int i = 0; i < 5; ++i) {
      // From a remote repository into a local target, and from a local one to a remote target.
      const std::string a = dir_ / ("from-remote" + std::to_string(api) + "-" + std::to_string(i));
      RunResult r = restore({"--at", ts(session_time(i)), remote + local_repo, a}, api, {"--remote-schema", schema});
      ASSERT_EQ(r.status, 0) << r.err << server.log();
      EXPECT_EQ(tree_of(a), kept_[i]);
      const std::string b = dir_ / ("to-remote" + std::to_string(api) + "-" + std::to_string(i));
      r = restore({"--at", ts(session_time(i)), local_repo, remote + b}, api, {"--remote-schema", schema});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(tree_of(b), kept_[i]);
    }
  }
}

// Rewrites the latest metadata snapshot with extra records appended (they sort last).
void append_metadata(const std::string& repo, const std::string& records) {
  for (auto& e : fs::directory_iterator(repo + "/tarnwick-data")) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("mirror_metadata.") || !name.ends_with(".snapshot.gz")) continue;
    const std::string plain = e.path().string().substr(0, e.path().string().size() - 3);
    ASSERT_EQ(run_program("/bin/gunzip", {e.path().string()}).status, 0);
    write_file(plain, read_file(plain) + records);
    ASSERT_EQ(run_program("/bin/gzip", {plain}).status, 0);
  }
}

TEST_F(RestoreTest, NeverWritesOutsideItsTarget) {
  write("zfile", "content");
  fs::create_directories(dir_ / "outside");
  ASSERT_EQ(engine({"--current-time", std::to_string(T0), "backup", dir_ / "src", dir_ / "repo"}).status, 0);
  const std::string repo = dir_ / "repo";

  // A target holding a link that leads out of it, where the repository has a directory.
  fs::create_directories(dir_ / "src/zdir");
  write("zdir/victim", "from the repository");
  ASSERT_EQ(engine({"--current-time", std::to_string(T0 + DAY), "backup", dir_ / "src", repo}).status, 0);
  fs::create_directories(dir_ / "target");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "target/zdir");
  RunResult r = restore({repo, dir_ / "target"}, 201, {"--force"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "outside/victim"));
  EXPECT_EQ(read_file(dir_ / "target/zdir/victim"), "from the repository");

  // Metadata records naming ".." or going through a link of the restored tree.
  struct Case {
    const char* name;
    std::string records;
  } cases[] = {
      {"dot-dot", "File zzz/../../outside/evil\n  Type reg\n  Size 1\n  ModTime 1\n  Uid 0\n  Uname root\n"
                  "  Gid 0\n  Gname root\n  Permissions 420\n"},
      {"through a link", "File zzz\n  Type sym\n  SymData " + (dir_ / "outside") +
                             "\n  Uid 0\n  Uname root\n  Gid 0\n  Gname root\n  Permissions 511\n"
                             "File zzz/evil\n  Type reg\n  Size 1\n  ModTime 1\n  Uid 0\n  Uname root\n"
                             "  Gid 0\n  Gname root\n  Permissions 420\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = dir_ / (std::string("repo-") + (c.name[0] == 'd' ? "a" : "b"));
    fs::copy(repo, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_NO_FATAL_FAILURE(append_metadata(copy, c.records));
    const std::string target = dir_ / (std::string("t-") + (c.name[0] == 'd' ? "a" : "b"));
    r = restore({copy, target});
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("Traceback")));
    EXPECT_FALSE(fs::exists(dir_ / "outside/evil"));
    EXPECT_FALSE(fs::exists(dir_ / "evil"));
  }
}

// An entry that the target refuses (a folder of another user that an unprivileged restore may
// neither change nor write in) is a failed file: the rest of the tree comes back, and the
// return code says files failed.
TEST_F(RestoreTest, AnEntryTheTargetRefusesIsAFailedFileAndTheRestoreGoesOn) {
  fs::create_directories(src("a"));
  write("a/inside", "cannot go there");
  write("before", "1");
  write("z-after", "2");
  ASSERT_EQ(engine({"--current-time", std::to_string(T0), "backup", dir_ / "src", dir_ / "repo"}).status, 0);
  fs::create_directories(dir_ / "out/a");
  ::chmod(dir_.path().c_str(), 0755);
  ASSERT_EQ(run_program("/bin/chmod", {"-R", "a+rX", dir_ / "repo"}).status, 0);
  ::chown((dir_ / "out").c_str(), 65534, 65534);
  ::chmod((dir_ / "out/a").c_str(), 0755);  // root's, when the test runs as root
  RunOptions options;
  options.cwd = dir_.path();
  options.env = {{"TZ", "UTC"}, {"HOME", dir_.path()}, {"TARNWICK_VERBOSITY", std::nullopt}};
  std::string program = vantrel_binary();
  std::vector<std::string> args = {"tarnwick", "--force", "restore", dir_ / "repo", dir_ / "out"};
  if (::geteuid() == 0) {
    args.insert(args.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", program});
    program = "/usr/bin/setpriv";
  }
  RunResult r = run_program(program, args, options);
  EXPECT_EQ(r.status & 4, 4) << r.err;
  EXPECT_THAT(r.err, HasSubstr("UpdateError: 'a'"));
  EXPECT_THAT(r.err, Not(HasSubstr("Traceback")));
  EXPECT_EQ(read_file(dir_ / "out/before"), "1");
  EXPECT_EQ(read_file(dir_ / "out/z-after"), "2");
  EXPECT_FALSE(fs::exists(dir_ / "out/a/inside"));
}

TEST_F(RestoreTest, ADamagedRepositoryNeverReportsSuccess) {
  const std::string repo = dir_ / "repo";
  ASSERT_NO_FATAL_FAILURE(five_sessions(repo, 201));
  // A missing increment: the rebuilt file does not match its recorded digest; the file is
  // named, the rest restored, and the exit code shows it.
  fs::remove(repo + "/tarnwick-data/increments/grows." + ts(session_time(1)) + ".diff.gz");
  RunResult r = restore({"--at", ts(session_time(1)), repo, dir_ / "a"});
  EXPECT_EQ(r.status & 4, 4) << "wrong bytes restored are a failure on that file";
  EXPECT_THAT(r.err, HasSubstr("of file grows doesn't match recorded hash"));
  EXPECT_EQ(read_file(dir_ / "a/keep"), "never changes");
  // A delta that does not apply.
  write_file(repo + "/tarnwick-data/increments/grows." + ts(session_time(0)) + ".diff.gz", "not a delta");
  r = restore({"--at", ts(session_time(0)), repo, dir_ / "b"});
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("Failed reading file grows, substituting empty file."));
  EXPECT_THAT(r.err, Not(HasSubstr("Traceback")));
  EXPECT_EQ(read_file(dir_ / "b/keep"), "never changes");
  // The metadata gone: the records are rebuilt from the mirror and increments, with a warning.
  for (auto& e : fs::directory_iterator(repo + "/tarnwick-data"))
    if (e.path().filename().string().starts_with("mirror_metadata.")) fs::remove(e.path());
  r = restore({"--at", ts(session_time(3)), repo, dir_ / "c"});
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("Mirror metadata not found, reading from directory"));
  EXPECT_EQ(read_file(dir_ / "c/dir"), "a directory that became a file");
  EXPECT_EQ(read_file(dir_ / "c/becomes-dir/inside"), "now a directory");
  EXPECT_EQ(read_file(dir_ / "c/new"), "new in session 2");
  EXPECT_FALSE(fs::exists(dir_ / "c/last"));
}

// Corruption found is reported the same way by every action and at both API levels: a
// failure on the files concerned (bit 4), never a success or a mere warning.
TEST_F(RestoreTest, CorruptionIsReportedAsAFailureOnFiles) {
  write("a", "first file");
  write("b", "second file");
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    const std::string repo = dir_ / ("repo" + std::to_string(api));
    RunResult r = engine({"--current-time", std::to_string(T0), "backup", "--no-compression", dir_ / "src", repo}, api);
    ASSERT_EQ(r.status, 0) << r.err;

    // A flipped byte in the mirror.
    fs::remove_all(dir_ / "flipped");
    run_program("/bin/cp", {"-a", repo, dir_ / "flipped"});
    write_file(dir_ / "flipped/a", "First file");
    r = engine({"verify", dir_ / "flipped"}, api);
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    r = restore({dir_ / "flipped/a", dir_ / ("flipped-a" + std::to_string(api))}, api);
    EXPECT_EQ(r.status & 5, 4) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("ERROR"));

    // A metadata record that does not parse: the file it describes cannot come back.
    fs::remove_all(dir_ / "record");
    run_program("/bin/cp", {"-a", repo, dir_ / "record"});
    for (auto& e : fs::directory_iterator(dir_ / "record/tarnwick-data")) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("mirror_metadata.")) continue;
      std::string text = name.ends_with(".gz") ? run_program("/bin/zcat", {e.path().string()}).out
                                               : read_file(e.path().string());
      const auto at = text.find("File b\n");
      ASSERT_NE(at, std::string::npos) << text;
      text.replace(text.find("Type reg", at), 8, "Type ???");
      fs::remove(e.path());
      write_file(dir_ / ("record/tarnwick-data/" + (name.ends_with(".gz") ? name.substr(0, name.size() - 3) : name)),
                 text);
    }
    r = restore({dir_ / "record", dir_ / ("record-out" + std::to_string(api))}, api);
    EXPECT_EQ(r.status & 5, 4) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("could not be read"));
    EXPECT_EQ(read_file(dir_ / ("record-out" + std::to_string(api) + "/a")), "first file");

    // The access control lists of the session gone: every file would come back without them.
    fs::remove_all(dir_ / "acls");
    run_program("/bin/cp", {"-a", repo, dir_ / "acls"});
    int removed = 0;
    for (auto& e : fs::directory_iterator(dir_ / "acls/tarnwick-data"))
      if (e.path().filename().string().starts_with("access_control_lists.")) removed += fs::remove(e.path());
    if (removed == 0) continue;  // a file system without them
    r = restore({dir_ / "acls", dir_ / ("acls-out" + std::to_string(api))}, api);
    EXPECT_EQ(r.status & 5, 4) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("POSIX ACLs file not found"));
  }
}

TEST_F(RestoreTest, PreviousBackupFailedIsRefused) {
  const std::string repo = dir_ / "repo";
  write("a", "a");
  ASSERT_EQ(engine({"--current-time", std::to_string(T0 + DAY), "backup", dir_ / "src", repo}).status, 0);
  // Left by a session killed before it finished (and wrote its statistics).
  write_file(repo + "/tarnwick-data/current_mirror." + ts(T0) + ".data", "PID 999999\n");
  fs::remove(repo + "/tarnwick-data/session_statistics." + ts(T0 + DAY) + ".data");
  RunResult r = restore({repo, dir_ / "t"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("seems to have failed. Use tarnwick to 'regress' first the failed backup"));
  // Checking a half-updated mirror would report damage that a regress repairs.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"verify", repo}, std::vector<std::string>{"compare", dir_ / "src", repo}}) {
    r = engine(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_THAT(r.err, HasSubstr("Use tarnwick to 'regress' first the failed backup, then try again to " + args[0]));
  }
}

}  // namespace
}  // namespace vantrel::testing
