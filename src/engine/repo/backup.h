#pragma once
// The backup pipeline. Four streams, each pulled by the next and run where its data is:
//
//   1. source side      ReadDirShadow::get_select   the selected source records
//   2. repository side  RepoShadow::get_sigs        source merged with the previous metadata;
//                                                   a signature record per changed entry
//   3. source side      ReadDirShadow::get_diffs    a delta or the whole file per signature
//   4. repository side  RepoShadow::apply           patch the mirror, write increments, and
//                                                   write metadata and statistics as entries
//                                                   leave the cache
//
// Streams cross between the two sides as item streams (record_items.h), so the same code
// runs in one process or in two joined by a connection. Only the records of unchanged files
// cross; signatures, deltas and data only for changed ones.
//
// For each changed file the order of writes keeps the repository recoverable: the new
// version goes to a sibling temporary file, the increment keeping the old version is
// written and synced, and only then is the temporary file renamed over the mirror file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/remote_ops.h"
#include "engine/files/rpath.h"

namespace vantrel::engine {
struct SelectionOption;
}

namespace vantrel::engine::repo {

// The source side of a backup (and of a compare), in the process that owns the source.
class ReadDirShadow {
 public:
  // Builds the selection of the tree at root from the options and the contents of their
  // list files, and keeps its records in a look-back cache.
  static void set_select(const RPath& root, const std::vector<SelectionOption>& options,
                         const std::vector<std::string>& list_contents);
  // Stream 1: the selected records, root first, in index order.
  static std::shared_ptr<ItemIterator> get_select();
  // Stream 3: for each signature record, the diff record (filetype "diff" with a delta, or
  // "snapshot" with the whole file or nothing).
  static std::shared_ptr<ItemIterator> get_diffs(std::shared_ptr<ItemIterator> signatures);
  // Forgets the session's selection.
  static void reset();
  // The root given to set_select (InternalError before).
  static const RPath& root();

  // The source side of compare (compare.cpp); each answers a stream of CompareReport values.
  // compare_meta and compare_hash merge the selection's records with the repository's;
  // compare_full looks up under src_root each record the repository sends.
  static std::shared_ptr<ItemIterator> compare_meta(std::shared_ptr<ItemIterator> repo_records);
  static std::shared_ptr<ItemIterator> compare_hash(std::shared_ptr<ItemIterator> repo_records);
  static std::shared_ptr<ItemIterator> compare_full(const RPath& src_root, std::shared_ptr<ItemIterator> repo_records);
};

// Registers the source side's operations ("_dir_shadow.ReadDirShadow.*") and the repository
// side's backup operations ("_repo_shadow.RepoShadow.get_sigs", "apply",
// "close_statistics").
void register_backup_operations(OperationRegistry& registry);

}  // namespace vantrel::engine::repo
