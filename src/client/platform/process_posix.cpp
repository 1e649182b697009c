/*
 * Starts, inspects and ends processes through Linux system calls and /proc. Process checks and the
 * descendant search share one parser of the stat file. The starters prepare their arguments before
 * fork; the new process then redirects descriptors 0 to 2, closes the others, clears its signal
 * mask and executes the program. Output takes one of three ways: discarded for a detached process,
 * read from a pipe while the child runs, or collected in scratch files and read after the child
 * has ended. Failed system calls become exceptions built from errno.
 */
#include "client/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

namespace vantrel::platform {

namespace {

// Reads errno at the throw, so a caller that has to close descriptors first saves errno and puts
// it back before calling.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

struct ProcStat {
  std::string name;
  char state;
  pid_t parent;
};

// Name, state and parent of a process from /proc, or nullopt when it is gone.
std::optional<ProcStat> proc_stat(pid_t pid) {
  // A file that cannot be opened gives an empty string, which has no parenthesis and so ends as
  // nullopt below.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto open = stat.find('(');
  // The name may itself hold spaces and parentheses, so it runs from the first "(" to the last
  // ")": "7 (a) b) S 1" gives the name "a) b", state S and parent 1.
  auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat result{stat.substr(open + 1, close - open - 1), 0, 0};
  std::istringstream rest(stat.substr(close + 1));
  if (!(rest >> result.state >> result.parent)) return std::nullopt;
  return result;
}

// Closes every descriptor from 3 up, in a child between fork and exec.
void close_other_descriptors() {
#ifdef SYS_close_range
  // One call closes the whole range; when the kernel refuses it, the loop below does the same work
  // one by one.
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  // sysconf gives -1 when there is no fixed limit; 1024 is used then.
  long max = sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (max > 0 ? max : 1024); ++fd) ::close(fd);
}

// The pointers lead into the strings of `args`, which must stay alive and unchanged until exec.
// The null at the end is how exec finds the end of the list.
std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// An unnamed file in the temporary folder, closed at scope end. Used for a child's input and
// output: a file never fills up or blocks, so no pipe has to be served while the child runs.
class ScratchFile {
 public:
  ScratchFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-run-XXXXXX").string();
    // mkostemp writes the chosen name over the X characters, so the pattern must be writable; it
    // is then the name to unlink.
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) fail("cannot make a temporary file in " + pattern);
    ::unlink(pattern.c_str());
  }
  ~ScratchFile() { ::close(fd_); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  int fd() const { return fd_; }

  void write_all(const std::string& data) {
    for (size_t done = 0; done < data.size();) {
      // pwrite leaves the file position at 0, so a child that gets this descriptor as standard
      // input reads from the first byte.
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("cannot write a temporary file");
      done += static_cast<size_t>(n);
    }
  }

  std::string read_all() const {
    std::string data;
    char chunk[8192];
    for (;;) {
      // The offset is given explicitly because the child's writes have moved the position it
      // shares with this descriptor.
      ssize_t n = ::pread(fd_, chunk, sizeof chunk, static_cast<off_t>(data.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot read a temporary file");
      if (n == 0) return data;
      data.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace

bool process_exists(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and just checks the id. EPERM means that the process exists but may
  // not be signalled by this user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto stat = proc_stat(pid);
  // Without a readable stat entry the answer of kill stands.
  return !stat || (stat->state != 'Z' && stat->state != 'X');
}

std::vector<ProcessInfo> descendants(pid_t pid) {
  std::map<pid_t, std::vector<ProcessInfo>> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t child = static_cast<pid_t>(std::stol(name));
    if (auto stat = proc_stat(child)) children[stat->parent].push_back({child, stat->name});
  }
  std::vector<ProcessInfo> result;
  std::vector<pid_t> pending{pid};
  // A breadth-first walk; `pending` grows inside the loop, hence the index instead of an iterator.
  // If 10 has children 11 and 12, and 11 has child 13, the result is 11, 12, 13.
  for (size_t i = 0; i < pending.size(); ++i) {
    for (const ProcessInfo& child : children[pending[i]]) {
      result.push_back(child);
      pending.push_back(child.pid);
    }
  }
  return result;
}

void terminate_process(pid_t pid) {
  if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) fail("cannot terminate process " + std::to_string(pid));
}

pid_t spawn_detached(const std::vector<std::string>& argv_in) {
  std::vector<std::string> args = argv_in;
  std::vector<char*> argv = c_argv(args);
  // Started through an intermediate child that ends at once, so that the new process is
  // nobody's child here and never lingers as a zombie; its id comes back through a pipe.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("cannot make a pipe for " + args.front());
  pid_t middle = ::fork();
  if (middle < 0) {
    int saved = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = saved;
    fail("cannot start " + args.front());
  }
  if (middle == 0) {
    ::setsid();
    // The second fork comes after setsid, so the final process belongs to the new session without
    // leading it and cannot gain a controlling terminal by opening one.
    pid_t pid = ::fork();
    if (pid != 0) {
      // A failed fork sends -1 through the pipe, which the caller's check for a positive id turns
      // into an exception. A failed exec is not reported this way: the id is returned and that
      // process ends with 127.
      [[maybe_unused]] auto ignored = ::write(fds[1], &pid, sizeof pid);
      ::_exit(pid > 0 ? 0 : 1);
    }
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    // Must follow the dup2 calls, as it also closes the descriptors they copied from.
    close_other_descriptors();
    // A signal mask survives exec, so signals blocked in the calling thread would stay blocked in
    // the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  pid_t pid = -1;
  ssize_t n;
  do n = ::read(fds[0], &pid, sizeof pid);
  while (n < 0 && errno == EINTR);
  int saved = errno;
  ::close(fds[0]);
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  // When read itself succeeded but brought too few bytes or no valid id, errno says nothing about
  // the cause; EAGAIN, a usual error of fork, is reported instead.
  errno = n < 0 ? saved : EAGAIN;
  if (n != static_cast<ssize_t>(sizeof pid) || pid <= 0) fail("cannot start " + args.front());
  return pid;
}

// The destructor does not run when a constructor throws, so each failure path closes by hand what
// was opened before it.
ChildProcess::ChildProcess(const std::vector<std::string>& argv_in) {
  std::vector<std::string> args = argv_in;
  std::vector<char*> argv = c_argv(args);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("cannot make a pipe for " + args.front());
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) {
    int saved = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = saved;
    fail("cannot open /dev/null");
  }
  // Taken before fork so that the child can tell whether its parent ended before the death signal
  // was set up; that signal would then not come.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int saved = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(null_fd);
    errno = saved;
    fail("cannot start " + args.front());
  }
  if (pid == 0) {
    // The child ends with the thread that started it, also when that dies without unwinding.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(null_fd, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    close_other_descriptors();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    // Standard error is the pipe by now, so this text reaches the caller as a line from read_line.
    const char message[] = "cannot execute the program\n";
    [[maybe_unused]] auto ignored = ::write(2, message, sizeof message - 1);
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(null_fd);
  // The parent's copy of the write end is closed by now; if it stayed open, read_line would wait
  // forever instead of seeing the end of the output.
  pid_ = pid;
  fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (fd_ >= 0) ::close(fd_);
  // After wait() the id is -1, so a number that the system may have given to another process is
  // not signalled. SIGKILL cannot be ignored, so the waitpid below does not hang on a stubborn
  // child.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// Unread output starts at `start_` in `buffer_`. With "a\nb\nc" buffered, two calls return "a" and
// "b" by moving `start_` to 2 and 4; the third moves "c" to the front and reads on until a newline
// or the end.
bool ChildProcess::read_line(std::string& line) {
  for (;;) {
    auto newline = buffer_.find('\n', start_);
    if (newline != std::string::npos) {
      line.assign(buffer_, start_, newline - start_);
      start_ = newline + 1;
      return true;
    }
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    // A last line without a newline is still returned once. The swap leaves the caller's old text
    // in the buffer, so it is cleared, and the next call returns false.
    if (eof_) {
      if (buffer_.empty()) return false;
      line.swap(buffer_);
      buffer_.clear();
      return true;
    }
    char chunk[8192];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read the output of process " + std::to_string(pid_));
    }
    if (n == 0)
      eof_ = true;
    else
      buffer_.append(chunk, static_cast<size_t>(n));
  }
}

CommandResult run_command(const std::vector<std::string>& argv_in, const std::string& input, ErrorStream errors) {
  std::vector<std::string> args = argv_in;
  std::vector<char*> argv = c_argv(args);
  ScratchFile in, out;
  std::optional<ScratchFile> err;
  if (errors == ErrorStream::separate) err.emplace();
  in.write_all(input);
  // When merged, descriptors 1 and 2 share one file position, so the two streams follow each other
  // in the order written and do not overwrite each other.
  const int err_fd = err ? err->fd() : out.fd();
  // Built before fork, because allocating in the child could block on a lock that another thread
  // held at that moment.
  const std::string cannot_execute = "cannot execute " + args.front() + "\n";
  pid_t pid = ::fork();
  if (pid < 0) fail("cannot start " + args.front());
  if (pid == 0) {
    ::dup2(in.fd(), 0);
    ::dup2(out.fd(), 1);
    ::dup2(err_fd, 2);
    close_other_descriptors();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(argv[0], argv.data());
    [[maybe_unused]] auto ignored = ::write(2, cannot_execute.data(), cannot_execute.size());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("cannot wait for " + args.front());
  }
  CommandResult result;
  // Exit status 3 gives 3; an end by SIGTERM, signal 15, gives 143.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.output = out.read_all();
  if (err) result.errors = err->read_all();
  return result;
}

// Call it once, after read_line has returned false: a child blocked on a full pipe that nobody
// reads would not end, and this would wait with it.
int ChildProcess::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) fail("cannot wait for process " + std::to_string(pid_));
  }
  // Tells the destructor that the child is already reaped.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vantrel::platform
