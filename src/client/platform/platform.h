#pragma once
// The client's only place that knows which operating system it runs on: flags, the
// client's folders, program lookup, key generation, version strings and user agent.
//
// Rules that differ by system take a `Platform` argument that defaults to the running
// one, so that the Windows and macOS rules are exercised on Linux too.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::platform {

enum class Os { windows, mac, linux, other_posix };

// Everything a folder query depends on besides the environment.
struct Platform {
  Os os;
  bool is_admin;
  static Platform current();
};

extern const bool IS_WINDOWS;
extern const bool IS_LINUX;
extern const bool IS_MAC;
extern const bool IS_ADMIN;

bool get_is_admin();

// Raised when a program is not found on the search path; what() is the searched name.
class FileNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised when ssh-keygen exits non-zero; carries the exit status.
class ProcessError : public std::runtime_error {
 public:
  ProcessError(const std::string& what, int status) : std::runtime_error(what), status(status) {}
  int status;
};

// Folder queries: evaluated on every call (environment read each time); the config,
// data and log folders are created (mode 0750) when missing, permission errors ignored.
std::string get_home(const Platform& p = Platform::current());
std::string get_local_appdata(const Platform& p = Platform::current());
std::string get_config_home(const Platform& p = Platform::current());
std::string get_data_home(const Platform& p = Platform::current());
std::string get_log_path(const Platform& p = Platform::current());
std::string get_log_file(const Platform& p = Platform::current());
std::string get_temp();

// The same folder rules without creating anything (the queries above create their folder,
// but only when `p` is of the running system's family: a Windows path is never made on a
// POSIX system and the reverse).
std::string config_home_rule(const Platform& p = Platform::current());
std::string data_home_rule(const Platform& p = Platform::current());
std::string log_path_rule(const Platform& p = Platform::current());
// Creates `path` (mode 0750, subject to the umask) with its missing parents (default mode);
// every error is ignored, so a later access reports it.
void make_folder(const std::string& path);

std::string get_default_repository_name();

// Version strings fixed at build time; the client's is "DEV" when none was recorded.
std::string get_vantrel_version();
std::string get_tarnwick_version();
// "vantrel/<ver> tarnwick/<ver> (<system> <release> <machine>)"
std::string get_user_agent();

// Program lookup on the search path (PATH with the running executable's folder in front).
std::vector<std::string> search_path(const Platform& p = Platform::current());
std::string find_program(const std::string& name, const Platform& p = Platform::current());
std::string get_ssh();
std::string get_ssh_keygen();
std::string get_vantrel_exe();
// Absolute path of the running executable, and the folder holding it.
std::string get_executable_path();
std::string get_executable_dir();

// Makes a new RSA key pair and moves it to the given paths (old files replaced only on success).
void ssh_keygen(const std::string& public_key_path, const std::string& private_key_path, int length = 2048);

}  // namespace vantrel::platform
