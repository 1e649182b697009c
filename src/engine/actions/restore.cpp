// The restore action.
#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"

namespace vantrel::engine::actions {

namespace {

using argparse::Parser;

class RestoreAction final : public BaseAction {
 public:
  RestoreAction()
      : BaseAction({.name = "restore",
                    .security = "restore",
                    .parent_parsers = {OptionGroup::creation, OptionGroup::compression, OptionGroup::selection, OptionGroup::filesystem, OptionGroup::user_group},
                    .description = "Restore a backup at a given time (default is latest) from a repository to a target directory."}) {}

  int setup() override {
    int ret = BaseAction::setup();
    if (step_failed(ret)) return ret;
    return ret | set_no_compression_regexp();
  }

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    return ret | not_available("The restore action");
  }

 protected:
  void add_own_arguments(Parser& parser) const override {
    argparse::ArgumentGroup source = parser.add_mutually_exclusive_group();
    source.add_argument({"--at"}).metavar("TIME").help("restore files as of a specific time");
    source.add_argument({"--increment"}).flag().help("restore from a specific increment as first parameter");
    parser.add_argument({"locations"})
        .nargs(2)
        .metavar(LOCATION_METAVAR)
        .help("locations of backup REPOSITORY/INCREMENT and to which TARGET_DIR to restore");
  }
};

}  // namespace

void register_restore_action(ActionRegistry& registry) {
  registry.add("restore", [] { return std::make_unique<RestoreAction>(); });
}

}  // namespace vantrel::engine::actions
