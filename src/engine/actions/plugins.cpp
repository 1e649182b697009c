/*
 * Holds the one registry of actions in a function-local static, built on first use, and has
 * call_once fill it with the built-in actions, even if several threads ask first at once.
 */
#include "engine/actions/plugins.h"

#include <mutex>

#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"

namespace vantrel::engine {

ActionRegistry& action_registry() {
  static ActionRegistry registry;
  return registry;
}

const std::map<std::string, ActionRegistry::Factory>& get_discovered_plugins() {
  static std::once_flag discovered;
  std::call_once(discovered, [] { actions::register_builtin_actions(action_registry()); });
  return action_registry().plugins();
}

}  // namespace vantrel::engine
