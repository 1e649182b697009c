#pragma once
// For tests: a child process that takes the repository lock and holds it until it is
// stopped (a lock belongs to a process, so another process must hold it), and reading a file
// without opening it in this process (closing any descriptor of a locked file would drop
// this process's lock).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "engine/repo/shadow.h"
#include "process.h"

namespace vantrel::engine::repo::testing {

class LockHolder {
 public:
  LockHolder(const std::string& lock_file, bool exclusive) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      RepoShadow::reset();
      const auto taken = RepoShadow::lock(RPath(nullptr, lock_file), exclusive);
      const char c = taken && *taken ? '1' : '0';
      (void)!::write(ready[1], &c, 1);
      if (c != '1') ::_exit(0);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    held_ = c == '1';
    if (!held_) stop();
  }
  ~LockHolder() { stop(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Kills the holder (SIGKILL: it leaves as a crashed session would).
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

inline std::string read_from_outside(const std::string& path) {
  return vantrel::testing::run_program("/bin/cat", {path}).out;
}

}  // namespace vantrel::engine::repo::testing
