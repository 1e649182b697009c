// The regress action.
#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"

namespace vantrel::engine::actions {

namespace {

using argparse::Parser;

class RegressAction final : public BaseAction {
 public:
  RegressAction()
      : BaseAction({.name = "regress",
                    .security = "backup",
                    .parent_parsers = {OptionGroup::compression, OptionGroup::timestamp, OptionGroup::user_group},
                    .description = "Regress a backup repository, i.e. remove the last (failed) incremental backup and reverse to the last known good mirror."}) {}

  int setup() override {
    int ret = BaseAction::setup();
    if (step_failed(ret)) return ret;
    return ret | set_no_compression_regexp();
  }

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    return ret | not_available("The regress action");
  }

 protected:
  void add_own_arguments(Parser& parser) const override {
    parser.add_argument({"locations"})
        .nargs(1)
        .metavar(LOCATION_METAVAR)
        .help("location of repository to check and possibly regress");
  }
};

}  // namespace

void register_regress_action(ActionRegistry& registry) {
  registry.add("regress", [] { return std::make_unique<RegressAction>(); });
}

}  // namespace vantrel::engine::actions
