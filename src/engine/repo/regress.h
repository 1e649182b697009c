#pragma once
// Regress (bringing a repository whose last session did not finish back to the previous
// complete session) and the removal of old sessions. The operations themselves are
// RepoShadow's (shadow.h); this header registers them.
#include "engine/core/remote_ops.h"

namespace vantrel::engine::repo {

// Registers "_repo_shadow.RepoShadow.{needs_regress,regress,remove_increments_older_than}"
// and their API-200 names.
void register_regress_operations(OperationRegistry& registry);

}  // namespace vantrel::engine::repo
