// Regress and the removal of old sessions on real repositories written by the real backup
// (the engine binary): the states an interrupted session leaves, the process check on the
// markers, forcing, and a damaged increment.
#include "engine/repo/regress.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "engine/core/log_capture_test_util.h"
#include "engine/core/test_support.h"
#include "engine/core/time.h"
#include "engine/repo/locations.h"
#include "engine/repo/shadow.h"
#include "engine/wire/connection.h"
#include "process.h"
#include "sshd.h"
#include "trees.h"

namespace vantrel::engine::repo {
namespace {

namespace fs = std::filesystem;
using engine::testing::LogCapture;
using vantrel::testing::read_file;
using vantrel::testing::run_program;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;

constexpr std::int64_t T1 = 1600000000, T2 = 1600086400, T3 = 1600172800;

// The tree below root (vantrel::testing::tree_of, links compared by target only) and the
// root's own mode and mtime.
std::map<std::string, std::string> tree_of(const std::string& root) {
  std::map<std::string, std::string> out = vantrel::testing::tree_of(root);
  struct stat st{};
  ::lstat(root.c_str(), &st);
  out["."] = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtime);
  return out;
}

// Every path below root (relative) whose name contains text.
std::vector<std::string> find_names(const std::string& root, const std::string& text) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().find(text) != std::string::npos)
      out.push_back(e.path().lexically_relative(root).string());
  return out;
}

void set_mtime(const std::string& path, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The id of a process that has ended.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

class RegressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_connection_layer();
    ensure_local_connection();
    globals().api_version.actual = 201;
    RepoShadow::reset();
    fs::create_directories(dir_ / "src");
  }
  void TearDown() override { RepoShadow::reset(); }

  void write(const std::string& rel, const std::string& content, time_t mtime = 1500000000) {
    write_file(dir_ / ("src/" + rel), content);
    set_mtime(dir_ / ("src/" + rel), mtime);
  }
  // The first session's tree: kept, changed, deleted and replaced entries.
  void first_tree() {
    fs::create_directories(dir_ / "src/dir/deep");
    fs::create_directories(dir_ / "src/to-file");
    fs::create_directories(dir_ / "src/gone-dir/sub");
    write("keep", "unchanged");
    write("changes", std::string(40000, 'a'));
    write("changes-too", std::string(30000, 'b'));
    write("goes", "deleted later");
    write("dir/deep/file", "deep");
    write("to-file/inside", "a directory that becomes a file");
    write("to-dir", "a file that becomes a directory");
    write("gone-dir/sub/f", "a whole tree that goes");
    fs::create_symlink("keep", dir_ / "src/link");
    ::chmod((dir_ / "src/keep").c_str(), 0640);
    set_mtime(dir_ / "src/dir", 1400000000);
  }
  void second_tree() {
    std::string changed(40000, 'a');
    changed.replace(1000, 100, std::string(100, 'X'));
    write("changes", changed, 1500000100);
    write("changes-too", "short now", 1500000100);
    fs::remove(dir_ / "src/goes");
    write("new", "created in the second session");
    fs::remove_all(dir_ / "src/to-file");
    write("to-file", "was a directory");
    fs::remove(dir_ / "src/to-dir");
    fs::create_directories(dir_ / "src/to-dir");
    write("to-dir/in", "inside");
    fs::remove_all(dir_ / "src/gone-dir");
    ::chmod((dir_ / "src/keep").c_str(), 0600);
    fs::remove(dir_ / "src/link");
    fs::create_symlink("changes", dir_ / "src/link");
  }

  void backup_at(std::int64_t t) {
    vantrel::testing::RunOptions options;
    options.env.emplace("TARNWICK_VERBOSITY", std::nullopt);
    options.env.emplace("TZ", "UTC");
    auto r = run_program(vantrel::testing::vantrel_binary(),
                         {"tarnwick", "--current-time", std::to_string(t), "backup", dir_ / "src", dir_ / "repo"},
                         options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  void copy_tree(const std::string& from, const std::string& to) {
    auto r = run_program("/bin/cp", {"-a", from, to});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  RPath root() const { return RPath(nullptr, dir_ / "repo"); }
  RPath data() const { return RPath(nullptr, dir_ / "repo/tarnwick-data"); }
  RPath incs() const { return RPath(nullptr, dir_ / "repo/tarnwick-data/increments"); }
  std::string data_path(const std::string& name) const { return dir_ / ("repo/tarnwick-data/" + name); }
  // The marker a session keeps until it finishes; a session that has not finished has not
  // written its statistics either (they come after its old marker is gone).
  void add_marker(std::int64_t t, pid_t pid) {
    write_file(data_path("current_mirror." + timetostring(static_cast<double>(t)) + ".data"),
               "PID " + std::to_string(pid) + "\n");
    for (const auto& name : find_names(dir_ / "repo/tarnwick-data", "session_statistics."))
      if (name > "session_statistics." + timetostring(static_cast<double>(t))) fs::remove(data_path(name));
  }
  std::optional<bool> needs(bool force = false) { return RepoShadow::needs_regress(root(), data(), incs(), force); }
  void regress() {
    RepoShadow::setup_paths(root(), data(), incs());
    RepoShadow::regress(root(), incs());
  }
  // Nothing of the failed session is left: no increment written by it (they carry the
  // previous session's time), no data file of its time, no temporary file, one marker.
  void expect_clean(std::int64_t regress_time, std::int64_t failed_time) {
    EXPECT_EQ(find_names(dir_ / "repo", "tarnwick.tmp."), std::vector<std::string>{});
    EXPECT_EQ(find_names(dir_ / "repo/tarnwick-data/increments", timetostring(static_cast<double>(regress_time))),
              std::vector<std::string>{});
    EXPECT_EQ(find_names(dir_ / "repo/tarnwick-data", timetostring(static_cast<double>(failed_time))),
              std::vector<std::string>{});
    EXPECT_EQ(find_names(dir_ / "repo/tarnwick-data", "current_mirror").size(), 1u);
    EXPECT_EQ(needs(), false);
  }
  // Two sessions, the repository after the first one copied to repo1.
  std::map<std::string, std::string> two_sessions() {
    first_tree();
    backup_at(T1);
    auto tree1 = tree_of(dir_ / "src");
    copy_tree(dir_ / "repo", dir_ / "repo1");
    second_tree();
    backup_at(T2);
    return tree1;
  }

  engine::testing::ScopedGlobals saved_;
  LogCapture log_{5};
  TempDir dir_;
};

// The session ran to its end but its marker of the previous session stayed: every file was
// changed, the previous metadata snapshot was already turned into a diff.
TEST_F(RegressTest, WholeFailedSessionIsUndone) {
  const auto tree1 = two_sessions();
  ASSERT_FALSE(fs::exists(data_path("mirror_metadata." + timetostring(T1) + ".snapshot.gz")));
  add_marker(T1, dead_pid());
  EXPECT_EQ(needs(), true);
  regress();
  EXPECT_EQ(tree_of(dir_ / "repo"), tree1);
  expect_clean(T1, T2);
  // The rebuilt snapshot of the first session is the one left.
  EXPECT_TRUE(fs::exists(data_path("mirror_metadata." + timetostring(T1) + ".snapshot.gz")) ||
              fs::exists(data_path("mirror_metadata." + timetostring(T1) + ".snapshot")));
  EXPECT_NE(log_.text().find("Regressing to date/time"), std::string::npos);
  EXPECT_NE(log_.text().find("Regressing file changes"), std::string::npos);
  EXPECT_NE(log_.text().find("Replacing directory to-dir"), std::string::npos);
}

// Killed half-way: some files were renamed into the mirror with their increments, others
// not yet; the session's metadata was never written.
TEST_F(RegressTest, PartlyAppliedSessionIsUndone) {
  const auto tree1 = two_sessions();
  const std::string inc = "repo/tarnwick-data/increments/";
  // "changes-too" and the new directory "to-dir" were not reached.
  fs::remove(dir_ / "repo/changes-too");
  copy_tree(dir_ / "repo1/changes-too", dir_ / "repo/changes-too");
  for (const auto& name : find_names(dir_ / inc, "changes-too")) fs::remove(dir_ / (inc + name));
  fs::remove_all(dir_ / "repo/to-dir");
  copy_tree(dir_ / "repo1/to-dir", dir_ / "repo/to-dir");
  for (const auto& name : find_names(dir_ / inc, "to-dir")) fs::remove_all(dir_ / (inc + name));
  // A file being patched when the process died.
  write_file(dir_ / "repo/dir/tarnwick.tmp.7", "partial");
  for (const auto& name : find_names(dir_ / "repo/tarnwick-data", "mirror_metadata"))
    fs::remove(dir_ / ("repo/tarnwick-data/" + name));
  for (const auto& name : find_names(dir_ / "repo1/tarnwick-data", "mirror_metadata"))
    copy_tree(dir_ / ("repo1/tarnwick-data/" + name), data_path(name));
  add_marker(T1, dead_pid());

  regress();
  EXPECT_EQ(tree_of(dir_ / "repo"), tree1);
  expect_clean(T1, T2);
}

// Killed right after the new marker was written: only that session's own data files go.
TEST_F(RegressTest, SessionKilledBeforeAnyChangeLosesOnlyItsOwnFiles) {
  first_tree();
  backup_at(T1);
  const auto tree1 = tree_of(dir_ / "src");
  const auto incs_before = find_names(dir_ / "repo/tarnwick-data", ".");
  add_marker(T2, dead_pid());
  write_file(data_path("error_log." + timetostring(T2) + ".data"), "");
  // After the first session the increments directory is empty; the repository still needs
  // the regress.
  EXPECT_EQ(needs(), true);
  regress();
  EXPECT_EQ(tree_of(dir_ / "repo"), tree1);
  expect_clean(T1, T2);
  EXPECT_EQ(find_names(dir_ / "repo/tarnwick-data", "."), incs_before);
}

// A damaged or missing increment stops the regress with an error naming the file; the file
// and the markers stay as they were, so the repository still asks for a regress.
TEST_F(RegressTest, DamagedOrMissingIncrementStopsWithClearErrorAndKeepsTheFile) {
  two_sessions();
  copy_tree(dir_ / "repo", dir_ / "repo2");
  for (bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing" : "damaged");
    fs::remove_all(dir_ / "repo");
    copy_tree(dir_ / "repo2", dir_ / "repo");
    add_marker(T1, dead_pid());
    const auto diffs = find_names(dir_ / "repo/tarnwick-data/increments", "changes." + timetostring(T1) + ".diff");
    ASSERT_EQ(diffs.size(), 1u);
    const std::string diff = dir_ / ("repo/tarnwick-data/increments/" + diffs[0]);
    if (missing) fs::remove(diff);
    else write_file(diff, "not a delta");
    const std::string mirror_before = read_file(dir_ / "repo/changes");
    log_.clear();
    EXPECT_THROW(regress(), FatalError);
    EXPECT_NE(log_.text().find("Could not regress file changes to its content of"), std::string::npos) << log_.text();
    if (!missing) {
      EXPECT_NE(log_.text().find(diff), std::string::npos) << log_.text();
    }
    EXPECT_EQ(read_file(dir_ / "repo/changes"), mirror_before);
    EXPECT_EQ(find_names(dir_ / "repo", "tarnwick.tmp."), std::vector<std::string>{});
    EXPECT_EQ(needs(), true);
  }
}

// An ordinary user regresses a repository of their own in which a directory has no write
// permission: the directory is opened for the regress and gets its permissions back.
TEST_F(RegressTest, OrdinaryUserRegressesThroughClosedDirectories) {
  fs::create_directories(dir_ / "src/closed");
  write("closed/f", std::string(20000, 'c'));
  write("top", "top");
  const auto run_as_nobody = [&](long t) {
    auto r = run_program("/usr/bin/setpriv",
                         {"--reuid=nobody", "--regid=nogroup", "--clear-groups", vantrel::testing::vantrel_binary(),
                          "tarnwick", "--current-time", std::to_string(t), "backup", dir_ / "src", dir_ / "repo"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  };
  ASSERT_EQ(run_program("/bin/chown", {"-R", "65534:65534", dir_.path()}).status, 0);
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod((dir_ / "src/closed").c_str(), 0500);
  run_as_nobody(T1);
  const auto tree1 = tree_of(dir_ / "src");
  ::chmod((dir_ / "src/closed").c_str(), 0700);
  write("closed/f", std::string(25000, 'd'), 1500000100);
  ::chown((dir_ / "src/closed/f").c_str(), 65534, 65534);
  ::chmod((dir_ / "src/closed").c_str(), 0500);
  set_mtime(dir_ / "src/closed", 1400000000);
  run_as_nobody(T2);
  add_marker(T1, dead_pid());
  ASSERT_EQ(run_program("/bin/chown", {"-R", "65534:65534", dir_ / "repo"}).status, 0);
  const int status = engine::testing::as_unprivileged(dir_ / "repo", [&] {
    try {
      regress();
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  });
  ASSERT_EQ(status, 0) << log_.text();
  auto expected = tree1;
  auto got = tree_of(dir_ / "repo");
  expected.erase(".");
  got.erase(".");
  EXPECT_EQ(got, expected);
}

TEST_F(RegressTest, NeedsRegressByRepositoryState) {
  EXPECT_EQ(needs(), std::nullopt);  // nothing there yet
  first_tree();
  backup_at(T1);
  EXPECT_EQ(needs(), false);
  add_marker(T2, dead_pid());
  EXPECT_EQ(needs(), true);
  add_marker(T3, dead_pid());
  EXPECT_THROW(needs(), FatalError);
  EXPECT_NE(log_.text().find("Found more than 2 current_mirror incs in"), std::string::npos);
  for (const auto& name : find_names(dir_ / "repo/tarnwick-data", "current_mirror"))
    fs::remove(data_path(name));
  write_file(dir_ / ("repo/tarnwick-data/increments/x." + timetostring(T1) + ".missing"), "");
  EXPECT_THROW(needs(), FatalError);
  EXPECT_NE(log_.text().find("Bad tarnwick-data dir on destination side"), std::string::npos);
}

// A marker naming a live process blocks, unless forced.
TEST_F(RegressTest, MarkerOfLiveProcessBlocksRegressUnlessForced) {
  first_tree();
  backup_at(T1);
  const pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  add_marker(T2, live);
  EXPECT_THROW(needs(), FatalError);
  EXPECT_NE(log_.text().find("It appears that a previous tarnwick session with process\n    id " +
                             std::to_string(live) + " is still running."),
            std::string::npos)
      << log_.text();
  EXPECT_EQ(needs(true), true);
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  EXPECT_EQ(needs(), true);
}

TEST_F(RegressTest, ForcedRegressDropsTheLatestSessionOnly) {
  first_tree();
  backup_at(T1);
  {
    Repo repo(root(), {.must_be_writable = true, .must_exist = true});
    ASSERT_EQ(repo.check(), RET_CODE_OK);
    ASSERT_EQ(repo.setup(), RET_CODE_OK);
    EXPECT_FALSE(repo.force_regress());
    EXPECT_NE(log_.text().find("Repository with only a mirror can't be forced to regress"), std::string::npos);
    repo.exit();
  }
  const auto tree1 = tree_of(dir_ / "src");
  second_tree();
  backup_at(T2);
  const auto tree2 = tree_of(dir_ / "src");
  write("keep", "third", 1500000200);
  backup_at(T3);
  for (auto expected : {tree2, tree1}) {
    RepoShadow::reset();
    Repo repo(root(), {.must_be_writable = true, .must_exist = true});
    ASSERT_EQ(repo.check(), RET_CODE_OK);
    ASSERT_EQ(repo.setup(), RET_CODE_OK);
    ASSERT_TRUE(repo.force_regress());
    EXPECT_EQ(repo.regress(), RET_CODE_OK);
    EXPECT_EQ(tree_of(dir_ / "repo"), expected);
    repo.exit();
  }
  EXPECT_EQ(find_names(dir_ / "repo/tarnwick-data", "current_mirror." + timetostring(T1)).size(), 1u);
  expect_clean(T1, T2);
}

TEST_F(RegressTest, RemovalBetweenSessionsTakesOnlyTheOlderOnesAndTheirEmptyDirectories) {
  first_tree();
  backup_at(T1);
  second_tree();
  backup_at(T2);
  write("keep", "third", 1500000200);
  backup_at(T3);
  ASSERT_TRUE(fs::exists(dir_ / "repo/tarnwick-data/increments/gone-dir/sub"));
  const auto tree3 = tree_of(dir_ / "repo");
  RepoShadow::setup_paths(root(), data(), incs());
  RepoShadow::remove_increments_older_than(data(), T1 + 1);

  EXPECT_EQ(find_names(dir_ / "repo/tarnwick-data", timetostring(T1)), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir_ / "repo/tarnwick-data/increments/gone-dir"));
  EXPECT_FALSE(find_names(dir_ / "repo/tarnwick-data", timetostring(T2)).empty());
  EXPECT_TRUE(fs::is_directory(dir_ / "repo/tarnwick-data/increments"));
  EXPECT_EQ(tree_of(dir_ / "repo"), tree3);
  EXPECT_EQ(RepoShadow::get_increment_times(), (std::vector<std::int64_t>{T2, T3}));
  // Removing everything but the latest session leaves a repository that is still whole.
  RepoShadow::remove_increments_older_than(data(), T3);
  EXPECT_EQ(RepoShadow::get_increment_times(), (std::vector<std::int64_t>{T3}));
  EXPECT_TRUE(fs::is_directory(dir_ / "repo/tarnwick-data/increments"));
  EXPECT_EQ(needs(), false);
}

}  // namespace
}  // namespace vantrel::engine::repo
