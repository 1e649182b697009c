// The restore action: a session of a repository (all of it, a sub-directory or one file, or
// the state an increment file names) into a target directory.
#include <filesystem>
#include <memory>

#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"
#include "engine/actions/regress_before.h"
#include "engine/core/log.h"
#include "engine/core/time.h"
#include "engine/repo/locations.h"
#include "engine/selection/selection.h"
#include "engine/utils/error.h"
#include "engine/wire/connection.h"

namespace vantrel::engine::actions {

namespace {

using argparse::Parser;

// Selections that pick files by name; with a sub-path restore their meaning would shift.
const char* const NAME_SELECTIONS[] = {"include",
                                       "exclude",
                                       "exclude_filelist",
                                       "include_filelist",
                                       "exclude_filelist_stdin",
                                       "include_filelist_stdin",
                                       "exclude_globbing_filelist",
                                       "include_globbing_filelist",
                                       "exclude_globbing_filelist_stdin",
                                       "include_globbing_filelist_stdin",
                                       "exclude_regexp",
                                       "include_regexp"};

// Turns dashes into underscores, so that a selection named "exclude-filelist" matches the entry
// "exclude_filelist" in NAME_SELECTIONS.
std::string option_name(std::string name) {
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

// Whether path lies in (or is) the folder base, both on one side: resolved through the file
// system for local paths, by their normal form for remote ones.
bool path_within(const RPath& path, const RPath& base) {
  // The same text on two connections names two different places, so such paths never count as
  // nested.
  if (path.conn != base.conn) return false;
  std::filesystem::path p = path.path, b = base.path;
  if (path.is_local()) {
    std::error_code ec;
    // weakly_canonical resolves links in the part of the path that exists and keeps the rest as
    // written, so a target that has yet to be created can still be compared.
    p = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
    b = std::filesystem::weakly_canonical(std::filesystem::absolute(b, ec), ec);
    if (ec) return false;
  }
  p = p.lexically_normal();
  b = b.lexically_normal();
  // With base "/repo", the path "/repo/sub" gives "sub" and "/repo" itself gives ".", both inside;
  // "/other" gives "../other", whose first component rules it out. An empty result means that the
  // two have no relative form.
  const std::filesystem::path rel = p.lexically_relative(b);
  return !rel.empty() && *rel.begin() != "..";
}

// Restores in phases that build on each other: check() creates repo_ and target_ and settles where
// the time comes from, setup() turns that into time_ and hands the selections to both sides, and
// run() moves the data. cleanup() may follow a failure in one of these phases, so it relies on
// loop_open_ to know what is left to end.
class RestoreAction final : public BaseAction {
 public:
  RestoreAction()
      : BaseAction({.name = "restore",
                    .security = "restore",
                    .parent_parsers = {OptionGroup::creation, OptionGroup::compression, OptionGroup::selection, OptionGroup::filesystem, OptionGroup::user_group},
                    .description = "Restore a backup at a given time (default is latest) from a repository to a target directory."}) {}

  int check() override {
    int ret = BaseAction::check();
    if (step_failed(ret)) return ret;
    const bool force = values.get_bool("force");
    // The first location is the source and may point below the repository's base, which is what
    // gives ref_type its different values; the second one is the target.
    repo_ = std::make_unique<repo::Repo>(*connected_locations.at(0),
                                         repo::Repo::Options{.must_exist = true, .can_be_sub_path = true, .settings_by_target = true});
    target_ = std::make_unique<repo::WriteDir>(*connected_locations.at(1), force, values.get_bool("create_full_path"));
    // An increment file already stands for one time, so a second time from --at would contradict
    // it.
    if (repo_->ref_type == repo::RefType::inc) {
      if (values.get_opt_string("at")) {
        Log("You can't give an increment file and a time to restore at the same time.", log_level::ERROR);
        return ret | RET_CODE_ERR;
      }
      increment_ = true;
    } else if (repo_->ref_type) {
      // A ref_type other than inc means that the path is no increment file. When ref_type is
      // empty, neither at_ nor increment_ gets set, and setup() cannot arrive at a time.
      if (values.get_bool("increment")) {
        Log("You can't use the --increment option and _not_ give an increment file", log_level::ERROR);
        return ret | RET_CODE_ERR;
      }
      at_ = values.get_opt_string("at").value_or("now");
    }
    // This covers sub-paths and increment files alike; a restore from the repository's base may
    // use all selections. Selections whose names are not in NAME_SELECTIONS stay allowed here too.
    if (repo_->ref_type && *repo_->ref_type != repo::RefType::base) {
      for (const auto& pair : values.get_pairs("selections")) {
        const std::string name = option_name(pair.name);
        for (const char* s : NAME_SELECTIONS) {
          if (name != s) continue;
          Log("You can't combine restoring of a sub-path and file selection, result would be unpredictable and "
              "could lead to data loss",
              log_level::ERROR);
          return ret | RET_CODE_ERR;
        }
      }
    }
    // Both checks run whatever the first one answers, so one call can report the problems of both
    // locations.
    ret |= repo_->check();
    ret |= target_->check();
    // Writing restored files among the repository's own data would damage the backup being read.
    // Equal paths are refused as well, since path_within counts the base itself as inside.
    if (path_within(target_->base_dir, repo_->base_dir)) {
      Log("The target " + target_->base_dir.str() + " is inside the repository " + repo_->base_dir.str() +
              "; restore to a path outside it",
          log_level::ERROR);
      return ret | RET_CODE_ERR;
    }
    return ret;
  }

  // Stops at the first step that fails, while lesser bits collected in ret travel on to the
  // caller.
  int setup() override {
    int ret = BaseAction::setup();
    if (step_failed(ret)) return ret;
    ret |= set_no_compression_regexp();
    if (step_failed(ret)) return ret;
    ret |= repo_->setup(std::string("restore"));
    if (step_failed(ret)) return ret;
    // A path that names nothing in the repository restores nothing: say so instead.
    if (increment_) {
      RPath inc_file(repo_->base_dir.conn, repo_->orig_path);
      inc_file.setdata();
      // A directory cannot be an increment, so it is answered like a missing file.
      if (inc_file.lstat() == FileType::none || inc_file.isdir()) {
        Log("There is no increment file " + inc_file.str() + " in the repository", log_level::ERROR);
        return ret | RET_CODE_ERR;
      }
    } else if (repo_->ref_type == repo::RefType::subpath && repo_->ref_path->lstat() == FileType::none &&
               repo_->ref_inc->get_incfiles_list().empty() && !repo_->ref_inc->isdir()) {
      // Reached when the sub-path is absent from the mirror and has neither increment files nor an
      // increment directory. A file deleted since an earlier session still has increments, so it
      // passes and can be restored from an older time.
      Log("The path " + repo_->ref_path->str() + " is not in the repository at any time", log_level::ERROR);
      return ret | RET_CODE_ERR;
    }
    // The target's set-up receives the repository, so it has to come after repo_->setup().
    ret |= target_->setup(repo_.get(), owner_mapping());
    if (step_failed(ret)) return ret;
    if (at_) {
      time_ = repo_->get_parsed_time(*at_);
      if (!time_) return ret | RET_CODE_ERR;
    } else if (increment_) {
      // The time is read from the increment's file name; the RPath without a connection merely
      // serves to split that name off. A name that cannot be parsed leaves time_ empty, which the
      // test below catches.
      const auto info = get_incfile_info(RPath(nullptr, repo_->orig_path).dirsplit().second);
      if (info) time_ = static_cast<std::int64_t>(*bytestotime(info->time_string));
    }
    if (!time_) {
      Log("This shouldn't happen but neither restore time nor an increment have been identified so far",
          log_level::ERROR);
      return ret | RET_CODE_ERR;
    }
    // Options travel as (option, value) tuples and the contents of file lists as a separate list.
    // The values go as bytes because file names need not be valid text.
    const PreparedSelections prepared = get_prepared_selections(values.get_pairs("selections"));
    if (!prepared.options.empty()) {
      List options;
      for (const auto& o : prepared.options)
        options.items.push_back(Value::tuple({Value(o.option), Value::bytes(o.value)}));
      List lists;
      for (const auto& l : prepared.list_contents) lists.items.push_back(Value::bytes(l));
      const Item target(target_->base_dir.to_value());
      // Both sides need the same selection: if they differed, one could treat a file as excluded
      // that the other still compares. The lists are copied for this call and moved into the next,
      // their last use.
      connection_of(repo_->base_dir)
          .reval("_repo_shadow.RepoShadow.set_select", {target, Item(Value(options)), Item(Value(lists))});
      connection_of(target_->base_dir)
          .reval("_dir_shadow.WriteDirShadow.set_select",
                 {target, Item(Value(std::move(options))), Item(Value(std::move(lists)))});
    }
    return ret;
  }

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    // With try_regress off, a failed earlier session is reported and not repaired, so a restore
    // does not start a regress of the repository.
    if (step_failed(operate_regress(*repo_, {.try_regress = false}))) {
      Log("Previous backup to " + repo_->base_dir.str() +
              " seems to have failed. Use tarnwick to 'regress' first the failed backup, then try again to restore",
          log_level::ERROR);
      return ret | RET_CODE_ERR;
    }
    Log("Starting restore operation from source path " + repo_->ref_path->str() + " to destination path " +
            target_->base_dir.str(),
        log_level::NOTE);
    Connection& repo_conn = connection_of(repo_->base_dir);
    Connection& target_conn = connection_of(target_->base_dir);
    const Item target(target_->base_dir.to_value());
    try {
      // The calls depend on their order. init_loop prepares the repository side for the chosen
      // time, the target then describes what it has as signatures, the repository answers with the
      // differences, and the target applies them.
      repo_conn.reval("_repo_shadow.RepoShadow.init_loop", {Item(repo_->data_dir.to_value()),
                                                            Item(repo_->ref_path->to_value()),
                                                            Item(repo_->ref_inc->to_value()), Item(Value(*time_))});
      // Set once init_loop has returned, so that an exception in the steps below leaves cleanup()
      // with a loop to finish.
      loop_open_ = true;
      Item sigs = target_conn.reval("_dir_shadow.WriteDirShadow.get_sigs_select", {target});
      Item diffs = repo_conn.reval("_repo_shadow.RepoShadow.get_diffs", {sigs});
      ret |= bits_of(target_conn.reval("_dir_shadow.WriteDirShadow.apply", {target, diffs}));
      // Cleared before finish_loop is called, so that cleanup() does not call it a second time if
      // it throws.
      loop_open_ = false;
      ret |= bits_of(repo_conn.reval("_repo_shadow.RepoShadow.finish_loop", {}));
    } catch (const utils::OSError& e) {
      Log(std::string("Could not complete restore due to exception '") + e.what() + "'", log_level::ERROR);
      return ret | RET_CODE_ERR;
    }
    // Just the error bit selects the failure message; other bits in ret still reach the caller
    // alongside the success message.
    if (ret & RET_CODE_ERR) Log("Restore somehow failed", log_level::ERROR);
    else Log("Restore successfully finished", log_level::INFO);
    return ret;
  }

  void cleanup() override {
    if (loop_open_) {
      // Gives back the permissions the loop changed in the repository.
      try {
        // A failure here becomes a warning, because the steps below must still run and an
        // exception would hide the error that led here.
        connection_of(repo_->base_dir).reval("_repo_shadow.RepoShadow.finish_loop", {});
      } catch (const std::exception& e) {
        Log(std::string("Could not end the restore cleanly: ") + e.what(), log_level::WARNING);
      }
    }
    // repo_ is still null when check() ended before creating it.
    leave(repo_.get());
    BaseAction::cleanup();
  }

 protected:
  void add_own_arguments(Parser& parser) const override {
    // The parser refuses the two options together, but an increment file can also be given without
    // --increment, which is why check() compares it with --at again.
    argparse::ArgumentGroup source = parser.add_mutually_exclusive_group();
    source.add_argument({"--at"}).metavar("TIME").help("restore files as of a specific time");
    source.add_argument({"--increment"}).flag().help("restore from a specific increment as first parameter");
    parser.add_argument({"locations"})
        .nargs(2)
        .metavar(LOCATION_METAVAR)
        .help("locations of backup REPOSITORY/INCREMENT and to which TARGET_DIR to restore");
  }

 private:
  // Reads a remote answer as return code bits; an answer that is not an integer counts as success.
  static int bits_of(const Item& item) {
    return item.value.is<std::int64_t>() ? static_cast<int>(item.value.get<std::int64_t>()) : RET_CODE_OK;
  }

  std::unique_ptr<repo::Repo> repo_;
  std::unique_ptr<repo::WriteDir> target_;
  // The time as the user wrote it, "now" by default; it stays empty for an increment file.
  std::optional<std::string> at_;
  bool increment_ = false;
  // The time to restore, from at_ or from the increment's name; run() dereferences it, so setup()
  // must have succeeded.
  std::optional<std::int64_t> time_;
  bool loop_open_ = false;
};

}  // namespace

void register_restore_action(ActionRegistry& registry) {
  registry.add("restore", [] { return std::make_unique<RestoreAction>(); });
}

}  // namespace vantrel::engine::actions
