#pragma once
// launchd job control for MacScheduler: the job's property-list file and the `launchctl`
// command. Plain POSIX code, built on every system so that it is tested everywhere.

#include <string>
#include <vector>

namespace vantrel::platform::launchd {

// A job that launchd starts every `start_interval` seconds.
struct Job {
  std::string label;
  std::vector<std::string> program_arguments;
  int start_interval;
};

// The job as an XML property list with the keys Label, ProgramArguments and StartInterval.
// Throws std::invalid_argument for a text that XML cannot hold (control characters).
std::string to_plist(const Job& job);

// Writes the job's property list to `path` (mode 0644), replacing any file there: written to
// a temporary file beside it, then renamed. Throws SchedulerError when that fails.
void write_plist(const std::string& path, const Job& job);

// Runs `launchctl` (found on PATH) with `args`; a non-zero exit status throws SchedulerError
// with that status and the command's standard output and error. An argument holding a NUL
// byte is refused (std::invalid_argument) before anything runs.
void launchctl(const std::vector<std::string>& args);

// Whether launchd has a job with `label` loaded. launchd is asked through
// `launchctl list <label>`, which succeeds only for a loaded job; launchctl missing or failing
// counts as not loaded.
bool is_loaded(const std::string& label);

}  // namespace vantrel::platform::launchd
