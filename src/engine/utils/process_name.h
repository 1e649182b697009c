#pragma once
// Name of a running process by its id.
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vantrel::engine::utils {

// The name of the running process pid, or nothing when there is none, or it is dead or a
// zombie. Reads /proc where it exists, else asks `ps` (on Windows `tasklist`).
std::optional<std::string> get_pid_name(pid_t pid);

// The two ways behind get_pid_name, exposed for tests.
std::optional<std::string> get_pid_name_from_proc(pid_t pid, const std::string& proc_root = "/proc");
std::optional<std::string> get_pid_name_from_ps(pid_t pid);

// Reads the output of `ps -p ID -o comm=,pid=` or `tasklist /nh /fi "pid eq ID"`: the first
// white-space separated field when the second equals pid, else nothing.
std::optional<std::string> parse_process_listing(std::string_view output, pid_t pid);

}  // namespace vantrel::engine::utils
