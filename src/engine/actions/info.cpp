// The info action: the runtime information as one YAML document, for bug reports.
#include <iostream>

#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"
#include "engine/core/yaml_writer.h"

namespace vantrel::engine::actions {

namespace {

// Prints the runtime information as YAML on standard output: run() lets the base step go first,
// stops if that failed, and otherwise builds the document from the command line and the parsed
// options.
class InfoAction final : public BaseAction {
 public:
  InfoAction()
      : BaseAction({.name = "info",
                    .security = std::nullopt,
                    .parent_parsers = {},
                    .description = "Output information about the current system, so that it can be used in in a "
                                   "bug report, and exits."}) {}

  // BaseAction::setup() is not called here, so a successful check leads straight to run().
  int setup() override { return RET_CODE_OK; }

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    std::cout << yaml_document(get_runtime_info(command_line, parsed_to_value(values))) << std::flush;
    return ret;
  }
};

}  // namespace

// The lambda builds a new action for each create() call.
void register_info_action(ActionRegistry& registry) {
  registry.add("info", [] { return std::make_unique<InfoAction>(); });
}

}  // namespace vantrel::engine::actions
