// The remove action.
#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"

namespace vantrel::engine::actions {

namespace {

using argparse::Parser;

class RemoveAction final : public BaseAction {
 public:
  RemoveAction()
      : BaseAction({.name = "remove",
                    .security = "validate",
                    .parent_parsers = {},
                    .description = "Remove the oldest increments from a backup repository."}) {}

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    return ret | not_available("The remove action");
  }

 protected:
  void add_own_arguments(Parser& parser) const override {
    auto entities = get_subparsers(parser, "entity", {"increments"});
    Parser& increments = *entities.at("increments");
    increments.add_argument({"--older-than"})
        .metavar("TIME")
        .required()
        .help("remove increments older than given time");
    increments.add_argument({"--size"})
        .on_off(false)
        .help("also output size of each increment (might take longer)");
    increments.add_argument({"locations"})
        .nargs(1)
        .metavar(LOCATION_METAVAR)
        .help("location of repository to remove increments from");
  }
};

}  // namespace

void register_remove_action(ActionRegistry& registry) {
  registry.add("remove", [] { return std::make_unique<RemoveAction>(); });
}

}  // namespace vantrel::engine::actions
