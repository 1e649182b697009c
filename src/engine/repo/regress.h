#pragma once
// Regress (bringing a repository whose last session did not finish back to the previous
// complete session) and the removal of old sessions. The operations themselves are
// RepoShadow's (shadow.h); this header registers them.
#include <string>
#include <vector>

#include "engine/core/remote_ops.h"
#include "engine/files/rpath.h"

namespace vantrel::engine::repo {

// Registers "_repo_shadow.RepoShadow.{needs_regress,regress,remove_increments_older_than}"
// and their API-200 names.
void register_regress_operations(OperationRegistry& registry);

// Two session markers mean an unfinished session only when the sessions agree: the older
// marker is the last session before the newer one, and the newer session never finished (its
// statistics are written after its old marker went). Otherwise a marker is stray, and a
// regress would throw away finished sessions: this ends the action with a fatal error saying
// what is wrong, before anything is changed. force lets a finished newer session be rolled
// back (the regress action's --force does that on purpose).
void check_markers_agree(const RPath& data_dir, std::vector<RPath> markers, bool force);

// The fatal message for a data directory without session marker.
std::string bad_data_dir_message(const RPath& data_dir);

}  // namespace vantrel::engine::repo
