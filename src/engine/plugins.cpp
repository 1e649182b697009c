/*
 * Keeps the single action registry in a function-local static, so it is constructed before its
 * first registration.
 */
#include "engine/plugins.h"

namespace vantrel::engine {

ActionRegistry& action_registry() {
  static ActionRegistry registry;
  return registry;
}

const std::map<std::string, ActionRegistry::Factory>& get_discovered_plugins() { return action_registry().plugins(); }

}  // namespace vantrel::engine
