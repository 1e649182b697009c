// The target side of a restore: the shadow beside the folder being restored into, which
// patches the diffs that the repository side sends into place.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <memory>

#include "engine/core/confined.h"
#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/files/delta.h"
#include "engine/files/fill_in_iter.h"
#include "engine/files/hash.h"
#include "engine/files/record_items.h"
#include "engine/files/robust.h"
#include "engine/files/tree_reducer.h"
#include "engine/repo/copy_ahead.h"
#include "engine/repo/hardlink.h"
#include "engine/repo/restore.h"
#include "engine/repo/shadow_internal.h"
#include "engine/repo/shadow.h"
#include "engine/selection/selection.h"
#include "engine/utils/error.h"
#include "engine/utils/safe_text.h"

namespace vantrel::engine::repo {

using detail::check_index_components;
using detail::parent_of;
using detail::SelectedRecords;

// --- the target side ------------------------------------------------------------------------------------

namespace {

struct TargetState {
  std::unique_ptr<Select> select;
  int problems = RET_CODE_OK;
};

TargetState& target_state() {
  static TargetState s;
  return s;
}

// Makes sure that writing at index stays inside the target: every directory on the way from
// the target root to the entry's parent must be a real directory, not a link.
class InsideTarget {
 public:
  explicit InsideTarget(const RPath& root) : root_(root) {}
  void check(const Index& index) {
    if (index.empty()) return;
    const Index parent = parent_of(index);
    if (verified_ && index_has_prefix(parent, *verified_) && parent.size() == verified_->size()) return;
    for (std::size_t len = 1; len <= parent.size(); ++len) {
      // The type is all that counts: one lstat, no owner names or extra attributes.
      RPath rp = root_.new_index_empty(Index(parent.begin(), parent.begin() + static_cast<std::ptrdiff_t>(len)));
      rp.setdata_lstat();
      if (!rp.isdir())
        log_fatal("Refusing to write " + root_.new_index_empty(index).str() + ": " + rp.str() +
                  " is not a directory of the target, and writing through it could lead outside the target");
    }
    verified_ = parent;
  }

 private:
  RPath root_;
  std::optional<Index> verified_;
};

struct TargetContext {
  RPath root;
  InsideTarget inside;
  std::optional<RPath> looked_up;  // the last target entry read by can_fast_process
  std::optional<Index> kept_dir;   // a directory left in place, with everything below it
  // Set: the contents of whole regular files from a stream of this process are written by
  // workers, into files this thread opened (the confined descriptors are this thread's).
  PendingCopies* copies = nullptr;

  bool below_kept(const Index& index) const {
    return kept_dir && index.size() > kept_dir->size() && std::equal(kept_dir->begin(), kept_dir->end(), index.begin());
  }

  RPath entry(const Index& index) {
    if (looked_up && looked_up->index == index) {
      RPath rp = std::move(*looked_up);
      looked_up.reset();
      return rp;
    }
    return root.new_index(index);
  }
};

// A file whose content a worker writes into its open temporary file: what its entry needs
// once that is done.
struct RestoreCopy {
  RORPath diff;
  RPath target;
  RPath tf;
  std::shared_ptr<File> in;
  std::unique_ptr<File> out;
};

// A directory's attributes, set after everything inside it was written.
void set_directory_attributes(RPath& dir, RORPath& record) {
  dir.setdata();
  if (!dir.isdir()) {
    // Someone else replaced it while the restore wrote below it: what was written stays
    // in the directory that was reached, and nothing is done to what took its place.
    Log("Directory " + dir.str() + " was replaced by a " + file_type_name(dir.lstat()) +
            " while the restore wrote into it; its attributes are not set",
        log_level::ERROR);
    target_state().problems |= RET_CODE_FILE_ERR;
    return;
  }
  copy_attribs(record, dir);
}

class DirPatchITRB : public ITRBranch {
 public:
  explicit DirPatchITRB(TargetContext* ctx) : ctx_(ctx) {}

  bool can_fast_process(const Index& index, const RORPath& diff) const {
    if (diff.isdir()) return false;
    // Nothing is in a directory this restore has just made but what it put there itself.
    ctx_->looked_up = made_ ? ctx_->root.new_index_empty(index) : ctx_->root.new_index(index);
    return !ctx_->looked_up->isdir();
  }

  // Every entry is a file of its own: a per-file error (no permission, a name the target's
  // file system refuses) leaves it as it was, counts as failed, and the restore goes on; a
  // directory that fails keeps everything below it as it was.
  void fast_process_file(const Index& index, const RORPath& diff) {
    if (!check_common_error(get_error_handler(ERROR_LOG_UPDATE_ERROR),
                            [&](const RORPath& d) { process_file(index, d); }, diff))
      target_state().problems |= RET_CODE_FILE_ERR;
  }

  void start_process_directory(const Index& index, const RORPath& diff) {
    if (check_common_error(get_error_handler(ERROR_LOG_UPDATE_ERROR),
                           [&](const RORPath& d) { start_directory(index, d); }, diff))
      return;
    target_state().problems |= RET_CODE_FILE_ERR;
    kept_ = true;
    if (!ctx_->below_kept(index)) ctx_->kept_dir = index;
  }

  void end_process_directory() {
    if (kept_) return;
    if (dir_update_ && ctx_->copies) {
      // After the copies into it are done.
      ctx_->copies->then([dir = *base_rp_, record = *dir_update_]() mutable {
        if (!check_common_error(get_error_handler(ERROR_LOG_UPDATE_ERROR),
                                [&](RPath& d) { set_directory_attributes(d, record); }, dir))
          target_state().problems |= RET_CODE_FILE_ERR;
      });
      return;
    }
    if (ctx_->copies) ctx_->copies->finish_all();
    if (!check_common_error(get_error_handler(ERROR_LOG_UPDATE_ERROR), [&](const RPath&) { end_directory(); },
                            *base_rp_))
      target_state().problems |= RET_CODE_FILE_ERR;
  }

  // The entry of a copy a worker made, on this thread: as process_file goes on after its own.
  void finish_copy(RestoreCopy& c, std::future<CloseValue>& done) {
    if (!check_common_error(get_error_handler(ERROR_LOG_UPDATE_ERROR), [&](const RORPath&) {
          TempFileRemover remove_temp(c.tf);
          const std::optional<CloseValue> cv = take_copy(done, c.diff);
          c.tf.setdata_lstat();
          if (c.tf.lstat() != FileType::none) {
            check_hash(c.diff, cv);
            copy_attribs(c.diff, c.tf);
          }
          rename(c.tf, c.target);
          remove_temp.keep();
        }, c.diff))
      target_state().problems |= RET_CODE_FILE_ERR;
  }

 private:
  void process_file(const Index& index, const RORPath& diff_in) {
    ctx_->inside.check(index);
    if (ctx_->below_kept(index)) return;
    RORPath diff = diff_in;
    RPath target = ctx_->entry(index);
    if (ctx_->copies && copies_ahead(diff)) {
      // Opened here, through this thread's confined descriptors; the worker only moves bytes.
      auto [tf, out] = target.create_temp_file(true);
      auto c = std::make_shared<RestoreCopy>(RestoreCopy{std::move(diff), std::move(target), std::move(tf), nullptr, std::move(out)});
      TempFileRemover remove_temp(c->tf);
      c->in = c->diff.open("rb");
      remove_temp.keep();
      TargetContext* ctx = ctx_;
      ctx_->copies->add(
          index,
          [c](const std::atomic<bool>& stop) {
            StoppableInput input(*c->in, stop);
            copyfileobj(input, *c->out);
            start_writeback(*c->out);
            try {
              c->out->close();
            } catch (const Error& e) {
              throw RPathException(std::string("Error closing file: ") + e.what());
            }
            return input.close();
          },
          [c, ctx](std::future<CloseValue>& done) { DirPatchITRB(ctx).finish_copy(*c, done); },
          [c] {
            c->out.reset();
            TempFileRemover remove(c->tf);
          });
      return;
    }
    // Another name of a hard-link group links to a first member that may still be copied.
    if (ctx_->copies && diff.isflaglinked()) ctx_->copies->finish_all();
    RPath tf = target.get_temp_rpath(true);
    TempFileRemover remove_temp(tf);
    patch_to_temp(target, diff, tf);
    rename(tf, target);
    remove_temp.keep();
  }

  void start_directory(const Index& index, const RORPath& diff_in) {
    ctx_->inside.check(index);
    if (ctx_->below_kept(index)) {
      kept_ = true;
      return;
    }
    RORPath diff = diff_in;
    base_rp_ = ctx_->entry(index);
    if (diff.isdir()) {
      dir_update_ = diff.getRORPath();
      if (!base_rp_->isdir()) {
        if (base_rp_->lstat() != FileType::none) base_rp_->delete_();
        base_rp_->mkdir();
        made_ = true;
      }
      base_rp_->chmod(0700);
      return;
    }
    if (diff.get_attached_filetype().value_or("snapshot") != "snapshot")
      throw InternalError("A directory can only be replaced by a snapshot, not by " + diff.str());
    if (!keep_directory(index)) return;
    RPath replacement = base_rp_->get_temp_rpath(true);
    patch_to_temp(*base_rp_, diff, replacement);
    dir_replacement_ = replacement;
    base_rp_->chmod(0700);
  }

  void end_directory() {
    if (dir_update_) return set_directory_attributes(*base_rp_, *dir_update_);
    base_rp_->setdata();
    if (base_rp_->lstat() != FileType::none) base_rp_->delete_();
    if (dir_replacement_) {
      dir_replacement_->setdata();
      if (dir_replacement_->lstat() != FileType::none) rename(*dir_replacement_, *base_rp_);
    }
  }

  // A directory in the target that the restore would replace by something else: a non-empty
  // one goes only when it is the target itself (named by the user, who is told what goes);
  // inside the target it is kept, and that entry counts as failed. Answers whether the
  // replacement goes ahead.
  bool keep_directory(const Index& index) {
    std::vector<std::string> names = base_rp_->listdir();
    if (names.empty()) return true;
    std::sort(names.begin(), names.end());
    std::string shown;
    for (std::size_t i = 0; i < names.size() && i < 5; ++i) shown += (i ? ", " : "") + utils::to_str(names[i]);
    if (names.size() > 5) shown += ", ...";
    if (index == ctx_->root.index) {
      Log("Target path " + base_rp_->str() + " is a directory holding " + std::to_string(names.size()) +
              " entries (" + shown + "); it is deleted with everything below it and replaced by the restored file",
          log_level::WARNING);
      return true;
    }
    Log("Not replacing the directory " + base_rp_->str() + ", which holds " + std::to_string(names.size()) +
            " entries (" + shown + "), by the restored file: remove it first, or restore that path with it as the "
            "target",
        log_level::ERROR);
    target_state().problems |= RET_CODE_FILE_ERR;
    kept_ = true;
    ctx_->kept_dir = index;
    return false;
  }

  void patch_to_temp(RPath& basis, RORPath& diff, RPath& out) {
    std::optional<CloseValue> cv;
    if (diff.isflaglinked()) {
      // The first member comes earlier in this pass and lies inside the target like any
      // other entry: its index is checked as the entry's own.
      const Index& first = diff.get_link_flag();
      check_index_components(first);
      if (!(first < diff.index))
        log_fatal("Refusing to link " + out.str() + " to '" + index_path_text(first) +
                  "', which is not restored before it");
      ctx_->inside.check(first);
      hardlink::link_rp(first, out, ctx_->root);
      out.setdata();
    } else if (diff.get_attached_filetype().value_or("snapshot") == "snapshot") {
      cv = copy(diff, out);  // keeps out's attributes up to date
    } else {
      cv = patch_local(basis, diff, &out);
      out.setdata();
    }
    if (out.lstat() == FileType::none) return;
    if (diff.isreg() && !diff.isflaglinked()) check_hash(diff, cv);
    copy_attribs(diff, out);
  }

  void check_hash(const RORPath& diff, const std::optional<CloseValue>& cv) {
    const Report* report = cv ? cv->report() : nullptr;
    if (!diff.has_sha1()) {
      Log("Hash for file " + diff.str() + " missing, cannot check", log_level::WARNING);
      return;
    }
    if (!report) return;
    if (report->sha1_digest == diff.get_sha1()) {
      Log("Hash " + diff.get_sha1() + " of file " + diff.str() + " verified", log_level::DEBUG);
      return;
    }
    Log("Calculated hash " + report->sha1_digest + " of file " + diff.str() + " doesn't match recorded hash " +
            diff.get_sha1() + ". Your backup repository may be corrupted!",
        log_level::ERROR);
    target_state().problems |= RET_CODE_FILE_ERR;
  }

  TargetContext* ctx_;
  std::optional<RPath> base_rp_;
  std::optional<RORPath> dir_update_;
  std::optional<RPath> dir_replacement_;
  bool kept_ = false;  // a non-empty directory inside the target stays
  bool made_ = false;  // this branch's directory was made by this restore
};

}  // namespace

void WriteDirShadow::set_select(const RPath& target, const std::vector<SelectionOption>& options,
                                const std::vector<std::string>& list_contents) {
  auto select = std::make_unique<Select>(target);
  select->parse_selection_args(options, list_contents);
  target_state().select = std::move(select);
}

std::shared_ptr<ItemIterator> WriteDirShadow::get_sigs_select(const RPath& target) {
  TargetState& s = target_state();
  if (s.select) return records_to_items(std::make_unique<SelectedRecords>(s.select->get_select_iter()));
  auto whole = std::make_unique<Select>(target);
  whole->parse_selection_args({}, {});
  IterPtr<RPath> paths = whole->get_select_iter();
  return records_to_items(std::make_unique<SelectedRecords>(std::move(paths), std::move(whole)));
}

int WriteDirShadow::apply(const RPath& target, std::shared_ptr<ItemIterator> diffs) {
  TargetState& s = target_state();
  s.problems = RET_CODE_OK;
  // Every write below the target goes through descriptors held from the target down, so that
  // a folder swapped for a link while the restore runs cannot lead it outside.
  const ConfinedTree confined(target.path);
  TargetContext ctx{target, InsideTarget(target), std::nullopt, std::nullopt};
  std::unique_ptr<PendingCopies> copies;
  if (const std::size_t threads = CopyWorkers::threads_that_pay(); threads > 0) {
    copies = std::make_unique<PendingCopies>(threads, 16 * threads);
    ctx.copies = copies.get();
  }
  IterTreeReducer<DirPatchITRB> itr([&ctx] { return std::make_unique<DirPatchITRB>(&ctx); });
  IterPtr<RORPath> records = fill_in_iter<RORPath>(items_to_records(std::move(diffs)), target);
  while (auto diff = records->next()) {
    check_index_components(diff->index);
    Log("Processing changed file " + diff->str(), log_level::INFO);
    if (!itr(diff->index, *diff)) break;
  }
  if (copies) copies->finish_all();
  itr.finish_processing();
  if (copies) copies->finish_all();
  RPath root = target;
  root.setdata();
  return s.problems;
}

void WriteDirShadow::reset() { target_state() = TargetState{}; }

namespace detail {

void register_write_dir_operations(OperationRegistry& registry) {
  const std::string dir = "_dir_shadow.WriteDirShadow.";
  register_set_select(registry, dir + "set_select", WriteDirShadow::set_select, access::WRITING);
  register_operation(registry, dir + "get_sigs_select", access::WRITING,
                     [](RPath target) { return WriteDirShadow::get_sigs_select(target); });
  register_operation(registry, dir + "apply", access::WRITING, [](RPath target, std::shared_ptr<ItemIterator> diffs) {
    return static_cast<std::int64_t>(WriteDirShadow::apply(target, std::move(diffs)));
  });
}

}  // namespace detail

}  // namespace vantrel::engine::repo
