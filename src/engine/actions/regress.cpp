// The regress action.
#include <memory>

#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"
#include "engine/actions/regress_before.h"
#include "engine/core/log.h"
#include "engine/repo/locations.h"

namespace vantrel::engine::actions {

namespace {

using argparse::Parser;

// Builds the repository object in check(), prepares it in setup() and leaves the decision to
// operate_regress() in run().
class RegressAction final : public BaseAction {
 public:
  RegressAction()
      : BaseAction({.name = "regress",
                    .security = "backup",
                    .parent_parsers = {OptionGroup::compression, OptionGroup::timestamp, OptionGroup::user_group},
                    .description = "Regress a backup repository, i.e. remove the last (failed) incremental backup and reverse to the last known good mirror."}) {}

  int check() override {
    int ret = BaseAction::check();
    if (step_failed(ret)) return ret;
    // Made here and not in the constructor, because it needs the connected location; nargs(1)
    // below makes sure there is one.
    repo_ = std::make_unique<repo::Repo>(
        *connected_locations.at(0),
        repo::Repo::Options{.force = values.get_bool("force"), .must_be_writable = true, .must_exist = true});
    return ret | repo_->check();
  }

  int setup() override {
    int ret = BaseAction::setup();
    if (step_failed(ret)) return ret;
    // Compiled before the repository is set up, so a bad pattern ends the action while the
    // repository is still untouched by setup().
    ret |= set_no_compression_regexp();
    if (step_failed(ret)) return ret;
    return ret | repo_->setup(std::string("regress"), nullptr, owner_mapping());
  }

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    // Regressing a failed session gives RET_CODE_WARN even when it succeeds. A consistent
    // repository is left as it is unless force is set.
    return ret | operate_regress(*repo_, {.noticeable = true, .force = values.get_bool("force")});
  }

  void cleanup() override {
    // Cleanup also follows a failed connect, when repo_ is still null.
    leave(repo_.get());
    BaseAction::cleanup();
  }

 protected:
  void add_own_arguments(Parser& parser) const override {
    parser.add_argument({"locations"})
        .nargs(1)
        .metavar(LOCATION_METAVAR)
        .help("location of repository to check and possibly regress");
  }

 private:
  std::unique_ptr<repo::Repo> repo_;
};

}  // namespace

void register_regress_action(ActionRegistry& registry) {
  registry.add("regress", [] { return std::make_unique<RegressAction>(); });
}

}  // namespace vantrel::engine::actions
