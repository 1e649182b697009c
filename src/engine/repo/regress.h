#pragma once
// Regress (bringing a repository whose last session did not finish back to the previous
// complete session) and the removal of old sessions. The operations themselves are
// RepoShadow's (shadow.h); this header registers them.
#include <string>

#include "engine/core/remote_ops.h"
#include "engine/files/rpath.h"

namespace vantrel::engine::repo {

// Registers "_repo_shadow.RepoShadow.{needs_regress,regress,remove_increments_older_than}"
// and their API-200 names.
void register_regress_operations(OperationRegistry& registry);

// The fatal message for a data directory without session marker.
std::string bad_data_dir_message(const RPath& data_dir);

}  // namespace vantrel::engine::repo
