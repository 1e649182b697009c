#pragma once
// Compare (a source directory against the repository at a time) and verify (the
// repository's content against its recorded digests).
//
// Compare runs on both sides of a connection:
//   1. repository side  RepoShadow::init_and_get_loop   the records at the compare time,
//                                                       relative to the compared path (for a
//                                                       full compare: merged with the source's
//                                                       records, content attached where the
//                                                       sizes match)
//   2. source side      ReadDirShadow::compare_meta /   one CompareReport per file that
//                       compare_hash / compare_full     differs
// The action finishes the repository's restore loop afterwards (RepoShadow::finish_loop).
// Verify runs on the repository side alone (RepoShadow::verify).
#include <optional>
#include <string>

#include "engine/core/remote_ops.h"
#include "engine/files/iterators.h"

namespace vantrel::engine::repo {

// How one file differs between source and repository.
struct CompareReport {
  Index index;         // relative to the compared path
  std::string reason;  // "new", "deleted", "changed", or with data compared
                       // "metadata changed, " / "metadata the same, " followed by
                       // "data changed" / "data the same"

  // The index path decoded as text ("." for the compared path itself).
  std::string path() const { return index_path_text(index); }
  bool operator==(const CompareReport&) const = default;

  // Record "CompareReport": "index" (tuple of bytes), "reason" (text). from_value throws
  // ValueTypeError.
  Value to_value() const;
  static CompareReport from_value(const Value& value);
};

// Registers "_repo_shadow.RepoShadow.{init_and_get_loop,verify}", the source side's
// "_dir_shadow.ReadDirShadow.compare_*" and their API-200 names ("compare.*").
void register_compare_operations(OperationRegistry& registry);

}  // namespace vantrel::engine::repo
