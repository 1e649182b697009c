#pragma once
// Helpers shared by the engine's tests: the local time zone and the process-wide settings
// are changed for one test and put back afterwards; indexes from text; the test binary's
// own path (to start it again as the other process of a two-process test).
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/globals.h"

namespace vantrel::engine::testing {

// "a/b" -> {"a", "b"}; "" -> the root.
inline std::vector<std::string> ix(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The path of the running executable.
inline std::string self_path() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("/proc/self/exe");
}

// Runs check as the unprivileged user nobody when the test runs as root (in a child
// process, after handing dir over to that user), else directly; answers check's result, or
// 100 and above when the child could not become that user. Permission cases run this way,
// since the super-user passes every permission check.
inline int as_unprivileged(const std::string& dir, const std::function<int()>& check) {
  if (::geteuid() != 0) return check();
  if (::chown(dir.c_str(), 65534, 65534) != 0) return 100;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(101);
    globals().super_user = false;
    ::_exit(check());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

// Sets TZ for its lifetime.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// Restores the process-wide settings when it goes.
class ScopedGlobals {
 public:
  ScopedGlobals() : saved_(globals()) {}
  ~ScopedGlobals() {
    globals() = saved_;
    set_remote_caller(nullptr);
  }
  ScopedGlobals(const ScopedGlobals&) = delete;
  ScopedGlobals& operator=(const ScopedGlobals&) = delete;

 private:
  Globals saved_;
};

}  // namespace vantrel::engine::testing
