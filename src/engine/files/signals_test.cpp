#include "engine/core/signals.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/error_value.h"
#include "engine/core/errors.h"
#include "engine/core/remote_ops.h"
#include "engine/core/log_capture_test_util.h"
#include "engine/files/robust.h"
#include "engine/files/tree_reducer.h"

namespace vantrel::engine {
namespace {

// Installs the handlers for one test and always puts the former dispositions back.
class SignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { install_signal_handlers(); }
  void TearDown() override { restore_signal_handlers(); }
};

// Whether fd has data to read right now.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST_F(SignalsTest, EachTerminationSignalBecomesTheError) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_EQ(pending_signal(), sig);
    EXPECT_TRUE(readable(signal_wakeup_fd())) << sig;
    try {
      raise_if_signalled();
      ADD_FAILURE() << "signal " << sig << " was not raised";
    } catch (const SignalException& e) {
      EXPECT_EQ(e.signal_number(), sig);
      EXPECT_EQ(e.kind(), "SignalException");
      EXPECT_FALSE(catch_error(e));  // never a per-file error
      EXPECT_EQ(routine_fatal_message(e), "Killed with signal " + std::to_string(sig));
    }
    // Raised once: the signal is forgotten and the pipe drained.
    EXPECT_EQ(pending_signal(), 0);
    EXPECT_FALSE(readable(signal_wakeup_fd()));
    EXPECT_NO_THROW(raise_if_signalled());
  }
}

TEST(SignalExceptionTest, CrossesAConnectionWithItsNumber) {
  int rebuilt = 0;
  try {
    raise_error_value(error_to_value(SignalException(SIGHUP)));
  } catch (const SignalException& e) {
    rebuilt = e.signal_number();
  }
  EXPECT_EQ(rebuilt, SIGHUP);
  EXPECT_TRUE(remote_operations().contains("robust.install_signal_handlers"));
}

TEST_F(SignalsTest, RestoringPutsTheFormerDispositionsBack) {
  restore_signal_handlers();
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, &saved);
  install_signal_handlers();
  install_signal_handlers();  // a second install keeps the first saved dispositions
  restore_signal_handlers();
  struct sigaction now {};
  ::sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  EXPECT_FALSE(signal_handlers_installed());
  EXPECT_EQ(signal_wakeup_fd(), -1);
  ::sigaction(SIGHUP, &saved, nullptr);
}

TEST_F(SignalsTest, RobustCallRaisesTheSignalInsteadOfAnInterruptedCallsError) {
  testing::LogCapture log(6);
  bool handled = false;
  try {
    // A system call interrupted by the signal reports EINTR, itself a per-file error.
    check_common_error([&](const std::exception&) { handled = true; },
                       [] {
                         ::raise(SIGTERM);
                         throw OSError(EINTR);
                       });
    ADD_FAILURE() << "the signal was swallowed";
  } catch (const SignalException& e) {
    EXPECT_EQ(e.signal_number(), SIGTERM);
  }
  EXPECT_FALSE(handled);
  EXPECT_NE(log.text().find("Exception '15' raised of class 'SignalException'"), std::string::npos) << log.text();
}

TEST_F(SignalsTest, TreeReducerStopsAtItsNextRecord) {
  IterTreeReducer<ITRBranch> reducer;
  ASSERT_TRUE(reducer(Index{}));
  ::raise(SIGINT);
  EXPECT_THROW(reducer(Index{"a"}), SignalException);
  EXPECT_EQ(reducer.index(), Index{});
}

TEST_F(SignalsTest, SignalFromAnotherProcessWakesAWaitingLoop) {
  int data[2], hold[2];
  ASSERT_EQ(::pipe(data), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Keeps the data pipe open (nothing ever arrives on it) and signals the parent.
    ::close(hold[1]);
    ::kill(parent, SIGTERM);
    char c;
    [[maybe_unused]] ssize_t n = ::read(hold[0], &c, 1);  // until the parent is done
    ::_exit(0);
  }
  ::close(hold[0]);
  ::close(data[1]);
  // Waits for data that never comes, or for the signal.
  pollfd fds[2] = {{data[0], POLLIN, 0}, {signal_wakeup_fd(), POLLIN, 0}};
  int rc;
  do {
    rc = ::poll(fds, 2, -1);
  } while (rc < 0 && errno == EINTR && pending_signal() == 0);
  EXPECT_THROW(raise_if_signalled(), SignalException);
  ::close(hold[1]);
  ::close(data[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(SignalsTest, SameSignalTwiceBeforeItWasRaisedStopsTheProcess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::raise(SIGTERM);  // recorded
    ::raise(SIGTERM);  // never acted upon: the default action ends the process
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
  }
}

}  // namespace
}  // namespace vantrel::engine
