// The remove action: the sessions older than a time go from a repository.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"
#include "engine/actions/regress_before.h"
#include "engine/core/log.h"
#include "engine/core/time.h"
#include "engine/repo/locations.h"
#include "engine/stats/statistics.h"
#include "engine/utils/safe_text.h"

namespace vantrel::engine::actions {

namespace {

using argparse::Parser;

// Fills text with spaces to width: in front when right is true, so that numbers line up at their
// ends, otherwise behind. padded("512", 5, true) gives two spaces and then 512. Text already as
// wide is returned whole, never cut, so an overlong value shifts its row.
std::string padded(const std::string& text, std::size_t width, bool right) {
  if (text.size() >= width) return text;
  const std::string pad(width - text.size(), ' ');
  return right ? pad + text : text + pad;
}

// Decides in setup() and acts in run(): setup() picks the sessions, applies the --force rule and
// leaves its answer in removal_time_, from which run() either prints a plan or removes. The steps
// share repo_, which check() creates, so they depend on the order main_run calls them in.
class RemoveAction final : public BaseAction {
 public:
  RemoveAction()
      : BaseAction({.name = "remove",
                    .security = "validate",
                    .parent_parsers = {},
                    .description = "Remove the oldest increments from a backup repository."}) {}

  // Needs the locations that the connect step has opened. A path inside the repository is accepted
  // when the Repo is built and refused further down through ref_type, where the message can name
  // the base directory to use instead.
  int check() override {
    int ret = BaseAction::check();
    if (step_failed(ret)) return ret;
    repo_ = std::make_unique<repo::Repo>(*connected_locations.at(0),
                                         repo::Repo::Options{.force = values.get_bool("force"),
                                                             .must_be_writable = true,
                                                             .must_exist = true,
                                                             .can_be_sub_path = true});
    ret |= repo_->check();
    if (step_failed(ret)) return ret;
    if (repo_->ref_type != repo::RefType::base) {
      Log("Increments for sub-directory '" + utils::to_str(repo_->orig_path) +
              "' cannot be removed separately. Instead run on entire directory '" + repo_->base_dir.str() + "'.",
          log_level::ERROR);
      return ret | RET_CODE_ERR;
    }
    return ret;
  }

  // An error bit returned here keeps main_run from calling run(), so each refusal below leaves the
  // sessions in place.
  int setup() override {
    int ret = BaseAction::setup();
    if (step_failed(ret)) return ret;
    ret |= repo_->setup(std::string("remove"));
    if (step_failed(ret)) return ret;
    // After an unfinished session the newest complete session is the older marker's: removing
    // "old" sessions then would take that one and leave the half-written one current.
    if (step_failed(operate_regress(*repo_, {.try_regress = false}))) {
      Log("Previous backup to " + repo_->base_dir.str() +
              " seems to have failed. Use tarnwick to 'regress' first the failed backup, then try again to remove "
              "increments",
          log_level::ERROR);
      return ret | RET_CODE_ERR;
    }
    const std::optional<std::int64_t> older_than = repo_->get_parsed_time(values.get_string("older_than"));
    if (!older_than) return ret | RET_CODE_ERR;
    older_than_ = *older_than;

    // The sessions before the time, with their sizes when asked.
    const bool with_size = values.get_bool("size");
    // Pairs of session time and size; the size stays 0 without --size.
    std::vector<std::pair<std::int64_t, std::int64_t>> sessions;
    if (with_size) {
      std::vector<repo::IncrementSize> sizes = repo_->get_increments_sizes();
      // The mirror first, then the sessions newest first.
      for (std::size_t i = 1; i < sizes.size(); ++i)
        if (sizes[i].time < *older_than) sessions.emplace_back(sizes[i].time, sizes[i].size);
    } else {
      std::vector<repo::IncrementEntry> incs = repo_->get_increments();
      // The last entry is left out however late the given time is. Writing i + 1 < size() rather
      // than i < size() - 1 also keeps an empty list from wrapping around to a huge unsigned
      // bound.
      for (std::size_t i = 0; i + 1 < incs.size(); ++i)
        if (incs[i].time < *older_than) sessions.emplace_back(incs[i].time, 0);
    }
    if (sessions.empty()) {
      Log("No increments older than " + timetopretty(static_cast<double>(*older_than)) + " found, exiting.",
          log_level::NOTE);
      // Finding nothing is no error at this point: the negative time tells run() to answer with a
      // warning.
      removal_time_ = -1;
      return ret;
    }
    // Pairs compare by time first, so the oldest session comes to the front and the newest to the
    // back, which the removal time below relies on.
    std::sort(sessions.begin(), sessions.end());
    std::string listing;
    for (const auto& [time, size] : sessions) {
      if (!listing.empty()) listing += "\n";
      if (with_size)
        listing += padded(timetopretty(static_cast<double>(time)), 24, false) + " " +
                   padded(get_byte_summary_string(size), 17, true);
      else
        listing += timetopretty(static_cast<double>(time));
    }
    // One second past the newest chosen session, so that a strictly-older test still includes it.
    // With --older-than at 1000 and sessions at 400, 700 and 1200, the chosen ones are 400 and 700
    // and the result is 701. It cannot exceed the given time, as each chosen session lies before
    // it.
    removal_time_ = sessions.back().first + 1;
    // Leaving before the --force test lets a dry run cover several sessions without that option.
    if (values.get_bool("dry_run")) return ret;  // run() lists what would go
    if (sessions.size() > 1) {
      if (!values.get_bool("force")) {
        Log("Found " + std::to_string(sessions.size()) + " relevant increments, dates/times:\n" + listing +
                "\nIf you want to delete multiple increments in this way, use the --force option.",
            log_level::ERROR);
        return ret | RET_CODE_ERR;
      }
      Log("Deleting increments at dates/times:\n" + listing, log_level::NOTE);
    } else {
      Log("Deleting increment at date/time: " + timetopretty(static_cast<double>(sessions.front().first)),
          log_level::NOTE);
    }
    return ret;
  }

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    // Still negative when setup() chose no session. A dry run then prints a zero total, so its
    // output ends with a total line in this case too, and the warning bit reaches the exit code.
    if (removal_time_ < 0) {
      Log("No increment is older than '" + values.get_string("older_than") + "'", log_level::WARNING);
      if (values.get_bool("dry_run")) print("total: 0 bytes\n");
      return ret | RET_CODE_WARN;
    }
    if (values.get_bool("dry_run")) {
      print_plan(repo_->plan_increments_removal(removal_time_));
      return ret;
    }
    repo_->remove_increments_older_than(removal_time_);
    return ret;
  }

  // Each session that would go with the files and bytes it holds, the entries no kept
  // session would hold, and the exact number of bytes the removal would free.
  static void print_plan(const repo::RemovalPlan& plan) {
    std::string out;
    for (const auto& [time, session] : plan.sessions)
      out += timetostring(static_cast<double>(time)) + " " + std::to_string(session.files) + " files " +
             std::to_string(session.bytes) + " bytes\n";
    // A file name may itself contain a line break, hence the escaping in this line-by-line output.
    for (const Index& index : plan.gone)
      out += "in no kept session: " + utils::escape_listed_name(index_path(index)) + "\n";
    out += "total: " + std::to_string(plan.total_bytes) + " bytes\n";
    print(out);
  }

  // Writes to standard output instead of the log, so the plan does not depend on the verbosity.
  // The length is passed explicitly, and the flush hands the text over at once.
  static void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  // main_run calls this after failed steps as well, so repo_ may still be null here, for instance
  // when the base check failed before the Repo was built.
  void cleanup() override {
    leave(repo_.get());
    BaseAction::cleanup();
  }

 protected:
  // The options belong to the "increments" entity and follow it on the command line, as in: remove
  // increments --older-than TIME LOCATION. Exactly one location is taken, the one check() reads at
  // index 0.
  void add_own_arguments(Parser& parser) const override {
    auto entities = get_subparsers(parser, "entity", {"increments"});
    Parser& increments = *entities.at("increments");
    increments.add_argument({"--older-than"})
        .metavar("TIME")
        .required()
        .help("remove increments older than given time");
    increments.add_argument({"--dry-run"})
        .flag()
        .help("change nothing: list each session that would go, the files no kept session would hold, and the "
              "bytes the removal would free");
    increments.add_argument({"--size"})
        .on_off(false)
        .help("also output size of each increment (might take longer)");
    increments.add_argument({"locations"})
        .nargs(1)
        .metavar(LOCATION_METAVAR)
        .help("location of repository to remove increments from");
  }

 private:
  std::unique_ptr<repo::Repo> repo_;
  std::int64_t older_than_ = 0;
  // Exclusive upper bound for the times of the sessions to remove, set by setup(); -1 means there
  // is nothing to remove.
  std::int64_t removal_time_ = -1;
};

}  // namespace

void register_remove_action(ActionRegistry& registry) {
  registry.add("remove", [] { return std::make_unique<RemoveAction>(); });
}

}  // namespace vantrel::engine::actions
