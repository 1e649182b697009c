// Regress: a repository whose last session did not finish (two session markers) is brought
// back, file by file, to the previous complete session. The metadata of that session is the
// truth; the increments the failed session wrote (named with the previous session's time)
// are the way back. Every change is made so that an interruption leaves a repository that
// can be regressed again: regular files are rebuilt into a sibling temporary file that is
// renamed into place, an increment goes only after its file is back, and the newer marker
// goes last.
//
// Also here: the removal of the sessions older than a time.
#include "engine/repo/regress.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/core/remote_ops.h"
#include "engine/core/time.h"
#include "engine/files/hash.h"
#include "engine/files/robust.h"
#include "engine/files/tree_reducer.h"
#include "engine/meta/manager.h"
#include "engine/repo/layout.h"
#include "engine/repo/long_names.h"
#include "engine/repo/restore.h"
#include "engine/repo/shadow.h"
#include "engine/utils/safe_text.h"

namespace vantrel::engine::repo {

namespace {

// The times of the regress in progress in this process.
struct RegressTimes {
  std::int64_t regress_time = 0;       // the previous complete session
  std::int64_t unsuccessful_time = 0;  // the session that did not finish
};

RegressTimes& regress_times() {
  static RegressTimes t;
  return t;
}

// --- the process check on the markers ---------------------------------------------------------

// Whether process pid runs on this host: true, false, or none when that cannot be told.
std::optional<bool> pid_running(std::int64_t pid) {
  if (pid <= 0) return false;
  // The marker of this very process (a reused id) is not another session.
  if (pid == static_cast<std::int64_t>(::getpid())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  if (errno == ESRCH) return false;
  // The process exists but belongs to someone else: it runs.
  if (errno == EPERM) return true;
  Log("Unable to check if process ID " + std::to_string(pid) + " is still running", log_level::WARNING);
  return std::nullopt;
}

// Stops the session when the process that wrote one of the markers still runs. indent: the
// continuation lines of the message are indented (API 201).
void check_pids(const std::vector<RPath>& markers, bool indent) {
  for (const RPath& marker : markers) {
    RPath rp = marker;
    const std::optional<std::int64_t> pid = marker_pid(rp.get_string());
    if (!pid || !pid_running(*pid).value_or(false)) continue;
    const std::string sep = indent ? "\n    " : "\n";
    log_fatal("It appears that a previous tarnwick session with process" + sep + "id " + std::to_string(*pid) +
              " is still running.  If two different tarnwick processes write" + sep +
              "the same repository simultaneously, data corruption will probably" + sep +
              "result.  To proceed with regress anyway, rerun tarnwick with the" + sep + "--force option");
  }
}

}  // namespace

std::string bad_data_dir_message(const RPath& data_dir) {
  const std::string head = "Bad tarnwick-data dir on destination side\n\nThe tarnwick data directory\n" +
                           data_dir.str() + "\nexists, but we cannot find a valid current_mirror marker.";
  // The sessions whose metadata is kept: with any, the directory holds history.
  std::size_t sessions = 0;
  std::optional<RPath> latest;
  for (RPath& rp : data_dir.append("mirror_metadata").get_incfiles_list()) {
    ++sessions;
    if (!latest || rp.getinctime() > latest->getinctime()) latest = rp;
  }
  if (!latest)
    return head + "  You can\navoid this message by removing the tarnwick-data directory;\nhowever any data in it "
                  "will be lost.\n\nProbably this error was caused because the first tarnwick session\ninto a new "
                  "directory failed.  If this is the case it is safe to delete\nthe tarnwick-data directory because "
                  "there is no important\ninformation in it.\n\n";
  const std::string time = latest->increment_info()->time_string;
  const RPath marker = data_dir.append(std::string(MARKER_NAME) + "." + time + ".data");
  return head + "\n\nIt holds the history of " + std::to_string(sessions) + " session(s), the latest at " + time +
         ":\ndo not delete it.  If that session finished and only its marker was lost,\nrecreate the marker with\n\n"
         "    printf 'PID NA\\n' > " + marker.str() + "\n\nthen check the repository with the verify action before "
         "the next backup.\n\n";
}

void check_markers_agree(const RPath& data_dir, std::vector<RPath> markers, bool force) {
  if (markers.size() != 2) return;
  std::sort(markers.begin(), markers.end(),
            [](const RPath& a, const RPath& b) { return a.getinctime() < b.getinctime(); });
  const std::int64_t older = markers[0].getinctime(), newer = markers[1].getinctime();
  std::vector<std::int64_t> between;
  bool newer_finished = false;
  for (const char* prefix : {"mirror_metadata", "session_statistics"}) {
    for (const RPath& rp : data_dir.append(prefix).get_incfiles_list()) {
      const std::int64_t t = rp.getinctime();
      if (t > older && t < newer) between.push_back(t);
      if (t == newer && std::string(prefix) == "session_statistics") newer_finished = true;
    }
  }
  std::sort(between.begin(), between.end());
  between.erase(std::unique(between.begin(), between.end()), between.end());
  if (between.empty() && (!newer_finished || force)) return;
  const std::string newer_text = timetostring(static_cast<double>(newer));
  std::string what;
  if (!between.empty()) {
    what = "the session(s) at";
    for (const std::int64_t t : between) what += " " + timetostring(static_cast<double>(t));
    what += " lie between them";
  } else {
    what = "the session at " + newer_text + " finished (its statistics exist)";
  }
  log_fatal("The session markers of " + data_dir.str() + " disagree with its sessions:\n    " + markers[0].str() +
            "\n    " + markers[1].str() + "\nsay that the session at " + newer_text + " did not finish, but " + what +
            ".\nA regress would throw finished sessions away, so nothing was changed.  If\n" + markers[0].str() +
            "\ndoes not belong there, remove it; to roll back the session at " + newer_text +
            " anyway, run the regress action with --force.");
}

namespace {

// --- regress files ----------------------------------------------------------------------------

// A restore file with its record in the metadata of the regress time and the increment the
// failed session wrote for it.
class RegressFile : public RestoreFile {
 public:
  RegressFile(RPath mirror, RPath inc, std::vector<RPath> incs)
      : RestoreFile(std::move(mirror), std::move(inc), std::move(incs)), metadata_rorp(index) {
    for (RPath& rp : inc_list) {
      if (rp.getinctime() < regress_times().regress_time) continue;
      if (regress_inc)
        log_fatal("Too many recent increments for " + str() + ": " + regress_inc->str() + " and " + rp.str() +
                  "; only one may be at or after the regress time");
      regress_inc = rp;
    }
  }
  explicit RegressFile(const RestoreFile& rf) : RegressFile(rf.mirror_rp, rf.inc_rp, rf.inc_list) {
    index = rf.index;
    metadata_rorp.index = index;
  }

  // Needs directory processing.
  bool isdir() const { return mirror_rp.isdir() || metadata_rorp.isdir(); }

  RORPath metadata_rorp;
  std::optional<RPath> regress_inc;
};

// Gives the process the access it needs to walk a mirror written by another user (kept: the
// regress sets every attribute afterwards).
void open_for_walk(RPath& rp) {
  if (is_super_user() || rp.lstat() == FileType::none || rp.issym()) return;
  if (rp.isdir()) {
    if (!rp.hasfullperms()) rp.chmod(rp.getperms() | 0700);
  } else if (!rp.readable()) {
    rp.chmod(rp.getperms() | 0400);
  }
}

// The regress files of the repository, each before those below it.
class RegressFileWalk {
 public:
  explicit RegressFileWalk(RegressFile root) : root_(std::move(root)) {}

  std::optional<RegressFile> next() {
    // The entries of the directory handed out last are listed only now, after the reducer
    // has started it (so that a directory it just re-created is seen as one).
    if (last_) {
      RegressFile parent = std::move(*last_);
      last_.reset();
      parent.mirror_rp.setdata();
      parent.inc_rp.setdata();
      if (parent.mirror_rp.isdir() || parent.inc_rp.isdir()) levels_.emplace_back(parent);
    }
    std::optional<RegressFile> rf;
    if (root_) {
      rf = std::move(root_);
      root_.reset();
    } else {
      while (!levels_.empty() && !levels_.back().current()) levels_.pop_back();
      if (levels_.empty()) return std::nullopt;
      rf.emplace(*levels_.back().current());
      levels_.back().advance();
    }
    open_for_walk(rf->mirror_rp);
    last_ = rf;
    return rf;
  }

 private:
  std::optional<RegressFile> root_;
  std::vector<SubRestoreFiles> levels_;  // back: the directory being walked
  std::optional<RegressFile> last_;
};

// --- regressing one file ----------------------------------------------------------------------

void sync_parent(const RPath& rp) {
  if (!globals().fsync_directories.value_or(false)) return;
  RPath parent = rp.get_parent_rp();
  parent.fsync();
}

// Stops the regress: the content of rf at the regress time cannot be had. What was done so
// far stays; the markers stay, so the repository still asks for a regress.
[[noreturn]] void cannot_rebuild(const RegressFile& rf, const std::string& why) {
  std::string sources;
  for (const RPath& rp : rf.relevant_incs) sources += (sources.empty() ? "" : ", ") + rp.str();
  log_fatal("Could not regress file " + rf.str() + " to its content of " +
            timetopretty(static_cast<double>(regress_times().regress_time)) + " from " + sources + ": " + why +
            ". The file was left as it is; the repository still needs a regress.");
}

// Writes the content of rf at the regress time into out; the size must be the recorded one.
void write_content(RegressFile& rf, RPath& out) {
  try {
    std::unique_ptr<File> content = rf.get_restore_fp_or_throw();
    out.write_from_fileobj(*content);
    content->close();
  } catch (const SignalException&) {
    throw;
  } catch (const FatalError&) {
    throw;
  } catch (const std::exception& e) {
    cannot_rebuild(rf, e.what());
  }
  out.setdata();
  if (rf.metadata_rorp.hassize() && out.hassize() && out.getsize() != rf.metadata_rorp.getsize())
    cannot_rebuild(rf, "the rebuilt content has " + std::to_string(out.getsize()) + " bytes, the metadata records " +
                           std::to_string(rf.metadata_rorp.getsize()));
  // A content that the metadata's digest does not confirm (a missing increment gives the
  // newer content back) must not take the old one's place.
  if (rf.metadata_rorp.has_sha1() && compute_sha1(out) != rf.metadata_rorp.get_sha1())
    cannot_rebuild(rf, "the rebuilt content does not have the recorded SHA-1 digest");
}

// Puts the regular file of the regress time in place of the mirror entry.
void restore_orig_regfile(RegressFile& rf) {
  rf.mirror_rp.setdata();
  if (rf.mirror_rp.isreg()) {
    RPath tf = rf.mirror_rp.get_temp_rpath(true);
    TempFileRemover remove_temp(tf);
    write_content(rf, tf);
    tf.fsync_with_dir();
    copy_attribs(rf.metadata_rorp, tf);
    rename(tf, rf.mirror_rp);
    remove_temp.keep();
  } else {
    // The content is rebuilt before anything at the mirror path goes.
    RPath tf = rf.mirror_rp.get_temp_rpath(true);
    TempFileRemover remove_temp(tf);
    write_content(rf, tf);
    tf.fsync_with_dir();
    copy_attribs(rf.metadata_rorp, tf);
    if (rf.mirror_rp.lstat() != FileType::none) rf.mirror_rp.delete_();
    rename(tf, rf.mirror_rp);
    remove_temp.keep();
  }
  sync_parent(rf.mirror_rp);
}

// Makes the mirror entry a copy of the metadata record (nothing when the record is empty).
// A special file that cannot be made only logs.
void copy_record(RegressFile& rf) {
  if (rf.metadata_rorp.lstat() == FileType::none) return;
  if (rf.metadata_rorp.isspecial()) {
    check_common_error(nullptr, [](RORPath& from, RPath& to) { copy_with_attribs(from, to); }, rf.metadata_rorp,
                       rf.mirror_rp);
  } else {
    copy_with_attribs(rf.metadata_rorp, rf.mirror_rp);
  }
}

void delete_regress_inc(RegressFile& rf) {
  if (!rf.regress_inc) return;
  Log("Deleting increment " + rf.regress_inc->str(), log_level::INFO);
  rf.regress_inc->setdata();
  if (rf.regress_inc->lstat() != FileType::none) rf.regress_inc->delete_();
}

class RegressITRB : public ITRBranch {
 public:
  bool can_fast_process(const Index&, const RegressFile& rf) const { return !rf.isdir(); }

  void fast_process_file(const Index&, const RegressFile& rf_in) {
    RegressFile rf = rf_in;
    rf.mirror_rp.setdata();
    if (!rf.metadata_rorp.equal_loose(rf.mirror_rp)) {
      Log("Regressing file " + rf.str(), log_level::INFO);
      if (rf.metadata_rorp.isreg()) {
        restore_orig_regfile(rf);
      } else {
        if (rf.mirror_rp.lstat() != FileType::none) rf.mirror_rp.delete_();
        copy_record(rf);
      }
    }
    delete_regress_inc(rf);
  }

  void start_process_directory(const Index&, const RegressFile& rf_in) {
    rf_ = rf_in;
    RegressFile& rf = *rf_;
    rf.mirror_rp.setdata();
    if (rf.metadata_rorp.isdir() && !rf.mirror_rp.isdir()) {
      if (rf.mirror_rp.lstat() != FileType::none) rf.mirror_rp.delete_();
      rf.mirror_rp.mkdir();
      rf.mirror_rp.setdata();
    }
    if (rf.mirror_rp.isdir() && !is_super_user() && !rf.mirror_rp.hasfullperms()) rf.mirror_rp.chmod(0700);
  }

  void end_process_directory() {
    if (!rf_) return;
    RegressFile& rf = *rf_;
    rf.mirror_rp.setdata();
    if (rf.metadata_rorp.isdir()) {
      if (rf.mirror_rp.isdir()) {
        if (!rf.metadata_rorp.equal_loose(rf.mirror_rp)) {
          Log("Regressing attributes of path " + rf.str(), log_level::INFO);
          copy_attribs(rf.metadata_rorp, rf.mirror_rp);
        }
      } else {
        if (rf.mirror_rp.lstat() != FileType::none) rf.mirror_rp.delete_();
        Log("Regressing file " + rf.str(), log_level::INFO);
        copy_record(rf);
      }
    } else {
      Log("Replacing directory " + rf.str(), log_level::INFO);
      if (rf.metadata_rorp.isreg()) {
        restore_orig_regfile(rf);
      } else {
        if (rf.mirror_rp.lstat() != FileType::none) rf.mirror_rp.delete_();
        copy_record(rf);
      }
    }
    delete_regress_inc(rf);
  }

 private:
  std::optional<RegressFile> rf_;
};

// --- the data directory -----------------------------------------------------------------------

// Removes what the failed session left in the data directory; rebuilds the metadata
// snapshot of the regress time when the failed session had turned it into a diff already.
void clean_data_dir(const RPath& data_dir) {
  const RegressTimes& t = regress_times();
  meta::Manager& manager = meta::get_meta_manager(data_dir, true);
  bool has_snapshot = false;
  std::vector<RPath> meta_diffs;
  for (RPath& rp : manager.files_at_time(t.regress_time)) {
    if (rp.getincbase_bname() != "mirror_metadata") continue;
    const std::string type = rp.getinctype();
    if (type == "snapshot") has_snapshot = true;
    else if (type == "diff") meta_diffs.push_back(rp);
    else
      throw ValueTypeError("Increment type for metadata mirror must be one of 'snapshot' or 'diff', not " + type + ".");
  }
  if (!meta_diffs.empty() && !has_snapshot) manager.recreate_attr(t.regress_time);

  for (const std::string& name : listrp(data_dir)) {
    RPath rp = data_dir.append(name);
    if (name.starts_with("tarnwick.tmp.")) {
      // Left by an interrupted rebuild of a metadata snapshot.
      Log("Deleting temporary file " + rp.str(), log_level::INFO);
      rp.delete_();
      continue;
    }
    if (!rp.isincfile() || rp.getinctime() != t.unsuccessful_time) continue;
    if (rp.getincbase_bname() == MARKER_NAME) continue;
    Log("Deleting old diff " + rp.str(), log_level::INFO);
    rp.delete_();
  }
  for (RPath& rp : meta_diffs) {
    rp.setdata();
    if (rp.lstat() != FileType::none) rp.delete_();
  }
  if (globals().fsync_directories.value_or(false)) data_dir.fsync();
}

// The regress files merged with the metadata of the regress time.
void regress_walk(const RPath& mirror_root, const RPath& incs_root, const RPath& data_dir,
                  IterTreeReducer<RegressITRB>& itr) {
  const RegressTimes& t = regress_times();
  IterPtr<RORPath> metas = meta::get_meta_manager(data_dir, true).get_metas_at_time(t.regress_time);
  if (!metas)
    log_fatal("No metadata for time " + std::to_string(t.regress_time) + " (" +
              timetopretty(static_cast<double>(t.regress_time)) + ") found, cannot regress");
  std::vector<RPath> root_incs = data_dir.append(INCREMENTS_NAME).get_incfiles_list();
  RegressFileWalk walk(RegressFile(mirror_root, incs_root, std::move(root_incs)));

  std::optional<RegressFile> rf = walk.next();
  std::optional<RORPath> meta = metas->next();
  // A record with names of the long-name store gets its file from the store.
  const auto stored_file = [&](const RegressFile* found, const RORPath& record) -> std::optional<RegressFile> {
    auto stored = long_name_rf(found, record.index, record, mirror_root, incs_root, data_dir);
    if (!stored) return std::nullopt;
    RegressFile out(*stored);
    out.metadata_rorp = record;
    return out;
  };
  while (rf || meta) {
    if (meta && (!rf || meta->index < rf->index)) {
      if (std::optional<RegressFile> stored = stored_file(nullptr, *meta)) {
        meta = metas->next();
        const Index index = stored->index;
        if (!itr(index, *stored)) break;
        continue;
      }
      Log("Warning, metadata file has entry for path " + index_path_text(meta->index) +
              ", but there are no associated files.",
          log_level::WARNING);
      meta = metas->next();
      continue;
    }
    if (meta && meta->index == rf->index) {
      if (std::optional<RegressFile> stored = stored_file(&*rf, *meta)) rf = std::move(stored);
      else rf->metadata_rorp = std::move(*meta);
      meta = metas->next();
    }
    const Index index = rf->index;
    if (!itr(index, *rf)) break;
    rf = walk.next();
  }
}

}  // namespace

// --- RepoShadow -------------------------------------------------------------------------------

std::optional<bool> RepoShadow::needs_regress(const RPath& base_in, const RPath& data_in, const RPath& incs_in,
                                              bool force) {
  RPath base = base_in, data_dir = data_in, incs_dir = incs_in;
  base.setdata();
  data_dir.setdata();
  incs_dir.setdata();
  if (!base.isdir() || !data_dir.isdir()) return std::nullopt;
  std::vector<RPath> markers = data_dir.append(MARKER_NAME).get_incfiles_list();
  if (markers.empty()) {
    // A new repository (nothing written yet) has nothing to regress.
    if (!incs_dir.isdir() || incs_dir.listdir().empty()) return std::nullopt;
    log_fatal(bad_data_dir_message(data_dir));
  }
  if (markers.size() == 1) return false;
  if (!force) {
    try {
      check_pids(markers, true);
    } catch (const FatalError&) {
      throw;
    } catch (const std::exception& e) {
      log_fatal(std::string("Could not check if tarnwick is currentlyrunning due to exception '") + e.what() + "'");
    }
  }
  if (markers.size() > 2) log_fatal("Found more than 2 current_mirror incs in '" + data_dir.str() + "'.");
  check_markers_agree(data_dir, std::move(markers), force);
  return true;
}

void RepoShadow::regress(const RPath& mirror_in, const RPath& incs_in) {
  RPath mirror_root = mirror_in, incs_root = incs_in;
  mirror_root.setdata();
  incs_root.setdata();
  if (!mirror_root.index.empty() || !incs_root.index.empty() || !mirror_root.is_local() || !incs_root.is_local())
    throw InternalError("Regress needs the local mirror and increments roots");
  if (!mirror_root.isdir()) throw InternalError("The mirror root " + mirror_root.str() + " is not a directory");
  const RPath data_dir = incs_root.newpath(incs_root.dirsplit().first);
  if (incs_root.lstat() == FileType::none) {
    incs_root.mkdir();
    incs_root.setdata();
  }
  if (!incs_root.isdir()) throw InternalError("The increments root " + incs_root.str() + " is not a directory");

  std::vector<RPath> markers = meta::get_meta_manager(data_dir, true).sorted_prefix_inclist(MARKER_NAME);
  if (markers.size() != 2)
    log_fatal("Found " + std::to_string(markers.size()) + " current_mirror flags, expected 2");
  RPath newer = markers[0];
  RegressTimes& t = regress_times();
  t.unsuccessful_time = markers[0].getinctime();
  t.regress_time = markers[1].getinctime();
  Log("Regressing to date/time " + timetopretty(static_cast<double>(t.regress_time)), log_level::NOTE);
  RestoreFile::initialize(t.regress_time, t.unsuccessful_time);

  clean_data_dir(data_dir);
  long_names::reset();
  IterTreeReducer<RegressITRB> itr;
  regress_walk(mirror_root, incs_root, data_dir, itr);
  itr.finish_processing();

  if (globals().do_fsync) sync_file_system(data_dir);
  newer.delete_();
  try {
    get_mirror_time(false, true);
  } catch (const std::exception&) {
    // The paths of this process are not set up (a regress asked for at API level 200).
  }
}

void RepoShadow::remove_increments_older_than(const RPath& data_in, std::int64_t time) {
  RPath data_dir = data_in;
  data_dir.setdata();
  if (!data_dir.is_local()) throw InternalError("Increments can only be removed in the repository's own process");
  const std::string increments_dir = path_join(data_dir.path, INCREMENTS_NAME);
  // Each directory's entries before the directory itself. The data directory and its
  // increments directory stay, even when empty: they make the repository.
  std::function<void(RPath&)> walk = [&](RPath& dir) {
    for (const std::string& name : listrp(dir)) {
      RPath rp = dir.append(name);
      if (rp.isdir()) {
        walk(rp);
        if (rp.path != increments_dir && rp.listdir().empty()) {
          Log("Deleting increment file " + rp.str(), log_level::INFO);
          rp.rmdir();
        }
      } else if (rp.isincfile() && rp.getinctime() < time) {
        Log("Deleting increment file " + rp.str(), log_level::INFO);
        rp.delete_();
      }
    }
  };
  walk(data_dir);
  // The metadata files listed before are partly gone.
  meta::get_meta_manager(data_dir, true);
}

// --- operations -------------------------------------------------------------------------------

void register_regress_operations(OperationRegistry& registry) {
  const std::string p = "_repo_shadow.RepoShadow.";
  register_operation(registry, p + "needs_regress", access::UPDATING,
                     [](RPath base, RPath data, RPath incs, std::optional<bool> force) {
                       return RepoShadow::needs_regress(base, data, incs, force.value_or(false));
                     });
  register_operation(registry, p + "regress", access::WRITING,
                     [](RPath mirror, RPath incs) { RepoShadow::regress(mirror, incs); });
  register_operation(registry, p + "remove_increments_older_than", access::WRITING,
                     [](RPath data_dir, std::int64_t time) { RepoShadow::remove_increments_older_than(data_dir, time); });
  // API 200: the regress of the repository whose mirror root is given, the process check of
  // a list of markers and the removal of old sessions.
  register_operation(registry, "regress.Regress", access::WRITING, [](RPath mirror) {
    RPath incs = mirror.newpath(path_join(path_join(mirror.path, DATA_DIR_NAME), INCREMENTS_NAME));
    RepoShadow::regress(mirror, incs);
  });
  register_operation(registry, "regress.check_pids", access::UPDATING,
                     [](std::vector<RPath> markers) { check_pids(markers, false); });
  register_operation(registry, "manage.delete_earlier_than_local", access::WRITING,
                     [](RPath data_dir, std::int64_t time) { RepoShadow::remove_increments_older_than(data_dir, time); });
}

}  // namespace vantrel::engine::repo
