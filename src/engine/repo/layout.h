#pragma once
// The repository on disk: the data directory and its fixed names, increment names, locating
// a repository from any path inside it, session markers and the two configuration files.
//
//   <root>/...                                    the mirror of the latest session
//   <root>/tarnwick-data/                         the data directory
//   <root>/tarnwick-data/increments/a/b.<t>.diff  increments, parallel to the mirror
//   <root>/tarnwick-data/increments.<t>.dir       increments of the root itself
//   <root>/tarnwick-data/current_mirror.<t>.data  session marker ("PID {pp}\n")
//   <root>/tarnwick-data/lock.yml                 the repository lock
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/value.h"
#include "engine/files/rpath.h"
#include "engine/fs/set_globals.h"

namespace vantrel::engine::repo {

inline constexpr const char* DATA_DIR_NAME = "tarnwick-data";
inline constexpr const char* INCREMENTS_NAME = "increments";
inline constexpr const char* LOCK_FILE_NAME = "lock.yml";
inline constexpr const char* MARKER_NAME = "current_mirror";

// How a path given by a user refers to a repository.
enum class RefType { base, subpath, inc };
const char* ref_type_name(RefType type);  // "base", "subpath", "inc"

struct RepoRef {
  RPath root;   // the repository root
  Index index;  // the referenced path below the root (empty for the root)
  RefType type;
};

// The repository that path lies in: the root itself ("base"), a path in its mirror
// ("subpath") or one of its increment files ("inc", index of the file the increment belongs
// to). Nothing, with the error logged, when it is in no repository.
std::optional<RepoRef> get_repository_dirs(const RPath& path);

// The increment path of rp for type (which may carry ".gz") and time string: "." time "."
// type appended to its last name, in the same directory. Stops the session (fatal error)
// when that path exists already.
RPath get_inc(const RPath& rp, std::string_view type, std::string_view time_string);

// --- session markers ----------------------------------------------------------------------

// Flushes everything written to the file system that holds dir (a local directory of the
// repository) to stable storage: the barrier before a session marker is written or removed.
// Falls back to flushing every file system where the system cannot single one out; a
// failure to flush (an I/O error) is an OSError.
void sync_file_system(const RPath& dir);

// "PID {pp}\n" for this process ("PID NA\n" when its id cannot be had).
std::string marker_content();
// The process id in a marker's content: from the first line starting with "PID" (any
// letter case), optional white space and digits. Nothing when there is no such line.
std::optional<std::int64_t> marker_pid(std::string_view content);

// --- configuration files ------------------------------------------------------------------

// The stored value of key in data_dir: "chars_to_quote" answers Bytes, "special_escapes" a
// Set of texts; none when the file does not exist. Another key is a ValueTypeError "Config
// key '{ck}' isn't valid".
Value get_config(const RPath& data_dir, const std::string& key);
// Stores value (Bytes or text for chars_to_quote; a Set, List or Tuple of texts for
// special_escapes). Answers false when it equals the stored value (nothing is written),
// none when there was none, true when it changed.
Value set_config(const RPath& data_dir, const std::string& key, const Value& value);

// The configuration files as the file-system settings read and write them (plain text),
// through a get and a set of stored values: get_config and set_config of a data directory,
// in this process or over a repository's connection.
class RepoConfigFiles final : public fs::RepoConfig {
 public:
  using Get = std::function<Value(const std::string& key)>;
  using Put = std::function<Value(const std::string& key, const Value& value)>;
  RepoConfigFiles(Get get, Put put) : get_(std::move(get)), put_(std::move(put)) {}
  std::optional<std::string> get(const std::string& key) override;
  std::optional<bool> set(const std::string& key, const std::string& value) override;

 private:
  Get get_;
  Put put_;
};

}  // namespace vantrel::engine::repo
