#pragma once
// Request vetting: the wall between engine processes that need not trust each other.
//
// Every process that serves requests (a server, and the client when a server calls back)
// checks each incoming request before running it. The operation must be on the list allowed
// for the process's security class and level, and when the process is restricted to a
// directory, every path the request would touch must lie inside it. A refused request is
// answered with Violation; the serving process goes on.
//
// Besides comparing the normalized components of a path with those of the restricted
// directory, the directories on the way are resolved on disk, so that a symbolic link
// inside the restricted tree cannot lead a request out of it. The last component is
// followed only by the operations that follow it themselves ("os.listdir", "os.chmod",
// "os.chown", "os.utime", and opening or copying a file's content); the others act on the
// link itself.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/core/errors.h"
#include "engine/core/remote_ops.h"

namespace vantrel::engine {

namespace security {

// Security levels, from least to most allowed (update-only and read-only are not ordered
// against each other).
inline constexpr const char* MINIMAL = "minimal";
inline constexpr const char* READ_ONLY = "read-only";
inline constexpr const char* UPDATE_ONLY = "update-only";
inline constexpr const char* READ_WRITE = "read-write";

// One location of an action: the remote command that reaches it (none: local) and its path.
struct CommandPair {
  std::optional<std::string> command;  // bytes
  std::string path;                    // bytes
  bool is_local() const { return !command; }
  bool operator==(const CommandPair&) const = default;
};

// Chooses level and restrict path for the action's security class (none for actions
// without locations) and its command pairs, and builds the allowed set. level and
// restrict_path are used by the classes "server" and none. An unknown class is an
// InternalError "Unknown action security class '{sec}'.".
void initialize(const std::optional<std::string>& security_class, const std::vector<CommandPair>& cmd_pairs,
                const std::string& level = READ_WRITE, const std::optional<std::string>& restrict_path = std::nullopt);

// Restricts to path (normalized) from now on.
void reset_restrict_path(const std::string& path);

// Allows the request, or throws Violation. The operation must be registered with an access
// that the class and level allow (remote_ops.h). With a restricted path, every path record
// of this process among the arguments (RPath::from_value, the decoder the operation uses)
// must lie inside it; the decoded record is attached to its argument (Item::record), so
// that the operation acts on exactly what was vetted.
void vet_request(const std::string& name, std::vector<Item>& args);

// The state chosen by initialize, for reports and tests.
const std::string& level();
const std::optional<std::string>& restrict_path();
// The names a peer may call: the registered operations whose access allows the class and
// level (as registered when initialize ran).
const std::set<std::string>& allowed_requests();

// The directory for temporary files: $TMPDIR when set, else /tmp.
std::string temp_directory();

}  // namespace security
}  // namespace vantrel::engine
