#include "engine/actions/main_run.h"

#include <iostream>
#include <memory>

#include "engine/actions/base_action.h"
#include "engine/actions/arguments.h"
#include "engine/wire/connection.h"
#include "engine/core/errors.h"
#include "engine/core/errorlog.h"
#include "engine/core/globals.h"
#include "engine/files/quoting.h"
#include "engine/wire/iterfile.h"
#include "engine/core/log.h"
#include "engine/actions/plugins.h"
#include "engine/files/robust.h"
#include "engine/files/rpath.h"
#include "engine/repo/shadow.h"
#include "engine/wire/set_connections.h"
#include "engine/core/signals.h"
#include "engine/eas_acls/eas_acls.h"
#include "engine/fs/owner_maps.h"
#include "engine/core/time.h"

namespace vantrel::engine {

namespace {

void log_step_failure(const std::string& action, const char* step) {
  Log("Action " + action + " failed on step " + step, log_level::ERROR);
}

// check → setup → run on a connected action; the first step with the error bit ends them.
int run_connected_steps(BaseAction& action) {
  const std::string& name = action.get_name();
  if (!action.is_connection_ok()) {
    log_step_failure(name, "connect");
    return action.conn_status;
  }
  int ret = RET_CODE_OK;
  ret |= action.check();
  if (step_failed(ret)) {
    log_step_failure(name, "check");
    return ret;
  }
  ret |= action.setup();
  if (step_failed(ret)) {
    log_step_failure(name, "setup");
    return ret;
  }
  ret |= action.run();
  if (step_failed(ret)) log_step_failure(name, "run");
  return ret;
}

int run_action(const std::vector<std::string>& args) {
  // Everything that holds for the whole process is set up here, before any action step.
  register_engine_operations();
  eas_acls::install();
  fs::install_owner_maps();
  ErrorLogger::set_name_quoter(
      [](std::string_view name) { return quoting::repository_quotes() ? quoting::quote(name) : std::string(name); });
  install_connection_layer();
  install_iterator_streams();
  keep_freed_buffers();
  const ActionMap& actions = get_discovered_plugins();
  argparse::ParsedArgs parsed;
  try {
    parsed = parse(args, std::string(ENGINE_PROG) + " " + engine_version(), actions);
  } catch (const argparse::ParserExit& e) {
    return argparse::report(e);
  }

  // Temporary files of this process and of the programs it starts go to --tempdir.
  if (auto tempdir = parsed.get_opt_string("tempdir")) ::setenv("TMPDIR", tempdir->c_str(), 1);
  if (auto terminal = parsed.get_opt_int("terminal_verbosity")) Log.setterm_verbosity(std::to_string(*terminal));
  Log.setverbosity(std::to_string(parsed.get_int("verbosity")));
  parse_cmdlineoptions_compat200(parsed);

  const std::string name = parsed.get_string("action");
  std::unique_ptr<BaseAction> action = action_registry().create(name);
  if (!action) throw InternalError("No action is registered under the name '" + name + "'");
  std::vector<std::string> command_line{ENGINE_PROG};
  command_line.insert(command_line.end(), args.begin(), args.end());
  const Value parsed_value = parsed_to_value(parsed);
  action->set_values(std::move(parsed), command_line);
  Log("Runtime information =>" + get_runtime_info(command_line, parsed_value).display() + "<=", log_level::DEBUG);

  int ret = action->pre_check();
  if (step_failed(ret)) {
    log_step_failure(name, "pre_check");
    return ret;
  }

  try {
    action->connect();
  } catch (const SetConnectionsException& e) {
    // A location that names no path or no host is a mistake on the command line: one line,
    // as for any other usage error.
    std::cerr << ENGINE_PROG << " " << name << ": error: " << e.what() << "\n";
    return 2;
  }
  try {
    ret = run_connected_steps(*action);
  } catch (...) {
    // The error in progress matters more than one raised while cleaning up after it.
    try {
      action->cleanup();
    } catch (const std::exception& e) {
      Log(std::string("Cleaning up after an error failed: ") + e.what(), log_level::ERROR);
    }
    throw;
  }
  action->cleanup();
  ret |= action->cleanup_status();
  if (step_failed(ret)) return ret;

  if (ret & RET_CODE_WARN)
    Log("Action " + name + " emitted warnings, see previous messages for details", log_level::WARNING);
  if (ret & RET_CODE_FILE_ERR)
    Log("Action " + name + " failed on one or more files, see previous messages for details", log_level::WARNING);
  if (ret & RET_CODE_FILE_WARN)
    Log("Action " + name + " emitted a warning on one or more files, see previous messages for details",
        log_level::WARNING);
  return ret;
}

}  // namespace

void register_engine_operations() { register_repo_operations(); }

void parse_cmdlineoptions_compat200(const argparse::ParsedArgs& values) {
  Globals& g = globals();
  const std::string action = values.get_string("action");
  if (action == "backup" || action == "restore") {
    g.set("acls_active", values.get_bool("acls"));
    g.set("win_acls_active", values.get_bool("acls"));
    g.set("carbonfile_active", values.get_bool("carbonfile"));
    g.set("compare_inode", values.get_bool("compare_inode"));
    g.set("eas_active", values.get_bool("eas"));
    g.set("preserve_hardlinks", values.get_bool("hard_links"));
    g.set("resource_forks_active", values.get_bool("resource_forks"));
    g.set("never_drop_acls", values.get_bool("never_drop_acls"));
  }
  if (action == "backup" || action == "regress" || action == "restore") {
    g.set("compression", values.get_bool("compression"));
    g.set("no_compression_regexp_string", Value::bytes(values.get_string("not_compressed_regexp")));
  } else {
    g.set("no_compression_regexp_string", Value::bytes(DEFAULT_NOT_COMPRESSED_REGEXP));
  }
  if (action == "server") g.server = true;
  if (action == "backup") {
    g.set("file_statistics", values.get_bool("file_statistics"));
    g.set("print_statistics", values.get_bool("print_statistics"));
  }
  if (action == "regress") g.set("allow_duplicate_timestamps", values.get_bool("allow_duplicate_timestamps"));
  g.set("null_separator", values.get_bool("null_separator"));
  g.set("use_compatible_timestamps", values.get_bool("use_compatible_timestamps"));
  g.set("do_fsync", values.get_bool("fsync"));
  if (auto t = values.get_opt_int("current_time")) g.set_integer("current_time", Value(*t));
  if (auto chars = values.get_opt_string("chars_to_quote")) g.set("chars_to_quote", Value::bytes(*chars));
  if (auto level = values.get_opt_int("api_version")) g.set_api_version(Value(*level));
}

int main_run(const std::vector<std::string>& args) {
  try {
    return run_action(args);
  } catch (const FatalError& e) {
    if (!e.reported()) Log.log_to_term("Fatal Error: " + std::string(e.what()), log_level::ERROR);
    return e.return_code();
  } catch (const Violation& e) {
    // The other side refused a request its restrictions do not allow: its own account of
    // why is the whole story, not a fault of this program.
    Log.log_to_term("Fatal Error: The other side refused a request:" + std::string(e.what()), log_level::ERROR);
    return RET_CODE_ERR;
  } catch (const std::exception& e) {
    // A termination signal, an interrupt or a lost connection ends the session with its
    // exit message and no trace; the action was cleaned up on the way out.
    const std::optional<std::string> message = routine_fatal_message(e);
    if (!message) throw;
    Log.log_to_term("Fatal Error: " + *message, log_level::ERROR);
    return RET_CODE_ERR;
  }
}

}  // namespace vantrel::engine
