#pragma once
// The engine's actions by name. Each built-in action registers a factory here (see
// utils::Registrar); the command line is built from this map.
#include <map>
#include <string>

#include "engine/utils/plugins.h"

namespace vantrel::engine {

class Action;  // the action interface

using ActionRegistry = utils::PluginRegistry<Action>;

// The process-wide registry that actions add themselves to.
ActionRegistry& action_registry();

// The known actions by name, in name order.
const std::map<std::string, ActionRegistry::Factory>& get_discovered_plugins();

}  // namespace vantrel::engine
