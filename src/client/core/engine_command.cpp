/*
 * Assembles the argument vector of one engine run. RunEnvironment::current gathers what depends on
 * the running system, and the other functions work from what they are given. tarnwick_command
 * joins the pieces: remote_schema packs the whole SSH call into a single argument, remote_location
 * names the place in the repository, and the caller passes the result of backup_arguments in as
 * extra arguments.
 */
#include "client/core/engine_command.h"

#include <cstdlib>

namespace vantrel::core {

RunEnvironment RunEnvironment::current(const std::string& private_key, const std::string& known_hosts) {
  RunEnvironment env;
  env.platform = platform::Platform::current();
  env.executable = platform::get_vantrel_exe();
  env.ssh = platform::get_ssh();
  env.private_key = private_key;
  env.known_hosts = known_hosts;
  env.user_agent = platform::get_user_agent();
  const char* accept = std::getenv("VANTREL_ACCEPT_HOST_KEY");
  // The null test must come first, since an unset variable gives a null pointer that std::string
  // cannot be built from. Other spellings, such as "TRUE" or "yes", leave the flag false.
  env.accept_host_key = accept && (std::string(accept) == "true" || std::string(accept) == "1" ||
                                   std::string(accept) == "True");
  return env;
}

RemoteHost RemoteHost::parse(const std::string& remotehost) {
  // The first colon splits: "backup.example.com:2222" gives port "2222", while "h" and "h:" both
  // give an empty port, for which remote_schema writes no -p.
  auto colon = remotehost.find(':');
  if (colon == std::string::npos) return {remotehost, ""};
  return {remotehost.substr(0, colon), remotehost.substr(colon + 1)};
}

std::string escape_path(const std::string& path, const RunEnvironment& env) {
  if (path.find(' ') == std::string::npos) return path;
  if (env.platform.os == platform::Os::windows) return env.short_path(path);
  return "'" + path + "'";
}

std::string remote_schema(const RunEnvironment& env, const std::string& port) {
  std::string known_hosts = escape_path(env.known_hosts, env);
  std::string known_hosts_escaped;
  for (char c : known_hosts) known_hosts_escaped += c == ' ' ? std::string("\\ ") : std::string(1, c);
  std::string schema = escape_path(env.ssh, env);
  // BatchMode keeps the SSH client from prompting, as nobody may be there to answer; a question it
  // would have asked becomes a failure instead.
  schema += " -oBatchMode=yes -oPreferredAuthentications=publickey";
  if (env.accept_host_key) schema += " -oStrictHostKeyChecking=no";
  if (!port.empty()) schema += " -p " + port;
  schema += " -oUserKnownHostsFile=" + known_hosts_escaped;
  // Limits the SSH client to the configured identity, so that keys held by an agent are not
  // offered as well.
  schema += " -oIdentitiesOnly=yes";
  schema += " -i " + escape_path(env.private_key, env);
  schema += " %s";
  schema += " '" + env.user_agent + "'";
  return schema;
}

std::string remote_location(const std::string& host, const std::string& repository, const std::string& path,
                            const platform::Platform& p) {
  std::string location = std::string(REMOTE_USER) + "@" + host + "::" + repository;
  if (p.os == platform::Os::windows) {
    location += "/" + path.substr(0, 1) + "/";
    // Skips the three characters of "C:/", so "C:/Users/u" ends in "/C/Users/u". The length test
    // keeps substr from throwing on a path shorter than that.
    if (path.size() > 3) location += path.substr(3);
    return location;
  }
  // No separator is inserted: the path has to begin with "/", which then parts it from the
  // repository name.
  return location + path;
}

const char* action_name(EngineAction action) {
  switch (action) {
    case EngineAction::backup: return "backup";
    case EngineAction::restore: return "restore";
    case EngineAction::test: return "test";
    case EngineAction::list: return "list";
  }
  return "test";
}

std::vector<std::string> tarnwick_command(const RunEnvironment& env, const RemoteHost& remote,
                                          const std::string& repository, EngineAction action,
                                          const std::vector<std::string>& extra_args,
                                          const std::string& local_path) {
  std::vector<std::string> argv = {env.executable, "tarnwick", "-v", "5", "--remote-schema",
                                   remote_schema(env, remote.port)};
  if (action == EngineAction::restore) argv.push_back("--force");
  if (action == EngineAction::list) argv.push_back("--parsable-output");
  argv.push_back(action_name(action));
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  // Source comes before destination, so backup and restore list the same two locations in opposite
  // order.
  switch (action) {
    case EngineAction::backup:
      argv.push_back(local_path);
      argv.push_back(remote_location(remote.host, repository, local_path, env.platform));
      break;
    case EngineAction::restore:
      argv.push_back(remote_location(remote.host, repository, local_path, env.platform));
      argv.push_back(local_path);
      break;
    case EngineAction::test:
      argv.push_back(std::string(REMOTE_USER) + "@" + remote.host + "::.");
      break;
    case EngineAction::list:
      argv.push_back(remote_location(remote.host, repository, local_path, env.platform));
      break;
  }
  return argv;
}

std::vector<std::string> backup_arguments(const RootPatterns& root, const platform::Platform& p) {
  std::vector<std::string> args;
  if (p.os == platform::Os::windows)
    args = {"--no-hard-links", "--exclude-symbolic-links", "--create-full-path", "--no-compression"};
  else
    args = {"--exclude-sockets", "--no-compression"};
  for (const Pattern& pattern : root.patterns) {
    args.push_back(pattern.include() ? "--include" : "--exclude");
    args.push_back(pattern.pattern());
  }
  args.push_back("--exclude");
  args.push_back(root.root + "**");
  return args;
}

std::string command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv) {
    if (!text.empty()) text += ' ';
    if (arg.find_first_of(" *?") != std::string::npos)
      text += "\"" + arg + "\"";
    else
      text += arg;
  }
  return text;
}

}  // namespace vantrel::core
