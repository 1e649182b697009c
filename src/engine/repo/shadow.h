#pragma once
// RepoShadow: the repository operations that run in the engine process that owns the
// repository's files. A Repo location (locations.h) calls them through its connection under
// "_repo_shadow.RepoShadow.<operation>"; over the local connection that is this process.
//
// The shadow keeps its state per process (one repository session at a time): the three
// directories given by setup_paths, the cached mirror time and the held lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <memory>

#include "engine/core/log.h"
#include "engine/core/remote_ops.h"
#include "engine/core/value.h"
#include "engine/files/rpath.h"

namespace vantrel::engine {
class OperationRegistry;
}

namespace vantrel::engine::repo {

class RepoShadow {
 public:
  // Remembers the repository's root, data and increments directories.
  static void setup_paths(const RPath& base, const RPath& data, const RPath& incs);

  // The time of the session marker. Cached; recomputed on the first call and with refresh.
  // No marker: 0, or with must_exist the fatal error "Could not get time of current mirror".
  // Two or more: a warning, then -1, or with must_exist the oldest marker's time.
  static std::int64_t get_mirror_time(bool must_exist = false, bool refresh = false);
  // The ascending distinct session times: the mirror time, the times of the increments of rp
  // (the root's "dir" increments without rp or for the root) and those of the metadata files.
  static std::vector<std::int64_t> get_increment_times(const std::optional<RPath>& rp = std::nullopt);

  // Writes the marker current_mirror.<time>.data and syncs it with its directory.
  static void touch_current_mirror(const RPath& data_dir, const std::string& time_string,
                                   int level = log_level::INFO);
  // With exactly two markers (anything else stops the session), removes the older one.
  static void remove_current_mirror(const RPath& data_dir);

  // The configuration files (layout.h).
  static Value get_config(const RPath& data_dir, const std::string& key);
  static Value set_config(const RPath& data_dir, const std::string& key, const Value& value);

  // The repository lock on lock_file: exclusive for sessions that write, shared for those
  // that read. lock answers true when taken, false when this process holds a lock already or
  // another process holds a conflicting one (whose holder is then logged, at WARNING with
  // force, else at ERROR), none when a shared lock is asked and there is no lock file.
  static std::optional<bool> lock(const RPath& lock_file, bool exclusive, bool force = false);
  // Releases this process's lock (an exclusive one empties the file first).
  static void unlock(const RPath& lock_file, bool exclusive);
  // Whether another process holds a lock that keeps a lock of this kind out.
  static bool is_locked(const RPath& lock_file, bool exclusive);

  // --- backup (backup.h) ---
  // Stream 2: merges the source records with the mirror's previous state (the metadata at
  // prev_time, or a walk of the mirror for the first backup) and answers a signature record
  // for each entry that changed. remote: the source is on another connection (the stream
  // then carries flush-and-repeat markers).
  static std::shared_ptr<ItemIterator> get_sigs(const RPath& mirror_root, std::shared_ptr<ItemIterator> source,
                                                std::int64_t prev_time, bool remote);
  // Stream 4: patches the mirror from the diff stream, with increments under incs_root when
  // prev_time is set; writes the new metadata and closes the session's cache.
  static void apply(const RPath& mirror_root, std::shared_ptr<ItemIterator> diffs, const RPath& incs_root,
                    std::int64_t prev_time);
  // Prints the session statistics when asked, closes the per-file statistics and writes the
  // session statistics file with end_time.
  // Writes the session statistics; answers the number of per-file errors they counted.
  static std::int64_t close_statistics(double end_time);

  // --- restore and listings (restore.cpp) ---
  // Starts the restore loop of this process (restore.h RestoreLoop::init_loop).
  static void init_loop(const RPath& data_dir, const RPath& mirror_base, const RPath& incs_base,
                        std::int64_t time);
  // Ends it; answers the return-code bits of what went wrong while it ran.
  static int finish_loop();
  // The diff stream of a restore: for each difference between the repository's records at
  // the restore time and the target's records, the record to write (a regular file with its
  // content attached), or an empty record for a target file that must go.
  static std::shared_ptr<ItemIterator> get_diffs(std::shared_ptr<ItemIterator> target);
  // The records of every file at time (local repository only).
  static std::shared_ptr<ItemIterator> list_files_at_time(const RPath& mirror_root, const RPath& incs_root,
                                                          const RPath& data_dir, std::int64_t time);
  // One listing line per file that differs between time and the latest session: "%-7s %s"
  // (new, deleted or changed; the path), as bytes.
  static std::shared_ptr<ItemIterator> list_files_changed_since(const RPath& mirror_root, const RPath& incs_root,
                                                                const RPath& data_dir, std::int64_t time);

  // --- regress and removal (regress.cpp) ---
  // None for a missing or new repository, false when consistent, true when the last
  // session did not finish.
  static std::optional<bool> needs_regress(const RPath& base, const RPath& data_dir, const RPath& incs_dir,
                                           bool force);
  // Brings the repository back to the previous complete session (local repository only).
  static void regress(const RPath& mirror_root, const RPath& incs_root);
  // Deletes everything of the sessions before time under data_dir (local only).
  static void remove_increments_older_than(const RPath& data_dir, std::int64_t time);

  // --- compare and verify (compare.cpp) ---
  // Starts a restore loop at time and answers the repository's records at that time with
  // indexes relative to mirror_path; with a source stream, the records with content attached
  // where a full compare needs it.
  static std::shared_ptr<ItemIterator> init_and_get_loop(const RPath& data_dir, const RPath& mirror_path,
                                                         const RPath& incs_path, std::int64_t time,
                                                         std::shared_ptr<ItemIterator> source = nullptr);
  // Checks the recorded digests of every regular file at time; answers return-code bits.
  static int verify(const RPath& data_dir, const RPath& mirror_path, const RPath& incs_path, std::int64_t time);

  // Forgets the state of the last session (releasing a held lock). For tests and the end of
  // a server's session.
  static void reset();
};

// Registers the shadow's operations ("_repo_shadow.RepoShadow.*") with their access levels.
void register_repo_shadow_operations(OperationRegistry& registry);

}  // namespace vantrel::engine::repo

namespace vantrel::engine {
// Registers the operations of the repository library and of the libraries below it. Runs
// once.
void register_repo_operations();
}  // namespace vantrel::engine
