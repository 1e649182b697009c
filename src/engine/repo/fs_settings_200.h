#pragma once
// The file-system settings operations of API level 200 ("fs_abilities.*",
// "FilenameMapping.set_init_quote_vals_local"): a peer at that level has the settings decided
// in the process that owns the repository or the restore target.
#include "engine/core/remote_ops.h"
#include "engine/files/rpath.h"
#include "engine/repo/layout.h"

namespace vantrel::engine::repo {

// The configuration files of a data directory of this process.
RepoConfigFiles config_files_of(const RPath& data_dir);

// Ends the session unless the quoting character is a single byte ("Expected single character
// for quoting char, got '...' instead.").
void check_quoting_char();

void register_fs_settings_200_operations(OperationRegistry& registry);

}  // namespace vantrel::engine::repo
