// The calculate action.
#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"

namespace vantrel::engine::actions {

namespace {

using argparse::Parser;

class CalculateAction final : public BaseAction {
 public:
  CalculateAction()
      : BaseAction({.name = "calculate",
                    .security = "validate",
                    .parent_parsers = {},
                    .description = "Calculate values (average by default) across multiple statistics files."}) {}

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    return ret | not_available("Calculating from session statistics");
  }

 protected:
  void add_own_arguments(Parser& parser) const override {
    parser.add_argument({"--method"})
        .choices({"average"})
        .default_value(std::string("average"))
        .help("what to calculate from the different session statistics");
    parser.add_argument({"locations"})
        .nargs(argparse::Nargs::one_or_more)
        .metavar("STATISTIC_FILE")
        .help("locations of the session statistic files to calculate from");
  }
};

}  // namespace

void register_calculate_action(ActionRegistry& registry) {
  registry.add("calculate", [] { return std::make_unique<CalculateAction>(); });
}

}  // namespace vantrel::engine::actions
