/*
 * Checks the built command lines element by element against fixed environments, so the Linux and
 * the Windows forms are both covered on whatever system runs the tests. The Linux backup is
 * compared as a whole vector, and the other actions mostly by the parts that differ. The Windows
 * test starts one step earlier, from ungrouped patterns, and builds one command for each root that
 * group_by_roots returns.
 */
#include "client/core/engine_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantrel::core {
namespace {

using platform::Os;
using platform::Platform;

// accept_host_key stays false here, so a test that wants the host-key option must set it. On the
// Linux side only known_hosts holds a blank, which shows quoted and unquoted paths side by side in
// one schema.
RunEnvironment environment(Os os) {
  RunEnvironment env;
  env.platform = Platform{os, false};
  if (os == Os::windows) {
    env.executable = "C:\\Program Files\\Vantrel\\vantrelw.exe";
    env.ssh = "C:\\Program Files\\Vantrel\\ssh.exe";
    env.private_key = "C:\\Users\\Jo Doe\\AppData\\Local\\vantrel\\id_rsa";
    env.known_hosts = "C:\\Users\\Jo Doe\\AppData\\Local\\vantrel\\known_hosts";
    env.short_path = [](const std::string& p) { return "SHORT(" + p.substr(p.rfind('\\') + 1) + ")"; };
  } else {
    env.executable = "/usr/bin/vantrel";
    env.ssh = "/usr/bin/ssh";
    env.private_key = "/home/u/.config/vantrel/id_rsa";
    env.known_hosts = "/home/u/My Config/known_hosts";
  }
  env.user_agent = "vantrel/1.0 tarnwick/2.0 (Linux 6.1 x86_64)";
  return env;
}

TEST(EngineCommandTest, LinuxBackupCommand) {
  RunEnvironment env = environment(Os::linux);
  RootPatterns root{"/", {Pattern(false, "**/*.tmp"), Pattern(true, "/home/u/Documents")}};
  auto argv = tarnwick_command(env, RemoteHost::parse("backup.example.com:2222"), "laptop", EngineAction::backup,
                               backup_arguments(root, env.platform), root.root);
  EXPECT_THAT(argv, ::testing::ElementsAre(
                        "/usr/bin/vantrel", "tarnwick", "-v", "5", "--remote-schema",
                        "/usr/bin/ssh -oBatchMode=yes -oPreferredAuthentications=publickey -p 2222 "
                        "-oUserKnownHostsFile='/home/u/My\\ Config/known_hosts' -oIdentitiesOnly=yes "
                        "-i /home/u/.config/vantrel/id_rsa %s 'vantrel/1.0 tarnwick/2.0 (Linux 6.1 x86_64)'",
                        "backup", "--exclude-sockets", "--no-compression", "--exclude", "**/*.tmp", "--include",
                        "/home/u/Documents", "--exclude", "/**", "/", "vantrel@backup.example.com::laptop/"));
  EXPECT_EQ(command_text({"a b", "*.x", "c?", "plain"}), "\"a b\" \"*.x\" \"c?\" plain");
}

TEST(EngineCommandTest, RestoreTestAndListCommands) {
  RunEnvironment env = environment(Os::linux);
  env.accept_host_key = true;
  auto restore = tarnwick_command(env, RemoteHost::parse("h"), "r", EngineAction::restore, {"--at", "now"},
                                  "/home/u/Documents");
  // "--force" belongs before the action name and the extra arguments after it. The matched
  // fragment also shows that, without a port, the known-hosts option directly follows the host-key
  // option.
  EXPECT_THAT(restore, ::testing::ElementsAre("/usr/bin/vantrel", "tarnwick", "-v", "5", "--remote-schema",
                                              ::testing::HasSubstr(" -oStrictHostKeyChecking=no -oUserKnown"),
                                              "--force", "restore", "--at", "now",
                                              "vantrel@h::r/home/u/Documents", "/home/u/Documents"));
  // Index 5 is the schema, after the executable, "tarnwick", "-v", "5" and "--remote-schema".
  EXPECT_THAT(restore[5], ::testing::Not(::testing::HasSubstr(" -p ")));
  auto test = tarnwick_command(env, RemoteHost::parse("h:22"), "r", EngineAction::test, {}, "");
  // The port goes into the schema only, and neither the repository "r" nor a path appears in the
  // location of a test.
  EXPECT_EQ(test.back(), "vantrel@h::.");
  EXPECT_EQ(test[test.size() - 2], "test");
  auto list = tarnwick_command(env, RemoteHost::parse("h"), "r", EngineAction::list, {"increments", "--size"}, "/");
  // Skips the six leading elements up to and including the schema, leaving what is specific to
  // listing.
  EXPECT_THAT(std::vector<std::string>(list.begin() + 6, list.end()),
              ::testing::ElementsAre("--parsable-output", "list", "increments", "--size", "vantrel@h::r/"));
}

TEST(EngineCommandTest, WindowsFormsOneRunPerDrive) {
  RunEnvironment env = environment(Os::windows);
  Patterns patterns;
  // The two includes lie on different drives and are written with different separators; the
  // exclude names no drive and is expected in both runs.
  patterns.extend({Pattern(true, "C:\\Users\\u\\Documents"), Pattern(true, "D:/Data"), Pattern(false, "**/Thumbs.db")});
  const struct {
    const char* root;
    const char* location;
  } expected[] = {{"C:/", "vantrel@h::laptop/C/"}, {"D:/", "vantrel@h::laptop/D/"}};
  auto roots = patterns.group_by_roots(env.platform);
  // Has to stop the test on a mismatch, because the loop uses the index of roots to read the two
  // entries of expected.
  ASSERT_EQ(roots.size(), 2u);
  for (size_t i = 0; i < roots.size(); ++i) {
    auto argv = tarnwick_command(env, RemoteHost::parse("h"), "laptop", EngineAction::backup,
                                 backup_arguments(roots[i], env.platform), roots[i].root);
    EXPECT_EQ(argv[0], env.executable);
    EXPECT_EQ(argv[5],
              "SHORT(ssh.exe) -oBatchMode=yes -oPreferredAuthentications=publickey "
              "-oUserKnownHostsFile=SHORT(known_hosts) -oIdentitiesOnly=yes -i SHORT(id_rsa) %s "
              "'vantrel/1.0 tarnwick/2.0 (Linux 6.1 x86_64)'");
    // Index 6 is the action name, so the four Windows options occupy indexes 7 to 10.
    EXPECT_THAT(std::vector<std::string>(argv.begin() + 7, argv.begin() + 11),
                ::testing::ElementsAre("--no-hard-links", "--exclude-symbolic-links", "--create-full-path",
                                       "--no-compression"));
    // Counted from the end because the number of patterns before it may vary: the last four are
    // "--exclude", the root with "**", the local root and the remote location.
    EXPECT_EQ(argv[argv.size() - 4], "--exclude");
    EXPECT_EQ(argv[argv.size() - 3], std::string(expected[i].root) + "**");
    EXPECT_EQ(argv[argv.size() - 2], expected[i].root);
    EXPECT_EQ(argv.back(), expected[i].location);
    EXPECT_THAT(argv, ::testing::Contains("**/Thumbs.db"));
  }
  EXPECT_EQ(remote_location("h", "r", "C:/Users/u/Documents", env.platform), "vantrel@h::r/C/Users/u/Documents");
}

}  // namespace
}  // namespace vantrel::core
