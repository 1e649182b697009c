/*
 * Checks the listing parser on fixed text, the lookups on live processes, and the proc reader on a
 * made-up directory tree. The live test needs a real /proc and a ps program.
 */
#include "engine/utils/process_name.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace vantrel::engine::utils {
namespace {

TEST(ProcessListingTest, FirstFieldWhenSecondIsTheId) {
  const struct {
    const char* output;
    pid_t pid;
    std::optional<std::string> name;
  } cases[] = {
      {"bash 1234\n", 1234, "bash"},
      {"  sshd    77\n", 77, "sshd"},
      {"vantrel.exe                   4242 Console                    1     12,345 K\r\n", 4242, "vantrel.exe"},
      {"bash 12345\n", 1234, std::nullopt},  // another process
      {"", 1234, std::nullopt},
      {"INFO: No tasks are running which match the specified criteria.\r\n", 9, std::nullopt},
  };
  // The last case has "No" as its second field, so the notice is not taken for a process name.
  for (const auto& c : cases) EXPECT_EQ(parse_process_listing(c.output, c.pid), c.name) << c.output;
}

TEST(ProcessNameTest, NamesOwnProcessAndNothingForMissingOrZombie) {
  std::ifstream comm("/proc/self/comm");
  std::string own;
  std::getline(comm, own);
  // Both ways must agree with the name the kernel reports for this process in comm.
  EXPECT_EQ(get_pid_name(::getpid()), own);
  EXPECT_EQ(get_pid_name_from_ps(::getpid()), own);

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Wait until the child is a zombie (exited but not reaped).
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
  // WNOWAIT left the child unreaped, so its stat file still exists and the state letter alone
  // rules it out. After waitpid below, the entry itself is gone.
  EXPECT_EQ(get_pid_name(child), std::nullopt);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(get_pid_name(child), std::nullopt);
  EXPECT_EQ(get_pid_name_from_ps(child), std::nullopt);
}

TEST(ProcessNameTest, ProcReaderKeepsParenthesesInNames) {
  char tmpl[] = "/tmp/proc_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  ::mkdir((root + "/42").c_str(), 0700);
  {
    // The temporary stream is closed at the end of the statement, so the line is on file before it
    // is read.
    std::ofstream(root + "/42/stat") << "42 (odd (name)) S 1 42 42 0 -1\n";
  }
  EXPECT_EQ(get_pid_name_from_proc(42, root), "odd (name)");
  {
    std::ofstream(root + "/42/stat") << "42 (gone) Z 1 42 42 0 -1\n";
  }
  EXPECT_EQ(get_pid_name_from_proc(42, root), std::nullopt);
  // Process 43 has no directory, so opening its stat file fails.
  EXPECT_EQ(get_pid_name_from_proc(43, root), std::nullopt);
  ::unlink((root + "/42/stat").c_str());
  ::rmdir((root + "/42").c_str());
  ::rmdir(root.c_str());
}

}  // namespace
}  // namespace vantrel::engine::utils
