// The compare action.
#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"

namespace vantrel::engine::actions {

namespace {

using argparse::Parser;

class CompareAction final : public BaseAction {
 public:
  CompareAction()
      : BaseAction({.name = "compare",
                    .security = "validate",
                    .parent_parsers = {OptionGroup::selection},
                    .description = "Compare the content of a source directory with a backup repository at a given time, using multiple methods."}) {}

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    return ret | not_available("The compare action");
  }

 protected:
  void add_own_arguments(Parser& parser) const override {
    parser.add_argument({"--method"})
        .choices({"meta", "full", "hash"})
        .default_value(std::string("meta"))
        .help("use metadata, complete file or hash to compare directories");
    parser.add_argument({"--at"})
        .metavar("TIME")
        .default_value(std::string("now"))
        .help("compare with the backup at the given time, default is 'now'");
    parser.add_argument({"locations"})
        .nargs(2)
        .metavar(LOCATION_METAVAR)
        .help("locations of SOURCE_DIR and backup REPOSITORY to compare (same order as for a backup)");
  }
};

}  // namespace

void register_compare_action(ActionRegistry& registry) {
  registry.add("compare", [] { return std::make_unique<CompareAction>(); });
}

}  // namespace vantrel::engine::actions
