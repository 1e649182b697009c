// The backup action.
#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"

namespace vantrel::engine::actions {

namespace {

using argparse::Parser;

class BackupAction final : public BaseAction {
 public:
  BackupAction()
      : BaseAction({.name = "backup",
                    .security = "backup",
                    .parent_parsers = {OptionGroup::creation, OptionGroup::compression, OptionGroup::selection, OptionGroup::filesystem, OptionGroup::user_group, OptionGroup::statistics},
                    .description = "Backup a source directory to a target backup repository."}) {}

  int setup() override {
    int ret = BaseAction::setup();
    if (step_failed(ret)) return ret;
    return ret | set_no_compression_regexp();
  }

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    return ret | not_available("The backup action");
  }

 protected:
  void add_own_arguments(Parser& parser) const override {
    parser.add_argument({"locations"})
        .nargs(2)
        .metavar(LOCATION_METAVAR)
        .help("locations of SOURCE_DIR and to which REPOSITORY to backup");
  }
};

}  // namespace

void register_backup_action(ActionRegistry& registry) {
  registry.add("backup", [] { return std::make_unique<BackupAction>(); });
}

}  // namespace vantrel::engine::actions
