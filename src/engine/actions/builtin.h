#pragma once
// The engine's built-in actions. They are registered explicitly (not from static
// initialisers, which a static library's linker may drop) by register_builtin_actions,
// which get_discovered_plugins calls once per process.
#include "engine/actions/plugins.h"

namespace vantrel::engine::actions {

// Adds every built-in action to registry.
void register_builtin_actions(ActionRegistry& registry);

void register_backup_action(ActionRegistry& registry);
void register_calculate_action(ActionRegistry& registry);
void register_compare_action(ActionRegistry& registry);
void register_complete_action(ActionRegistry& registry);
void register_info_action(ActionRegistry& registry);
void register_list_action(ActionRegistry& registry);
void register_regress_action(ActionRegistry& registry);
void register_remove_action(ActionRegistry& registry);
void register_restore_action(ActionRegistry& registry);
void register_server_action(ActionRegistry& registry);
void register_test_action(ActionRegistry& registry);
void register_verify_action(ActionRegistry& registry);

}  // namespace vantrel::engine::actions
