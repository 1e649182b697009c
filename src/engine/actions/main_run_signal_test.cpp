// How termination signals and the other routine fatal errors end an action.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "engine/actions/base_action.h"
#include "engine/core/errors.h"
#include "engine/core/file.h"
#include "engine/core/log.h"
#include "engine/actions/main_run.h"
#include "engine/actions/plugins.h"
#include "engine/core/signals.h"
#include "engine/core/test_support.h"
#include "process.h"

namespace vantrel::engine {
namespace {

using ::testing::HasSubstr;
using vantrel::testing::read_file;
using vantrel::testing::TempDir;

// What the action's run step does, and where its clean-up reports.
struct StepScript {
  std::function<void()> run;
  std::string cleanup_report;  // a file path; empty: none
};

StepScript& step_script() {
  static StepScript s;
  return s;
}

// An action whose run step is step_script().run and whose clean-up records whether the
// signal handlers were still installed after the base clean-up.
class ScriptedAction : public BaseAction {
 public:
  ScriptedAction() : BaseAction({.name = "scripted", .security = std::nullopt, .parent_parsers = {}, .description = "Runs a script."}) {}

  int setup() override {
    const int ret = BaseAction::setup();
    if (step_failed(ret)) return ret;
    return signal_handlers_installed() ? RET_CODE_OK : RET_CODE_ERR;
  }
  int run() override {
    if (step_script().run) step_script().run();
    return RET_CODE_OK;
  }
  void cleanup() override {
    BaseAction::cleanup();
    if (!step_script().cleanup_report.empty())
      std::ofstream(step_script().cleanup_report) << "cleaned up, handlers installed: " << signal_handlers_installed();
  }
};

class ActionEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    get_discovered_plugins();
    action_registry().add("scripted", [] { return std::make_unique<ScriptedAction>(); });
    step_script() = StepScript{};
    step_script().cleanup_report = dir / "cleanup";
    saved_umask_ = ::umask(022);
    ::umask(saved_umask_);
  }
  void TearDown() override {
    restore_signal_handlers();
    ::umask(saved_umask_);
    step_script() = StepScript{};
  }

  testing::ScopedGlobals saved_globals_;
  TempDir dir;
  mode_t saved_umask_ = 022;
};

TEST_F(ActionEndTest, RoutineFatalErrorsEndTheActionWithTheirMessageAndNoTrace) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* message;
  };
  const Case cases[] = {
      {"signal", [] { throw SignalException(SIGTERM); }, "Killed with signal 15"},
      {"signal raised at a safe point",
       [] {
         ::raise(SIGINT);
         raise_if_signalled();
       },
       "Killed with signal 2"},
      {"lost connection", [] { throw ConnectionReadError("truncated frame"); }, "Lost connection to the remote system"},
      {"disconnected file system", [] { throw OSError(ENOTCONN, "/mnt/x"); },
       "Filesystem reports connection failure:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    step_script().run = c.raise;
    ::testing::internal::CaptureStderr();
    const int ret = main_run({"scripted"});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, RET_CODE_ERR);
    EXPECT_THAT(err, HasSubstr(std::string("Fatal Error: ") + c.message));
    EXPECT_EQ(read_file(dir / "cleanup"), "cleaned up, handlers installed: 0");
    EXPECT_FALSE(signal_handlers_installed());
  }

  // Any other error passes on, after the clean-up.
  step_script().run = [] { throw std::runtime_error("not routine"); };
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(main_run({"scripted"}), std::runtime_error);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(dir / "cleanup"), "cleaned up, handlers installed: 0");
}

// The action of a child process blocks reading a pipe that never delivers; SIGTERM must end
// the read, the action (with its clean-up) and the process with the error code.
TEST_F(ActionEndTest, TerminationSignalEndsABlockedReadAndTheAction) {
  int data[2], ready[2];
  ASSERT_EQ(::pipe(data), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const std::string err_path = dir / "stderr";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(120);  // a broken build ends by SIGALRM instead of hanging the test run
    ::close(ready[0]);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err_fd < 0) ::_exit(100);
    ::dup2(err_fd, 2);
    step_script().run = [&] {
      PosixFile in(data[0], "data pipe", PosixFile::Ownership::borrowed);
      if (::write(ready[1], "r", 1) != 1) ::_exit(101);
      char buf[16];
      in.read_into(buf, sizeof buf);  // the writing end stays open: blocks until a signal
      ::_exit(102);
    };
    int ret = 103;
    try {
      ret = main_run({"scripted"});
    } catch (...) {
    }
    ::_exit(ret);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // Wait until the child sleeps in its read, so that the signal interrupts it there.
  const std::string stat_path = "/proc/" + std::to_string(child) + "/stat";
  for (;;) {
    std::string stat = read_file(stat_path);
    const std::size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S') break;
    ::usleep(1000);
  }
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  ::close(data[0]);
  ::close(data[1]);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), RET_CODE_ERR);
  EXPECT_THAT(read_file(err_path), HasSubstr("Fatal Error: Killed with signal 15"));
  EXPECT_EQ(read_file(dir / "cleanup"), "cleaned up, handlers installed: 0");
}

}  // namespace
}  // namespace vantrel::engine
