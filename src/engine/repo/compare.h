#pragma once
// Compare (a source directory against the repository at a time) and verify (the
// repository's content against its recorded digests).
#include "engine/core/remote_ops.h"

namespace vantrel::engine::repo {

// Registers "_repo_shadow.RepoShadow.{init_and_get_loop,verify}", the source side's
// "_dir_shadow.ReadDirShadow.compare_*" and their API-200 names.
void register_compare_operations(OperationRegistry& registry);

}  // namespace vantrel::engine::repo
