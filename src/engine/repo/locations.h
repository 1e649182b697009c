#pragma once
// The locations an action works on: plain directories (the source of a backup, the target
// of a restore) and repositories. A location lives in the process that runs the action; it
// checks the path, prepares it, and reaches the operations that must run beside the files
// through its connection (the shadows, shadow.h).
//
// Life cycle: check() → setup() → the action's use → exit(). Each step answers the
// return-code bits of globals.h; the first error bit ends the set-up.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/globals.h"
#include "engine/core/value.h"
#include "engine/files/rpath.h"
#include "engine/fs/fs_abilities.h"
#include "engine/fs/owner_maps.h"
#include "engine/repo/layout.h"

namespace vantrel::engine::repo {

class Location {
 public:
  Location(RPath base_dir, bool force);
  virtual ~Location();
  Location(const Location&) = delete;
  Location& operator=(const Location&) = delete;

  virtual int check() = 0;
  virtual int setup() { return RET_CODE_OK; }
  virtual int exit() { return RET_CODE_OK; }

  RPath base_dir;
  bool force;

 protected:
  // Installs the owner maps on the side of the location's files (API 201: one call of the
  // named operation; API 200: the user and the group map one by one).
  void init_owners_mapping(const std::string& operation, const fs::OwnerMapping& mapping);
  // The path exists and is a directory ("Source path ...").
  int check_existing();
  // The path is a directory or absent; with force, a non-directory is accepted (it will go).
  int check_writable();
  // Deletes a non-directory (force), creates the directory (with its parents when full_path)
  // and gives it permissions 0700.
  int create(bool full_path);
  // The connection of the location's files.
  Connection& connection() const;
};

class ReadLocation : public Location {
 public:
  using Location::Location;
  int check() override { return check_existing(); }
};

class WriteLocation : public Location {
 public:
  WriteLocation(RPath base_dir, bool force, bool create_full_path = false)
      : Location(std::move(base_dir), force), create_full_path(create_full_path) {}
  int check() override { return check_writable(); }
  int setup() override { return create(create_full_path); }

  bool create_full_path;
};

// A plain directory read by an action (the source of a backup or compare).
class ReadDir : public ReadLocation {
 public:
  using ReadLocation::ReadLocation;
  // Reads the capabilities of the directory's file system (read-only).
  int setup() override;

  std::optional<fs::FSAbilities> fs_abilities;
};

class Repo;

// A plain directory written by an action (the target of a restore).
class WriteDir : public WriteLocation {
 public:
  using WriteLocation::WriteLocation;
  // As a write location; an existing non-empty directory is refused without force.
  int check() override;
  int setup() override { return setup(nullptr); }
  // Creates the directory, reads its file system's capabilities (read-write), makes the
  // settings of a restore from source_repo into it and installs the owner maps.
  int setup(Repo* source_repo, const fs::OwnerMapping& owners = {});

  std::optional<fs::FSAbilities> fs_abilities;
};

// One entry of the increment listing.
struct IncrementEntry {
  std::int64_t time = 0;
  std::string type;  // "directory", "regular", "missing" or "special"
  std::string base;  // the increment file's name (the mirror entry's for the mirror)
  bool operator==(const IncrementEntry&) const = default;
};

// One entry of the increment sizes listing.
struct IncrementSize {
  std::int64_t time = 0;
  std::int64_t size = 0;
  std::int64_t total_size = 0;
  bool operator==(const IncrementSize&) const = default;
};

// What removing the increments older than a time deletes: per session, the number of files
// and their bytes; the entries that no kept session holds any more; the total of the bytes.
struct RemovalPlan {
  struct Session {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
  };
  std::map<std::int64_t, Session> sessions;  // by time
  std::vector<Index> gone;                    // entries found in removed sessions only
  std::int64_t total_bytes = 0;
};

// One session in which an entry changed: "new", "changed" (content, times or type; for a
// directory only its type) or "deleted", with the size of a new or changed regular file.
struct Version {
  std::int64_t time = 0;
  std::string change;
  std::optional<std::int64_t> size;
  bool operator==(const Version&) const = default;
};

class Repo : public Location {
 public:
  struct Options {
    bool force = false;
    bool must_be_writable = false;
    bool must_exist = false;
    bool create_full_path = false;
    // The path may name a path inside the mirror or an increment file of the repository.
    bool can_be_sub_path = false;
    // A restore: at API level 200 the target's process decides the settings (WriteDir).
    bool settings_by_target = false;
  };
  Repo(RPath base, Options options);
  ~Repo() override;

  int check() override;
  int setup() override { return setup(std::nullopt); }
  // action_name (e.g. "backup") opens the action log <action>.log in the data directory.
  // source_dir: the source of a backup (its capabilities decide the session's settings).
  // owners: the owner maps of a session that writes the mirror (backup, regress).
  int setup(const std::optional<std::string>& action_name, const ReadDir* source_dir = nullptr,
            const std::optional<fs::OwnerMapping>& owners = std::nullopt);
  // Unlocks and closes the action log.
  int exit() override;

  // --- sessions and increments ---
  std::int64_t get_mirror_time(bool must_exist = false, bool refresh = false);
  std::vector<std::int64_t> get_increment_times(const std::optional<RPath>& rp = std::nullopt);
  // Seconds of a user's time text, the session counts taken from the reference path; none
  // (with the error logged) when it does not parse.
  std::optional<std::int64_t> get_parsed_time(const std::string& time_text);
  // The increments of the reference path and its mirror entry, by time, the mirror last.
  std::vector<IncrementEntry> get_increments();
  // The mirror's size, then each session's increments' sizes, newest first, with running
  // totals.
  std::vector<IncrementSize> get_increments_sizes();
  // What remove_increments_older_than(time) would delete, found by the same walk over the
  // data directory (every increment file before time), changing nothing.
  RemovalPlan plan_increments_removal(std::int64_t time);
  // The sessions in which the entry at ref_index changed, oldest first, read from the
  // metadata files (each read once, up to the entry): empty when it was never backed up.
  std::vector<Version> get_versions();

  // --- the shadow's repository operations ---
  std::optional<bool> lock();
  void unlock();
  bool is_locked(bool exclusive);
  Value get_config(const std::string& key);
  // The configuration files through get_config and set_config.
  RepoConfigFiles config_files();
  // API level 200: the settings decided in the repository's process (or, for a restore, in
  // the target's) and the quoting installed on every connection.
  int settings_200(const ReadDir* source_dir);
  // The increment files of the reference path: its own in the increments tree, and for a
  // name too long for them, those of the long-name store that its metadata records name.
  std::vector<RPath> ref_increments();
  // With a quoting set in force, the repository's paths become quoted ones (once).
  void quote_paths();
  Value set_config(const std::string& key, const Value& value);
  void touch_current_mirror(const std::string& time_string);
  void remove_current_mirror();

  // --- regress and removal ---
  // None for a missing or new repository, false when consistent, true when the last session
  // did not finish (the process check is skipped with force). At API level 200 the test runs
  // here with the process check done by the repository's process.
  std::optional<bool> needs_regress();
  // Writes a second marker with the time of the second-latest session, so that regress
  // drops the latest one; false (with a warning) when the repository cannot be forced.
  bool force_regress();
  // Regresses the repository: RET_CODE_OK, or RET_CODE_ERR when the repository's process
  // refuses it (restricted access).
  int regress();
  // Deletes everything of the sessions before time.
  void remove_increments_older_than(std::int64_t time);

  Options options;
  RPath data_dir;
  RPath incs_dir;
  RPath lockfile;
  std::string orig_path;
  Index ref_index;
  std::optional<RefType> ref_type;
  std::optional<RPath> ref_path, ref_inc;
  bool remote_transfer = false;
  bool action_log_open = false;
  std::optional<fs::FSAbilities> fs_abilities;

 private:
  int check_existing_repo();
  int check_writable_repo();
  // Makes the repository's directories, tolerating another session making them too.
  int create_repo();
  // Under the lock: a first backup that never wrote its marker leaves nothing worth keeping in
  // the data directory but the lock file itself.
  int clear_interrupted_first_backup();
  int open_action_log(const std::string& action_name);
  int read_fs_abilities();
  // Deletes the temporary files an interrupted session left in the data directory.
  void remove_stale_temporaries();
  Item shadow(const std::string& operation, std::vector<Item> args);
  bool api201() const;

  bool locked_ = false;
};

}  // namespace vantrel::engine::repo
