#pragma once
// Processes as the controller needs them: existence by id, descendants with their names,
// termination, a detached start, and a child whose merged output is read line by line.
// Failures of the system calls are std::system_error.

#include <sys/types.h>

#include <string>
#include <vector>

namespace vantrel::platform {

// True when a process with this id runs (a zombie does not count).
bool process_exists(pid_t pid);

struct ProcessInfo {
  pid_t pid;
  std::string name;  // the program name the system shows for it
};

// Every process below `pid`, at any depth, parents before their children.
std::vector<ProcessInfo> descendants(pid_t pid);

// Asks the process to terminate (SIGTERM). A process that is already gone is not an error.
void terminate_process(pid_t pid);

// Starts `argv` (argv[0] a path) in a new session with standard input, output and error on
// the null device and no other descriptor inherited; does not wait. Returns its id.
pid_t spawn_detached(const std::vector<std::string>& argv);

// A child running `argv` (argv[0] a path) with standard input on the null device and its
// standard output and error merged into one pipe. The child is sent SIGTERM when the thread
// that started it ends first. Not copyable; the destructor kills and reaps a child that was
// not waited for.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of output without its line end; false at the end of the output.
  bool read_line(std::string& line);
  // Waits for the child: its exit status, or 128 + the signal that ended it.
  int wait();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
  size_t start_ = 0;
  bool eof_ = false;
};

// Where a command's standard error goes: into the same text as its output, or apart.
enum class ErrorStream { merged, separate };

struct CommandResult {
  int status;          // exit status, or 128 + the signal that ended it
  std::string output;  // standard output (with standard error when merged)
  std::string errors;  // standard error when kept apart; empty when merged
};

// Runs `argv` to its end and returns what it wrote. argv[0] without a slash is looked up on
// PATH. `input` is its standard input; no other descriptor is inherited. A program that
// cannot be executed ends with status 127 and says so on its standard error.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = {},
                          ErrorStream errors = ErrorStream::merged);

}  // namespace vantrel::platform
