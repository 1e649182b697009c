#pragma once
// Setting up the connections of an action.
//
// A location is a local path or "[[USER@]SERVER::]PATH". For every remote location the
// engine runs a shell command (the remote schema filled with the host; by default an SSH
// command that starts the engine in server mode on the other host), turns the command's
// standard input and output into a PipeConnection, agrees on an API level with the engine
// there, registers the connection under the next number, tells the new server its number,
// the other servers and the current settings, and answers a path record bound to it.
// A location that cannot be connected leaves no trace in the connection tables.
//
// The client keeps, for reports, the remote command of every connection in order.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/wire/security.h"

namespace vantrel::engine {

class Connection;
class OperationRegistry;
class RPath;

namespace set_connections {

using security::CommandPair;

struct ParsedLocation {
  std::optional<std::string> host;   // bytes; none for a local location
  std::string path;                  // bytes
  std::optional<std::string> error;  // the reason why the location is not valid
};

// Splits a location at its unescaped "::" and unescapes host and path (backslash pairs and
// escaped colons; other backslashes become "/", with Windows drive and UNC forms kept).
ParsedLocation parse_location(const std::string& location);

// The remote schema used when none is given.
std::string default_schema(bool ssh_compression, const std::optional<std::string>& remote_tempdir,
                           int terminal_verbosity);

// One command pair per location: (none, path) for a local one, (filled schema, path) for a
// remote one. A location that does not parse throws SetConnectionsException with its
// message; an invalid schema ends the process ("Invalid remote schema: {rs}").
std::vector<CommandPair> get_cmd_pairs(const std::vector<std::string>& locations,
                                       const std::optional<std::string>& remote_schema, bool ssh_compression,
                                       const std::optional<std::string>& remote_tempdir, int terminal_verbosity);

// The schema with host in place of "{h}" (and the version parts in place of "{Vx}",
// "{Vy}", "{Vz}") or of "%s". An invalid schema ends the process through log_fatal.
std::string fill_schema(const std::string& schema, const std::string& host);

// The API level to use with a server of remote_version whose range is remote_min to
// remote_max (none: an engine from before API levels), from the local range and the level
// set with --api-version; none, after logging why, when there is no common level.
std::optional<std::int64_t> agree_api_level(const std::string& remote_version, std::optional<std::int64_t> remote_min,
                                            std::optional<std::int64_t> remote_max);

// The path record of the pair, normalized and bound to the local connection or to a new
// connection to the remote command; null when the server could not be reached or does not
// speak a common API level (the reason is logged).
std::shared_ptr<RPath> get_connected_rpath(const CommandPair& pair);

// Sets the backup roles: the reading and the writing process of a backup.
void BackupInitConnections(const std::shared_ptr<Connection>& reader, const std::shared_ptr<Connection>& writer);

// Quits every connection and resets the tables to the local connection alone (client only;
// in a server an InternalError).
void CloseConnections();

// The test of the test action on its connected path records: a return code.
int test_connections(const std::vector<std::shared_ptr<RPath>>& rpaths);

// The remote command of each connection, in order (index 0, the local one, is empty).
const std::vector<std::string>& remote_commands();

// Registers "SetConnections.init_connection_remote" and "SetConnections.add_redirected_conn".
void register_set_connections_operations(OperationRegistry& registry);

}  // namespace set_connections
}  // namespace vantrel::engine
