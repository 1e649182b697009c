// The backup action: a source directory into a repository, first or incremental.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "engine/actions/base_action.h"
#include "engine/actions/builtin.h"
#include "engine/actions/regress_before.h"
#include "engine/core/errorlog.h"
#include "engine/core/log.h"
#include "engine/core/time.h"
#include "engine/repo/locations.h"
#include "engine/selection/selection.h"
#include "engine/stats/progress.h"
#include "engine/utils/error.h"
#include "engine/utils/safe_text.h"
#include "engine/wire/set_connections.h"

namespace vantrel::engine::actions {

namespace {

using argparse::Parser;

// The remote operation names of the backup's steps at the API level in force.
struct BackupOps {
  const char* set_select;
  const char* get_select;
  const char* get_diffs;
  const char* get_sigs;
  const char* apply;
};
const BackupOps OPS_201{"_dir_shadow.ReadDirShadow.set_select", "_dir_shadow.ReadDirShadow.get_select",
                        "_dir_shadow.ReadDirShadow.get_diffs", "_repo_shadow.RepoShadow.get_sigs",
                        "_repo_shadow.RepoShadow.apply"};
// In this table the get_sigs slot names set_rorp_cache, whose answer run_pipeline ignores; the
// signatures come from a separate DestinationStruct.get_sigs call. The apply slot is used only
// when an earlier backup exists, a first one going through DestinationStruct.patch.
const BackupOps OPS_200{"backup.SourceStruct.set_source_select", "backup.SourceStruct.get_source_select",
                        "backup.SourceStruct.get_diffs", "backup.DestinationStruct.set_rorp_cache",
                        "backup.DestinationStruct.patch_and_increment"};

class BackupAction final : public BaseAction {
 public:
  BackupAction()
      : BaseAction({.name = "backup",
                    .security = "backup",
                    .parent_parsers = {OptionGroup::creation, OptionGroup::compression, OptionGroup::selection, OptionGroup::filesystem, OptionGroup::user_group, OptionGroup::statistics},
                    .description = "Backup a source directory to a target backup repository."}) {}

  int check() override {
    int ret = BaseAction::check();
    if (step_failed(ret)) return ret;
    const bool force = values.get_bool("force");
    // connect() leaves a null entry for a location it could not reach and sets the error bit that
    // the base check returns. The early return above is therefore what makes dereferencing both
    // entries valid.
    source_ = std::make_unique<repo::ReadDir>(*connected_locations.at(0), force);
    repo_ = std::make_unique<repo::Repo>(
        *connected_locations.at(1),
        repo::Repo::Options{.force = force, .must_be_writable = true, .must_exist = false,
                            .create_full_path = values.get_bool("create_full_path")});
    // Both checks run before the result is tested, so problems on the source and on the repository
    // are reported in one go.
    ret |= source_->check();
    ret |= repo_->check();
    if (step_failed(ret)) return ret;
    // Every selection rule is built once here, before anything is created: a bad rule ends
    // the session (FatalError) with no half-made repository left behind.
    selections_ = get_prepared_selections(values.get_pairs("selections"));
    // This Select is a temporary whose parsed result is dropped: it exists so that a bad rule
    // throws now. The selection actually used is built from the same selections_ when setup()
    // sends them to the source's connection.
    Select(RPath(nullptr, source_->base_dir.path)).parse_selection_args(selections_.options, selections_.list_contents);
    return ret;
  }

  int setup() override {
    int ret = BaseAction::setup();
    if (step_failed(ret)) return ret;
    ret |= set_no_compression_regexp();
    if (step_failed(ret)) return ret;
    ret |= source_->setup();
    if (step_failed(ret)) return ret;
    ret |= repo_->setup(std::string("backup"), source_.get(), owner_mapping());
    if (step_failed(ret)) return ret;
    if (globals().get_api_version() < 201)
      set_connections::BackupInitConnections(connection_of(source_->base_dir).shared_from_this(),
                                             connection_of(repo_->base_dir).shared_from_this());
    const std::int64_t prev = repo_->get_mirror_time(false, true);
    // Times are compared in whole seconds and equality is refused: with the clock at 1000.7, a
    // previous backup at 1000 aborts and one at 999 passes. A negative prev gets through here and
    // is only refused in run(), after operate_regress.
    if (prev >= static_cast<std::int64_t>(*getcurtime())) {
      Log("The last backup is not in the past. Aborting.", log_level::ERROR);
      return ret | RET_CODE_ERR;
    }

    const PreparedSelections& prepared = selections_;
    List options;
    for (const auto& o : prepared.options)
      options.items.push_back(Value::tuple({Value(o.option), Value::bytes(o.value)}));
    List lists;
    for (const auto& l : prepared.list_contents) lists.items.push_back(Value::bytes(l));
    // The rules go to the connection that owns the source because get_select and get_diffs are
    // called there later, in run_pipeline.
    connection_of(source_->base_dir)
        .reval(ops().set_select, {Item(source_->base_dir.to_value()), Item(Value(std::move(options))),
                                  Item(Value(std::move(lists)))});

    const std::string& src = source_->base_dir.path;
    const std::string& dst = repo_->base_dir.path;
    // Paths are only comparable when both belong to the same connection object. The added slash
    // keeps siblings out: for source /data, the target /data/repo matches but /database does not,
    // and the size test leaves out /data/ itself.
    if (&connection_of(source_->base_dir) == &connection_of(repo_->base_dir) && dst.size() > src.size() + 1 &&
        dst.starts_with(src + "/")) {
      Log("The target directory '" + utils::to_str(dst) + "' may be contained in the source directory '" +
              utils::to_str(src) +
              "'. This could cause an infinite recursion. You may need to use the --exclude option (which you might "
              "already have done).",
          log_level::WARNING);
      // The warning bit alone does not end the sequence, so run() still follows.
      ret |= RET_CODE_WARN;
    }
    return ret;
  }

  int run() override {
    int ret = BaseAction::run();
    if (step_failed(ret)) return ret;
    ret |= operate_regress(*repo_);
    if (step_failed(ret)) return ret;
    // The mirror time is read again instead of being kept from setup(), since operate_regress may
    // have changed the repository in between. Zero stands for no earlier backup and passes the
    // test below; a negative value is an error.
    const std::int64_t prev = repo_->get_mirror_time(false, true);
    const double now = *getcurtime();
    if (prev < 0 || prev >= static_cast<std::int64_t>(now)) {
      Log("Either there is more than one current_mirror or the last backup is not in the past. Aborting.",
          log_level::ERROR);
      return ret | RET_CODE_ERR;
    }
    const std::string time_string = *getcurtimestr();
    if (globals().get_api_version() >= 201) {
      Log("Starting backup operation from source path " + source_->base_dir.str() + " to destination path " +
              repo_->base_dir.str(),
          log_level::NOTE);
    } else if (prev) {
      setprevtime_compat200(prev);
    }

    std::int64_t file_errors = 0;
    try {
      file_errors = run_pipeline(prev, time_string);
    } catch (const utils::OSError& e) {
      // A full disk, an exhausted quota, an I/O error and a read-only file system end the action
      // with a logged error and a return code. Every other error number is rethrown to the caller.
      if (e.error_number() != ENOSPC && e.error_number() != EDQUOT && e.error_number() != EIO &&
          e.error_number() != EROFS)
        throw;
      Log("The backup of " + source_->base_dir.str() + " to " + repo_->base_dir.str() + " stopped: " + e.what() +
              ". The earlier sessions in the repository are kept.",
          log_level::ERROR);
      return ret | RET_CODE_ERR;
    }
    // Files that could not be read or stored are not in this session: the session stands, but
    // it failed on them.
    if (file_errors > 0) {
      Log(std::to_string(file_errors) + " file(s) could not be backed up in this session, see the error log",
          log_level::WARNING);
      ret |= RET_CODE_FILE_ERR;
    }
    return ret;
  }

  // The four streams, bracketed by the session markers, and the session's statistics. Answers
  // the number of per-file errors the session counted.
  std::int64_t run_pipeline(std::int64_t prev, const std::string& time_string) {
    const bool api201 = globals().get_api_version() >= 201;
    Connection& src_conn = connection_of(source_->base_dir);
    Connection& repo_conn = connection_of(repo_->base_dir);
    if (prev) touch_marker(time_string);
    // The session's error log exists only once the marker says a session is under way (or, for
    // a first backup, once there is no earlier one to keep): a kill before leaves nothing to
    // clean up.
    ErrorLog.open(time_string, values.get_bool("compression"));
    const bool remote = &src_conn != &repo_conn;
    Item selected = src_conn.reval(ops().get_select, {});
    std::unique_ptr<progress::Reporter> reporter = make_reporter(prev);
    if (reporter) selected.iterator = reporter->count_examined(std::move(selected.iterator));
    Item sigs;
    if (api201) {
      sigs = repo_conn.reval(ops().get_sigs, {Item(repo_->base_dir.to_value()), selected, Item(Value(prev)),
                                              Item(Value(remote))});
    } else {
      repo_conn.reval(ops().get_sigs, {Item(repo_->base_dir.to_value()), selected, Item(Value(prev)),
                                       Item(Value(remote))});
      sigs = repo_conn.reval("backup.DestinationStruct.get_sigs", {});
    }
    Item diffs = src_conn.reval(ops().get_diffs, {sigs});
    if (reporter) diffs.iterator = reporter->count_sent(std::move(diffs.iterator));
    if (api201 || prev) {
      repo_conn.reval(ops().apply, {Item(repo_->base_dir.to_value()), diffs, Item(repo_->incs_dir.to_value()),
                                    Item(Value(prev))});
    } else {
      repo_conn.reval("backup.DestinationStruct.patch", {Item(repo_->base_dir.to_value()), diffs});
    }
    if (reporter) reporter->finish();

    if (prev) {
      if (api201) repo_->remove_current_mirror();
      else repo_conn.reval("Main.backup_remove_curmirror_local", {});
    } else {
      touch_marker(time_string);
    }
    const double end = static_cast<double>(std::time(nullptr));
    const Item errors = repo_conn.reval(
        api201 ? "_repo_shadow.RepoShadow.close_statistics" : "Main.backup_close_statistics", {Item(Value(end))});
    // A server that does not count answers nothing.
    return errors.value.is<std::int64_t>() ? errors.value.get<std::int64_t>() : 0;
  }

  void cleanup() override {
    // The repository has to be left before the base clean-up, which closes the connections that
    // leaving it may need.
    leave(repo_.get());
    BaseAction::cleanup();
  }

 protected:
  void add_own_arguments(Parser& parser) const override {
    parser.add_argument({"--progress"})
        .flag()
        .help("show the files and bytes examined and sent so far, and the time left as the previous session "
              "suggests: one updating line on a terminal, else one line per interval");
    parser.add_argument({"--progress-interval"})
        .metavar("SECONDS")
        .convert(positive_seconds)
        .help("seconds between two progress lines (default 0.5 on a terminal, else 10)");
    parser.add_argument({"locations"})
        .nargs(2)
        .metavar(LOCATION_METAVAR)
        .help("locations of SOURCE_DIR and to which REPOSITORY to backup");
  }

 private:
  static argparse::Scalar positive_seconds(const std::string& text) {
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !(seconds >= 0.01 && seconds <= 86400))
      throw argparse::ArgumentTypeError("invalid number of seconds: '" + text + "' (from 0.01 to 86400)");
    return text;
  }

  // The progress reporter of this session when --progress asks for one, with what the previous
  // session's statistics say of the whole tree (none when they cannot be read).
  std::unique_ptr<progress::Reporter> make_reporter(std::int64_t prev) {
    if (!values.get_bool("progress")) return nullptr;
    std::optional<progress::Previous> previous;
    if (prev) {
      try {
        RPath stats = repo_->data_dir.append("session_statistics." + timetostring(static_cast<double>(prev)) + ".data");
        previous = progress::Previous::of(StatsObj::read_stats_from_rp(stats));
      } catch (const std::exception& e) {
        Log(std::string("No time estimate: the previous session's statistics cannot be read: ") + e.what(),
            log_level::INFO);
      }
    }
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    const std::string interval = values.get_opt_string("progress_interval").value_or("");
    const double seconds = interval.empty() ? (terminal ? 0.5 : 10.0) : std::strtod(interval.c_str(), nullptr);
    return std::make_unique<progress::Reporter>(stdout, terminal, seconds, previous);
  }

  const BackupOps& ops() const { return globals().get_api_version() >= 201 ? OPS_201 : OPS_200; }

  void touch_marker(const std::string& time_string) {
    // Below level 201 the call carries no time, so time_string has no effect on that path.
    if (globals().get_api_version() >= 201) repo_->touch_current_mirror(time_string);
    else connection_of(repo_->base_dir).reval("Main.backup_touch_curmirror_local", {});
  }

  std::unique_ptr<repo::ReadDir> source_;
  std::unique_ptr<repo::Repo> repo_;
  PreparedSelections selections_;  // read and checked in check(), sent in setup()
};

}  // namespace

void register_backup_action(ActionRegistry& registry) {
  registry.add("backup", [] { return std::make_unique<BackupAction>(); });
}

}  // namespace vantrel::engine::actions
