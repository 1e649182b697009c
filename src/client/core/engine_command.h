#pragma once
// The command line of one engine run of the controller: the client's own executable with
// `tarnwick`, the remote schema that reaches the server's `vantrel` account over SSH, the
// action, its extra arguments and its locations.
//
// Everything here is a pure function of the settings and of a RunEnvironment, so that the
// Windows forms are built and tested on any system.

#include <functional>
#include <string>
#include <vector>

#include "client/core/patterns.h"
#include "client/platform/platform.h"

namespace vantrel::core {

// The account that runs the engine on every server.
inline constexpr const char* REMOTE_USER = "vantrel";

// What a run's command line depends on besides the settings.
struct RunEnvironment {
  platform::Platform platform;
  std::string executable;   // the client's own executable
  std::string ssh;          // the SSH client
  std::string private_key;  // id_rsa of the configuration folder
  std::string known_hosts;  // known_hosts of the configuration folder
  std::string user_agent;   // sent as the remote command
  bool accept_host_key = false;  // VANTREL_ACCEPT_HOST_KEY is "true", "1" or "True"
  // The short (8.3) name of a Windows path; unused elsewhere.
  std::function<std::string(const std::string&)> short_path = [](const std::string& p) { return p; };

  // The running system's environment for the given key and known-hosts files (looks the
  // client's executable and the SSH client up: platform::FileNotFoundError when missing).
  static RunEnvironment current(const std::string& private_key, const std::string& known_hosts);
};

// The SSH endpoint of the `remotehost` setting: a host, optionally ":" and a port.
struct RemoteHost {
  std::string host;
  std::string port;  // empty: the SSH client's default
  static RemoteHost parse(const std::string& remotehost);
};

// A path for the schema: unchanged without a blank; on Windows its short name, elsewhere
// between single quotes.
std::string escape_path(const std::string& path, const RunEnvironment& env);

// The `--remote-schema` value: the SSH client with batch options, host-key acceptance,
// port, known hosts, identity and "%s" for the host, then the user agent as remote command.
std::string remote_schema(const RunEnvironment& env, const std::string& port);

// "vantrel@<host>::<repository>" + the local path's place in the repository: on Windows
// "/<drive letter>/<rest>" ("C:/" gives "<repository>/C/"), elsewhere the path itself.
std::string remote_location(const std::string& host, const std::string& repository, const std::string& path,
                            const platform::Platform& p);

// `list` reads the sessions of the repository of `local_path` (a backup root), with sizes,
// as a YAML list.
enum class EngineAction { backup, restore, test, list };
const char* action_name(EngineAction action);

// The whole command line of one run. `local_path` is the backup's root or the restored
// path, or the root whose sessions are listed (unused for a test).
std::vector<std::string> tarnwick_command(const RunEnvironment& env, const RemoteHost& remote,
                                          const std::string& repository, EngineAction action,
                                          const std::vector<std::string>& extra_args,
                                          const std::string& local_path);

// The extra arguments of a backup of one root: the platform's options, one
// `--include`/`--exclude` per pattern in rule order, then `--exclude <root>**`.
std::vector<std::string> backup_arguments(const RootPatterns& root, const platform::Platform& p);

// The command line written for reading: blanks between arguments, an argument holding a
// blank, "*" or "?" between double quotes.
std::string command_text(const std::vector<std::string>& argv);

}  // namespace vantrel::core
