/*
 * Turns the locations given to an action into path records, starting a server command for each
 * remote one. get_cmd_pairs parses the locations and fills the schema; get_connected_rpath then
 * takes one pair through init_connection, which starts the command, agrees on an API level and
 * registers the connection. The client's tables have to stay in step: a connection's number is its
 * index in connections, its key in connection_dict and the index of its command in commands().
 * init_connection_remote and add_redirected_conn run on the server side, when the client's
 * init_connection calls them. CloseConnections cuts the tables back to the local entry, so
 * numbering starts again from 1.
 */
#include "engine/wire/set_connections.h"

#include <algorithm>
#include <iostream>

#include "engine/wire/connection.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/files/robust.h"
#include "engine/files/rpath.h"
#include "engine/utils/safe_text.h"
#include "engine/wire/wire_format.h"

namespace vantrel::engine::set_connections {

namespace {

using utils::to_str;

// The list starts with one entry for the local connection, so that the command of connections[i]
// is at index i. init_connection appends to both lists together.
std::vector<std::string>& commands() {
  static std::vector<std::string> c{""};
  return c;
}

// Unescapes a host or path: a backslash pair is one backslash, backslash-colon a colon.
std::string unescape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Skipping the backslash lets the next line copy the character it protects. A backslash before
    // another character, or at the end, is copied as it is, which leaves Windows separators for
    // parse_location to convert.
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == ':')) ++i;
    out += s[i];
  }
  return out;
}

// Splits at every "::" preceded by an even number of backslashes.
std::vector<std::string> split_location(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i + 1 < s.size()) {
    if (s[i] == ':' && s[i + 1] == ':') {
      // The count stops at the start of the current part, so backslashes of an earlier part don't
      // matter. With one backslash before the "::" the colon is escaped and there is no split;
      // with two, they are an escaped backslash and the split happens.
      std::size_t backslashes = 0;
      while (backslashes < i - start && s[i - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) {
        parts.push_back(s.substr(start, i - start));
        start = i + 2;
        i = start;
        continue;
      }
    }
    ++i;
  }
  // The rest is added even when it is empty, so the result has at least one part and "host::"
  // gives "host" and an empty path.
  parts.push_back(s.substr(start));
  return parts;
}

// A connection is passed to other processes by its number, since the object itself lives in this
// process.
Value connection_ref(std::int64_t number) { return Value(Record{CONNECTION_REF_TAG, {{"number", Value(number)}}}); }

// Connection errors of the first answer that show bytes other than a frame arrived (a
// login shell's greeting, typically), as opposed to a command that ended without answering.
bool garbled_answer(const ConnectionError& e) {
  // The second cast takes out a command that just ended: "exit 3" gets the general message, while
  // a command that prints "Welcome" first gets the one about login shells.
  return dynamic_cast<const ConnectionReadError*>(&e) && !dynamic_cast<const ConnectionClosed*>(&e);
}

std::string lines(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p + "\n";
  return out;
}

// Checks the versions and agrees on an API level; false (after logging why) on failure.
bool validate_connection_version(PipeConnection& conn, const std::string& command) {
  // The first request doubles as the test that an engine is answering at all, so its failures are
  // reported as a failed start and not passed on as errors.
  Globals& g = globals();
  std::string remote_version;
  try {
    const Value v = conn.call("Globals.get", {Value("version")});
    remote_version = v.is<std::string>() ? v.get<std::string>() : v.display();
  } catch (const std::exception& e) {
    // Whatever ends the first request, the location is not connected; an interrupt or a
    // termination signal still ends the action.
    const auto* lost = dynamic_cast<const ConnectionError*>(&e);
    if (!lost && is_routine_fatal(e)) throw;
    if (lost && garbled_answer(*lost)) {
      std::string version_command = command;
      // The replacement is nine characters long, one more than "--server", so the search resumes
      // just behind it.
      for (std::size_t pos = version_command.find("--server"); pos != std::string::npos;
           pos = version_command.find("--server", pos + 9))
        version_command.replace(pos, 8, "--version");
      Log(lines({"Integer overflow while attempting to establish the", "remote connection by executing " + command, "",
                 "Please make sure that nothing is printed (e.g., by your login shell) when this",
                 "command executes. Try running this command: " + version_command, "",
                 "which should only print out the text: tarnwick <version>"}),
          log_level::ERROR);
    } else {
      Log(lines({"Couldn't start up the remote connection by executing '" + command + "'",
                 "due to exception '" + std::string(e.what()) + "'.", "",
                 "Remember that, under the default settings, tarnwick must be",
                 "installed in the PATH on the remote system.  See the man page for more",
                 "information on this.  This message may also be displayed if the remote",
                 "version of tarnwick is quite different from the local version (" + engine_version() + ")"}),
          log_level::ERROR);
    }
    return false;
  }

  Value api;
  try {
    api = conn.call("Globals.get", {Value("api_version")});
  } catch (const ValueTypeError&) {
    // An engine from before API levels.
  }
  // Gives no value when the answer is not a dictionary, lacks the key or holds something other
  // than an integer there. agree_api_level takes a missing bound as a peer without API levels.
  auto field = [&](const char* key) -> std::optional<std::int64_t> {
    if (!api.is<Dict>()) return std::nullopt;
    const Value* v = api.get<Dict>().find(Value(key));
    if (!v || !v->is<std::int64_t>()) return std::nullopt;
    return v->get<std::int64_t>();
  };
  const auto remote_min = field("min");
  const auto remote_max = field("max");
  // Read before the level is set below, so that the log line tells whether a level was already in
  // force before this agreement.
  const bool explicit_level = g.api_version.actual != 0;
  const auto level = agree_api_level(remote_version, remote_min, remote_max);
  if (!level) return false;
  // A peer that gave no range is not sent Globals.set_api_version; agree_api_level has accepted it
  // only at level 200. A server leaves its own level alone as well.
  if (g.server.value_or(false) || !remote_min || !remote_max) return true;
  g.set_api_version(Value(*level));
  conn.call("Globals.set_api_version", {Value(*level)});
  Log("API version agreed to be " + std::string(explicit_level ? "actual " : "") + std::to_string(*level) +
          " with command " + command,
      log_level::INFO);
  return true;
}

// Starts the remote command and registers its connection; null when that fails.
std::shared_ptr<Connection> init_connection(const std::string& command) {
  Globals& g = globals();
  Log("Executing remote command " + to_str(command), log_level::INFO);
  // The local connection is first of connections, so that servers are numbered from 1.
  ensure_local_connection();
  // The number is the index that push_back will give the connection further down, so nothing may
  // be added to connections in between. With the local connection and one server present, the new
  // one gets 2.
  const auto number = static_cast<std::int64_t>(g.connections.size());
  std::shared_ptr<PipeConnection> conn;
  try {
    conn = PipeConnection::start(command, number);
  } catch (const OSError& e) {
    Log(lines({"Couldn't start up the remote connection by executing '" + to_str(command) + "'",
               "due to exception '" + std::string(e.what()) + "'."}),
        log_level::ERROR);
    return nullptr;
  }
  // Nothing is registered yet at this point, so quitting the connection is all the clean-up
  // needed.
  if (!validate_connection_version(*conn, to_str(command))) {
    conn->quit();
    return nullptr;
  }
  Log("Registering connection " + conn->display(), log_level::DEBUG);
  // The entry is made before the server is told about the others, and the handler below takes it
  // out again if one of these calls fails. The connections list and commands() are extended after
  // that, so they need no undoing.
  g.connection_dict[number] = conn;
  try {
    // This call has to come first, because add_redirected_conn refuses to work in a server without
    // a number.
    conn->call("SetConnections.init_connection_remote", {Value(number)});
    // Each earlier server and the new one learn of each other. When server 3 joins, it is told 1
    // and 2, and each of these is told 3. The new connection is not in the list yet, so it isn't
    // told its own number, which it would refuse.
    for (std::size_t m = 1; m < g.connections.size(); ++m) {
      conn->call("SetConnections.add_redirected_conn", {Value(static_cast<std::int64_t>(m))});
      g.connections[m]->call("SetConnections.add_redirected_conn", {Value(number)});
    }
  } catch (...) {
    g.connection_dict.erase(number);
    conn->quit();
    throw;
  }
  g.connections.push_back(conn);
  commands().push_back(command);

  // From here on the connection is registered. The server is brought up to the client's present
  // state: the log levels, then the current value of each name in changed_settings, so settings
  // made before connecting reach it too.
  conn->call("log.Log.setverbosity", {Value(static_cast<std::int64_t>(Log.verbosity))});
  conn->call("log.Log.setterm_verbosity", {Value(static_cast<std::int64_t>(Log.term_verbosity))});
  for (const auto& name : g.changed_settings) conn->call("Globals.set_local", {Value(name), g.get(name)});
  return conn;
}

// --- what a server is asked to do when it is connected ------------------------------------

// Whether this server has its number. It is given once, by the client that started it;
// after that no peer renumbers it or remaps its connections.
bool numbered = false;

// Runs in the server. All checks come before the first change, so a refused call leaves the server
// without a number and its tables as they were.
void init_connection_remote(std::int64_t number) {
  Globals& g = globals();
  auto client = serving_connection();
  if (!client) throw InternalError("Only a server can take a connection number");
  if (numbered) throw Violation("This server's connection number is already " + std::to_string(g.connection_number));
  if (number < 1) throw Violation("A server's connection number must be at least 1, not " + std::to_string(number));
  numbered = true;
  g.connection_number = number;
  auto local = ensure_local_connection();
  local->conn_number = number;
  // In a server, number 0 stands for the client that started it, and its own local connection
  // moves to the number it was given. Entries from before that are dropped, so that a number leads
  // to the same process from either side.
  g.connection_dict.clear();
  g.connection_dict[0] = client;
  g.connection_dict[number] = local;
}

void add_redirected_conn(std::int64_t number) {
  // Only a numbered server learns other servers; its own number and the client's stay.
  if (!numbered) throw InternalError("Only a server with its connection number can reach other servers");
  if (number < 1 || number == globals().connection_number)
    throw Violation("Connection " + std::to_string(number) + " can't be redirected");
  // The second argument is the client's number here: two servers have no direct link, so calls
  // between them go by way of the client. A repeated call for the same number replaces the entry.
  globals().connection_dict[number] = std::make_shared<RedirectedConnection>(number, 0);
}

}  // namespace

// These names are the ones init_connection calls over the wire, so the two places have to be
// changed together.
void register_set_connections_operations(OperationRegistry& r) {
  register_operation(r, "SetConnections.init_connection_remote", access::SERVER_SETUP, init_connection_remote);
  register_operation(r, "SetConnections.add_redirected_conn", access::ANY_LEVEL, add_redirected_conn);
}

std::optional<std::int64_t> agree_api_level(const std::string& remote_version, std::optional<std::int64_t> remote_min,
                                            std::optional<std::int64_t> remote_max) {
  const ApiVersion& local = globals().api_version;
  if (!remote_min || !remote_max) {
    // Zero means that no level was set, and then the lowest local level counts. A peer without API
    // levels is accepted only if that comes to 200 and its version starts with "2.0.".
    const std::int64_t local_level = local.actual ? local.actual : local.min;
    if (remote_version.rfind("2.0.", 0) == 0 && local_level == 200) {
      Log("Remote version " + remote_version + " doesn't know about API versions but should be compatible with 200",
          log_level::NOTE);
      return 200;
    }
    Log("Remote version " + remote_version + " isn't compatible with local API version " + std::to_string(local_level),
        log_level::ERROR);
    return std::nullopt;
  }
  // A server doesn't compare the ranges; it answers with its own level and leaves the choice to
  // the client.
  if (globals().server.value_or(false)) return local.actual ? local.actual : local.default_level;
  // Two ranges overlap when the smaller maximum is not below the larger minimum. For a local range
  // of 200 to 201 and a remote one of 202 to 203 this compares 201 with 202, so there is no common
  // level.
  if (std::min(*remote_max, local.max) < std::max(*remote_min, local.min)) {
    Log("Local and remote tarnwick have no common API version:\nRemote API version for " + remote_version +
            " must be between min " + std::to_string(*remote_min) + " and max " + std::to_string(*remote_max) +
            ".\nLocal API version for " + engine_version() + " must be between min " + std::to_string(local.min) +
            " and max " + std::to_string(local.max) + ".\nPlease make sure you have compatible versions of tarnwick",
        log_level::ERROR);
    return std::nullopt;
  }
  if (local.actual) {
    if (local.actual >= *remote_min && local.actual <= *remote_max) return local.actual;
    Log("Remote tarnwick doesn't accept the API version explicitly set locally to " + std::to_string(local.actual) +
            ". It should be between min " + std::to_string(*remote_min) + " and max " + std::to_string(*remote_max) +
            ". Use '--api-version' to set another API version",
        log_level::ERROR);
    return std::nullopt;
  }
  // Moves the local default into the remote range. A default of 200 against a remote range of 201
  // to 201 gives min(201, 200) = 200, then max(201, 200) = 201. Because the ranges overlap, a
  // default within the local range leads to a level that is in both.
  return std::max(*remote_min, std::min(*remote_max, local.default_level));
}

// Errors are returned in the result and not thrown; get_cmd_pairs turns them into exceptions. The
// host and path are unescaped after the split, since the split needs the backslashes to tell an
// escaped "::" from a separator.
ParsedLocation parse_location(const std::string& location) {
  const std::string desc = to_str(location);
  if (location.empty()) return {std::nullopt, {}, "No location could be identified in '" + desc + "'"};
  const std::vector<std::string> parts = split_location(location);
  if (parts.size() > 2) return {std::nullopt, {}, "Too many parts separated by double colon in '" + desc + "'"};
  std::optional<std::string> host;
  std::string raw_path = parts.back();
  if (parts.size() == 2) {
    if (parts[0].empty()) return {std::nullopt, {}, "No file host in location '" + desc + "' starting with '::'"};
    if (parts[1].empty()) return {std::nullopt, {}, "No file path in location '" + desc + "' ending with '::'"};
    host = unescape(parts[0]);
  }
  // Has to be decided on the raw path, because unescaping folds the two leading backslashes of a
  // UNC path into one; the slash inserted below makes up for it. With four leading backslashes
  // unescaping leaves two, so that form is excluded here and gets no extra slash.
  const bool unc = raw_path.size() > 2 && raw_path[0] == '\\' && raw_path[1] == '\\' && raw_path[2] != '\\';
  std::string path = unescape(raw_path);
  for (char& c : path)
    if (c == '\\') c = '/';
  if (unc) path.insert(path.begin(), '/');
  return {host, path, std::nullopt};
}

// The "{h}" stays in the result for fill_schema to replace. The options have to stand before the
// final "server", which is appended last.
std::string default_schema(bool ssh_compression, const std::optional<std::string>& remote_tempdir,
                           int terminal_verbosity) {
  std::string schema = ssh_compression ? "ssh -C {h} tarnwick" : "ssh {h} tarnwick";
  if (remote_tempdir) schema += " --tempdir=" + *remote_tempdir;
  schema += " --terminal-verbosity " + std::to_string(terminal_verbosity);
  // The current form at every API level: the old "--server" makes the peer print a warning
  // about its deprecated command line into every remote session.
  schema += " server";
  return schema;
}

// Works in two passes: the first checks the brace groups and looks for "{h}", the second writes
// the result. With "{h}" present, braces are placeholders and "%" is plain text; without it, "%s"
// is the placeholder and the braces stay as they are.
std::string fill_schema(const std::string& schema, const std::string& host) {
  // The code behind each call relies on log_fatal not returning; for "{h", for example, close
  // would otherwise be used as npos.
  auto invalid = [&]() { log_fatal("Invalid remote schema: " + to_str(schema)); };
  // Placeholders: brace groups not preceded by another opening brace.
  bool has_h = false;
  for (std::size_t i = 0; i < schema.size(); ++i) {
    if (schema[i] != '{') continue;
    if (i + 1 < schema.size() && schema[i + 1] == '{') {
      ++i;  // a literal brace
      continue;
    }
    const std::size_t close = schema.find_first_of("{}", i + 1);
    if (close == std::string::npos || schema[close] != '}') invalid();
    const std::string name = schema.substr(i + 1, close - i - 1);
    // This check also applies to a schema that uses "%s", so a shell expression such as "${DIR}"
    // is refused there too.
    if (name != "h" && name != "Vx" && name != "Vy" && name != "Vz") invalid();
    has_h = has_h || name == "h";
    i = close;
  }
  std::string out;
  if (has_h) {
    std::vector<std::string> version_parts;
    const std::string version = engine_version();
    // Takes up to three parts between the dots; a shorter version is filled up with empty parts,
    // so "2.1" gives "2", "1" and an empty third part.
    for (std::size_t start = 0; version_parts.size() < 3;) {
      const std::size_t dot = version.find('.', start);
      version_parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    version_parts.resize(3);
    for (std::size_t i = 0; i < schema.size(); ++i) {
      const char c = schema[i];
      if ((c == '{' || c == '}') && i + 1 < schema.size() && schema[i + 1] == c) {
        out += c;
        ++i;
      } else if (c == '{') {
        const std::size_t close = schema.find('}', i);
        const std::string name = schema.substr(i + 1, close - i - 1);
        // The first pass has let through just "h", "Vx", "Vy" and "Vz", so the index lies between
        // 0 and 2; "Vy" gives 'y' - 'x' = 1, the second part.
        out += name == "h" ? host : version_parts[static_cast<std::size_t>(name[1] - 'x')];
        i = close;
      } else if (c == '}') {
        invalid();  // a single closing brace
      } else {
        out += c;
      }
    }
    return out;
  }
  bool substituted = false;
  for (std::size_t i = 0; i < schema.size(); ++i) {
    if (schema[i] != '%') {
      out += schema[i];
      continue;
    }
    // A "%" at the very end gets a null character here and so ends up as invalid, like "%d" or a
    // second "%s".
    const char next = i + 1 < schema.size() ? schema[i + 1] : '\0';
    if (next == '%') {
      out += '%';
    } else if (next == 's' && !substituted) {
      out += host;
      substituted = true;
    } else {
      invalid();
    }
    ++i;
  }
  if (!substituted) invalid();
  return out;
}

std::vector<CommandPair> get_cmd_pairs(const std::vector<std::string>& locations,
                                       const std::optional<std::string>& remote_schema, bool ssh_compression,
                                       const std::optional<std::string>& remote_tempdir, int terminal_verbosity) {
  const std::string schema =
      remote_schema ? *remote_schema : default_schema(ssh_compression, remote_tempdir, terminal_verbosity);
  std::vector<CommandPair> pairs;
  if (locations.empty()) return pairs;
  std::vector<ParsedLocation> parsed;
  // All locations are parsed before a schema is filled, so one bad location stops the whole call
  // before any command exists.
  for (const auto& location : locations) {
    ParsedLocation p = parse_location(location);
    if (p.error) throw SetConnectionsException(*p.error);
    parsed.push_back(std::move(p));
  }
  const bool any_remote = std::any_of(parsed.begin(), parsed.end(), [](const auto& p) { return p.host.has_value(); });
  if (remote_schema && !any_remote)
    Log("Remote schema option ignored - no remote file descriptions", log_level::WARNING);
  for (auto& p : parsed) {
    if (p.host) pairs.push_back({fill_schema(schema, *p.host), std::move(p.path)});
    else pairs.push_back({std::nullopt, std::move(p.path)});
  }
  return pairs;
}

std::shared_ptr<RPath> get_connected_rpath(const CommandPair& pair) {
  std::shared_ptr<Connection> conn = pair.command ? init_connection(*pair.command) : ensure_local_connection();
  // The reason has been logged by init_connection or validate_connection_version.
  if (!conn) return nullptr;
  try {
    // The record is given a bare pointer; for a remote pair the owning reference is the one
    // init_connection stored in the connection tables.
    return std::make_shared<RPath>(RPath(conn.get(), pair.path).normalize());
  } catch (const Violation& e) {
    // The server may not even look at that path; it stays connected until the clean-up.
    Log(e.what(), log_level::ERROR);
    return nullptr;
  }
}

void BackupInitConnections(const std::shared_ptr<Connection>& reader, const std::shared_ptr<Connection>& writer) {
  Globals& g = globals();
  // Each process is told its own role through its own connection; after that, set_all is given the
  // numbers of both.
  reader->call("Globals.set_local", {Value("isbackup_reader"), Value(true)});
  writer->call("Globals.set_local", {Value("isbackup_writer"), Value(true)});
  g.set_all("backup_reader", connection_ref(reader->conn_number));
  g.set_all("backup_writer", connection_ref(writer->conn_number));
}

void CloseConnections() {
  Globals& g = globals();
  if (g.server.value_or(false)) throw InternalError("Connections can't be closed by server");
  // Quitting comes first, while the list still holds the connections; replacing the tables then
  // drops their references.
  for (const auto& conn : g.connections) conn->quit();
  auto local = ensure_local_connection();
  g.connections = {local};
  g.connection_dict = {{0, local}};
  g.backup_reader.reset();
  g.backup_writer.reset();
  g.isbackup_reader = false;
  g.isbackup_writer = false;
  // Keeps the local entry, so that the commands match the shortened connections list.
  commands().resize(1);
}

// Expects one connection per path record, in the same order, and stops at the first server that
// fails, so the ones behind it are not tested.
int test_connections(const std::vector<std::shared_ptr<RPath>>& rpaths) {
  Globals& g = globals();
  if (g.connections.size() == 1) {
    Log("No remote connections specified, only local one available", log_level::ERROR);
    return RET_CODE_FILE_ERR;
  }
  // A local parameter adds no connection: with two parameters of which one is local, there are 2
  // connections instead of 3.
  if (g.connections.size() != rpaths.size() + 1) {
    Log("All " + std::to_string(rpaths.size()) + " parameters must be remote of the form 'server::path'",
        log_level::ERROR);
    return RET_CODE_FILE_ERR;
  }
  for (std::size_t i = 1; i < g.connections.size(); ++i) {
    Connection& conn = *g.connections[i];
    std::cout << "Testing server started by:  " << to_str(commands()[i]) << std::endl;
    try {
      // At level 200 the session clock is this process's own; from 201 on the set-up has
      // pushed it to every server, so only its type is checked then.
      const Value now = conn.call("Globals.get", {Value("current_time")});
      if (g.get_api_version() < 201 ? !now.is_none() : !(now.is_none() || now.is<double>() || now.is<std::int64_t>()))
        throw InternalError("Unexpected current time on the server: " + now.display());
      // Connection 0 is the local one and has no record here, so connection i belongs to rpaths[i
      // - 1].
      const Value listing = conn.call("os.listdir", {Value::bytes(rpaths[i - 1]->path)});
      if (!listing.is<List>()) throw InternalError("The server's listing is not a list: " + listing.display());
      std::cout << "- Server OK" << std::endl;
    } catch (const std::exception& e) {
      std::cerr << "- Server tests failed due to " << e.what() << std::endl;
      return RET_CODE_ERR;
    }
  }
  return RET_CODE_OK;
}

const std::vector<std::string>& remote_commands() { return commands(); }

}  // namespace vantrel::engine::set_connections

namespace vantrel::engine {

void register_wire_operations() {
  // The initializer of a function's static runs once, so later calls of this function register
  // nothing again.
  static const bool registered = [] {
    register_files_operations();
    register_connection_operations(remote_operations());
    set_connections::register_set_connections_operations(remote_operations());
    return true;
  }();
  (void)registered;
}

}  // namespace vantrel::engine
