/*
 * Fills a registry with the engine's built-in actions by calling one register function per action,
 * each of which is expected to add its own action under its command-line name.
 */
#include "engine/actions/builtin.h"

namespace vantrel::engine::actions {

void register_builtin_actions(ActionRegistry& registry) {
  register_backup_action(registry);
  register_calculate_action(registry);
  register_compare_action(registry);
  register_complete_action(registry);
  register_info_action(registry);
  register_list_action(registry);
  register_regress_action(registry);
  register_remove_action(registry);
  register_restore_action(registry);
  register_server_action(registry);
  register_test_action(registry);
  register_verify_action(registry);
}

}  // namespace vantrel::engine::actions
