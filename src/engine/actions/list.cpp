// The list action.
#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"

namespace vantrel::engine::actions {

namespace {

using argparse::Parser;

class ListAction final : public BaseAction {
 public:
  ListAction()
      : BaseAction({.name = "list",
                    .security = "validate",
                    .parent_parsers = {},
                    .description = "List files at a given time, files changed since a certain time, or increments, with or without size, in a given backup repository."}) {}

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    return ret | not_available("The list action");
  }

 protected:
  void add_own_arguments(Parser& parser) const override {
    auto entities = get_subparsers(parser, "entity", {"files", "increments"});
    Parser& files = *entities.at("files");
    argparse::ArgumentGroup time = files.add_mutually_exclusive_group();
    time.add_argument({"--changed-since"}).metavar("TIME").help("list files modified since given time");
    time.add_argument({"--at"})
        .metavar("TIME")
        .default_value(std::string("now"))
        .help("list files at given time (default is now/latest)");
    files.add_argument({"locations"})
        .nargs(1)
        .metavar(LOCATION_METAVAR)
        .help("location of repository to list files from");
    Parser& increments = *entities.at("increments");
    increments.add_argument({"--size"})
        .on_off(false)
        .help("also output size of each increment (might take longer)");
    increments.add_argument({"locations"})
        .nargs(1)
        .metavar(LOCATION_METAVAR)
        .help("location of repository to list increments from");
  }
};

}  // namespace

void register_list_action(ActionRegistry& registry) {
  registry.add("list", [] { return std::make_unique<ListAction>(); });
}

}  // namespace vantrel::engine::actions
