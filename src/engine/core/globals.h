#pragma once
// Globals: the per-process table of runtime settings.
//
// A struct of typed fields, one per setting, plus one name -> field table through which
// settings are read and written as Values: by the remote operations "Globals.get",
// "Globals.set", "Globals.set_local" and "Globals.postset_regexp_local", by set_all and by
// the replay of changed_settings when a new server connects. Code inside the process reads
// and writes the fields directly.
//
// Settings written with set() are remembered in changed_settings (in order, with repeats)
// so that every server connected later receives them. Settings that must reach processes
// already connected are written with set_all().
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/core/value.h"
#include "engine/utils/byte_regex.h"

namespace vantrel::engine {

class Connection;  // the connection layer's type; Globals only holds pointers to it

// Return-code bits, OR-ed over the steps of an action; the process exit code is the result.
inline constexpr int RET_CODE_OK = 0;
inline constexpr int RET_CODE_ERR = 1;        // the action failed
inline constexpr int RET_CODE_WARN = 2;       // the action emitted warnings
inline constexpr int RET_CODE_FILE_ERR = 4;   // the action failed on one or more files
inline constexpr int RET_CODE_FILE_WARN = 8;  // the action emitted a warning on one or more files

// A step has failed when its code has the error bit set.
inline constexpr bool step_failed(int ret_code) { return (ret_code & RET_CODE_ERR) != 0; }

// The API levels this engine speaks; actual 0 means "not negotiated yet".
struct ApiVersion {
  std::int64_t default_level = 200;
  std::int64_t min = 200;
  std::int64_t max = 201;
  std::int64_t actual = 0;
  // As a dict value with the keys "default", "min", "max", "actual".
  Value to_value() const;
};

// Largest values of the settings that size buffers (chunks of file data, pieces of an
// iterator stream and the path records in one). Another process may set them; a piece
// (conn_bufsize plus one chunk) must still fit in a frame.
inline constexpr std::int64_t MAX_BLOCKSIZE = std::int64_t{16} << 20;
inline constexpr std::int64_t MAX_CONN_BUFSIZE = std::int64_t{256} << 20;
inline constexpr std::int64_t MAX_PIPELINE_LENGTH = std::int64_t{1} << 20;

// The engine's version string ("DEV.no.metadata" when the build carries none).
std::string engine_version();

struct Globals {
  Globals();  // initial values; process ids are taken from the running process

  ApiVersion api_version;

  // Bounded by MAX_BLOCKSIZE, MAX_CONN_BUFSIZE and MAX_PIPELINE_LENGTH when set by name.
  std::int64_t blocksize = 131072;
  std::int64_t conn_bufsize = 393216;
  std::int64_t pipeline_max_length = 500;
  std::optional<bool> server;
  std::int64_t process_uid = 0;
  std::int64_t process_gid = 0;
  bool super_user = false;  // the effective user is the super-user
  std::vector<std::int64_t> process_groups{0};
  std::optional<bool> change_ownership;
  std::optional<bool> preserve_atime;

  std::optional<bool> eas_active, eas_write, eas_conn;
  std::optional<bool> acls_active, acls_write, acls_conn;
  std::optional<bool> win_acls_active, win_acls_write, win_acls_conn;
  std::optional<bool> resource_forks_active, resource_forks_write, resource_forks_conn;
  std::optional<bool> carbonfile_active, carbonfile_write, carbonfile_conn;

  // Connections of the session, owned by the connection layer.
  std::shared_ptr<Connection> local_connection;
  std::vector<std::shared_ptr<Connection>> connections;  // index 0 is the local one
  std::int64_t connection_number = 0;
  std::map<std::int64_t, std::shared_ptr<Connection>> connection_dict;
  std::optional<bool> isbackup_reader;
  std::shared_ptr<Connection> backup_reader;
  std::optional<bool> isbackup_writer;
  std::shared_ptr<Connection> backup_writer;
  std::shared_ptr<Connection> client_conn;

  std::vector<std::string> changed_settings;

  // Path (bytes) of the repository's data directory, once known.
  std::optional<std::string> rbdir;
  std::optional<std::string> chars_to_quote;  // bytes
  std::shared_ptr<const utils::ByteRegex> chars_to_quote_regexp;
  std::shared_ptr<const utils::ByteRegex> chars_to_quote_unregexp;
  std::string quoting_char = ";";  // bytes
  bool escape_dos_devices = false;
  bool escape_trailing_spaces = false;
  std::int64_t use_compatible_timestamps = 0;
  bool allow_duplicate_timestamps = false;
  std::int64_t preserve_hardlinks = 1;
  std::int64_t compression = 1;
  std::optional<std::string> no_compression_regexp_string;  // bytes
  std::shared_ptr<const utils::ByteRegex> no_compression_regexp;
  std::optional<bool> null_separator;
  std::optional<bool> print_statistics;
  std::int64_t file_statistics = 1;
  std::optional<std::string> restrict_path;  // bytes
  std::int64_t compare_inode = 1;
  std::optional<bool> fsync_directories;
  std::optional<bool> never_drop_acls;
  std::int64_t permission_mask = 07777;
  std::optional<bool> symlink_perms;
  bool do_fsync = true;
  // Session clock at API level 201 (a fractional clock value stays fractional).
  std::optional<double> current_time;
  std::optional<std::string> current_time_string;

  // --- access by name -------------------------------------------------------------------
  // Names of every setting reachable by name, in name order.
  static std::vector<std::string> setting_names();
  static bool has_setting(const std::string& name);
  // Settings that a remote peer may not change ("server"): a peer must not switch a process
  // into or out of server mode. Request vetting refuses "Globals.set"/"Globals.set_local"
  // for these.
  static const std::set<std::string>& remote_refused_settings();

  // The setting's value; throws ValueTypeError for an unknown name.
  Value get(const std::string& name) const;
  // Sets locally and appends name to changed_settings.
  void set(const std::string& name, const Value& value);
  // Sets locally only. Throws ValueTypeError for an unknown or read-only name or a value of
  // a type the setting cannot hold.
  void set_local(const std::string& name, const Value& value);
  // Like set() after converting value (an integer, a bool or the text of an integer) to an
  // integer; anything else ends the process through log_fatal with
  // "Variable {vr} must be set to an integer, received value '{vl}' instead".
  void set_integer(const std::string& name, const Value& value);
  // Sets the setting on every connection of connection_dict, the local one included.
  void set_all(const std::string& name, const Value& value);
  // Compiles pattern (bytes) with flags (utils::ByteRegex::Flags) and stores it locally.
  void postset_regexp_local(const std::string& name, const std::string& pattern, int flags = 0);

  // Sets the API level in force; value must be an integer (or its text) within min..max,
  // else the process ends through log_fatal with "API version must be set to an integer,
  // received value {va} instead." or "API version {av} must be between {mi} and {ma}.".
  void set_api_version(const Value& value);
  // actual if set, else default.
  std::int64_t get_api_version() const;
};

// The process-wide settings.
Globals& globals();

// Whether this process runs with the super-user's rights (Globals::super_user, asked of the
// system when the settings are made: the engine never changes its user, and the answer is
// wanted for every file).
bool is_super_user();

// Calls the remote operation op with args on a remote connection and answers its result.
// Installed by the connection layer; set_all and the session clock use it for every
// connection other than the local one. Unset, such a call throws InternalError.
using RemoteCaller = std::function<Value(Connection&, const std::string& op, const std::vector<Value>& args)>;
void set_remote_caller(RemoteCaller caller);
Value call_remote(Connection& conn, const std::string& op, const std::vector<Value>& args);

// The runtime-information record: a dict with the sections "exec" (version, api_version,
// argv, parsed), "runtime" (the program as built: implementation, executable, version) and
// "system" (platform, fs_encoding). parsed is the parsed options as a dict, or none.
Value get_runtime_info(const std::vector<std::string>& argv, const Value& parsed = Value());

}  // namespace vantrel::engine
