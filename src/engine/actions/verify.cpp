// The verify action.
#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"

namespace vantrel::engine::actions {

namespace {

using argparse::Parser;

class VerifyAction final : public BaseAction {
 public:
  VerifyAction()
      : BaseAction({.name = "verify",
                    .security = "validate",
                    .parent_parsers = {},
                    .description = "Verify that files in a backup repository correspond to their stored hash, or that servers are properly reachable."}) {}

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    return ret | not_available("The verify action");
  }

 protected:
  void add_own_arguments(Parser& parser) const override {
    parser.add_argument({"--at"})
        .metavar("TIME")
        .default_value(std::string("now"))
        .help("as of which time to check the files' hashes (default is now/latest)");
    parser.add_argument({"locations"})
        .nargs(1)
        .metavar(LOCATION_METAVAR)
        .help("location of repository where to check files' hashes");
  }
};

}  // namespace

void register_verify_action(ActionRegistry& registry) {
  registry.add("verify", [] { return std::make_unique<VerifyAction>(); });
}

}  // namespace vantrel::engine::actions
