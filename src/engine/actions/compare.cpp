// The compare action: a source directory against a repository at a time, by metadata,
// digests or full content.
#include <cstdio>
#include <memory>

#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"
#include "engine/actions/regress_before.h"
#include "engine/core/log.h"
#include "engine/core/yaml_writer.h"
#include "engine/repo/compare.h"
#include "engine/repo/locations.h"
#include "engine/selection/selection.h"
#include "engine/wire/connection.h"
#include "engine/utils/safe_text.h"

namespace vantrel::engine::actions {

namespace {

using argparse::Parser;

// Writes by length and flushes on each call, so a report reaches a pipe or a terminal as soon as
// it is found instead of waiting in the stdio buffer.
void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A reply that holds no integer counts as RET_CODE_OK, so it adds no bits when run() merges it
// into its return code.
int bits_of(const Item& item) {
  return item.value.is<std::int64_t>() ? static_cast<int>(item.value.get<std::int64_t>()) : RET_CODE_OK;
}

// The remote operation names of the compare's steps at the API level in force.
struct CompareOps {
  // Asked of the source side, and for the "full" method only; the three compare names also go to
  // the source side, while finish_loop goes to the repository side.
  const char* get_select;
  const char* compare_meta;
  const char* compare_hash;
  const char* compare_full;
  const char* finish_loop;
};
// Both tables fill the same five slots, so run() and cleanup() need only pick one by API version.
// A step whose arguments differ between the versions has no slot here and is chosen in run()
// itself.
const CompareOps OPS_201{"_dir_shadow.ReadDirShadow.get_select", "_dir_shadow.ReadDirShadow.compare_meta",
                         "_dir_shadow.ReadDirShadow.compare_hash", "_dir_shadow.ReadDirShadow.compare_full",
                         "_repo_shadow.RepoShadow.finish_loop"};
const CompareOps OPS_200{"compare.DataSide.get_source_select", "compare.DataSide.compare_fast",
                         "compare.DataSide.compare_hash", "compare.DataSide.compare_full",
                         "compare.RepoSide.close_rf_cache"};

// The steps build on each other: check() creates the two sides, setup() prepares them, sends the
// selection and fixes the time, and run() uses all of that without testing it again. Each step
// therefore returns early once a failure shows in the code so far.
class CompareAction final : public BaseAction {
 public:
  CompareAction()
      : BaseAction({.name = "compare",
                    .security = "validate",
                    .parent_parsers = {OptionGroup::selection},
                    .description = "Compare the content of a source directory with a backup repository at a given time, using multiple methods."}) {}

  int check() override {
    int ret = BaseAction::check();
    if (step_failed(ret)) return ret;
    source_ = std::make_unique<repo::ReadDir>(*connected_locations.at(0), values.get_bool("force"));
    repo_ = std::make_unique<repo::Repo>(*connected_locations.at(1),
                                         repo::Repo::Options{.must_exist = true, .can_be_sub_path = true});
    // Both sides are checked even if the first one fails, so a single run reports the problems of
    // both locations.
    ret |= source_->check();
    ret |= repo_->check();
    return ret;
  }

  int setup() override {
    int ret = BaseAction::setup();
    if (step_failed(ret)) return ret;
    // The source comes first because the repository's setup is handed the source object.
    ret |= source_->setup();
    if (step_failed(ret)) return ret;
    ret |= repo_->setup(std::nullopt, source_.get());
    if (step_failed(ret)) return ret;

    // The selection has to be at the source side before run() asks there for the selected files.
    // Option values and list contents travel as bytes, since file names need not be valid text.
    const PreparedSelections prepared = get_prepared_selections(values.get_pairs("selections"));
    List options;
    for (const auto& o : prepared.options)
      options.items.push_back(Value::tuple({Value(o.option), Value::bytes(o.value)}));
    List lists;
    for (const auto& l : prepared.list_contents) lists.items.push_back(Value::bytes(l));
    connection_of(source_->base_dir)
        .reval(api201() ? "_dir_shadow.ReadDirShadow.set_select" : "backup.SourceStruct.set_source_select",
               {Item(source_->base_dir.to_value()), Item(Value(std::move(options))), Item(Value(std::move(lists)))});

    // An unusable "--at" value leaves time_ empty and must end in an error here, because run()
    // dereferences time_ without a test.
    time_ = repo_->get_parsed_time(values.get_string("at"));
    if (!time_) return ret | RET_CODE_ERR;
    return ret;
  }

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    // An unfinished session leaves the mirror half updated: checking it would report damage
    // that a regress repairs.
    if (step_failed(operate_regress(*repo_, {.try_regress = false}))) {
      Log("Previous backup to " + repo_->base_dir.str() +
              " seems to have failed. Use tarnwick to 'regress' first the failed backup, then try again to compare"
          , log_level::ERROR);
      // Returns before loop_open_ is set, so cleanup() sends no finish_loop for a loop that was
      // never begun.
      return ret | RET_CODE_ERR;
    }
    const CompareOps& ops = api201() ? OPS_201 : OPS_200;
    Connection& src_conn = connection_of(source_->base_dir);
    Connection& repo_conn = connection_of(repo_->base_dir);
    const Item mirror(repo_->ref_path->to_value());
    const Item incs(repo_->ref_inc->to_value());
    const Item time{Value(*time_)};
    const std::string method = values.get_string("method");

    // Set ahead of the first remote call, so that an exception from any call below still makes
    // cleanup() end the loop.
    loop_open_ = true;
    Item reports;
    if (method == "full") {
      // A full compare passes between the sides three times: the source lists its selected files,
      // the repository turns that list into records, and the source compares those records with
      // what lies under its base directory.
      Item selected = src_conn.reval(ops.get_select, {});
      Item records = api201() ? repo_conn.reval("_repo_shadow.RepoShadow.init_and_get_loop",
                                                {Item(repo_->data_dir.to_value()), mirror, incs, time, selected})
                              : repo_conn.reval("compare.RepoSide.attach_files", {selected, mirror, incs, time});
      reports = src_conn.reval(ops.compare_full, {Item(source_->base_dir.to_value()), records});
    } else {
      // Metadata and digest compares need no list from the source first: the repository is given
      // an empty Item in its place, or no such argument at all below API 201, and the source then
      // works through the records.
      Item records = api201() ? repo_conn.reval("_repo_shadow.RepoShadow.init_and_get_loop",
                                                {Item(repo_->data_dir.to_value()), mirror, incs, time, Item()})
                              : repo_conn.reval("compare.RepoSide.init_and_get_iter", {mirror, incs, time});
      // The parser admits three methods and "full" is handled above, so whatever is not "hash"
      // here is "meta".
      reports = src_conn.reval(method == "hash" ? ops.compare_hash : ops.compare_meta, {records});
    }
    // The reports are read to their end before finish_loop goes out, because the loop must stay
    // open while they are still being produced.
    ret |= print_reports(*reports.iterator);
    // Cleared before the regular finish_loop, so a failure of that call is not followed by a
    // second attempt from cleanup().
    loop_open_ = false;
    ret |= bits_of(repo_conn.reval(ops.finish_loop, {}));
    return ret;
  }

  void cleanup() override {
    // Still true only when run() was left by an exception between opening the loop and reading the
    // last report. The loop is ended before leave() is called on the repository.
    if (loop_open_) {
      // Gives back the permissions the loop changed in the repository.
      try {
        connection_of(repo_->base_dir).reval(api201() ? OPS_201.finish_loop : OPS_200.finish_loop, {});
      } catch (const std::exception& e) {
        // Logged and not passed on, so that leave() and the base class's cleanup still run.
        Log(std::string("Could not end the compare cleanly: ") + e.what(), log_level::WARNING);
      }
    }
    leave(repo_.get());
    BaseAction::cleanup();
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
    // Exactly two, because check() reads them by position: index 0 is the source, index 1 the
    // repository.
    parser.add_argument({"locations"})
        .nargs(2)
        .metavar(LOCATION_METAVAR)
        .help("locations of SOURCE_DIR and backup REPOSITORY to compare (same order as for a backup)");
  }

 private:
  static bool api201() { return globals().get_api_version() >= 201; }

  // Prints each report as it comes ("{reason}: {path}"), or all of them at the end as one
  // YAML document with --parsable-output.
  int print_reports(ItemIterator& reports) {
    const bool parsable = values.get_bool("parsable_output");
    std::int64_t differences = 0;
    List parsed;
    while (auto item = reports.next()) {
      const repo::CompareReport report = repo::CompareReport::from_value(item->value);
      ++differences;
      // The text line gets the path escaped, while the YAML entry is given the path as the report
      // holds it.
      if (parsable)
        parsed.items.push_back(Value::dict({{Value("reason"), Value(report.reason)}, {Value("path"), Value(report.path())}}));
      else
        print(report.reason + ": " + utils::escape_listed_name(report.path()) + "\n");
    }
    // Printed even without any difference, so a program reading the output gets a document with an
    // empty list and not silence.
    if (parsable) print(yaml_document(Value(std::move(parsed))));
    if (differences == 0) {
      Log("No changes found. Directory matches backup data", log_level::NOTE);
      return RET_CODE_OK;
    }
    // Differences are a warning, not an error: three reports give "Directory has 3 file
    // differences to backup" and RET_CODE_FILE_WARN.
    Log("Directory has " + std::to_string(differences) + " file differences to backup", log_level::WARNING);
    return RET_CODE_FILE_WARN;
  }

  std::unique_ptr<repo::ReadDir> source_;
  std::unique_ptr<repo::Repo> repo_;
  // Empty until setup() has parsed "--at".
  std::optional<std::int64_t> time_;
  // True from just before the first remote call of the loop until the last report is read; it
  // tells cleanup() whether the loop still has to be ended.
  bool loop_open_ = false;
};

}  // namespace

void register_compare_action(ActionRegistry& registry) {
  registry.add("compare", [] { return std::make_unique<CompareAction>(); });
}

}  // namespace vantrel::engine::actions
