// The engine's connection test through a real sshd on 127.0.0.1: `vantrel tarnwick test`
// starts the engine under test on the "remote" side over ssh, as the client does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "sshd.h"

namespace vantrel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the engine against a temporary sshd and checks three things: its exit status, its messages
// and the command lines the server received. Each test gets a fresh temporary directory and starts
// its own server, whose schema string tells the engine how to reach it. Paths are turned into
// remote locations on that host, so both ends work on the same local files and results can be read
// straight from disk. Without a usable sshd the tests are skipped before their bodies run.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string reason = SshServer::unavailable_reason(); !reason.empty())
      GTEST_SKIP() << "no sshd on this machine: " << reason;
    std::filesystem::create_directories(dir_ / "repo");
  }

  // The program name goes in front of the arguments because they are passed as a full argv. HOME
  // points into the temporary directory to keep the user's own settings out, and the wide COLUMNS
  // leaves room for long messages that the tests match as unbroken phrases.
  RunResult engine(std::vector<std::string> args) {
    args.insert(args.begin(), "tarnwick");
    RunOptions options;
    options.cwd = dir_.path();
    options.env.emplace("HOME", dir_.path());
    options.env.emplace("TARNWICK_VERBOSITY", std::nullopt);
    options.env.emplace("COLUMNS", "300");
    return run_program(vantrel_binary(), args, options);
  }

  std::string location(const std::string& path) const { return std::string(HOST_ALIAS) + "::" + path; }

  TempDir dir_;
};

TEST_F(RemoteTest, TestsAServerReachedThroughEitherSchemaForm) {
  SshServer server;
  for (auto placeholder : {SchemaPlaceholder::percent_s, SchemaPlaceholder::braces}) {
    const std::string schema = server.remote_schema(placeholder);
    RunResult r = engine({"--remote-schema", schema, "test", location(dir_ / "repo")});
    EXPECT_EQ(r.status, 0) << r.err << server.log();
    std::string command = schema;
    const std::string mark = placeholder == SchemaPlaceholder::braces ? "{h}" : "%s";
    // Builds the command the engine should announce by putting the host alias in place of the
    // placeholder. The schema has to contain the mark: with no match, find returns npos and
    // replace throws.
    command.replace(command.find(mark), mark.size(), HOST_ALIAS);
    EXPECT_EQ(r.out, "Testing server started by:  " + command + "\n- Server OK\n");
  }
  // Checked after the loop, so it covers both runs: the placeholder form must make no difference
  // to what reaches the server.
  EXPECT_THAT(server.received_commands(), ::testing::Each(std::string("tarnwick server")));
}

// Without --remote-schema the engine starts its peer with `ssh` and the current form of the
// server command, at either API level: no warning about a deprecated command line.
TEST_F(RemoteTest, DefaultSchemaStartsTheServerInItsCurrentForm) {
  SshServer server;
  const std::string bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  write_file(bin + "/ssh", "#!/bin/sh\nexec " + server.ssh_wrapper() + " -i " + server.client_key() + " \"$@\"\n");
  ::chmod((bin + "/ssh").c_str(), 0755);
  for (const char* api : {"200", "201"}) {
    RunOptions options;
    options.cwd = dir_.path();
    // Putting bin first in PATH makes a plain `ssh` resolve to the script above. The rest of PATH
    // stays for the other programs needed.
    options.env = {{"HOME", dir_.path()},
                   {"TARNWICK_VERBOSITY", std::nullopt},
                   {"PATH", bin + ":" + std::getenv("PATH")}};
    RunResult r = run_program(vantrel_binary(), {"tarnwick", "--api-version", api, "test", location(dir_ / "repo")}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err << server.log();
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("deprecated"))) << api;
  }
  EXPECT_THAT(server.received_commands(), ::testing::Each(std::string("tarnwick --terminal-verbosity 3 server")));
}

TEST_F(RemoteTest, TestsTwoServersAtOnce) {
  SshServer server;
  RunResult r = engine({"-v", "5", "--remote-schema", server.remote_schema(), "test", location(dir_ / "repo"),
                        location(dir_.path())});
  EXPECT_EQ(r.status, 0) << r.err;
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    // Each search starts one character after the previous match, and npos ends the loop.
    for (auto pos = r.out.find(what); pos != std::string::npos; pos = r.out.find(what, pos + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Testing server started by:  "), 2u);
  EXPECT_EQ(count("- Server OK\n"), 2u);
  EXPECT_THAT(r.out, HasSubstr("API version agreed to be 200 with command"));
  EXPECT_THAT(r.out, HasSubstr("API version agreed to be actual 200 with command"));
  // One connection for each location, even though both name the same host.
  EXPECT_EQ(server.received_commands().size(), 2u);
}

TEST_F(RemoteTest, ServerThatIsNotThere) {
  SshServer server;
  // Nothing listens on port 1 of 127.0.0.1: ssh fails and says so on standard error.
  const std::string schema = server.ssh_command() + " -o Port=1 %s tarnwick server";
  RunResult r = engine({"--remote-schema", schema, "test", location("/x")});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Connection refused"));
  EXPECT_THAT(r.err, HasSubstr("Couldn't start up the remote connection by executing"));
  EXPECT_THAT(r.err, HasSubstr("installed in the PATH on the remote system."));
  EXPECT_THAT(r.err, HasSubstr("Location '" + location("/x") + "' couldn't be connected."));
  EXPECT_THAT(r.err, HasSubstr("Action test failed on step connect"));
  EXPECT_THAT(r.out, Not(HasSubstr("Server OK")));

  // With one reachable server, that one is tested and the exit code warns about the other.
  RunResult mixed = engine({"--remote-schema", schema, "test", location("/x"), location("/y")});
  // The schema applies to both locations, so neither can be reached and the status is 1. The next
  // run reaches one of its two and gets 2.
  EXPECT_EQ(mixed.status, 1);
  const std::string good = server.remote_schema();
  // The user name before the host makes only this login fail; the first location uses the same
  // schema and connects.
  RunResult partly = engine({"--remote-schema", good, "test", location(dir_ / "repo"), "nosuchuser@" + location("/y")});
  EXPECT_EQ(partly.status, 2) << partly.err;
  EXPECT_THAT(partly.out, HasSubstr("- Server OK"));
  EXPECT_THAT(partly.err, HasSubstr("Location 'nosuchuser@" + location("/y") + "' couldn't be connected."));
}

TEST_F(RemoteTest, LoginShellGreetingIsReported) {
  SshServer server({.banner = GREETING_BANNER});
  RunResult r = engine({"--remote-schema", server.remote_schema(), "test", location(dir_ / "repo")});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Integer overflow while attempting to establish the"));
  EXPECT_THAT(r.err, HasSubstr("Please make sure that nothing is printed (e.g., by your login shell) when this"));
  EXPECT_THAT(r.err, HasSubstr("which should only print out the text: tarnwick <version>"));
}

TEST_F(RemoteTest, ListingOutsideARestrictedServerFails) {
  std::filesystem::create_directories(dir_ / "other");
  // sshd runs a forced command whatever the client asks for, so the restriction holds although the
  // client's schema is the ordinary one.
  SshServer server({.forced_command = "tarnwick server --restrict-path '" + (dir_ / "repo") +
                                      "' --restrict-mode read-only"});
  const std::string schema = server.remote_schema();
  RunResult inside = engine({"--remote-schema", schema, "test", location(dir_ / "repo")});
  // The control case: the same server and schema succeed inside the path, which ties the failure
  // below to the location alone.
  EXPECT_EQ(inside.status, 0) << inside.err;
  RunResult outside = engine({"--remote-schema", schema, "test", location(dir_ / "other")});
  EXPECT_EQ(outside.status, 1);
  EXPECT_THAT(outside.err, HasSubstr("WARNING: Security Violation due to normalized path '" + (dir_ / "other") +
                                     "' not within restricted path"));
  EXPECT_THAT(outside.err, HasSubstr("Location '" + location(dir_ / "other") + "' couldn't be connected."));
  EXPECT_THAT(outside.err, Not(HasSubstr("Traceback")));
}

// A server restricted to a repository in each mode serves what its mode is for, and refuses the
// rest with a security violation, never a trace: update-only takes the next backups but gives
// nothing back; read-only gives restores and listings but takes no backup; read-write does
// everything.
TEST_F(RemoteTest, EachRestrictModeServesWhatItIsFor) {
  std::filesystem::create_directories(dir_ / "src");
  struct Step {
    const char* what;
    std::vector<std::string> args;  // {} stands for the repository's remote location
  };
  // The order matters: both backups come before the steps that read. Their times are one and two
  // days after the first session at 1600000000 (1600000000 + 86400 = 1600086400), so the restore
  // asks for a state older than either.
  const std::vector<Step> steps = {
      {"backup", {"--current-time", "1600086400", "backup", dir_ / "src", "{}"}},
      {"next backup", {"--current-time", "1600172800", "backup", dir_ / "src", "{}"}},
      {"restore", {"restore", "--at", "1600000000", "{}", dir_ / "out"}},
      {"list increments", {"list", "increments", "{}"}},
      {"list files", {"list", "files", "--at", "1600000000", "{}"}},
      {"verify", {"verify", "{}"}},
  };
  // The exit status of each step: 1 for a refusal. A restore from a read-only repository
  // warns (2) that it could not write its log there.
  struct Mode {
    const char* name;
    // Matched to steps by index, so it needs one entry per step. For read-only, {1, 1, 2, 0, 0, 0}
    // means both backups are refused, the restore warns, and the listings and verify succeed.
    std::vector<int> status;
  };
  const std::vector<Mode> modes = {
      {"update-only", {0, 0, 1, 1, 1, 1}},
      {"read-only", {1, 1, 2, 0, 0, 0}},
      {"read-write", {0, 0, 0, 0, 0, 0}},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    const std::string repo = dir_ / (std::string("repo-") + mode.name);
    // The modes share this restore target, and a restore without --force refuses one that isn't
    // empty.
    std::filesystem::remove_all(dir_ / "out");
    write_file(dir_ / "src/a", "first");
    // The first session is made locally, outside any restriction, so even the read-only repository
    // has something to restore.
    RunResult made = engine({"--current-time", "1600000000", "backup", dir_ / "src", repo});
    ASSERT_EQ(made.status, 0) << made.err;
    // The restriction is fixed when the server starts, so each mode needs its own server.
    SshServer server(
        {.forced_command = "tarnwick server --restrict-path '" + repo + "' --restrict-mode " + mode.name});
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(steps[i].what);
      std::vector<std::string> args = {"--remote-schema", server.remote_schema()};
      for (const std::string& a : steps[i].args) args.push_back(a == "{}" ? location(repo) : a);
      // Gives each backup new content of a different length: "first" is 5 bytes, "backup" 6 and
      // "next backup" 11. Later steps change only the source, not the repository.
      write_file(dir_ / "src/a", steps[i].what);
      RunResult r = engine(args);
      EXPECT_THAT(r.err, Not(HasSubstr("Traceback")));
      EXPECT_EQ(r.status, mode.status[i]) << r.err << server.log();
      if (mode.status[i] == 1) {
        EXPECT_THAT(r.err, HasSubstr("Security Violation"));
      } else if (mode.status[i] == 2) {
        EXPECT_THAT(r.err, HasSubstr("Unable to open logfile"));
      }
    }
    // The mirror holds the newest accepted backup as a plain file. That is the second step's text
    // where backups are allowed, and otherwise still the local session's.
    EXPECT_EQ(read_file(repo + "/a"), mode.status[0] == 0 ? "next backup" : "first");
    // Index 2 is the restore. Statuses 0 and 2 both leave a restored file, which must hold the
    // first session's text even after two later backups.
    if (mode.status[2] != 1) {
      EXPECT_EQ(read_file(dir_ / "out/a"), "first");
    }
  }
}

}  // namespace
}  // namespace vantrel::testing
