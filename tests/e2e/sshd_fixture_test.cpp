// The real-sshd fixture: the engine under test answers through ssh in each way that the
// remote tests reach it, and the server goes away with the fixture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "sshd.h"

namespace vantrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps just the reference version line; each test builds its own SshServer. A remote run that
// prints exactly this line has reached an engine that answers like the local one.
class SshServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is then not run, so no test here starts a
    // server on a machine that cannot host one.
    if (std::string reason = SshServer::unavailable_reason(); !reason.empty())
      GTEST_SKIP() << "no sshd on this machine: " << reason;
    RunResult local = run_program(vantrel_binary(), {"tarnwick", "--version"});
    ASSERT_EQ(local.status, 0) << local.err;
    ASSERT_THAT(local.out, StartsWith("tarnwick "));
    // Kept whole, with whatever line end the engine prints, since the tests compare remote output
    // with it for exact equality.
    version_line_ = local.out;
  }

  static RunResult ssh(const SshServer& server, const std::vector<std::string>& remote) {
    // The config file comes first and the host next; what follows is the remote command. The ssh
    // client joins those words with blanks into one string, so the server sees "tarnwick
    // --version" as a single command.
    std::vector<std::string> args = {"-F", server.ssh_config(), server.host()};
    args.insert(args.end(), remote.begin(), remote.end());
    return run_program("/usr/bin/ssh", args);
  }

  static RunResult shell(const std::string& command, RunOptions options = {}) {
    return run_program("/bin/sh", {"-c", command}, options);
  }

  std::string version_line_;  // what the local engine prints for --version
};

TEST_F(SshServerTest, RunsTheBuiltEngine) {
  SshServer server;
  RunResult result = ssh(server, {"tarnwick", "--version"});
  EXPECT_EQ(result.status, 0) << result.err << server.log();
  EXPECT_EQ(result.out, version_line_);
  EXPECT_THAT(server.received_commands(), ElementsAre("tarnwick --version"));
}

TEST_F(SshServerTest, BannerComesBeforeTheCommandOutput) {
  SshServer server({.banner = GREETING_BANNER});
  RunResult result = ssh(server, {"tarnwick", "--version"});
  EXPECT_EQ(result.status, 0) << result.err << server.log();
  // The banner arrives on standard output ahead of the engine's own bytes. Exact equality with the
  // concatenation also shows that nothing is added or lost between the two.
  EXPECT_EQ(result.out, GREETING_BANNER + version_line_);
}

TEST_F(SshServerTest, RemoteSchemasReachTheEngine) {
  SshServer server;
  struct Case {
    SchemaPlaceholder placeholder;
    std::string placeholder_text;
  } cases[] = {{SchemaPlaceholder::percent_s, "%s"}, {SchemaPlaceholder::braces, "{h}"}};
  for (const auto& c : cases) {
    std::string schema = server.remote_schema(c.placeholder, "--version");
    EXPECT_EQ(schema, server.ssh_command() + " -C " + c.placeholder_text + " tarnwick --version");
    // Filled the way the engine fills it: the host replaces the placeholder.
    std::string command = schema;
    // Only the first occurrence is replaced, in a copy, so that "-C %s tarnwick" becomes "-C" plus
    // the host and then "tarnwick". Were the placeholder absent, find would give npos and replace
    // would throw std::out_of_range.
    command.replace(command.find(c.placeholder_text), c.placeholder_text.size(), server.host());
    RunResult result = shell(command);
    EXPECT_EQ(result.status, 0) << c.placeholder_text << ": " << result.err;
    EXPECT_EQ(result.out, version_line_) << c.placeholder_text;
  }
  EXPECT_EQ(server.remote_schema(), server.ssh_command() + " -C %s tarnwick server");
}

// The client's own command line: its key, its known-hosts file, the account "vantrel" and
// its user agent as the remote command, routed through VANTREL_SSH.
TEST_F(SshServerTest, WrapperTakesTheClientCommandLineOnceItsKeyIsAuthorized) {
  // The client will send its user agent as the command, which is no program to run. The forced
  // command runs in its place, while received_commands() still reports what the client asked for.
  SshServer server({.forced_command = "tarnwick --version"});
  TempDir client;
  RunResult made = run_program("/usr/bin/ssh-keygen", {"-q", "-N", "", "-t", "ed25519", "-f",
                                                       client / "id", "-C", "client"});
  ASSERT_EQ(made.status, 0) << made.err;
  write_file(client / "known_hosts", "");
  // The shell expands VANTREL_SSH from the environment set below. The single quotes keep the user
  // agent one word; its parentheses would otherwise be shell syntax. BatchMode makes a refused
  // login fail instead of asking for a password, and IdentitiesOnly keeps keys held by an ssh
  // agent from being tried.
  std::string command = "\"$VANTREL_SSH\" -oBatchMode=yes -oPreferredAuthentications=publickey"
                        " -oUserKnownHostsFile=" + (client / "known_hosts") +
                        " -oIdentitiesOnly=yes -i " + (client / "id") + " vantrel@" +
                        server.host() + " 'vantrel/1.0 (test agent)'";
  RunOptions options;
  options.env = server.env();

  // The same command runs before and after authorize_key, so the key is the one thing that can
  // turn the refusal into a success. Status 255 is how ssh reports an error of its own, as opposed
  // to the remote command's status.
  RunResult refused = shell(command, options);
  EXPECT_EQ(refused.status, 255);
  EXPECT_THAT(refused.err, HasSubstr("Permission denied"));

  server.authorize_key(read_file(client / "id.pub"));
  RunResult accepted = shell(command, options);
  EXPECT_EQ(accepted.status, 0) << accepted.err << server.log();
  EXPECT_EQ(accepted.out, version_line_);
  // One entry for two attempts: the refused login ended before any command was received.
  EXPECT_THAT(server.received_commands(), ElementsAre("vantrel/1.0 (test agent)"));
}

TEST_F(SshServerTest, UnknownHostKeyIsRefused) {
  SshServer server({.host_key = HostKeyTrust::unknown});
  RunResult result = ssh(server, {"tarnwick", "--version"});
  EXPECT_EQ(result.status, 255);
  EXPECT_THAT(result.err, HasSubstr("Host key verification failed."));
  // The client checks the host key before it authenticates or sends a command, so no engine output
  // can appear.
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(server.known_hosts_line(), StartsWith(server.host() + " ssh-ed25519 "));
}

TEST_F(SshServerTest, ServersRunSideBySideAndStopWithTheFixture) {
  int first_port;
  {
    SshServer first;
    first_port = first.port();
    {
      SshServer second;
      // Both servers are alive here, so an equal port would mean that they share one listener.
      EXPECT_NE(second.port(), first_port);
      RunResult result = ssh(second, {"tarnwick", "--version"});
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, version_line_);
    }
    // The second server is already destroyed; the first must go on answering, which shows that
    // stopping one leaves the other alone.
    RunResult result = ssh(first, {"tarnwick", "--version"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(port_accepts_connections(first_port));
  }
  // Checked once, without waiting: the port has to be closed by the time the destructor returns.
  EXPECT_FALSE(port_accepts_connections(first_port));
}

// True while some process runs with exactly this command line (arguments joined by blanks).
bool process_running(const std::string& command_line) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline;
    // A process can end between the listing and the read, and /proc also has entries that are no
    // processes. A read that throws just moves on to the next entry.
    try {
      cmdline = read_file(entry.path() / "cmdline");
    } catch (const std::exception&) {
      continue;
    }
    // The kernel ends each argument with a NUL, so "sleep\0145022\0" becomes "sleep 145022 ",
    // hence the blank added in the comparison. Comparing the whole line leaves out shells that
    // merely carry the command inside a longer argument.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline == command_line + " ") return true;
  }
  return false;
}

// A session still open when the fixture goes: its remote command must not outlive it.
TEST_F(SshServerTest, OpenSessionsEndWithTheFixture) {
  std::string remote;
  pid_t client = 0;
  {
    SshServer server;
    // The port makes the duration specific to this server: port 45022 gives "sleep 145022". At
    // over 100000 seconds, more than a day, the command cannot end by itself during the test.
    remote = "sleep " + std::to_string(100000 + server.port());
    // With exec the remote shell turns into the sleep, so its command line matches exactly. The
    // client runs in the background with its streams redirected, which leaves the client's pid
    // from $! as the output.
    RunResult started = shell(server.ssh_command() + " " + server.host() + " exec " + remote +
                              " </dev/null >/dev/null 2>&1 & echo $!");
    ASSERT_EQ(started.status, 0) << started.err;
    client = std::stoi(started.out);
    // Waits up to 30 seconds, 3000 steps of 10 ms, and stops as soon as the remote command shows
    // up.
    for (int i = 0; i < 3000 && !process_running(remote); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Without this check a session that never started would satisfy the expectation after the
    // scope.
    ASSERT_TRUE(process_running(remote)) << server.log();
  }
  EXPECT_FALSE(process_running(remote));
  // The client, left to init by its shell, ends once its connection drops; make sure it did.
  for (int i = 0; i < 3000 && kill(client, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Signal 0 sends nothing and only asks whether the pid can be signalled. A client still there
  // after the 30-second wait is killed, without failing the test.
  if (kill(client, 0) == 0) kill(client, SIGKILL);
}

}  // namespace
}  // namespace vantrel::testing
