#pragma once
// The engine's actions by name; the command line is built from this map.
#include <map>
#include <string>

#include "engine/utils/plugins.h"

namespace vantrel::engine {

class BaseAction;  // actions/base_action.h

using ActionRegistry = utils::PluginRegistry<BaseAction>;

// The process-wide registry of actions.
ActionRegistry& action_registry();

// The known actions by name, in name order. The first call registers the built-in actions
// (once per process); actions added to action_registry() later are listed too.
const std::map<std::string, ActionRegistry::Factory>& get_discovered_plugins();

}  // namespace vantrel::engine
