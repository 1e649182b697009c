// Repositories and directories as actions open them, on real temporary trees: checks and
// their messages, creation, the lock between sessions, listings, and the same over a real
// connection to a server process of the engine.
#include "engine/repo/locations.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/core/log_capture_test_util.h"
#include "engine/core/test_support.h"
#include "engine/core/time.h"
#include "engine/repo/lock_holder_test_util.h"
#include "engine/repo/shadow.h"
#include "engine/wire/connection.h"
#include "engine/wire/security.h"
#include "engine/wire/set_connections.h"
#include "process.h"
#include "sshd.h"

namespace vantrel::engine::repo {
namespace {

using engine::testing::LogCapture;
using vantrel::testing::read_file;
using vantrel::testing::TempDir;
using vantrel::testing::write_file;

// Session times in seconds, exactly one day (86400) apart, oldest first. Tests that need a still
// newer session use T3 + 60.
constexpr std::int64_t T1 = 1700000000, T2 = 1700086400, T3 = 1700172800;

// Follows symbolic links, since it uses stat rather than lstat. A path that can't be examined
// gives false, the same as one that is no directory.
bool is_dir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Each test gets its own temporary tree and log capture, but RepoShadow is reached through static
// calls and its state outlives a Repo object. It is therefore reset before and after each test,
// and tests that move on to another path in the same tree reset it in between.
class LocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_connection_layer();
    ensure_local_connection();
    // The level the tests run at unless they lower it themselves, as the level 200 test does after
    // this has run.
    globals().api_version.actual = 201;
    RepoShadow::reset();
  }
  void TearDown() override { RepoShadow::reset(); }
  // The null connection makes this a path of the local process, whereas the server test gets its
  // path from a connection.
  RPath at(const std::string& rel) const { return RPath(nullptr, dir_ / rel); }
  // A repository with one complete session at T3 and increments of two older ones.
  void make_repository() {
    // Parents come before children because mkdir makes one level at a time.
    for (auto d : {"repo", "repo/tarnwick-data", "repo/tarnwick-data/increments", "repo/tarnwick-data/increments/d",
                   "repo/d"})
      ::mkdir((dir_ / d).c_str(), 0755);
    // Exactly one current_mirror marker means the last session finished, and its time is the
    // mirror time. A second marker would make the mirror time -1.
    write_file(dir_ / ("repo/tarnwick-data/current_mirror." + timetostring(T3) + ".data"), "PID 1\n");
    // The lengths of the contents matter: 10 bytes here, then 4 for the T1 increment and 6 for T2.
    // The size tests add them up, so changing a string changes their expected numbers.
    write_file(dir_ / "repo/f", "0123456789");
    write_file(dir_ / ("repo/tarnwick-data/increments/f." + timetostring(T1) + ".diff.gz"), "1234");
    write_file(dir_ / ("repo/tarnwick-data/increments/f." + timetostring(T2) + ".snapshot"), "123456");
    // Increments of the root directory itself, one for each older session. They are empty and so
    // add nothing to the sizes.
    write_file(dir_ / ("repo/tarnwick-data/increments." + timetostring(T1) + ".dir"), "");
    write_file(dir_ / ("repo/tarnwick-data/increments." + timetostring(T2) + ".dir"), "");
    // Says that d/g did not exist at T1. No repo/d/g is made either, so g is missing in the mirror
    // too.
    write_file(dir_ / ("repo/tarnwick-data/increments/d/g." + timetostring(T1) + ".missing"), "");
  }
  engine::testing::ScopedGlobals saved_;
  LogCapture log_{5};
  TempDir dir_;
};

TEST_F(LocationTest, BadRepositoryPathsGetClearErrors) {
  make_repository();
  write_file(dir_ / "file", "x");
  ::mkdir((dir_ / "plain").c_str(), 0755);
  write_file(dir_ / "plain/x", "x");
  // One call of check(): the path is relative to the temporary tree, bits is the exact return
  // code, and message is a part of the log text. An empty message is found in any text, so those
  // rows test the code alone.
  struct Case {
    std::string path;
    Repo::Options options;
    int bits;
    std::string message;
  };
  // Options not named here keep their defaults. The four sets differ in whether the path must
  // exist, may lie below the repository root, must be writable, or may be overwritten.
  const Repo::Options reading{.must_exist = true};
  const Repo::Options sub{.must_exist = true, .can_be_sub_path = true};
  const Repo::Options writing{.must_be_writable = true};
  const Repo::Options forced{.force = true, .must_be_writable = true};
  const std::vector<Case> cases = {
      {"file", reading, RET_CODE_ERR, "Source path " + dir_ / "file" + " is not a directory"},
      {"missing", reading, RET_CODE_ERR, "Source path " + dir_ / "missing" + " does not exist"},
      {"plain", reading, RET_CODE_ERR, "doesn't have a sub-directory 'tarnwick-data'"},
      {"plain/x", sub, RET_CODE_ERR, "couldn't be identified as being within an existing backup repository"},
      {"file", writing, RET_CODE_ERR, "exists and is not a directory, call with '--force' to overwrite"},
      {"plain", writing, RET_CODE_ERR, "does not look like a tarnwick repository, call with '--force' to overwrite"},
      {"file", forced, RET_CODE_WARN, "exists but isn't a directory, and will be force deleted"},
      {"plain", forced, RET_CODE_WARN, "does not look like a tarnwick repository but will be force overwritten"},
      {"repo/d", sub, RET_CODE_OK, ""},
      {"repo", writing, RET_CODE_OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Without this, a message logged for an earlier row could satisfy the search for this one.
    log_.clear();
    // Only check() runs, never setup(), so the forced rows test the warning given ahead of any
    // overwriting.
    Repo repo(at(c.path), c.options);
    EXPECT_EQ(repo.check(), c.bits);
    EXPECT_NE(log_.text().find(c.message), std::string::npos) << log_.text();
    EXPECT_EQ(log_.text().find("Traceback"), std::string::npos);
  }
}

TEST_F(LocationTest, UnreadableRepositoryIsAnErrorNotATrace) {
  make_repository();
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod((dir_ / "repo").c_str(), 0700);  // root's, closed to others
  ::mkdir((dir_ / "scratch").c_str(), 0755);
  // The outer directory is opened to everyone, so the unprivileged process gets as far as the
  // repository and fails there, on its 0700 mode, and not earlier on the way.
  const int status = engine::testing::as_unprivileged(dir_ / "scratch", [&] {
    // An exception gets its own result, 2, to tell it from a wrong return code, 1. Only a plain
    // RET_CODE_ERR gives 0.
    try {
      Repo repo(at("repo"), {.must_exist = true});
      return repo.check() == RET_CODE_ERR ? 0 : 1;
    } catch (...) {
      return 2;
    }
  });
  EXPECT_EQ(status, 0);
}

TEST_F(LocationTest, WritableRepositoryIsCreatedAndAnInterruptedFirstBackupWiped) {
  // Neither "new" nor "new/deeper" exists yet, so create_full_path has to cover the missing parent
  // as well.
  Repo repo(at("new/deeper"), {.must_be_writable = true, .create_full_path = true});
  ASSERT_EQ(repo.check(), RET_CODE_OK);
  ASSERT_EQ(repo.setup(), RET_CODE_OK);
  EXPECT_TRUE(is_dir(dir_ / "new/deeper/tarnwick-data/increments"));
  struct stat st{};
  ::stat((dir_ / "new/deeper").c_str(), &st);
  // The mask drops the file type bits. A new repository must be open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(repo.exit(), RET_CODE_OK);

  // The first backup died: no marker, one metadata file, one error log, a lock file.
  write_file(dir_ / ("new/deeper/tarnwick-data/mirror_metadata." + timetostring(T1) + ".snapshot.gz"), "x");
  write_file(dir_ / ("new/deeper/tarnwick-data/error_log." + timetostring(T1) + ".data"), "x");
  // Lies outside the data directory, so the wipe must leave it alone.
  write_file(dir_ / "new/deeper/mirrored-file", "kept");
  Repo again(at("new/deeper"), {.must_be_writable = true});
  ASSERT_EQ(again.check(), RET_CODE_OK);
  // Cleared after check(), so the message about the interrupted backup has to come from setup().
  log_.clear();
  ASSERT_EQ(again.setup(), RET_CODE_OK);
  EXPECT_NE(log_.text().find("Found interrupted initial backup in data directory"), std::string::npos);
  struct stat gone{};
  // A non-zero result from stat is the expected one here: the old error log is gone.
  EXPECT_NE(::stat((dir_ / ("new/deeper/tarnwick-data/error_log." + timetostring(T1) + ".data")).c_str(), &gone), 0);
  EXPECT_EQ(read_file(dir_ / "new/deeper/mirrored-file"), "kept");
  EXPECT_TRUE(is_dir(dir_ / "new/deeper/tarnwick-data/increments"));
  again.exit();
}

using testing::LockHolder;
using testing::read_from_outside;

TEST_F(LocationTest, SecondWriterIsRefusedAndADeadHoldersLockDoesNotBlock) {
  make_repository();
  LockHolder holder(dir_ / "repo/tarnwick-data/lock.yml", true);
  ASSERT_TRUE(holder.held());
  {
    // check() succeeds even while another process holds the lock. The lock only matters in
    // setup(), which is where the refusal is expected.
    Repo repo(at("repo"), {.must_be_writable = true});
    ASSERT_EQ(repo.check(), RET_CODE_OK);
    log_.clear();
    EXPECT_EQ(repo.setup(), RET_CODE_ERR);
    EXPECT_NE(log_.err().find("Repository is locked by file " + dir_ / "repo/tarnwick-data/lock.yml" +
                              ", another is probably on-going, or something went wrong. Either wait, remove the lock "
                              "or use the --force option"),
              std::string::npos)
        << log_.err();
    EXPECT_NE(log_.err().find("The repository is in use by process " + std::to_string(holder.pid())),
              std::string::npos)
        << log_.err();
    repo.exit();
  }
  {
    // With force the held lock turns from an error into a warning, and setup() goes on while the
    // holder is still alive.
    Repo forced(at("repo"), {.force = true, .must_be_writable = true});
    ASSERT_EQ(forced.check(), RET_CODE_OK);
    EXPECT_EQ(forced.setup(), RET_CODE_WARN);
    forced.exit();
  }
  // The holder is killed and waited for, so it gets no chance to tidy up. The next setup() must
  // return OK, not the warning of the forced case, which shows that a dead process no longer
  // counts as a holder.
  holder.stop();
  Repo repo(at("repo"), {.must_be_writable = true});
  ASSERT_EQ(repo.check(), RET_CODE_OK);
  EXPECT_EQ(repo.setup(), RET_CODE_OK);
  EXPECT_TRUE(repo.is_locked(true) == false) << "this process's own lock does not count";
  // Read through another process because this one holds the lock at this point and must not open
  // and close the file itself.
  EXPECT_NE(read_from_outside(dir_ / "repo/tarnwick-data/lock.yml").find("pid: " + std::to_string(::getpid())),
            std::string::npos);
  EXPECT_EQ(repo.exit(), RET_CODE_OK);
  // Leaving empties the lock file but does not delete it. Reading it directly is fine now that the
  // lock has been given up.
  EXPECT_EQ(read_file(dir_ / "repo/tarnwick-data/lock.yml"), "");
}

TEST_F(LocationTest, ListsIncrementsSessionTimesAndSizes) {
  make_repository();
  Repo file(at("repo/f"), {.must_exist = true, .can_be_sub_path = true});
  ASSERT_EQ(file.check(), RET_CODE_OK);
  ASSERT_EQ(file.setup(), RET_CODE_OK);
  EXPECT_EQ(file.get_mirror_time(), T3);
  // Oldest first, with the mirror file itself as the last entry, under its plain name and the
  // mirror time.
  EXPECT_EQ(file.get_increments(), (std::vector<IncrementEntry>{{T1, "regular", "f." + timetostring(T1) + ".diff.gz"},
                                                              {T2, "regular", "f." + timetostring(T2) + ".snapshot"},
                                                              {T3, "regular", "f"}}));
  // Newest first, each with its own size and the running total: 10 for the mirror, 10 + 6 = 16 at
  // T2, 16 + 4 = 20 at T1. These are the sizes of the files as stored; the .diff.gz counts with
  // its 4 bytes.
  EXPECT_EQ(file.get_increments_sizes(), (std::vector<IncrementSize>{{T3, 10, 10}, {T2, 6, 16}, {T1, 4, 20}}));
  EXPECT_EQ(file.get_increment_times(file.ref_inc), (std::vector<std::int64_t>{T1, T2, T3}));
  EXPECT_EQ(file.get_parsed_time(timetostring(T2)), T2);
  log_.clear();
  // A bad time string gives no value and an error in the log, not an exception.
  EXPECT_EQ(file.get_parsed_time("not a time"), std::nullopt);
  EXPECT_NE(log_.err().find("Time string 'not a time' couldn't be parsed due to '"), std::string::npos) << log_.err();
  file.exit();
  RepoShadow::reset();

  // An increment file given as the path refers to its file; the root's sizes leave the data
  // directory out.
  Repo inc(at("repo/tarnwick-data/increments/d/g." + timetostring(T1) + ".missing"),
           {.must_exist = true, .can_be_sub_path = true});
  ASSERT_EQ(inc.check(), RET_CODE_OK);
  ASSERT_EQ(inc.setup(), RET_CODE_OK);
  EXPECT_EQ(inc.ref_type, RefType::inc);
  // There is no entry for T2, as g has no increment then. T3 is listed as missing because the
  // mirror has no d/g.
  EXPECT_EQ(inc.get_increments(), (std::vector<IncrementEntry>{{T1, "missing", "g." + timetostring(T1) + ".missing"},
                                                             {T3, "missing", "g"}}));
  inc.exit();
  RepoShadow::reset();

  Repo root(at("repo"), {.must_exist = true});
  ASSERT_EQ(root.check(), RET_CODE_OK);
  ASSERT_EQ(root.setup(), RET_CODE_OK);
  // A directory's own size depends on the file system, so it is measured here instead of being
  // written into the expectation.
  struct stat r{}, d{};
  ::lstat((dir_ / "repo").c_str(), &r);
  ::lstat((dir_ / "repo/d").c_str(), &d);
  const auto sizes = root.get_increments_sizes();
  ASSERT_EQ(sizes.size(), 3u);
  // The root directory, d and the 10 bytes of f.
  EXPECT_EQ(sizes[0].size, r.st_size + d.st_size + 10);
  // Index 2 is T1, the oldest session, so its total is the mirror plus the 6 bytes of T2 and the 4
  // of T1. The other increment files are empty.
  EXPECT_EQ(sizes[2].total_size, sizes[0].size + 4 + 6) << "every increment below the root counts";
  root.exit();
}

TEST_F(LocationTest, ServerProcessOwnsTheShadowAndItsLock) {
  make_repository();
  security::initialize("backup", {});
  // Starts the engine's own binary as the server. The %s comes after a shell comment sign, so a
  // host name put there is ignored by the shell and no remote login takes place.
  const std::string schema = "'" + vantrel::testing::vantrel_binary() + "' tarnwick server # %s";
  auto pairs = set_connections::get_cmd_pairs({"host::" + dir_ / "repo"}, schema, true, std::nullopt, 3);
  auto remote = set_connections::get_connected_rpath(pairs.at(0));
  ASSERT_TRUE(remote);
  // Guards the point of the test: with a local path the calls below would not cross a connection.
  ASSERT_FALSE(remote->is_local());
  {
    Repo repo(*remote, {.must_be_writable = true});
    ASSERT_EQ(repo.check(), RET_CODE_OK);
    ASSERT_EQ(repo.setup(std::string("backup")), RET_CODE_OK);
    EXPECT_EQ(repo.get_mirror_time(), T3);
    // Adds a second marker beside the one for T3, the state of a repository in the middle of a
    // backup. With two markers there is no single mirror time, hence -1, until the older one is
    // removed and T3 + 60 remains.
    repo.touch_current_mirror(timetostring(T3 + 60));
    EXPECT_EQ(repo.get_mirror_time(false, true), -1);
    repo.remove_current_mirror();
    EXPECT_EQ(repo.get_mirror_time(false, true), T3 + 60);
    EXPECT_TRUE(repo.get_config("chars_to_quote").is_none());
    EXPECT_TRUE(repo.set_config("chars_to_quote", Value::bytes("")).is_none());

    // The server holds the lock: a writer in this process is kept out and told by whom.
    Repo second(at("repo"), {.must_be_writable = true});
    ASSERT_EQ(second.check(), RET_CODE_OK);
    log_.clear();
    EXPECT_EQ(second.setup(), RET_CODE_ERR);
    EXPECT_NE(log_.err().find("The repository is in use by process "), std::string::npos) << log_.err();
    // The process named must not be this one, which proves that the lock is held by the server and
    // not by the client that asked for it.
    EXPECT_EQ(log_.err().find("The repository is in use by process " + std::to_string(::getpid())), std::string::npos);
    EXPECT_EQ(repo.exit(), RET_CODE_OK);
  }
  EXPECT_NE(read_file(dir_ / "repo/tarnwick-data/backup.log").find("Writing mirror marker"), std::string::npos);
  set_connections::CloseConnections();
  // Drops what this process still knows of the repository, so that the last session starts afresh
  // and finds the lock free.
  RepoShadow::reset();
  Repo after(at("repo"), {.must_be_writable = true});
  ASSERT_EQ(after.check(), RET_CODE_OK);
  EXPECT_EQ(after.setup(), RET_CODE_OK) << log_.text();
  after.exit();
}

}  // namespace
}  // namespace vantrel::engine::repo

namespace vantrel::engine::repo {
namespace {

// The lock file is the engine's own, so sessions exclude each other at the older level too.
TEST_F(LocationTest, ApiLevel200LocksTooAndCachesNothing) {
  make_repository();
  // Has to follow SetUp, which sets 201.
  globals().api_version.actual = 200;
  {
    LockHolder holder(dir_ / "repo/tarnwick-data/lock.yml", true);
    ASSERT_TRUE(holder.held());
    // The holder's lock is exclusive, so a reader is refused as well as a writer, but with a
    // different message.
    for (const bool writer : {true, false}) {
      Repo other(at("repo"), {.must_be_writable = writer});
      ASSERT_EQ(other.check(), RET_CODE_OK);
      log_.clear();
      EXPECT_EQ(other.setup(), RET_CODE_ERR) << writer;
      EXPECT_NE(log_.err().find((writer ? "The repository is in use by process "
                                        : "A backup or another session writing the repository is running: the "
                                          "repository is in use by process ") +
                                std::to_string(holder.pid())),
                std::string::npos)
          << log_.err();
      other.exit();
    }
  }
  // The holder was killed when its block ended, so this session can take the lock.
  Repo repo(at("repo"), {.must_be_writable = true});
  ASSERT_EQ(repo.check(), RET_CODE_OK);
  ASSERT_EQ(repo.setup(), RET_CODE_OK);
  EXPECT_NE(read_from_outside(dir_ / "repo/tarnwick-data/lock.yml").find("pid: " + std::to_string(::getpid())),
            std::string::npos);
  EXPECT_EQ(repo.get_mirror_time(), T3);
  // Written directly, not through repo, which is not told of it. The next call must still see both
  // markers and return -1; a remembered T3 would fail here.
  write_file(dir_ / ("repo/tarnwick-data/current_mirror." + timetostring(T3 + 60) + ".data"), "PID 1\n");
  EXPECT_EQ(repo.get_mirror_time(), -1);
  // The times come from the root's increments, T1 and T2, and from both markers, so the unfinished
  // session at T3 + 60 is listed too.
  EXPECT_EQ(repo.get_increment_times(), (std::vector<std::int64_t>{T1, T2, T3, T3 + 60}));
  EXPECT_EQ(repo.exit(), RET_CODE_OK);
}

}  // namespace
}  // namespace vantrel::engine::repo
