// The verify action: the files of a repository at a time against their recorded digests.
#include <memory>

#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"
#include "engine/actions/regress_before.h"
#include "engine/core/log.h"
#include "engine/repo/locations.h"
#include "engine/wire/connection.h"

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

  int check() override {
    int ret = BaseAction::check();
    if (step_failed(ret)) return ret;
    repo_ = std::make_unique<repo::Repo>(*connected_locations.at(0),
                                         repo::Repo::Options{.must_exist = true, .can_be_sub_path = true});
    return ret | repo_->check();
  }

  int setup() override {
    int ret = BaseAction::setup();
    if (step_failed(ret)) return ret;
    ret |= repo_->setup(std::nullopt);
    if (step_failed(ret)) return ret;
    time_ = repo_->get_parsed_time(values.get_string("at"));
    // Warnings of the set-up calls above are not carried on.
    return time_ ? RET_CODE_OK : RET_CODE_ERR;
  }

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    // An unfinished session leaves the mirror half updated: checking it would report damage
    // that a regress repairs.
    if (step_failed(operate_regress(*repo_, {.try_regress = false}))) {
      Log("Previous backup to " + repo_->base_dir.str() +
              " seems to have failed. Use tarnwick to 'regress' first the failed backup, then try again to verify"
          , log_level::ERROR);
      return ret | RET_CODE_ERR;
    }
    Connection& conn = connection_of(repo_->base_dir);
    const Item mirror(repo_->ref_path->to_value());
    const Item incs(repo_->ref_inc->to_value());
    const Item time{Value(*time_)};
    const Item result = globals().get_api_version() >= 201
                            ? conn.reval("_repo_shadow.RepoShadow.verify",
                                         {Item(repo_->data_dir.to_value()), mirror, incs, time})
                            : conn.reval("compare.Verify", {mirror, incs, time});
    int bits = result.value.is<std::int64_t>() ? static_cast<int>(result.value.get<std::int64_t>()) : RET_CODE_OK;
    // The older operation answers 2 for digests that do not match: reported as at the newer
    // level, a failure on those files.
    if (globals().get_api_version() < 201 && bits == RET_CODE_WARN) bits = RET_CODE_FILE_ERR;
    return ret | bits;
  }

  void cleanup() override {
    leave(repo_.get());
    BaseAction::cleanup();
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

 private:
  std::unique_ptr<repo::Repo> repo_;
  std::optional<std::int64_t> time_;
};

}  // namespace

void register_verify_action(ActionRegistry& registry) {
  registry.add("verify", [] { return std::make_unique<VerifyAction>(); });
}

}  // namespace vantrel::engine::actions
