#pragma once
// FSAbilities: what one file system can store, found out by trying it.
//
// Every location of a session probes its own file system once, in the process where the
// path is local, and hands the record to the process that runs the action (it crosses a
// connection as the tagged record "FSAbilities"). The session's settings are then derived
// from the records (set_globals.h).
//
//   FSAbilities repo = FSAbilities::probe(data_dir, ProbeMode::read_write);
//   Log("--- Repository file system capabilities ---\n" + repo.report(), log_level::INFO);
//
// Read-write probing works only inside a fresh temporary directory "tarnwick.tmp.{n}" under
// the root and removes it with everything in it afterwards, also when a probe ends the
// session. Read-only probing writes nothing. A probe that fails records the ability as off;
// the few faults that make a file system unfit for a backup end the session through the
// log's fatal path (FatalError).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/core/value.h"

namespace vantrel::engine::fs {

enum class ProbeMode : std::uint8_t { read_only, read_write };

struct FSAbilities {
  // Each ability is on, off or not applicable (nullopt: not probed in this mode, or skipped
  // because the user switched the feature off).
  using Ability = std::optional<bool>;

  std::string root;       // the probed directory (bytes)
  bool writable = false;  // made by read-write probing

  // Probed read-write only.
  Ability ownership;               // owners of files can be changed
  Ability hardlinks;               // hard links can be made
  Ability fsync_dirs;              // directories can be flushed to disk
  Ability dir_inc_perms;           // a plain file can carry 0o7777
  Ability high_perms;              // set-id and sticky bits can be set
  Ability symlink_perms;           // new symbolic links get permissions 0o700
  Ability extended_filenames;      // control characters and bytes above 127 in names
  Ability win_reserved_filenames;  // the Windows-reserved characters are refused in names
  // Probed in both modes.
  Ability acls;                    // POSIX ACLs can be read
  Ability eas;                     // extended attributes work
  Ability win_acls;                // Windows security descriptors can be read (and written)
  Ability case_sensitive;          // "A" and "a" are different names
  Ability escape_dos_devices;      // DOS device names cannot be plain names
  Ability escape_trailing_spaces;  // trailing spaces and periods are not kept
  Ability resource_forks;          // files have resource forks
  Ability carbonfile;              // Finder information; always off here

  // Probes the local directory root. Read-write probing creates root (and its parents) when
  // it does not exist; a root that exists but is not a directory is an InternalError.
  static FSAbilities probe(const std::string& root, ProbeMode mode = ProbeMode::read_write);

  // The capability report: dash line, title, one line per ability ("  " + description
  // padded to 45 + "On"/"Off"/"N/A"), dash line; joined by "\n".
  std::string report() const;

  // Record "FSAbilities": "root" (bytes), "writable" (bool), then one field per ability,
  // named like it, bool or none. from_value throws ValueTypeError.
  Value to_value() const;
  static FSAbilities from_value(const Value& value);

  bool operator==(const FSAbilities&) const = default;
};

namespace detail {
// Fault injection for tests: called with the name of each read-write probe step
// ("extended_filenames", "win_reserved", "case_sensitivity", "ownership", "hardlinks",
// "fsync_dirs", "eas", "acls", "win_acls", "dir_inc_perms", "resource_forks", "high_perms",
// "symlink_perms", "dos_devices", "trailing_spaces") and the temporary directory, before
// the step runs. May change the directory or throw. Unset in production.
using ProbeStepHook = std::function<void(const std::string& step, const std::string& temp_dir)>;
void set_probe_step_hook(ProbeStepHook hook);
}  // namespace detail

}  // namespace vantrel::engine::fs
