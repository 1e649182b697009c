#pragma once
// Getting files back out of a repository.
//
// The repository side works out, from the session's metadata, which files exist at the
// restore time and rebuilds the content of each regular file from the mirror and its chain of
// reverse increments (RestoreFile). Restore files are built one directory at a time and kept
// only while the restore passes through that directory (CachedRF). The target side
// (WriteDirShadow) compares what it has with what it receives and changes only what differs.
//
// The same machinery serves the listings of a session's files and of the files changed since
// a time, compare and verify (the restore loop of this process, RestoreLoop), and regress
// (which builds restore files with the regress time as restore time).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/file.h"
#include "engine/core/globals.h"
#include "engine/core/remote_ops.h"
#include "engine/files/iterators.h"
#include "engine/files/rpath.h"
#include "engine/utils/packed_names.h"

namespace vantrel::engine {
struct SelectionOption;
class Select;
}  // namespace vantrel::engine

namespace vantrel::engine::repo {

// An anonymous temporary file (no name in any directory) in this process's temporary
// directory ($TMPDIR, else /tmp), open for reading and writing.
std::unique_ptr<File> anonymous_tempfile();

// One index being restored: its mirror path, its increments and the chain that rebuilds it.
class RestoreFile {
 public:
  // The restore and mirror times shared by every restore file of this process.
  static void initialize(std::int64_t restore_time, std::int64_t mirror_time);
  static std::int64_t restore_time();
  static std::int64_t mirror_time();

  // mirror_rp may not exist; inc_rp is the increments prefix of the index; inc_list its
  // increment files (isincfile() answered yes). Chooses the chain at once.
  RestoreFile(RPath mirror_rp, RPath inc_rp, std::vector<RPath> inc_list);

  // Re-chooses relevant_incs for the current class-level times.
  void set_relevant_incs();
  // The content at the restore time: the chain's snapshot patched with its diffs. Never
  // throws for a per-file problem: warns and answers an empty stream instead.
  std::unique_ptr<File> get_restore_fp();
  // The same, but failures pass on as exceptions (regress must not write an empty file).
  std::unique_ptr<File> get_restore_fp_or_throw();
  // The attributes at the restore time without metadata: empty record for a "missing"
  // chain, else the attributes of the chain's last element on disk, type dir for "dir".
  RORPath get_attribs() const;
  // The restore files of the directory's entries (mirror and increments merged by name),
  // in index order; none when neither side is a directory. SubRestoreFiles gives them one
  // at a time.
  std::vector<RestoreFile> yield_sub_rfs() const;

  std::string str() const { return index_path_text(index); }

  Index index;
  RPath mirror_rp;
  RPath inc_rp;
  std::vector<RPath> inc_list;
  // Newest first is not kept: the chain starts with its snapshot (the mirror or a "snapshot"
  // increment), then the diffs towards the restore time; or a single "missing"/"dir" one.
  std::vector<RPath> relevant_incs;
};

// The entries of one directory of the mirror and increments trees (mirror and increments
// merged by name, in index order), listed once and kept as names in one buffer: a restore
// file is built only for the entry at the cursor, so a folder of any width costs the bytes
// of its names, not a restore file (three paths with their attributes) per entry.
class SubRestoreFiles {
 public:
  // What the entries' paths hold: everything a record of them would (owner names, extra
  // attributes), or only what the file system's lstat tells, for a restore that takes the
  // records from the metadata and only the data from these files.
  enum class Attributes { full, lstat };
  // Lists the entries of parent's mirror and increments directories (none when neither is a
  // directory).
  explicit SubRestoreFiles(const RestoreFile& parent, Attributes attributes = Attributes::full);
  // A list of one: rf itself.
  static SubRestoreFiles only(RestoreFile rf);
  SubRestoreFiles(SubRestoreFiles&&) noexcept = default;
  SubRestoreFiles& operator=(SubRestoreFiles&&) noexcept = default;

  // The entry at the cursor, or null after the last one. Valid until advance().
  RestoreFile* current();
  void advance();

 private:
  struct Only {};
  SubRestoreFiles(RestoreFile rf, Only);
  void build();

  // An entry's path below parent.
  RPath entry(const RPath& parent, std::string_view name) const;

  RPath mirror_rp_, inc_rp_;  // the parent's
  Index index_;
  Attributes attributes_ = Attributes::full;
  utils::PackedNames mirror_names_;
  // Increment files keyed by their base name, and directories of the increments tree
  // (flagged) by their own.
  utils::PackedNames inc_names_;
  std::size_t mirror_at_ = 0, inc_at_ = 0;
  std::optional<RestoreFile> current_;
  bool built_ = false;
};

// The restore file of index when its record carries names of the long-name store: rf (the
// file found in the mirror and increments trees, or null) with the store's increments, or a
// new one on the store's mirror copy. Nothing when the record has no alternate name.
// mirror_root and incs_root are any paths of the mirror and increments trees.
std::optional<RestoreFile> long_name_rf(const RestoreFile* rf, const Index& index, const RORPath& record,
                                        const RPath& mirror_root, const RPath& incs_root, const RPath& data_dir);

// The restore files of the restore in progress, a directory at a time.
class CachedRF {
 public:
  // data_dir: the repository's data directory, for files in the long-name store.
  // mirror_only: the restore time is the mirror's, where no increment applies: the
  // increments' folders are not listed.
  explicit CachedRF(RestoreFile root, std::optional<RPath> data_dir = std::nullopt, bool mirror_only = false);
  ~CachedRF();
  // The content of index at the restore time (record: the repository's record of it). An
  // index without restore file warns "Unable to retrieve data for file ..." and answers an
  // empty stream.
  std::unique_ptr<File> get_fp(const Index& index, const RORPath& record);
  // The restore file of index, or null. Indexes must be asked in increasing order.
  RestoreFile* get_rf(const Index& index, const RORPath* record = nullptr);
  // Gives back every permission changed to read the repository.
  void finish();

 private:
  bool add_rfs(const Index& index, const RORPath* record);
  RestoreFile* find_rf(const Index& index, const RORPath* record);
  // The restore files still ahead, a directory's entries per level: the innermost
  // directory's are on top, and each level's front is the next in index order. Entering a
  // directory pushes its entries; nothing already listed is copied.
  using Level = SubRestoreFiles;
  RestoreFile root_;
  std::optional<RPath> data_dir_;
  bool mirror_only_ = false;
  std::optional<RestoreFile> long_rf_;  // the last file handed out from the long-name store
  std::vector<Level> levels_;
  class PermissionChanger;
  std::unique_ptr<PermissionChanger> perm_changer_;
};

// The restore loop of this process: from init_loop to finish_loop.
class RestoreLoop {
 public:
  // Fixes the restore time (the latest session not after asked_time, else the earliest),
  // builds the root restore file of mirror_base with the increments of incs_base and its
  // cache. A loop already running is finished first.
  static void init_loop(const RPath& data_dir, const RPath& mirror_base, const RPath& incs_base,
                        std::int64_t asked_time);
  // Ends the loop and answers the return-code bits of what went wrong while it ran
  // (RET_CODE_FILE_ERR: content that could not be rebuilt; RET_CODE_FILE_WARN: records
  // rebuilt without metadata).
  static int finish_loop();
  static bool active();
  static std::int64_t restore_time();
  // The cache of the running loop (InternalError without one).
  static CachedRF& cache();
  // The repository's records at the restore time below the mirror base (metadata, or rebuilt
  // from the restore files with a warning; with require_metadata, the fatal error "Mirror
  // metadata not found" instead), filtered by the restore selection when one is set. Indexes
  // are full (starting with the mirror base's index).
  static IterPtr<RORPath> mirror_records(bool require_metadata = false);
  // The same at another time (for the listing of changes).
  static IterPtr<RORPath> mirror_records_at(std::int64_t time, bool require_metadata);
  // The index of the mirror base (what a restore cuts off the front of each record).
  static const Index& base_index();
  // A selection relative to target filtering the repository's records (before init_loop;
  // kept until finish_loop).
  static void set_select(const RPath& target, const std::vector<SelectionOption>& options,
                         const std::vector<std::string>& list_contents);
};

// records with base cut off the front of every index (InternalError "Path '...' must be a
// sub-path of '...'." for one outside base).
IterPtr<RORPath> relative_records(IterPtr<RORPath> records, Index base);

// The target side of a restore.
class WriteDirShadow {
 public:
  static void set_select(const RPath& target, const std::vector<SelectionOption>& options,
                         const std::vector<std::string>& list_contents);
  // The records of the target tree (the kept selection's, or the whole tree), no data.
  static std::shared_ptr<ItemIterator> get_sigs_select(const RPath& target);
  // Patches the target from the diff stream. Answers RET_CODE_FILE_WARN when a written
  // file's digest differs from the recorded one, else RET_CODE_OK.
  static int apply(const RPath& target, std::shared_ptr<ItemIterator> diffs);
  static void reset();
};

// Registers "_repo_shadow.RepoShadow.{init_loop,finish_loop,set_select,get_diffs,
// list_files_at_time,list_files_changed_since}" and "_dir_shadow.WriteDirShadow.*".
void register_restore_operations(OperationRegistry& registry);

}  // namespace vantrel::engine::repo
