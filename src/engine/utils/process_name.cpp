/*
 * Finds a process's name by its id, from the proc file system or from the output of ps.
 * get_pid_name picks the source, and both readers give nothing for ids of 0 or below and for
 * whatever they cannot read or parse.
 */
#include "engine/utils/process_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

namespace vantrel::engine::utils {

std::optional<std::string> parse_process_listing(std::string_view output, pid_t pid) {
  std::istringstream in{std::string(output)};
  std::string name, id;
  if (!(in >> name >> id)) return std::nullopt;
  // The whole field must match, so "bash 12345" is no answer for 1234.
  if (id != std::to_string(pid)) return std::nullopt;
  return name;
}

std::optional<std::string> get_pid_name_from_proc(pid_t pid, const std::string& proc_root) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in(proc_root + "/" + std::to_string(pid) + "/stat", std::ios::binary);
  if (!in) return std::nullopt;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (comm) state ...": comm may itself hold spaces and parentheses.
  const auto open = stat.find('(');
  // The last parenthesis ends the name. In "42 (odd (name)) S" the outer pair is at 3 and 14, the
  // state at 16, and the 10 bytes from 4 are "odd (name)".
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size())
    return std::nullopt;
  const char state = stat[close + 2];
  // Z is a zombie; X and x are dead.
  if (state == 'Z' || state == 'X' || state == 'x') return std::nullopt;
  return stat.substr(open + 1, close - open - 1);
}

std::optional<std::string> get_pid_name_from_ps(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const std::string id = std::to_string(pid);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, STDERR_FILENO);
    ::execlp("ps", "ps", "-p", id.c_str(), "-o", "comm=,pid=", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The output is read to its end before waitpid; otherwise a child blocked on a full pipe would
  // never exit. The end arrives because the parent has closed its own write end.
  std::string output;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) output.append(buf, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return parse_process_listing(output, pid);
}

std::optional<std::string> get_pid_name(pid_t pid) {
  struct stat st;
  // This asks whether /proc works at all, not whether pid exists, so a missing process there gives
  // nothing without a second try through ps.
  if (::stat("/proc/self/stat", &st) == 0) return get_pid_name_from_proc(pid);
  return get_pid_name_from_ps(pid);
}

}  // namespace vantrel::engine::utils
