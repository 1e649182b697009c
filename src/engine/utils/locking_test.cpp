/*
 * Exercises the POSIX record locks against real child processes, and the Windows rule against a
 * recording fake. The fixture gives each test its own directory and lock path, and its helpers
 * fork a child that tries the lock without waiting and reports the result as its exit status. A
 * second process is needed because a process never conflicts with its own record lock. The tests
 * that need a lock to outlast one attempt fork their own long-lived child and use a pipe to learn
 * when it is ready.
 */
#include "engine/utils/locking.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/utils/error.h"

namespace vantrel::engine::utils {
namespace {

class LockingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/locking_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/lock";
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  int open_file() { return ::open(path_.c_str(), O_RDWR | O_CREAT, 0600); }

  // Runs body in a child process and answers its exit status (a lock taken by another
  // process is what the advisory lock protects against).
  template <typename F>
  int in_child(F body) {
    // A forked child does not inherit record locks, so it competes with the parent like an
    // unrelated process. It leaves through _exit, which skips the exit handlers and stdio buffers
    // copied from the test runner. A child ended by a signal gives -1, which matches none of the
    // expected results.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // 0: locked, 1: would block, 2: other error.
  int try_lock_in_child(int flags) {
    return in_child([&] {
      // The descriptor is left open on purpose: the child's exit closes it and drops the lock it
      // may have taken, so one attempt cannot disturb the next.
      const int fd = open_file();
      try {
        lock(fd, flags | LOCK_NB, path_);
        return 0;
      } catch (const OSError& e) {
        // Result 1 also requires the path in the error text, so a blocked lock that loses the file
        // name counts as 2.
        return e.error_number() == EWOULDBLOCK && std::string(e.what()).find(path_) != std::string::npos ? 1 : 2;
      }
    });
  }

  std::string dir_, path_;
};

TEST_F(LockingTest, ExclusiveLockKeepsOthersOutUntilUnlocked) {
  const int fd = open_file();
  ASSERT_GE(fd, 0);
  lock(fd, LOCK_EX, path_);
  EXPECT_EQ(try_lock_in_child(LOCK_SH), 1);
  EXPECT_EQ(try_lock_in_child(LOCK_EX), 1);
  unlock(fd, path_);
  EXPECT_EQ(try_lock_in_child(LOCK_EX), 0);
  ::close(fd);
}

// The child's shared attempt succeeds beside the parent's shared lock, and its exclusive attempt
// is refused.
TEST_F(LockingTest, SharedLocksCoexistButExcludeExclusive) {
  const int fd = open_file();
  lock(fd, LOCK_SH | LOCK_NB, path_);
  EXPECT_EQ(try_lock_in_child(LOCK_SH), 0);
  EXPECT_EQ(try_lock_in_child(LOCK_EX), 1);
  unlock(fd);
  ::close(fd);
}

TEST_F(LockingTest, TheLockBelongsToTheProcess) {
  // A second descriptor of the same file in the same process is not kept out by the
  // process's own lock; other processes are.
  const int fd = open_file();
  const int again = open_file();
  ASSERT_GE(again, 0);
  lock(fd, LOCK_EX | LOCK_NB, path_);
  EXPECT_NO_THROW(lock(again, LOCK_EX | LOCK_NB, path_));
  // This turns the process's one lock from exclusive into shared. The next call makes it exclusive
  // again, which is why the child's shared attempt below is refused.
  EXPECT_NO_THROW(lock(again, LOCK_SH | LOCK_NB, path_));
  EXPECT_NO_THROW(lock(fd, LOCK_EX | LOCK_NB, path_));
  EXPECT_EQ(try_lock_in_child(LOCK_SH), 1);
  // Asking who holds it does not name this process, nor drop the lock.
  EXPECT_EQ(lock_holder(path_, LOCK_EX), std::nullopt);
  EXPECT_EQ(lock_holder(path_, LOCK_SH), std::nullopt);
  // Closing any descriptor of the file would drop the process's lock, so lock_holder has to ask
  // through the one recorded by lock(). This second attempt from a child shows that the lock
  // survived both questions.
  EXPECT_EQ(try_lock_in_child(LOCK_SH), 1);
  unlock(fd, path_);
  EXPECT_EQ(try_lock_in_child(LOCK_EX), 0);
  ::close(again);
  ::close(fd);
}

TEST_F(LockingTest, AnotherProcessesLockIsReportedWithItsPid) {
  EXPECT_EQ(lock_holder(path_, LOCK_EX), std::nullopt);  // no file yet
  ::close(open_lock_file(path_, true));
  // The child writes one byte after it has the lock, so the parent cannot ask too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A read-only descriptor is enough for a shared lock.
    lock(open_lock_file(path_, false), LOCK_SH | LOCK_NB, path_);
    if (::write(ready[1], "l", 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // The parent has closed its own write end, so if the child dies before writing, the read returns
  // 0 and the test fails instead of hanging.
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // The question is whether a lock of the given kind would conflict: an exclusive one does with
  // the child's shared lock, so the child's pid comes back.
  EXPECT_EQ(lock_holder(path_, LOCK_EX), std::optional<long>(child));
  EXPECT_EQ(lock_holder(path_, LOCK_SH), std::nullopt);  // shared locks coexist
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Once waitpid has returned, the killed child is gone and its lock with it.
  EXPECT_EQ(lock_holder(path_, LOCK_EX), std::nullopt);
}

TEST_F(LockingTest, ChildProgramsDoNotKeepTheLock) {
  const int fd = open_lock_file(path_, true);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  lock(fd, LOCK_EX | LOCK_NB, path_);
  // The write end of this pipe closes when the child has started its program.
  int started[2];
  // The pipe is close-on-exec, so a successful exec closes the child's write end and the parent's
  // read returns 0, the end of file. A failed exec ends the child and closes it too; the WNOHANG
  // check below tells the two apart.
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(started[1]);
  char c = 0;
  ASSERT_EQ(::read(started[0], &c, 1), 0);
  ::close(started[0]);
  // The program has no descriptor of the lock file...
  const std::string fds = "/proc/" + std::to_string(child) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    // With an error code, an entry that cannot be read gives an empty path instead of an
    // exception.
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(entry.path(), ec).string(), path_) << entry.path();
  }
  // ...and the lock is free as soon as this process lets it go, while the child still runs.
  ::close(fd);
  // With WNOHANG, 0 means that the child is still running. Without this check a free lock would
  // prove nothing, since an ended child holds no descriptors.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the child ended early";
  EXPECT_EQ(try_lock_in_child(LOCK_EX), 0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(LockingTest, BadDescriptorIsAnOSError) {
  try {
    // The system refuses -1 with EBADF, which lock() passes on unchanged; only EACCES and EAGAIN
    // are turned into EWOULDBLOCK.
    lock(-1, LOCK_EX, "nofile");
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), EBADF);
    EXPECT_EQ(e.filename(), "nofile");
  }
}

TEST(LockingPlatformTest, OnlyPosixAndNtHaveLocking) {
  EXPECT_TRUE(locking_supported(LockPlatform::posix));
  EXPECT_TRUE(locking_supported(LockPlatform::nt));
  EXPECT_FALSE(locking_supported(LockPlatform::other));
  // Without an argument the question is about the platform the test was built for.
  EXPECT_TRUE(locking_supported());
  EXPECT_STREQ(UNSUPPORTED_LOCKING_MESSAGE, "Portable locking only defined for nt and posix platforms");
}

// Records the calls of the Windows rule and answers a chosen error.
struct FakeRangeLocker : nt::RangeLocker {
  int answer = 0;
  // The starting values of offset, low and high differ from what the rule passes (0, 0 and
  // 0xFFFF0000), so a call that never arrives cannot look correct.
  std::uint64_t offset = 1;
  std::uint32_t low = 1, high = 0;
  bool exclusive = false, fail_immediately = false, unlocked = false;
  int lock_range(std::uint64_t o, std::uint32_t l, std::uint32_t h, bool ex, bool fi) override {
    offset = o, low = l, high = h, exclusive = ex, fail_immediately = fi;
    return answer;
  }
  int unlock_range(std::uint64_t o, std::uint32_t l, std::uint32_t h) override {
    offset = o, low = l, high = h, unlocked = true;
    return answer;
  }
  std::string message(int error) override { return "system message " + std::to_string(error); }
};

TEST(NtLockingTest, LocksTheFixedRangeWithTheRightMode) {
  const struct {
    int flags;
    bool exclusive, fail_immediately;
  } cases[] = {{LOCK_EX, true, false}, {LOCK_SH, false, false}, {LOCK_EX | LOCK_NB, true, true}, {LOCK_SH | LOCK_NB, false, true}};
  for (const auto& c : cases) {
    FakeRangeLocker f;
    nt::lock(f, c.flags, "x");
    EXPECT_EQ(f.offset, 0u);
    EXPECT_EQ(f.low, 0u);
    // 4294901760 is 0xFFFF0000, written out so that the test does not depend on the constant it
    // checks.
    EXPECT_EQ(f.high, 4294901760u);
    EXPECT_EQ(f.exclusive, c.exclusive) << c.flags;
    EXPECT_EQ(f.fail_immediately, c.fail_immediately) << c.flags;
  }
  FakeRangeLocker f;
  nt::unlock(f, "x");
  EXPECT_TRUE(f.unlocked);
  EXPECT_EQ(f.high, 4294901760u);
}

TEST(NtLockingTest, LockViolationBecomesWouldBlock) {
  FakeRangeLocker f;
  // The number becomes EWOULDBLOCK, but the message is still the one looked up for 33.
  f.answer = 33;
  try {
    nt::lock(f, LOCK_EX | LOCK_NB, "C:/repo/lock");
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), EWOULDBLOCK);
    EXPECT_EQ(e.message(), "system message 33");
    EXPECT_EQ(e.filename(), "C:/repo/lock");
  }
  // An error other than the lock violation keeps its own number.
  f.answer = 5;
  try {
    nt::lock(f, LOCK_EX, "C:/repo/lock");
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), 5);
  }
}

}  // namespace
}  // namespace vantrel::engine::utils
