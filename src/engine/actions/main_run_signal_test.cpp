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
#include "engine/wire/connection.h"
#include "engine/core/globals.h"
#include "engine/core/errors.h"
#include "engine/core/file.h"
#include "engine/core/log.h"
#include "engine/actions/main_run.h"
#include "engine/actions/plugins.h"
#include "engine/core/remote_ops.h"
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

// The state letter of a process in /proc (S sleeping, T stopped, ...), or 0 once gone.
char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
}

void wait_for_state(pid_t pid, char state) {
  while (process_state(pid) != state) ::usleep(1000);
}

// A server operation that stops its own process: the server freezes in the middle of the
// session, without an answer, as one whose machine stopped answering.
const bool freeze_registered = [] {
  register_operation("signal_test.freeze", [] { ::raise(SIGSTOP); });
  register_operation("signal_test.echo", [](const Bytes& b) { return b; });
  return true;
}();

// The server side of the frozen-server test: the test binary run again with
// VANTREL_FROZEN_SERVER set serves on descriptors 3 and 4.
TEST(FrozenServerHelper, Serve) {
  if (!std::getenv("VANTREL_FROZEN_SERVER")) GTEST_SKIP() << "the server side of the frozen-server test";
  ASSERT_TRUE(freeze_registered);
  auto conn = std::make_shared<PipeConnection>(3, 4, 0);
  globals().connection_dict[0] = conn;
  install_connection_layer();
  try {
    Server(conn);
  } catch (const ConnectionError&) {
  }
}

// The client waits on a server that froze mid-session, reading its answer or writing a
// request larger than the pipe holds; SIGTERM must end the action with its message and
// return code, after the clean-up, which ends the frozen server.
TEST_F(ActionEndTest, TerminationSignalEndsAWaitOnAFrozenServer) {
  ASSERT_TRUE(freeze_registered);
  const struct {
    const char* what;
    bool writing;
  } cases[] = {{"waiting for the answer", false}, {"writing a large request", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string err_path = dir / "stderr";
    ::unlink((dir / "cleanup").c_str());
    const pid_t client = ::fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
      ::close(ready[0]);
      const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err_fd < 0) ::_exit(100);
      ::dup2(err_fd, 2);
      step_script().run = [&] {
        ::setenv("VANTREL_FROZEN_SERVER", "1", 1);
        auto conn = PipeConnection::start_program(
            {testing::self_path(), "--gtest_filter=FrozenServerHelper.Serve", "--gtest_brief=1"}, 1, "frozen server", 3, 4);
        ::unsetenv("VANTREL_FROZEN_SERVER");
        globals().connections.push_back(conn);
        globals().connection_dict[1] = conn;
        const std::string server_pid = std::to_string(conn->child_pid());
        if (c.writing) {
          conn->send_request("signal_test.freeze", {});
          wait_for_state(conn->child_pid(), 'T');
          if (::write(ready[1], server_pid.data(), server_pid.size()) <= 0) ::_exit(101);
          conn->call("signal_test.echo", {Value::bytes(std::string(16 << 20, 'x'))});
        } else {
          if (::write(ready[1], server_pid.data(), server_pid.size()) <= 0) ::_exit(101);
          conn->call("signal_test.freeze", {});
        }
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
    char buf[32] = {};
    ASSERT_GT(::read(ready[0], buf, sizeof buf - 1), 0);
    ::close(ready[0]);
    const pid_t server = static_cast<pid_t>(std::atoi(buf));
    wait_for_state(server, 'T');
    wait_for_state(client, 'S');  // blocked on the pipe
    ASSERT_EQ(::kill(client, SIGTERM), 0);

    // A client that never ends is killed (with its server) after a minute: the test fails
    // instead of hanging the run.
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 600 && done == 0; ++i) {
      done = ::waitpid(client, &status, WNOHANG);
      if (done == 0) ::usleep(100 * 1000);
    }
    if (done == 0) {
      ::kill(server, SIGKILL);
      ::kill(client, SIGKILL);
      ::waitpid(client, &status, 0);
      ADD_FAILURE() << "the client did not end after SIGTERM";
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), RET_CODE_ERR);
    const std::string err = read_file(err_path);
    EXPECT_THAT(err, HasSubstr("Fatal Error: Killed with signal 15"));
    EXPECT_THAT(err, HasSubstr("Killing pipeline process 'frozen server'"));
    EXPECT_EQ(read_file(dir / "cleanup"), "cleaned up, handlers installed: 0");
  }
}

}  // namespace
}  // namespace vantrel::engine
