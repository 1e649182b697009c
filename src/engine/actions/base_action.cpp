/*
 * Carries the state and the shared steps of one action run. Options enter through set_values,
 * pre_check tests them, and connect turns the locations into connected paths that derived actions
 * pick up by index. Problems are gathered as return-code bits: connect stores its failures in
 * conn_status, and check passes them on. setup then brings the clock, the umask and every open
 * connection into a common state, and cleanup closes the error log and the connections again. The
 * remaining functions are helpers that derived actions call from their own steps.
 */
#include "engine/actions/base_action.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/wire/connection.h"
#include "engine/core/errorlog.h"
#include "engine/core/log.h"
#include "engine/repo/locations.h"
#include "engine/wire/security.h"
#include "engine/wire/set_connections.h"
#include "engine/core/signals.h"
#include "engine/core/time.h"
#include "engine/utils/byte_regex.h"
#include "engine/utils/error.h"
#include "engine/utils/safe_text.h"
#include "engine/wire/wire_format.h"

namespace vantrel::engine {

using argparse::Parser;

BaseAction::BaseAction(ActionSpec spec) : spec_(std::move(spec)) {}

BaseAction::~BaseAction() = default;

std::string BaseAction::get_desc() const {
  std::string desc = spec_.name;
  // The cast matters because toupper is undefined for negative char values; "backup" becomes
  // "Backup".
  if (!desc.empty()) desc[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(desc[0])));
  return desc;
}

Parser& BaseAction::add_action_subparser(argparse::Subcommands& subcommands) const {
  std::vector<const Parser*> parents;
  for (OptionGroup group : spec_.parent_parsers) parents.push_back(&option_group_parser(group));
  Parser& parser = subcommands.add_parser(spec_.name, {.description = spec_.description, .parents = parents});
  // This virtual call lets the derived class add its arguments once the shared option groups are
  // in the parser.
  add_own_arguments(parser);
  return parser;
}

void BaseAction::add_own_arguments(Parser&) const {}

std::map<std::string, Parser*> BaseAction::get_subparsers(Parser& parser, const std::string& dest,
                                                          const std::vector<std::string>& names) {
  argparse::Subcommands choice = parser.add_subcommands({.title = "possible " + dest + "s", .dest = dest});
  std::map<std::string, Parser*> out;
  for (const auto& name : names) out[name] = &choice.add_parser(name);
  return out;
}

void BaseAction::set_values(argparse::ParsedArgs parsed, std::vector<std::string> line) {
  values = std::move(parsed);
  command_line = std::move(line);
  // An option missing from the parsed values is left as nullopt, which is why has() is asked
  // before the value is read.
  remote_schema = values.has("remote_schema") ? values.get_opt_string("remote_schema") : std::nullopt;
  remote_tempdir = values.has("remote_tempdir") ? values.get_opt_string("remote_tempdir") : std::nullopt;
}

std::vector<std::string> BaseAction::locations() const { return values.get_list("locations"); }

int BaseAction::pre_check() {
  int ret = RET_CODE_OK;
  const std::string action = values.get_opt_string("action").value_or("");
  // The tests below do not return early, so a single call reports every problem and the bits add
  // up.
  if (action != get_name()) {
    Log("Action value '" + action + "' doesn't fit name of action class '" + get_name() + "'.", log_level::ERROR);
    ret |= RET_CODE_ERR;
  }
  if (auto tempdir = values.get_opt_string("tempdir")) {
    std::error_code ec;
    // The error_code overload does not throw, so a path that cannot be examined counts as not
    // being a directory.
    if (!std::filesystem::is_directory(*tempdir, ec)) {
      Log("Temporary directory '" + utils::to_str(*tempdir) + "' doesn't exist.", log_level::ERROR);
      ret |= RET_CODE_ERR;
    }
  }
  if (!get_security_class() && !locations().empty()) {
    Log("Action '" + get_name() + "' must have a security class to handle locations", log_level::ERROR);
    ret |= RET_CODE_ERR;
  }
  return ret;
}

void BaseAction::connect() {
  // Starting from an empty list keeps the indexes matched to the locations if connect is called
  // again.
  connected_locations.clear();
  const std::vector<std::string> locs = locations();
  if (locs.empty()) {
    // Request vetting is initialised even when there is nothing to connect.
    security::initialize(get_security_class(), {});
    return;
  }
  // Compression is on unless the option is present and false.
  const bool ssh_compression = !values.has("ssh_compression") || values.get_bool("ssh_compression");
  const auto pairs =
      set_connections::get_cmd_pairs(locs, remote_schema, ssh_compression, remote_tempdir, Log.term_verbosity);
  // Vetting is set up from the command pairs before the first connection is opened.
  security::initialize(get_security_class(), pairs);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    connected_locations.push_back(set_connections::get_connected_rpath(pairs[i]));
    // A failed location keeps its null entry, so later ones hold their index, and the loop goes on
    // so that each failure is logged. check() must stop the action before such an entry is
    // dereferenced.
    if (!connected_locations.back()) {
      Log("Location '" + utils::to_str(locs[i]) + "' couldn't be connected.", log_level::ERROR);
      conn_status |= RET_CODE_ERR;
    }
  }
}

int BaseAction::check() { return conn_status; }

int BaseAction::setup() {
  std::optional<double> now;
  // Without the option, now stays empty and set_current_time receives no fixed time.
  if (auto t = values.get_opt_int("current_time")) now = static_cast<double>(*t);
  set_current_time(now);
  ::umask(077);
  Globals& g = globals();
  auto local = ensure_local_connection();
  // Every process learns its route back to this one.
  g.set_all("client_conn", Value(Record{CONNECTION_REF_TAG, {{"number", Value(local->conn_number)}}}));
  // Termination signals end the action with SignalException from here on, in every
  // process, so that the clean-up still runs.
  // Every process starts the action with an empty hard-link index.
  for (const auto& conn : std::vector<std::shared_ptr<Connection>>(g.connections)) {
    // The loop walks a copy of the connection list, so a change to g.connections during these
    // calls cannot invalidate the iteration.
    conn->reval("robust.install_signal_handlers", {});
    conn->reval("Hardlink.initialize_dictionaries", {});
  }
  return RET_CODE_OK;
}

int BaseAction::run() { return RET_CODE_OK; }

void BaseAction::cleanup() {
  Log("Cleaning up", log_level::INFO);
  // The server action skips this block and leaves both the error log and the connections alone.
  if (get_name() != "server") {
    try {
      ErrorLog.close();
    } catch (const ConnectionError& e) {
      // The error log's process may be out of reach (an action ended by a signal while it
      // waited for it); the connections are closed and their processes ended all the same.
      Log(std::string("Could not close the error log: ") + e.what(), log_level::WARNING);
    }
    // Connections go after the error log, because closing the log may need one of them.
    set_connections::CloseConnections();
  }
  // Restored last, so the handlers installed by setup stay in force while everything is being
  // closed.
  restore_signal_handlers();
}

bool BaseAction::is_connection_ok() const { return !step_failed(conn_status); }

int BaseAction::set_no_compression_regexp() {
  Globals& g = globals();
  std::string pattern;
  if (g.no_compression_regexp_string) pattern = *g.no_compression_regexp_string;
  else pattern = values.get_opt_string("not_compressed_regexp").value_or(DEFAULT_NOT_COMPRESSED_REGEXP);
  try {
    // Compiled only as a test and then dropped; the connections are sent the pattern text. Because
    // this comes before set_all, a pattern that fails here reaches none of them.
    utils::ByteRegex compiled(pattern);
  } catch (const utils::Error&) {
    Log("No compression regular expression '" + utils::to_str(pattern) + "' doesn't compile", log_level::ERROR);
    return RET_CODE_ERR;
  }
  g.set_all("no_compression_regexp",
            Value(Record{"Regex", {{"pattern", Value::bytes(pattern)}, {"flags", Value(0)}}}));
  return RET_CODE_OK;
}

int BaseAction::not_available(const std::string& what) {
  Log(what + " is not available yet in this engine", log_level::ERROR);
  return RET_CODE_ERR;
}

// Returns a reference to the shared object, not a copy, so callers may compare addresses to learn
// whether two paths use the same connection. A path without a connection needs
// globals().local_connection to be set already.
Connection& connection_of(const RPath& rp) { return rp.conn ? *rp.conn : *globals().local_connection; }

void BaseAction::leave(repo::Location* location) {
  // Null is accepted because an action can end before it has opened its location.
  if (!location) return;
  try {
    cleanup_status_ |= location->exit();
  } catch (const std::exception& e) {
    Log(std::string("Could not leave the repository cleanly: ") + e.what(), log_level::WARNING);
    cleanup_status_ |= RET_CODE_WARN;
  }
}

}  // namespace vantrel::engine

namespace vantrel::engine {

fs::OwnerMapping BaseAction::owner_mapping() const {
  auto read = [](const std::optional<std::string>& path) -> std::optional<std::string> {
    // No file given stays distinct from an empty file: the first yields nullopt, the second an
    // empty string.
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Reading through rdbuf() does not touch the state of in, so this test reflects the opening: a
    // file that could not be opened has its fail bit set and ends the session.
    if (!in.good() && !in.eof()) log_fatal("Cannot read mapping file " + *path);
    return text.str();
  };
  return {read(values.get_opt_string("user_mapping_file")), read(values.get_opt_string("group_mapping_file")),
          values.get_bool("preserve_numerical_ids")};
}

}  // namespace vantrel::engine
