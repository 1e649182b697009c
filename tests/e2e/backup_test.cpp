// Backups with the real binary on real trees: first, unchanged, changed, type changes both
// ways and deletions; locally at both API levels and over a real sshd; what a bad source
// or repository gets; and that a stored reverse delta, patched onto the mirror with
// librsync's own whole-file functions, gives the previous content.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <librsync.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "process.h"
#include "sshd.h"
#include "trees.h"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class BackupTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "src"); }

  RunResult engine(std::vector<std::string> args, int api = 200) { return run_engine(dir_.path(), std::move(args), api); }

  // A backup at the session time t (seconds), which must succeed.
  void backup_at(long t, const std::string& repo = "repo", std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--current-time", std::to_string(t), "backup"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir_ / "src");
    args.push_back(repo.starts_with("/") || repo.find("::") != std::string::npos ? repo : dir_ / repo);
    RunResult r = engine(args, GetParam());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Traceback")));
  }

  std::vector<std::string> increments() const {
    std::vector<std::string> out;
    const std::string incs = dir_ / "repo/tarnwick-data/increments";
    for (auto& e : fs::recursive_directory_iterator(incs)) out.push_back(e.path().lexically_relative(incs).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  void write(const std::string& rel, const std::string& content, time_t mtime = 1500000000) {
    write_file(dir_ / ("src/" + rel), content);
    set_mtime(dir_ / ("src/" + rel), mtime);
  }

  TempDir dir_;
};

constexpr long T1 = 1600000000, T2 = 1600086400, T3 = 1600172800;

std::string ts(long t) { return utc_time_string(t); }

TEST_P(BackupTest, SessionsKeepTheMirrorEqualToTheSourceAndThePastAsIncrements) {
  fs::create_directories(dir_ / "src/dir/deep");
  write("keep", "unchanged");
  write("changes", std::string(50000, 'a'));
  write("goes", "deleted later");
  write("dir/deep/file", "deep");
  write("to-dir", "a file that becomes a directory");
  fs::create_directories(dir_ / "src/to-file");
  write("to-file/inside", "a directory that becomes a file");
  fs::create_symlink("keep", dir_ / "src/link");
  ::mkfifo((dir_ / "src/pipe").c_str(), 0640);
  write("odd\nname \xff\xfe", "a name with a newline and bytes that are not UTF-8");
  write(std::string(250, 'L'), "a long name");
  backup_at(T1);
  EXPECT_EQ(tree_of(dir_ / "src"), tree_of(dir_ / "repo"));
  EXPECT_TRUE(increments().empty()) << "a first backup writes no increments";

  backup_at(T2);  // nothing changed
  EXPECT_EQ(tree_of(dir_ / "src"), tree_of(dir_ / "repo"));
  EXPECT_EQ(increments(), std::vector<std::string>{}) << "unchanged files cost no increment";

  std::string changed(50000, 'a');
  changed.replace(20000, 10, "CHANGED!!!");
  write("changes", changed, 1500000100);
  fs::remove(dir_ / "src/goes");
  fs::remove(dir_ / "src/to-dir");
  fs::create_directories(dir_ / "src/to-dir");
  write("to-dir/new", "new inside");
  fs::remove_all(dir_ / "src/to-file");
  write("to-file", "now a file");
  write("added", "new file");
  set_mtime(dir_ / "src", 1500000000);
  set_mtime(dir_ / "src/to-dir", 1500000000);
  backup_at(T3);
  EXPECT_EQ(tree_of(dir_ / "src"), tree_of(dir_ / "repo"));
  const std::string t2 = ts(T2);
  EXPECT_EQ(increments(), (std::vector<std::string>{
                              "added." + t2 + ".missing",
                              "changes." + t2 + ".diff.gz",
                              "goes." + t2 + ".snapshot.gz",
                              "to-dir",
                              "to-dir." + t2 + ".snapshot.gz",
                              "to-dir/new." + t2 + ".missing",
                              "to-file",
                              "to-file." + t2 + ".dir",
                              "to-file/inside." + t2 + ".snapshot.gz",
                          }));
  const std::string data = dir_ / "repo/tarnwick-data";
  for (const auto& name : {"current_mirror." + ts(T3) + ".data", "mirror_metadata." + ts(T3) + ".snapshot.gz",
                           "mirror_metadata." + t2 + ".diff.gz", "session_statistics." + ts(T3) + ".data"})
    EXPECT_TRUE(fs::exists(data + "/" + name)) << name;
  EXPECT_FALSE(fs::exists(data + "/current_mirror." + t2 + ".data"));
}

TEST_P(BackupTest, ReverseDeltaGivesThePreviousContentWithLibrsyncsOwnPatch) {
  std::string old_content;
  for (int i = 0; i < 20000; ++i) old_content += std::to_string(i * 7919 % 10007) + "\n";
  write("file", old_content);
  backup_at(T1, "repo", {"--no-compression"});
  std::string new_content = old_content;
  new_content.insert(30000, "inserted text\n");
  new_content.erase(60000, 500);
  write("file", new_content, 1500000100);
  backup_at(T2, "repo", {"--no-compression"});
  ASSERT_EQ(read_file(dir_ / "repo/file"), new_content);

  const std::string delta = dir_ / ("repo/tarnwick-data/increments/file." + ts(T1) + ".diff");
  ASSERT_TRUE(fs::exists(delta));
  EXPECT_LT(fs::file_size(delta), old_content.size() / 4);
  FILE* basis = std::fopen((dir_ / "repo/file").c_str(), "rb");
  FILE* delta_file = std::fopen(delta.c_str(), "rb");
  FILE* out = std::fopen((dir_ / "patched").c_str(), "wb");
  ASSERT_TRUE(basis && delta_file && out);
  EXPECT_EQ(rs_patch_file(basis, delta_file, out, nullptr), RS_DONE);
  std::fclose(basis), std::fclose(delta_file), std::fclose(out);
  EXPECT_EQ(read_file(dir_ / "patched"), old_content);
}

// A file rewritten at the same size within the second in which a session read it has the
// record of the version read: the next session must look at its content, once.
TEST_P(BackupTest, RewriteWithinTheSecondOfTheSessionIsBackedUpNextTime) {
  write("racy", "version 1", T1);
  write("racy-unchanged", "stays", T1);
  write("old", "old file", T1 - 1);
  backup_at(T1);
  write("racy", "version 2", T1);  // same size, same second
  backup_at(T2);
  EXPECT_EQ(read_file(dir_ / "repo/racy"), "version 2");
  std::vector<std::string> expected = {"racy." + ts(T1) + ".diff.gz"};
  // The content check finds nothing new in the unchanged one; only the older protocol level
  // keeps an (empty) reverse delta for it.
  if (GetParam() == 200) expected.insert(expected.begin(), "racy-unchanged." + ts(T1) + ".diff.gz");
  EXPECT_EQ(increments(), expected);

  // Read again in a later second, the records are trusted again.
  backup_at(T3);
  EXPECT_EQ(increments(), expected);
  RunResult r = engine({"--current-time", std::to_string(T3 + 1), "restore", "--at", std::to_string(T2),
                        dir_ / "repo/racy", dir_ / "racy-at-t2"},
                       GetParam());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(dir_ / "racy-at-t2"), "version 2");
}

// Enough files in a row for the new ones to be written by several threads at once: every
// folder of the mirror still ends with its source's times and permissions (set after the
// files inside it went in), hard links stay linked, and both sessions restore exactly.
TEST_P(BackupTest, ManyNewFilesPerFolderKeepEveryFolderAndLinkAsTheSourceHasThem) {
  for (int d = 0; d < 6; ++d) {
    const std::string folder = "d" + std::to_string(d);
    fs::create_directories(dir_ / ("src/" + folder + "/sub"));
    for (int f = 0; f < 40; ++f) {
      write(folder + "/f" + std::to_string(f), std::string(static_cast<std::size_t>(f * 97 + d), 'a' + f % 26));
      write(folder + "/sub/g" + std::to_string(f), "sub " + std::to_string(f));
      if (f % 10 == 3) fs::create_symlink("f" + std::to_string(f), dir_ / ("src/" + folder + "/l" + std::to_string(f)));
    }
    fs::create_hard_link(dir_ / ("src/" + folder + "/f5"), dir_ / ("src/" + folder + "/z-link"));
    set_mtime(dir_ / ("src/" + folder + "/sub"), 1400000000 + d);
    set_mtime(dir_ / ("src/" + folder), 1300000000 + d);
  }
  ::chmod((dir_ / "src/d1/sub").c_str(), 0555);
  ::chmod((dir_ / "src/d2").c_str(), 0750);
  set_mtime(dir_ / "src", 1200000000);
  backup_at(T1);
  const Tree first = tree_of(dir_ / "src");
  EXPECT_EQ(tree_of(dir_ / "repo"), first);
  struct stat a {}, b {};
  ASSERT_EQ(::stat((dir_ / "repo/d3/f5").c_str(), &a), 0);
  ASSERT_EQ(::stat((dir_ / "repo/d3/z-link").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);

  // Some files changed, some new among them, a folder's times kept.
  for (int d = 0; d < 6; d += 2) {
    const std::string folder = "d" + std::to_string(d);
    for (int f = 0; f < 40; f += 4) write(folder + "/f" + std::to_string(f), "changed " + std::to_string(f));
    for (int f = 0; f < 20; ++f) write(folder + "/n" + std::to_string(f), "new " + std::to_string(f));
    set_mtime(dir_ / ("src/" + folder), 1300000100 + d);
  }
  set_mtime(dir_ / "src", 1200000000);
  backup_at(T2);
  EXPECT_EQ(tree_of(dir_ / "repo"), tree_of(dir_ / "src"));

  RunResult r = engine({"--current-time", std::to_string(T2 + 10), "restore", "--at", std::to_string(T1), dir_ / "repo",
                        dir_ / "at-t1"},
                       GetParam());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tree_of(dir_ / "at-t1"), first);
  r = engine({"--current-time", std::to_string(T2 + 10), "restore", dir_ / "repo", dir_ / "now"}, GetParam());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tree_of(dir_ / "now"), tree_of(dir_ / "src"));
  ASSERT_EQ(::stat((dir_ / "now/d3/f5").c_str(), &a), 0);
  ASSERT_EQ(::stat((dir_ / "now/d3/z-link").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

// Files of the source named like the temporary files of a session are kept as they are: a
// new file's temporary name that such a file has already is passed over.
TEST_P(BackupTest, SourceFilesWithTemporaryNamesAreNeverWrittenOver) {
  fs::create_directories(dir_ / "src/d");
  for (int n = 0; n < 6; ++n) write("d/tarnwick.tmp." + std::to_string(n), "user file " + std::to_string(n));
  backup_at(T1);
  for (int f = 0; f < 40; ++f) write("d/new" + std::to_string(f), "new " + std::to_string(f));
  backup_at(T2);
  EXPECT_EQ(tree_of(dir_ / "repo"), tree_of(dir_ / "src"));
  for (int n = 0; n < 6; ++n)
    EXPECT_EQ(read_file(dir_ / ("repo/d/tarnwick.tmp." + std::to_string(n))), "user file " + std::to_string(n));
  RunResult r = engine({"--current-time", std::to_string(T2 + 10), "restore", dir_ / "repo", dir_ / "back"}, GetParam());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tree_of(dir_ / "back"), tree_of(dir_ / "src"));
}

INSTANTIATE_TEST_SUITE_P(ApiLevels, BackupTest, ::testing::Values(200, 201),
                         [](const auto& info) { return "api" + std::to_string(info.param); });

class BackupFailureTest : public BackupTest {
 protected:
  // A 512 KiB tmpfs at path (only the super-user may mount one); unmounted with the test.
  bool mount_small_disk(const std::string& path) {
    fs::create_directories(path);
    if (::geteuid() != 0 || run_program("/bin/mount", {"-t", "tmpfs", "-o", "size=512k", "tmpfs", path}).status != 0)
      return false;
    mounted_ = path;
    return true;
  }
  void TearDown() override {
    if (!mounted_.empty()) run_program("/bin/umount", {mounted_});
  }
  static std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  }

 private:
  std::string mounted_;
};

TEST_F(BackupFailureTest, BadSourceOrRepositoryIsOneLineAndNoHalfMadeRepository) {
  write_file(dir_ / "afile", "x");
  struct Case {
    std::vector<std::string> locations;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{dir_ / "missing", dir_ / "repo1"}, "ERROR: Source path " + dir_ / "missing" + " does not exist\n"},
      {{dir_ / "afile", dir_ / "repo2"}, "ERROR: Source path " + dir_ / "afile" + " is not a directory\n"},
      {{dir_ / "src", dir_ / "afile"},
       "ERROR: Target path " + dir_ / "afile" + " exists and is not a directory, call with '--force' to overwrite\n"},
  };
  for (const auto& c : cases) {
    RunResult r = engine({"backup", c.locations[0], c.locations[1]});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Traceback")));
  }
  EXPECT_FALSE(fs::exists(dir_ / "repo1"));
  EXPECT_FALSE(fs::exists(dir_ / "repo2"));
}

// A source tree that fits the system's path limit, backed up into a repository whose longer
// path makes the deepest mirror paths pass it: those entries are file errors, the session
// stands, and the next one starts without a regress. A restore target that is itself longer
// than the limit allows takes every file.
TEST_F(BackupFailureTest, PathsBeyondTheSystemLimitGoToTheLongNameStoreAndNeverStickTheRepository) {
  const std::string component(200, 'x');
  std::string deep = dir_ / "src";
  int depth = 0;
  while (deep.size() + component.size() + 1 < PATH_MAX - 150) {
    deep += "/" + component + std::to_string(depth++);
  }
  fs::create_directories(deep);
  write_file(deep + "/f", "deep");
  write("short", "one");
  // Over the limit for the mirror, by a margin any increment name cannot close: what does not
  // fit goes to the long-name store, and nothing is lost.
  const std::string far = dir_ / (std::string(200, 'r') + "/" + std::string(200, 'q'));
  fs::create_directories(far);
  for (const long t : {T1, T2}) {
    write("short", std::to_string(t), t);
    RunResult r = engine({"--current-time", std::to_string(t), "backup", dir_ / "src", far + "/repo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Traceback")));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("regress")));
    EXPECT_EQ(read_file(far + "/repo/short"), std::to_string(t));
  }
  RunResult listing = engine({"list", "increments", far + "/repo"});
  EXPECT_THAT(listing.out, HasSubstr("Found 1 increments"));
  RunResult from_far = engine({"restore", "--at", ts(T1), far + "/repo", dir_ / "from-far"});
  EXPECT_EQ(from_far.status, 0) << from_far.err;
  RunResult deepest = run_program("/usr/bin/find", {dir_ / "from-far", "-name", "f", "-execdir", "cat", "{}", ";"});
  EXPECT_EQ(deepest.out, "deep") << deepest.err;
  EXPECT_EQ(read_file(dir_ / "from-far/short"), std::to_string(T1));
  fs::remove_all(dir_ / "from-far");
  // The whole tree fits in a repository at a short path; restored to a target whose own path
  // leaves no room for the deepest file's full path, it still comes back.
  ASSERT_EQ(engine({"--current-time", std::to_string(T1), "backup", dir_ / "src", dir_ / "r"}).status, 0);
  for (const std::string& target : {far + "/out", dir_ / "out"}) {
    SCOPED_TRACE(target);
    RunResult r = engine({"restore", dir_ / "r", target});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string restored = target + deep.substr((dir_ / "src").size()) + "/f";
    EXPECT_EQ(restored.size() > PATH_MAX, target != dir_ / "out");
    // find reads below the limit's reach by descriptors, and cats the file from its folder.
    RunResult found = run_program("/usr/bin/find", {target, "-name", "f", "-execdir", "cat", "{}", ";"});
    EXPECT_EQ(found.out, "deep") << found.err;
    EXPECT_EQ(read_file(target + "/short"), std::to_string(T2));
    RunResult count = run_program("/usr/bin/find", {target, "-type", "f"});
    EXPECT_EQ(std::count(count.out.begin(), count.out.end(), '\n'), 2) << count.out;
  }
}

TEST_F(BackupFailureTest, UnreadableSourceFileIsLoggedAndPickedUpAgainLater) {
  // As an unprivileged user, so that the permission counts; the file is another user's (a
  // file of its own the backup would make readable for itself).
  write("readable", "fine");
  write("secret", "kept from the backup");
  fs::create_directories(dir_ / "repo");
  ::chmod(dir_.path().c_str(), 0755);
  for (const char* p : {"src", "src/readable", "repo"}) ::chown((dir_ / p).c_str(), 65534, 65534);
  ::chmod((dir_ / "src/secret").c_str(), 0600);
  RunOptions options;
  options.cwd = dir_.path();
  options.env = {{"TZ", "UTC"}, {"HOME", dir_.path()}};
  const auto run = [&](long t) {
    return run_program("/usr/bin/setpriv",
                       {"--reuid=nobody", "--regid=nogroup", "--clear-groups", vantrel_binary(), "tarnwick",
                        "--current-time", std::to_string(t), "backup", dir_ / "src", dir_ / "repo"},
                       options);
  };
  RunResult first = run(T1);
  // The session stands, but it failed on a file: bit 4 of the return code.
  EXPECT_EQ(first.status, 4) << first.err;
  EXPECT_THAT(first.err, HasSubstr("1 file(s) could not be backed up in this session, see the error log"));
  EXPECT_THAT(first.err, HasSubstr("ListError"));
  EXPECT_THAT(first.err, ::testing::Not(HasSubstr("Traceback")));
  EXPECT_EQ(read_file(dir_ / "repo/readable"), "fine");
  EXPECT_FALSE(fs::exists(dir_ / "repo/secret"));
  EXPECT_THAT(run_program("/bin/zcat", {dir_ / ("repo/tarnwick-data/error_log." + ts(T1) + ".data.gz")}).out,
              HasSubstr("ListError: 'secret' [Errno 13] Permission denied"));

  ::chmod((dir_ / "src/secret").c_str(), 0644);
  RunResult second = run(T2);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(read_file(dir_ / "repo/secret"), "kept from the backup");
}

// The source is walked on a thread of its own, whose warnings, error-log entries and error
// counts are the backup thread's to give: a folder that cannot be listed is one counted error,
// in the process's own repository and in one across a connection (where the count goes to the
// other process as a request).
TEST_F(BackupFailureTest, UnlistableSourceFolderIsOneCountedErrorLocallyAndAcrossAConnection) {
  for (const char* d : {"src/a", "src/locked", "src/z"}) fs::create_directories(dir_ / d);
  write("a/one", "1");
  write("locked/hidden", "not for nobody");
  write("z/last", "2");
  ::chmod(dir_.path().c_str(), 0755);
  for (const char* p : {"src", "src/a", "src/a/one", "src/z", "src/z/last"}) ::chown((dir_ / p).c_str(), 65534, 65534);
  ::chmod((dir_ / "src/locked").c_str(), 0700);  // root's
  RunOptions options;
  options.cwd = dir_.path();
  options.env = {{"TZ", "UTC"}, {"HOME", dir_.path()}};
  const std::string server = std::string("env %s=1 ") + vantrel_binary() + " tarnwick server";
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote);
    const std::string repo = dir_ / (remote ? "remote" : "local");
    fs::create_directories(repo);
    ::chown(repo.c_str(), 65534, 65534);
    std::vector<std::string> args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", vantrel_binary(), "tarnwick"};
    if (remote) args.insert(args.end(), {"--remote-schema", server});
    args.insert(args.end(), {"--current-time", std::to_string(T1), "backup", dir_ / "src",
                             remote ? "localhost::" + repo : repo});
    RunResult r = run_program("/usr/bin/setpriv", args, options);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_THAT(r.err, HasSubstr("1 file(s) could not be backed up in this session, see the error log"));
    EXPECT_THAT(run_program("/bin/zcat", {repo + "/tarnwick-data/error_log." + ts(T1) + ".data.gz"}).out,
                HasSubstr("ListError: 'locked' [Errno 13] Permission denied"));
    EXPECT_EQ(read_file(repo + "/a/one"), "1");
    EXPECT_EQ(read_file(repo + "/z/last"), "2");
    EXPECT_TRUE(fs::is_directory(repo + "/locked"));
    EXPECT_FALSE(fs::exists(repo + "/locked/hidden"));
  }
}

// A log being appended to while the session reads it: the bytes up to the size the listing
// saw are stored and recorded, at both protocol levels, as a new file and as a change.
TEST_F(BackupFailureTest, FileGrowingWhileReadIsStoredAsListed) {
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    const std::string log = dir_ / "src/growing.log";
    write_file(log, std::string(4 << 20, 'a'));
    const std::string repo = dir_ / ("repo" + std::to_string(api));
    for (const long t : {T1, T2}) {
      const pid_t writer = ::fork();
      if (writer == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
        const std::string line(64, 'b');
        for (;;) {
          if (::write(fd, line.data(), line.size()) < 0) ::_exit(1);
          ::usleep(50);
        }
      }
      RunResult r = run_engine(dir_.path(), {"--current-time", std::to_string(t), "backup", dir_ / "src", repo}, api);
      ::kill(writer, SIGKILL);
      ::waitpid(writer, nullptr, 0);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr("does not match source")));
      // What is stored is a prefix of the file, as long as the metadata says.
      const std::string stored = read_file(repo + "/growing.log");
      EXPECT_EQ(read_file(log).substr(0, stored.size()), stored);
      RunResult listed = run_engine(dir_.path(), {"compare", "--method", "hash", dir_ / "src", repo}, api);
      EXPECT_THAT(listed.out, HasSubstr("growing.log")) << "the source has grown past what was stored";
      RunResult verified = run_engine(dir_.path(), {"verify", repo}, api);
      EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    }
  }
}

// A name that fits the file system but not with an increment's suffix: its change and its
// deletion are recorded under numbered names of the long-name store, and both sessions come
// back.
TEST_F(BackupFailureTest, NameTooLongForAnIncrementIsKeptInTheLongNameStore) {
  const std::string name(240, 'L');
  write(name, "version 1");
  write(name + "2", "deleted later");
  RunResult r = run_engine(dir_.path(), {"--current-time", std::to_string(T1), "backup", dir_ / "src", dir_ / "repo"}, 201);
  ASSERT_EQ(r.status, 0) << r.err;
  write(name, "version 2, longer", 1500000100);
  fs::remove(dir_ / ("src/" + name + "2"));
  r = run_engine(dir_.path(), {"--current-time", std::to_string(T2), "backup", dir_ / "src", dir_ / "repo"}, 201);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(read_file(dir_ / ("repo/tarnwick-data/session_statistics." + ts(T2) + ".data")), HasSubstr("Errors 0"));
  r = run_engine(dir_.path(), {"restore", "--at", ts(T1), dir_ / "repo", dir_ / "old"}, 201);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir_ / ("old/" + name)), "version 1");
  EXPECT_EQ(read_file(dir_ / ("old/" + name + "2")), "deleted later");
  EXPECT_TRUE(fs::exists(dir_ / "repo/tarnwick-data/long_filename_data/next_free"));
}

TEST_F(BackupFailureTest, OwnFileWithoutOwnerReadIsUpdatedAndRestored) {
  // An ordinary user's own file of mode 0200: the backup lends itself the owner-read bit on
  // both sides, also for the mirror copy that a change is patched onto.
  write("secret", "first version of the secret\n");
  fs::create_directories(dir_ / "repo");
  ::chmod(dir_.path().c_str(), 0755);
  for (const char* p : {"src", "src/secret", "repo"}) ::chown((dir_ / p).c_str(), 65534, 65534);
  ::chmod((dir_ / "src/secret").c_str(), 0200);
  RunOptions options;
  options.cwd = dir_.path();
  options.env = {{"TZ", "UTC"}, {"HOME", dir_.path()}};
  const auto as_user = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", vantrel_binary(), "tarnwick"});
    return run_program("/usr/bin/setpriv", args, options);
  };
  RunResult first = as_user({"--current-time", std::to_string(T1), "backup", dir_ / "src", dir_ / "repo"});
  ASSERT_EQ(first.status, 0) << first.err;
  ::chmod((dir_ / "src/secret").c_str(), 0600);
  write_file(dir_ / "src/secret", "second version of the secret, a little longer\n");
  ::chmod((dir_ / "src/secret").c_str(), 0200);
  RunResult second = as_user({"--current-time", std::to_string(T2), "backup", dir_ / "src", dir_ / "repo"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.err, ::testing::Not(HasSubstr("UpdateError")));
  EXPECT_EQ(read_file(dir_ / "repo/secret"), "second version of the secret, a little longer\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "repo/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0200u);
  RunResult verified = as_user({"verify", dir_ / "repo"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  // Both sessions restore, as the user.
  fs::create_directories(dir_ / "restored");
  ::chown((dir_ / "restored").c_str(), 65534, 65534);
  for (const auto& [t, content] : {std::pair{T1, "first version of the secret\n"},
                                  std::pair{T2, "second version of the secret, a little longer\n"}}) {
    const std::string out = dir_ / ("restored/" + std::to_string(t));
    RunResult r = as_user({"restore", "--at", std::to_string(t), dir_ / "repo/secret", out});
    EXPECT_EQ(r.status, 0) << r.err;
    ::chmod(out.c_str(), 0600);
    EXPECT_EQ(read_file(out), content) << t;
  }
}

TEST_F(BackupFailureTest, FullDiskStopsTheSessionWithAClearMessage) {
  const std::string small = dir_ / "small";
  if (!mount_small_disk(small)) GTEST_SKIP() << "mounting a small tmpfs is refused here";
  write("a", std::string(300000, 'a'));
  write("b", std::string(300000, 'b'));
  RunResult r = engine({"backup", dir_ / "src", small + "/repo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("stopped: [Errno 28] No space left on device"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Traceback")));
  EXPECT_THAT(names_in(small + "/repo"), ::testing::Each(::testing::Not(::testing::StartsWith("tarnwick.tmp"))));
}

// The same with many new files, so that the disk fills up while several are being written
// at once: the session stops as clearly, and no temporary file is left behind.
TEST_F(BackupFailureTest, FullDiskDuringManyNewFilesStopsTheSessionAndLeavesNoTemporaryFile) {
  const std::string small = dir_ / "small";
  if (!mount_small_disk(small)) GTEST_SKIP() << "mounting a small tmpfs is refused here";
  for (int f = 0; f < 60; ++f) write("f" + std::to_string(100 + f), std::string(20000, static_cast<char>('a' + f % 26)));
  RunResult r = engine({"backup", dir_ / "src", small + "/repo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("stopped: [Errno 28] No space left on device"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Traceback")));
  EXPECT_THAT(names_in(small + "/repo"), ::testing::Each(::testing::Not(::testing::StartsWith("tarnwick.tmp"))));
}

// A disk that fills up while many changed files are patched and their increments written
// on several threads: the session stops with a clear message, no temporary file is left, and
// every mirror file holds one whole version. With room again, the next session finishes the
// work and the first session still restores exactly.
TEST_F(BackupFailureTest, FullDiskDuringManyChangedFilesLeavesWholeVersionsAndTheNextSessionMends) {
  const std::string small = dir_ / "small";
  if (!mount_small_disk(small)) GTEST_SKIP() << "mounting a small tmpfs is refused here";
  auto version = [](int f, std::size_t size) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) text += std::to_string(f * 7919 + i) + ",";
    return text.substr(0, size);
  };
  for (int f = 0; f < 60; ++f) write("f" + std::to_string(100 + f), version(f, 3000), 1500000000);
  ASSERT_EQ(engine({"--current-time", std::to_string(T1), "backup", dir_ / "src", small + "/repo"}).status, 0);
  const Tree first = tree_of(dir_ / "src");
  for (int f = 0; f < 60; ++f) write("f" + std::to_string(100 + f), version(f, 3000) + version(f + 1000, 9000), 1500000100);

  RunResult r = engine({"--current-time", std::to_string(T2), "backup", dir_ / "src", small + "/repo"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("No space left on device"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Traceback")));
  for (auto& e : fs::recursive_directory_iterator(small + "/repo"))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::StartsWith("tarnwick.tmp"))) << e.path();
  for (int f = 0; f < 60; ++f) {
    const std::string content = read_file(small + "/repo/f" + std::to_string(100 + f));
    EXPECT_TRUE(content == version(f, 3000) || content == version(f, 3000) + version(f + 1000, 9000)) << f;
  }

  ASSERT_EQ(run_program("/bin/mount", {"-o", "remount,size=8m", small}).status, 0);
  r = engine({"--current-time", std::to_string(T3), "backup", dir_ / "src", small + "/repo"});
  ASSERT_EQ(r.status, 2) << r.out << r.err;  // a warning: the failed session is regressed first
  EXPECT_THAT(r.err, HasSubstr("Previous backup seems to have failed, regressing destination now"));
  EXPECT_EQ(tree_of(small + "/repo"), tree_of(dir_ / "src"));
  r = engine({"--current-time", std::to_string(T3 + 10), "restore", "--at", std::to_string(T1), small + "/repo",
              dir_ / "at-t1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tree_of(dir_ / "at-t1"), first);
  EXPECT_EQ(engine({"--current-time", std::to_string(T3 + 10), "verify", "--at", std::to_string(T1), small + "/repo"}).status, 0);
}

// A restore of many files into a disk that fills up while several are being written: a clear
// message, and no temporary file left in the target.
TEST_F(BackupFailureTest, RestoreOfManyFilesOntoAFullDiskStopsClearlyAndLeavesNoTemporaryFile) {
  const std::string small = dir_ / "small";
  if (!mount_small_disk(small)) GTEST_SKIP() << "mounting a small tmpfs is refused here";
  for (int f = 0; f < 60; ++f) write("f" + std::to_string(100 + f), std::string(20000, static_cast<char>('a' + f % 26)));
  ASSERT_EQ(engine({"backup", dir_ / "src", dir_ / "repo"}).status, 0);
  RunResult r = engine({"restore", dir_ / "repo", small + "/out"});
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("No space left on device"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Traceback")));
  EXPECT_THAT(names_in(small + "/out"), ::testing::Each(::testing::Not(::testing::StartsWith("tarnwick.tmp"))));
}

TEST_F(BackupFailureTest, OverSshOnlyChangedFilesCarryData) {
  if (std::string reason = SshServer::unavailable_reason(); !reason.empty())
    GTEST_SKIP() << "no sshd on this machine: " << reason;
  SshServer server;
  write("a", std::string(100000, 'a'));
  write("b", "bee");
  for (int api : {200, 201}) {
    SCOPED_TRACE(api);
    const std::string repo = std::string(HOST_ALIAS) + "::" + dir_ / ("remote" + std::to_string(api));
    const std::string schema = server.remote_schema(SchemaPlaceholder::percent_s, "--api-version " + std::to_string(api) + " server");
    RunResult r = engine({"--remote-schema", schema, "--current-time", std::to_string(T1), "backup", dir_ / "src", repo}, api);
    ASSERT_EQ(r.status, 0) << r.err << server.log();
    write("b", "changed bee", 1500000100);
    r = engine({"--remote-schema", schema, "--current-time", std::to_string(T2), "backup", dir_ / "src", repo}, api);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tree_of(dir_ / "src"), tree_of(dir_ / ("remote" + std::to_string(api))));
    EXPECT_TRUE(fs::exists(dir_ / ("remote" + std::to_string(api) + "/tarnwick-data/increments/b." + ts(T1) + ".diff.gz")));
    write("b", "bee", 1500000000);
  }
}

// Over a connection the new files' data and the changed files' deltas are read in the
// stream's order and written or patched by several threads: many small files, and files and
// deltas larger than what is read ahead, all arrive whole with their attributes, and both
// sessions restore exactly.
TEST_F(BackupFailureTest, OverSshManyNewAndChangedFilesArriveWholeWhateverTheirSize) {
  if (std::string reason = SshServer::unavailable_reason(); !reason.empty())
    GTEST_SKIP() << "no sshd on this machine: " << reason;
  SshServer server;
  for (int d = 0; d < 3; ++d) {
    const std::string folder = "d" + std::to_string(d);
    fs::create_directories(dir_ / ("src/" + folder));
    for (int f = 0; f < 70; ++f)
      write(folder + "/f" + std::to_string(f), std::string(static_cast<std::size_t>(f * 131 + d), 'a' + f % 26),
            1500000000 + f);
    set_mtime(dir_ / ("src/" + folder), 1300000000 + d);
  }
  write("big", std::string(300 * 1024, 'b'));
  write("d1/bigger", std::string(1 << 20, 'c'));
  ::chmod((dir_ / "src/d2/f7").c_str(), 0600);
  const std::string repo = std::string(HOST_ALIAS) + "::" + dir_ / "remote";
  const std::string schema = server.remote_schema(SchemaPlaceholder::percent_s, "server");
  RunResult r = engine({"--remote-schema", schema, "--current-time", std::to_string(T1), "backup", dir_ / "src", repo});
  ASSERT_EQ(r.status, 0) << r.err << server.log();
  EXPECT_EQ(tree_of(dir_ / "remote"), tree_of(dir_ / "src"));
  r = engine({"--current-time", std::to_string(T1 + 10), "restore", dir_ / "remote", dir_ / "back"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Tree first = tree_of(dir_ / "src");
  EXPECT_EQ(tree_of(dir_ / "back"), first);

  for (int d = 0; d < 3; ++d)
    for (int f = d; f < 70; f += 2)
      write("d" + std::to_string(d) + "/f" + std::to_string(f), "changed " + std::string(static_cast<std::size_t>(f * 57), 'x'),
            1500000100 + f);
  std::string big(1 << 20, 'c');
  for (std::size_t at = 0; at < big.size(); at += 4096) big[at] = 'C';  // a delta past what is read ahead
  write("d1/bigger", big, 1500000200);
  r = engine({"--remote-schema", schema, "--current-time", std::to_string(T2), "backup", dir_ / "src", repo});
  ASSERT_EQ(r.status, 0) << r.err << server.log();
  EXPECT_EQ(tree_of(dir_ / "remote"), tree_of(dir_ / "src"));
  r = engine({"--current-time", std::to_string(T2 + 10), "restore", "--at", std::to_string(T1), dir_ / "remote",
              dir_ / "at-t1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree_of(dir_ / "at-t1"), first);
}

// A file past 4 GiB (sparse, so the test stays cheap) comes out of the mirror whole, with
// its size in the metadata and its holes kept.
TEST_F(BackupFailureTest, SparseFileOverFourGiBBacksUpWhole) {
  const std::string big = dir_ / "src/big";
  const off_t size = (off_t{1} << 32) + 4099;
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
    ::close(fd);
  }
  RunResult r = engine({"--current-time", std::to_string(T1), "backup", dir_ / "src", dir_ / "repo"});
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string mirror = dir_ / "repo/big";
  struct stat src_st {}, st {};
  ASSERT_EQ(::stat(big.c_str(), &src_st), 0);
  ASSERT_EQ(::stat(mirror.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  char head[4], tail[4];
  const int fd = ::open(mirror.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, head, 4, 0), 4);
  EXPECT_EQ(::pread(fd, tail, 4, size - 4), 4);
  ::close(fd);
  EXPECT_EQ(std::string(head, 4), "head");
  EXPECT_EQ(std::string(tail, 4), "tail");
  if (src_st.st_blocks * 512 < (64 << 20)) {
    EXPECT_LT(st.st_blocks * 512, 64 << 20) << "holes kept in the mirror";
  }
  EXPECT_THAT(run_program("/bin/zcat", {dir_ / ("repo/tarnwick-data/mirror_metadata." + ts(T1) + ".snapshot.gz")}).out,
              HasSubstr("Size " + std::to_string(size) + "\n"));
}

}  // namespace
}  // namespace vantrel::testing
