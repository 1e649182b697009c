#include "engine/repo/backup.h"

#include "engine/repo/shadow_internal.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <future>
#include <map>

#include "engine/core/confined.h"
#include "engine/core/errorlog.h"
#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/core/time.h"
#include "engine/files/delta.h"
#include "engine/files/fill_in_iter.h"
#include "engine/files/hash.h"
#include "engine/files/iterators.h"
#include "engine/files/quoting.h"
#include "engine/files/record_items.h"
#include "engine/files/robust.h"
#include "engine/files/tree_reducer.h"
#include "engine/meta/manager.h"
#include "engine/repo/copy_ahead.h"
#include "engine/repo/durable_batch.h"
#include "engine/repo/hardlink.h"
#include "engine/repo/increment.h"
#include "engine/repo/layout.h"
#include "engine/repo/long_names.h"
#include "engine/repo/shadow.h"
#include "engine/selection/selection.h"
#include "engine/stats/statistics.h"
#include "engine/utils/safe_text.h"
#include "engine/wire/iterfile.h"

namespace vantrel::engine::repo {

namespace {

constexpr const char* REPO_SHADOW = "_repo_shadow.RepoShadow.";

bool preserve_hardlinks() { return globals().preserve_hardlinks != 0; }

// The session's data directory, with the repository's quoting.
RPath data_dir_of(const RPath& mirror_root) { return mirror_root.newpath(*globals().rbdir); }
RPath local_data_dir() {
  RPath rp(nullptr, *globals().rbdir);
  return quoting::repository_quotes() ? rp.get_quoted() : rp;
}

// ---------------------------------------------------------------------------------------------
// Repository side: the cache between the merge and the metadata

using RecordPair = std::pair<std::optional<RORPath>, std::optional<RORPath>>;  // (source, mirror)

struct CacheEntry {
  std::optional<RORPath> source;
  std::optional<RORPath> mirror;
  bool changed = false;
  int success = 0;  // 0: mirror not updated, 1: mirror holds the source version, 2: deleted
  std::optional<RORPath> increment;
  Index index;
};

class CacheCollatedPostProcess {
 public:
  CacheCollatedPostProcess(IterPtr<RecordPair> collated, RPath mirror_root, std::int64_t session_time)
      : collated_(std::move(collated)),
        mirror_root_(std::move(mirror_root)),
        data_dir_(data_dir_of(mirror_root_)),
        cache_size_(4 * detail::pipeline_length()) {
    stats_ = &init_statfileobj(static_cast<double>(session_time));
    if (globals().file_statistics) file_stats_ = FileStats::init();
    writer_ = meta::get_meta_manager(data_dir_, true).get_writer("snapshot", session_time);
  }

  std::optional<RecordPair> next() {
    std::optional<RecordPair> pair = collated_->next();
    if (!pair) return std::nullopt;
    const Index& index = pair->first ? pair->first->index : pair->second->index;
    pre_process(*pair);
    if (!cache_.empty() && !(cache_.back().index < index))
      throw InternalError("CCPP index out of order: " + index_display(index) + " should be greater than " +
                          index_display(cache_.back().index) + ".");
    cache_.push_back(CacheEntry{pair->first, pair->second, false, 0, std::nullopt, index});
    // An entry whose mirror change is still under way stays a while, up to twice the cache's
    // size, rather than be waited for.
    while (cache_.size() > cache_size_ && expire_oldest(cache_.size() > 2 * cache_size_)) {
    }
    return pair;
  }

  bool in_cache(const Index& index) const { return cached(index) != nullptr; }
  void flag_changed(const Index& index) { entry(index).changed = true; }
  void flag_success(const Index& index) {
    if (CacheEntry* e = cached(index)) e->success = 1;
  }
  void flag_deleted(const Index& index) {
    if (CacheEntry* e = cached(index)) e->success = 2;
  }
  void set_inc(const Index& index, const RORPath& inc) {
    if (CacheEntry* e = cached(index)) e->increment = inc.getRORPath();
  }

  const std::optional<RORPath>* get_source_rorp(const Index& index) const {
    if (const CacheEntry* e = find(index)) return &e->source;
    return nullptr;
  }
  const std::optional<RORPath>* get_mirror_rorp(const Index& index) const {
    if (const CacheEntry* e = find(index)) return &e->mirror;
    return nullptr;
  }
  // The source record of a cached entry, to be given its long-name store names.
  RORPath* source_record(const Index& index) {
    CacheEntry* e = cached(index);
    return e && e->source ? &*e->source : nullptr;
  }

  // Stores digest on the source record; answers whether it differs from the mirror's
  // recorded digest (no recorded digest counts as different).
  bool update_hash(const Index& index, const std::string& digest) {
    CacheEntry* e = cached(index);
    if (!e) return true;
    if (e->source) {
      e->source->set_sha1(digest);
      if (preserve_hardlinks()) hardlink::set_group_sha1(*e->source, digest);
    }
    const auto& mirror = e->mirror;
    return !(mirror && mirror->has_sha1() && mirror->get_sha1() == digest);
  }

  // Gives the source record of a later hard-link member its group's digest.
  void update_hardlink_hash(const Index& index) {
    CacheEntry* e = cached(index);
    if (!e || !e->source) return;
    if (std::optional<std::string> digest = hardlink::get_sha1(*e->source)) e->source->set_sha1(*digest);
  }

  // Called with an index before its entry leaves the cache (its record is then written to the
  // metadata, so the mirror must already hold what the record says), with the index of the
  // entry that leaves `soon` entries later (the newest one when fewer are cached), and whether
  // it may wait for the entry's mirror change. It answers whether the entry may leave now (it
  // must when it may wait).
  void set_before_expire(std::function<bool(const Index&, const Index&, bool)> hook, std::size_t soon = 0) {
    before_expire_ = std::move(hook);
    soon_ = soon;
  }

  void close() {
    while (!cache_.empty()) expire_oldest();
    while (!dir_perms_.empty()) {
      restore_dir_perms(dir_perms_.back());
      dir_perms_.pop_back();
    }
    if (file_stats_) file_stats_->close();
    writer_->close();
    meta::get_meta_manager(data_dir_).convert_meta_main_to_diff();
  }

  StatFileObj& stats() { return *stats_; }
  std::unique_ptr<FileStats>& file_stats() { return file_stats_; }

 private:
  CacheEntry& entry(const Index& index) {
    CacheEntry* e = cached(index);
    if (!e) throw InternalError("Index " + index_display(index) + " is not in the backup cache");
    return *e;
  }

  // The cached entry of index, or null. Entries are in index order; the streams ask about
  // one entry several times in a row, so the last answer is tried first.
  CacheEntry* cached(const Index& index) const {
    if (last_found_ && last_found_->index == index) return last_found_;
    auto it = std::lower_bound(cache_.begin(), cache_.end(), index,
                               [](const CacheEntry& e, const Index& i) { return e.index < i; });
    if (it == cache_.end() || it->index != index) return nullptr;
    last_found_ = const_cast<CacheEntry*>(&*it);
    return last_found_;
  }

  const CacheEntry* find(const Index& index) const {
    if (const CacheEntry* e = cached(index)) return e;
    for (auto p = parents_.rbegin(); p != parents_.rend(); ++p)
      if (p->first == index) return &p->second;
    if (!cache_.empty() && index < cache_.front().index)
      throw InternalError("CCPP index out of order: " + index_display(index) + " shouldn't be less than " +
                          index_display(cache_.front().index) + ".");
    return nullptr;
  }

  void pre_process(RecordPair& pair) {
    auto& [source, mirror] = pair;
    if (preserve_hardlinks()) {
      if (source && source->lstat() != FileType::none) {
        hardlink::add_rorp(*source, mirror ? &*mirror : nullptr);
      } else if (mirror && globals().get_api_version() >= 201) {
        hardlink::add_old_rorp(*mirror);
      }
    }
    if (mirror && mirror->has_alt_mirror_name())
      long_names::note_mirror_name(mirror->index, long_names::get_mirror_rp(mirror_root_, *mirror, data_dir_));
    if (!mirror || !mirror->isdir() || is_super_user()) return;
    if ((mirror->getperms() & 0700) == 0700) return;
    RPath mirror_dir = long_names::mirror_of(mirror_root_, mirror->index);
    mirror_dir.chmod(0700 | mirror->getperms());
    if (source && source->isdir()) dir_perms_.emplace_back(mirror->index, source->getperms());
  }

  void restore_dir_perms(const std::pair<Index, std::uint32_t>& dir) {
    RPath rp = long_names::mirror_of(mirror_root_, dir.first);
    if (rp.isdir()) rp.chmod(dir.second);
  }

  // Answers false when the oldest entry stays for now (only when not may_wait).
  bool expire_oldest(bool may_wait = true) {
    if (before_expire_ && !before_expire_(cache_.front().index, cache_[std::min(soon_, cache_.size() - 1)].index, may_wait))
      return false;
    CacheEntry e = std::move(cache_.front());
    if (last_found_ == &cache_.front()) last_found_ = nullptr;
    cache_.pop_front();
    Index index = std::move(e.index);
    post_process(e);
    if (!dir_perms_.empty()) {
      const Index& last = dir_perms_.back().first;
      if (last < index && !index_has_prefix(index, last)) {
        restore_dir_perms(dir_perms_.back());
        dir_perms_.pop_back();
      }
    }
    if ((e.source && e.source->isdir()) || (e.mirror && e.mirror->isdir())) {
      while (!parents_.empty() && !index_has_prefix(index, parents_.back().first)) parents_.pop_back();
      parents_.emplace_back(index, std::move(e));
    }
    return true;
  }

  void post_process(const CacheEntry& e) {
    const RORPath* source = e.source ? &*e.source : nullptr;
    const RORPath* mirror = e.mirror ? &*e.mirror : nullptr;
    if (source && preserve_hardlinks()) hardlink::del_rorp(*source);
    if (!e.changed || e.success) {
      stats_->add_source_file(source);
      stats_->add_dest_file(mirror);
    }
    const RORPath* meta = e.success == 0 ? mirror : e.success == 1 ? source : nullptr;
    if (e.success) stats_->add_changed(source, mirror);
    if (meta && meta->lstat() != FileType::none) writer_->write_object(*meta);
    if (file_stats_) file_stats_->update(source, mirror, e.changed, e.increment ? &*e.increment : nullptr);
  }

  IterPtr<RecordPair> collated_;
  RPath mirror_root_;
  RPath data_dir_;
  std::size_t cache_size_;
  std::deque<CacheEntry> cache_;  // in index order
  mutable CacheEntry* last_found_ = nullptr;
  std::function<bool(const Index&, const Index&, bool)> before_expire_;
  std::size_t soon_ = 0;
  std::vector<std::pair<Index, CacheEntry>> parents_;
  std::vector<std::pair<Index, std::uint32_t>> dir_perms_;
  StatFileObj* stats_ = nullptr;
  std::unique_ptr<FileStats> file_stats_;
  std::unique_ptr<meta::CombinedWriter> writer_;
};

struct BackupState {
  std::optional<RPath> mirror_root;
  std::shared_ptr<CacheCollatedPostProcess> cache;
  std::shared_ptr<ItemIterator> signatures;  // API 200: built by set_rorp_cache, handed out by get_sigs
};

BackupState& backup_state() {
  static BackupState s;
  return s;
}

// The mirror's records before the session: the metadata at prev_time, or else a walk of
// the mirror without the data directory.
struct MirrorRecords {
  std::unique_ptr<Select> select;  // for the walk; outlives it
  IterPtr<RORPath> records;
};

MirrorRecords previous_mirror(const RPath& mirror_root, std::int64_t prev_time) {
  MirrorRecords out;
  if (prev_time) {
    RPath data_dir = mirror_root.newpath(*globals().rbdir);
    out.records = meta::get_meta_manager(data_dir).get_metas_at_time(prev_time);
    if (out.records) return out;
  }
  out.select = std::make_unique<Select>(mirror_root);
  out.select->parse_rbdir_exclude();
  out.records = std::make_unique<detail::SelectedRecords>(out.select->get_select_iter());
  return out;
}

// The signature record of index, or nothing when the mirror file changed type. data_dir:
// the session's data directory (where the long-name store is).
std::optional<RORPath> signature_of(const RPath& mirror_root, const RPath& data_dir, const Index& index,
                                    const std::optional<RORPath>& mirror) {
  if (!mirror || mirror->lstat() == FileType::none) return RORPath(index);
  RORPath sig = mirror->getRORPath();
  if (!mirror->isreg()) return sig;
  RPath mirror_rp = long_names::get_mirror_rp(mirror_root, *mirror, data_dir);
  if (!mirror_rp.isreg()) {
    report_file_error(ERROR_LOG_UPDATE_ERROR, index_path_text(index),
                           "File changed from regular file before signature");
    return std::nullopt;
  }
  const bool api200 = globals().get_api_version() < 201;
  OwnerRead access(mirror_rp);
  try {
    sig.setfile(get_signature(mirror_rp));
  } catch (const utils::OSError& e) {
    if (e.error_number() != EPERM && e.error_number() != EACCES) throw;
    try {
      mirror_rp.chmod(0400 | mirror_rp.getperms());
      sig.setfile(get_signature(mirror_rp));
    } catch (const std::exception& again) {
      if (api200) log_fatal("Could not open file " + mirror_rp.str() + " for reading. Check permissions on file.");
      log_fatal("Could not open file " + mirror_rp.str() + " for reading due to exception '" + again.what() +
                "'. Check permissions on file.");
    }
  }
  return sig;
}

class SignatureItems final : public ItemIterator {
 public:
  SignatureItems(std::shared_ptr<CacheCollatedPostProcess> cache, RPath mirror_root, bool remote,
                 std::int64_t prev_time)
      : cache_(std::move(cache)),
        mirror_root_(std::move(mirror_root)),
        data_dir_(data_dir_of(mirror_root_)),
        remote_(remote),
        prev_time_(prev_time) {}

  std::optional<Item> next() override {
    for (;;) {
      std::optional<RecordPair> pair = cache_->next();
      if (!pair) return std::nullopt;
      if (remote_ && ++count_ > detail::pipeline_length() - 2) {
        count_ = 0;
        pending_ = std::move(pair);
        return Item(misc_iter_flush_repeat());
      }
      if (auto item = process(*pair)) return item;
    }
  }

 private:
  // A regular file whose recorded modification time is not older than the session that
  // recorded it may have been rewritten after it was read, within the same second and at the
  // same size: its record cannot tell, so its content is compared again (through the
  // signature and delta, which cost little when nothing changed).
  bool racily_clean(const RORPath& mirror) const {
    return prev_time_ > 0 && mirror.isreg() && mirror.data.mtime && *mirror.data.mtime >= prev_time_;
  }

  std::optional<Item> process(RecordPair& pair) {
    auto& [source, mirror] = pair;
    const bool links = preserve_hardlinks();
    if (source && mirror && source->lstat() != FileType::none && *source == *mirror &&
        (!links || hardlink::rorp_eq(*source, *mirror)) && !racily_clean(*mirror))
      return std::nullopt;
    const Index& index = source ? source->index : mirror->index;
    if (links && source && hardlink::is_linked(*source)) {
      RORPath sig(index);
      sig.flaglinked(hardlink::get_link_index(*source));
      cache_->flag_changed(index);
      return record_to_item(sig);
    }
    std::optional<RORPath> sig = signature_of(mirror_root_, data_dir_, index, mirror);
    if (!sig) return std::nullopt;
    cache_->flag_changed(index);
    return record_to_item(*sig);
  }

 public:
  // The pair held back by a flush marker is processed first on the next call.
  std::optional<Item> next_pending() {
    if (!pending_) return std::nullopt;
    RecordPair pair = std::move(*pending_);
    pending_.reset();
    return process(pair);
  }

 private:
  std::shared_ptr<CacheCollatedPostProcess> cache_;
  RPath mirror_root_;
  RPath data_dir_;  // read once, not once per changed file
  bool remote_;
  std::int64_t prev_time_;
  std::size_t count_ = 0;
  std::optional<RecordPair> pending_;
};

// Wraps the signature stream so that a pair held back behind a marker goes out next.
class SignatureStream final : public ItemIterator {
 public:
  explicit SignatureStream(std::shared_ptr<SignatureItems> items) : items_(std::move(items)) {}
  std::optional<Item> next() override {
    if (auto held = items_->next_pending()) return held;
    return items_->next();
  }

 private:
  std::shared_ptr<SignatureItems> items_;
};

// ---------------------------------------------------------------------------------------------
// Repository side: patching the mirror

enum PatchResult { FAILED = 0, DONE = 1, SPECIAL = 2, UNCHANGED = 4 };

// The mirror as the fill-in of unchanged parent directories sees it: a directory whose name
// is too long is read from its long-name store entry.
struct MirrorTree : RPath {
  explicit MirrorTree(const RPath& root) : RPath(root) {}
  RPath new_index(const Index& index) const {
    RPath rp = long_names::mirror_of(*this, index);
    if (rp.index == index) return rp;
    RPath out = RPath::new_index_empty(index);
    out.data = std::move(rp.data);
    return out;
  }
};

// Syncs an increment and its directory; a link or special file is not opened, only its
// directory is synced.
void sync_increment(RPath& inc) {
  if (inc.isreg()) inc.fsync_with_dir();
  else inc.get_parent_rp().fsync();
}

// A new mirror file whose content a worker writes: what its entry needs once that is done.
struct PendingCopy {
  Index index;
  RORPath diff;
  RPath mirror_rp;
  RPath tf;  // a name not looked at: the worker creates it exclusively
  RPath inc_base;
  std::shared_ptr<File> in;
  bool name_taken = false;  // set by the worker: tf was there already, nothing was read
  // Set by the worker once the copy is made: it gave tf its attributes and read its record
  // back, as the backup's thread would (what that logged is in effects, what it threw in
  // attributes_error).
  bool attributes_set = false;
  DeferredEffects effects;
  std::exception_ptr attributes_error;
};

// On a worker: the new mirror file's data into c.tf, made exclusively, then its attributes.
CloseValue copy_ahead(PendingCopy& c, const std::atomic<bool>& stop) {
  StoppableInput input(*c.in, stop);
  CloseValue copied;
  try {
    copied = c.tf.create_from_fileobj(input);
  } catch (const utils::OSError& e) {
    if (e.error_number() != EEXIST) throw;
    c.name_taken = true;
    return {};
  }
  const DeferEffects deferring(c.effects);
  try {
    copy_attribs(c.diff, c.tf);
    c.tf.setdata();
  } catch (...) {
    c.attributes_error = std::current_exception();
  }
  c.attributes_set = true;
  return copied;
}

// A changed file whose new version a worker patches, and whose reverse increment it writes
// when inc is set: what its entry needs once that is done.
struct PendingPatch {
  Index index;
  RORPath diff;
  RPath mirror_rp;
  RPath tf;
  RPath inc_base;
  std::shared_ptr<File> delta;
  std::optional<DiffIncrement> inc;
  // The digest of the mirror's version when a new version with it counts as unchanged: then
  // no increment is written.
  std::optional<std::string> unchanged_digest;
};

// Whether a worker can patch diff's file: a delta this process reads from files, when no
// debug lines are logged (making a signature logs one).
bool patches_ahead(const RORPath& diff) {
  return diff.isreg() && !diff.isflaglinked() && diff.get_attached_filetype() == std::optional<std::string>("diff") &&
         diff.file_thread_movable() && !Log.would_log(log_level::DEBUG);
}

// Removes the file at rp when there is one (an increment written for nothing).
void remove_if_present(RPath rp) {
  rp.setdata();
  if (rp.lstat() != FileType::none) rp.delete_();
}

// On a worker: the new version of a changed file into p.tf, from its mirror version and the
// source's delta, then its reverse increment when one is asked for, unless the new version
// has the digest of the one it replaces (nothing changed). Both inputs of each step stop
// before their next block when stop is set.
CloseValue patch_ahead(PendingPatch& p, const std::atomic<bool>& stop) {
  CloseValue cv;
  {
    PatchedFile patched(p.mirror_rp.open_for_reading(), std::make_unique<StoppableInput>(p.delta, stop));
    cv = p.tf.write_from_fileobj(patched);
  }
  if (!p.inc) return cv;
  const Report* report = cv.report();
  if (p.unchanged_digest && report && report->sha1_digest == *p.unchanged_digest) return cv;
  try {
    // The delta from the new version back to the mirror's.
    write_delta(std::make_unique<StoppableInput>(std::shared_ptr<File>(p.tf.open("rb")), stop), p.tf.getsize(),
                std::make_unique<StoppableInput>(std::shared_ptr<File>(p.mirror_rp.open("rb")), stop), p.inc->inc,
                p.inc->compression);
  } catch (...) {
    try {
      remove_if_present(p.inc->inc);
    } catch (...) {
    }
    throw;
  }
  return cv;
}

struct PatchContext {
  RPath mirror_root;
  RPath data_dir;
  // The increments root, also when none are written: it decides the long-name store names.
  RPath names_incs_root;
  std::optional<RPath> incs_root;  // set: write increments
  std::string prev_time_string;
  CacheCollatedPostProcess* cache;
  // The mirror changes waiting for their increments and new versions to be durable.
  DurableBatch* batch;
  // A directory of the mirror that could not be brought up to date: everything below it is
  // left as it was, each entry counted as failed.
  std::optional<Index> failed_dir;
  // Set: new regular files from a stream of this process are written by workers, and
  // changed ones patched from a delta of this process.
  PendingCopies* copies = nullptr;

  bool below_failed(const Index& index) const {
    return failed_dir && index.size() > failed_dir->size() && index_has_prefix(index, *failed_dir);
  }
};

class RepoPatchITRB : public ITRBranch {
 public:
  explicit RepoPatchITRB(PatchContext* ctx) : ctx_(ctx) {}

  bool can_fast_process(const Index& index, const RORPath& diff) const {
    if (diff.isdir()) return false;
    const auto* mirror = ctx_->cache->get_mirror_rorp(index);
    return !(mirror && *mirror && (*mirror)->isdir());
  }

  // Each entry is a file of its own: a per-file error (a path beyond the system's limit, a
  // directory that cannot be made) leaves that entry as it was and the session goes on.
  void fast_process_file(const Index& index, const RORPath& diff) {
    if (skipped_below_failed(index)) return;
    check_common_error(get_error_handler(ERROR_LOG_UPDATE_ERROR),
                       [&](const RORPath& d) { process_file(index, d); }, diff);
  }

  void start_process_directory(const Index& index, const RORPath& diff) {
    if (skipped_below_failed(index)) {
      skipped_ = true;
      return;
    }
    if (!check_common_error(get_error_handler(ERROR_LOG_UPDATE_ERROR),
                            [&](const RORPath& d) { start_directory(index, d); }, diff)) {
      skipped_ = true;
      ctx_->failed_dir = index;
    }
  }

  void end_process_directory() {
    if (skipped_) return;
    check_common_error(get_error_handler(ERROR_LOG_UPDATE_ERROR), [&](const RPath&) { end_directory(); }, *base_rp_);
  }

 private:
  bool skipped_below_failed(const Index& index) {
    if (!ctx_->below_failed(index)) return false;
    report_file_error(ERROR_LOG_UPDATE_ERROR, index_path_text(index),
                      "Not updated: its directory " + index_path_text(*ctx_->failed_dir) + " could not be");
    return true;
  }

  // Where index's mirror copy and increments go (the long-name store for a name too long).
  // in_made_dir: the entry is in a mirror folder this session made (nothing else is in it).
  long_names::MirrorIncPaths paths_of(const Index& index, bool in_made_dir = false) {
    RORPath* source = ctx_->cache->source_record(index);
    const auto* mirror = ctx_->cache->get_mirror_rorp(index);
    const RORPath* old = mirror && *mirror ? &**mirror : nullptr;
    if (!source && !old)
      return {ctx_->mirror_root.new_index(index), ctx_->names_incs_root.new_index_empty(index)};
    return long_names::get_mirror_inc_rps(index, source, old, ctx_->mirror_root, ctx_->names_incs_root,
                                          ctx_->data_dir, in_made_dir);
  }

 public:
  // The entry of a copy a worker made, on the backup's thread: as process_file goes on after
  // its own copy.
  void finish_copy(PendingCopy& c, std::future<CloseValue>& done) {
    inc_base_ = c.inc_base;
    check_common_error(get_error_handler(ERROR_LOG_UPDATE_ERROR), [&](const RORPath&) {
      // Something had the temporary name (left by an earlier run, or a file of that name):
      // this thread copies the untouched stream under a name it has looked at.
      const bool again = c.name_taken;
      if (again) {
        done.get();
        c.tf = c.mirror_rp.get_temp_rpath(true);
      }
      TempFileRemover remove_temp(c.tf);
      const int result = copy_to_temp(
          c.index, c.diff, c.tf,
          [&]() -> std::optional<CloseValue> { return again ? c.tf.write_from_fileobj(*c.in) : take_copy(done, c.diff); },
          again ? nullptr : &c);
      if (result == DONE && finish_entry(c.index, c.mirror_rp, c.tf, true)) remove_temp.keep();
    }, c.diff);
  }

  // The entry of a patch a worker made, on the backup's thread: as process_file goes on after
  // its own patch.
  void finish_patch(PendingPatch& p, std::future<CloseValue>& done) {
    inc_base_ = p.inc_base;
    check_common_error(get_error_handler(ERROR_LOG_UPDATE_ERROR), [&](const RORPath&) {
      TempFileRemover remove_temp(p.tf);
      const int result = patched_to_temp(p.index, p.mirror_rp, p.diff, p.tf, [&] { return done.get(); });
      // An increment the entry does not take is not kept (a crash before this point leaves it
      // to the next session's clean-up, as one written on this thread).
      if (p.inc && result != DONE) remove_if_present(p.inc->inc);
      if (finish_result(p.index, result, p.diff, p.mirror_rp, p.tf, p.inc ? &p.inc->inc : nullptr))
        remove_temp.keep();
    }, p.diff);
  }

 private:
  // Hands the patch of a changed file to a worker, with its reverse increment when increments
  // are written. False, and nothing done, when the mirror file cannot be read without
  // changing its permissions (this thread does that).
  bool queue_patch(const Index& index, RORPath& diff, RPath& mirror_rp, RPath& tf) {
    const auto* mirror = ctx_->cache->get_mirror_rorp(index);
    const RORPath* old = mirror && *mirror ? &**mirror : nullptr;
    if (!old || !(is_super_user() || (old->getperms() & 0400))) return false;
    auto p = std::make_shared<PendingPatch>(
        PendingPatch{index, std::move(diff), std::move(mirror_rp), std::move(tf), *inc_base_, nullptr, {}, {}});
    p->delta = p->diff.open("rb");
    if (ctx_->incs_root) {
      RPath prefix = increment_prefix();
      p->inc = start_diff_increment(p->mirror_rp, prefix, ctx_->prev_time_string);
      if (old->has_sha1() && globals().get_api_version() >= 201) p->unchanged_digest = old->get_sha1();
    }
    PatchContext* ctx = ctx_;
    ctx_->copies->add(
        index, [p](const std::atomic<bool>& stop) { return patch_ahead(*p, stop); },
        [p, ctx](std::future<CloseValue>& done) { RepoPatchITRB(ctx).finish_patch(*p, done); },
        [p] {
          TempFileRemover remove(p->tf);
          if (p->inc) remove_if_present(p->inc->inc);
        });
    return true;
  }

  void process_file(const Index& index, const RORPath& diff_in) {
    RORPath diff = diff_in;
    long_names::MirrorIncPaths paths = paths_of(index, made_);
    RPath mirror_rp = std::move(paths.mirror);
    inc_base_ = std::move(paths.inc_base);
    if (ctx_->copies && reads_ahead(diff)) {
      // A stream of a connection is read here, in its order; only the writing, or the patch,
      // moves. A read that fails leaves the entry as a failed copy would.
      if (!check_common_error(get_error_handler(ERROR_LOG_UPDATE_ERROR), [&](RORPath& d, RPath&) {
            auto ahead = std::make_unique<ReadAhead>(d.open("rb"), READ_AHEAD_MOST);
            d.replace_opened_file(std::move(ahead));
          }, diff, mirror_rp))
        return;
    }
    if (ctx_->copies && copies_ahead(diff)) {
      RPath tf = mirror_rp.next_temp_rpath(true);
      auto c = std::make_shared<PendingCopy>(PendingCopy{index, std::move(diff), std::move(mirror_rp), std::move(tf),
                                                         *inc_base_, nullptr});
      c->in = c->diff.open("rb");
      PatchContext* ctx = ctx_;
      ctx_->copies->add(
          index, [c](const std::atomic<bool>& stop) { return copy_ahead(*c, stop); },
          [c, ctx](std::future<CloseValue>& done) { RepoPatchITRB(ctx).finish_copy(*c, done); },
          [c] {
            if (!c->name_taken) TempFileRemover remove(c->tf);
          });
      return;
    }
    RPath tf = mirror_rp.get_temp_rpath(true);
    if (ctx_->copies && patches_ahead(diff) && queue_patch(index, diff, mirror_rp, tf)) return;
    // Another name of a hard-link group links to a first member that may still be copied.
    if (ctx_->copies && diff.isflaglinked()) ctx_->copies->finish_all();
    TempFileRemover remove_temp(tf);
    const int result = patch_to_temp(mirror_rp, diff, tf);
    if (finish_result(index, result, diff, mirror_rp, tf)) remove_temp.keep();
  }

  // The entry after its new version went to tf: its attributes alone when nothing else
  // changed, else its increment and rename. True when the batch took tf over.
  bool finish_result(const Index& index, int result, RORPath& diff, RPath& mirror_rp, RPath& tf,
                     RPath* written_inc = nullptr) {
    if (result == UNCHANGED) {
      if (check_common_error(get_error_handler(ERROR_LOG_UPDATE_ERROR),
                             [&](RORPath& d, RPath& m) { copy_attribs(d, m); }, diff, mirror_rp))
        ctx_->cache->flag_success(index);
      return false;
    }
    if (result == DONE || result == SPECIAL) return finish_entry(index, mirror_rp, tf, result == DONE, written_inc);
    return false;
  }

  void start_directory(const Index& index, const RORPath& diff_in) {
    RORPath diff = diff_in;
    dir_index_ = index;
    long_names::MirrorIncPaths paths = paths_of(index);
    base_rp_ = std::move(paths.mirror);
    inc_base_ = std::move(paths.inc_base);
    if (diff.isdir()) {
      if (ctx_->incs_root) {
        RPath prefix = increment_prefix();
        RPath inc = increment(diff, *base_rp_, prefix, ctx_->prev_time_string);
        ctx_->cache->set_inc(index, inc);
        process_increment(inc);
        // A file that becomes a directory is deleted right below: its increment must be on
        // the disk first. A directory's own increment only records attributes, which the
        // metadata holds as well; the next flush of the batch makes it durable.
        if (base_rp_->lstat() != FileType::none && !base_rp_->isdir()) sync_increment(inc);
        base_rp_->setdata();
      }
      dir_update_ = diff.getRORPath();
      if (!base_rp_->isdir()) {
        if (base_rp_->lstat() != FileType::none) base_rp_->delete_();
        base_rp_->mkdir();
        made_ = true;
        ctx_->cache->flag_success(index);
      } else if (ctx_->cache->in_cache(index)) {
        ctx_->cache->flag_success(index);
      }
      return;
    }
    // A directory replaced by something else, or deleted.
    RPath replacement = base_rp_->get_temp_rpath(true);
    const int result = patch_to_temp(*base_rp_, diff, replacement);
    if (result == FAILED) {
      replacement.setdata();
      if (replacement.lstat() != FileType::none) replacement.delete_();
      replacement.mkdir();
      if (const auto* mirror = ctx_->cache->get_mirror_rorp(index); mirror && *mirror) {
        RORPath old = (*mirror)->getRORPath();
        copy_attribs(old, replacement);
      }
    } else if (ctx_->incs_root) {
      RPath prefix = increment_prefix();
      RPath inc = increment(replacement, *base_rp_, prefix, ctx_->prev_time_string);
      ctx_->cache->set_inc(index, inc);
      process_increment(inc);
      ctx_->cache->flag_success(index);
    } else if (diff.lstat() != FileType::none) {
      ctx_->cache->flag_success(index);
    } else {
      ctx_->cache->flag_deleted(index);
    }
    dir_replacement_ = replacement;
  }

  void end_directory() {
    if (dir_update_) {
      // The directory's attributes go on after the renames inside it, which would change
      // its times again: after the copies into it are done, then after their renames.
      auto update = [record = *dir_update_, dir = *base_rp_]() mutable {
        check_common_error(get_error_handler(ERROR_LOG_UPDATE_ERROR), [&](RPath& d) {
          copy_attribs(record, d);
          if (!is_super_user() && (record.getperms() & 0700) != 0700) d.chmod(0700 | record.getperms());
        }, dir);
      };
      auto after_renames = [batch = ctx_->batch, index = dir_index_, update = std::move(update)]() mutable {
        if (batch->holds_within(index)) batch->add(index, std::move(update));
        else update();
      };
      if (ctx_->copies) ctx_->copies->then(std::move(after_renames));
      else after_renames();
    } else if (dir_replacement_) {
      if (ctx_->copies) ctx_->copies->finish_all();
      // The entries of the old directory must be gone before it is.
      ctx_->batch->flush();
      base_rp_->setdata();
      if (base_rp_->isdir()) base_rp_->rmdir();
      dir_replacement_->setdata();
      if (dir_replacement_->lstat() != FileType::none) rename(*dir_replacement_, *base_rp_);
    }
  }

  // After the new version is in tf: the increment (when written), then the rename or removal,
  // which waits in the batch until the increment and the new version are on the disk (after
  // a power loss the increment must still lead back from what the mirror holds). tf_current
  // says tf's record was just read from the file system. True when the batch took tf over.
  // written_inc: the increment a worker wrote already (its attributes are still to be set).
  bool finish_entry(const Index& index, RPath& mirror_rp, RPath& tf, bool tf_current, RPath* written_inc = nullptr) {
    if (!tf_current) tf.setdata();
    if (written_inc) written_inc->setdata();
    if (ctx_->incs_root) {
      // The error log names the mirror file, not its temporary sibling.
      auto inc = check_common_error(get_error_handler(ERROR_LOG_UPDATE_ERROR), [&](RPath& m, RPath& t) {
        if (written_inc && written_inc->lstat() != FileType::none) {
          log_increment(m);
          end_diff_increment(m, *written_inc);
          return *written_inc;
        }
        RPath prefix = increment_prefix();
        return increment(t, m, prefix, ctx_->prev_time_string);
      }, mirror_rp, tf);
      if (!inc) return false;
      ctx_->cache->set_inc(index, *inc);
      process_increment(*inc);
    }
    CacheCollatedPostProcess* cache = ctx_->cache;
    if (tf.lstat() != FileType::none) {
      const std::int64_t bytes = tf.isreg() ? tf.getsize() : 0;
      ctx_->batch->add(
          index,
          [cache, index, tf, mirror_rp]() mutable {
            TempFileRemover remove_temp(tf);
            if (!check_common_error(get_error_handler(ERROR_LOG_UPDATE_ERROR),
                                    [](RPath& from, RPath& to) { rename(from, to); }, tf, mirror_rp))
              return;
            remove_temp.keep();
            on_engine_thread([cache, index] { cache->flag_success(index); });
          },
          [tf]() mutable {
            tf.setdata();
            if (tf.lstat() != FileType::none) tf.delete_();
          },
          bytes);
      return true;
    }
    ctx_->batch->add(index, [cache, index, mirror_rp]() mutable {
      check_common_error(get_error_handler(ERROR_LOG_UPDATE_ERROR), [&](RPath& m) {
        m.setdata();
        if (m.lstat() != FileType::none) m.delete_();
        on_engine_thread([cache, index] { cache->flag_deleted(index); });
      }, mirror_rp);
    });
    return false;
  }

  int patch_to_temp(RPath& mirror_rp, RORPath& diff, RPath& tf) {
    const Index& index = diff.index;
    if (diff.isflaglinked()) return link_to_temp(mirror_rp, diff, tf);
    const std::string filetype = diff.get_attached_filetype().value_or("snapshot");
    if (filetype == "diff")
      return patched_to_temp(index, mirror_rp, diff, tf, [&] { return patch_local(mirror_rp, diff, &tf); });
    if (diff.isspecial()) {
      const bool ok = check_common_error(get_error_handler(ERROR_LOG_SPECIAL_FILE_ERROR),
                                         [&](RORPath& d, RPath& t) { copy(d, t); }, diff, tf);
      if (!ok) {
        tf.setdata();
        if (tf.lstat() != FileType::none) tf.delete_();
        tf.touch();
      }
      copy_attribs(diff, tf);
      return SPECIAL;
    }
    return copy_to_temp(index, diff, tf, [&] { return copy(diff, tf); });
  }

  // tf patched by patch() (from mirror_rp and the delta of diff), which answers the delta's
  // close value: unchanged when the new version has the digest of the mirror's.
  template <class Patch>
  int patched_to_temp(const Index& index, RPath& mirror_rp, RORPath& diff, RPath& tf, Patch&& patch) {
    auto cv = check_common_error(get_error_handler(ERROR_LOG_UPDATE_ERROR), [&](RPath&, RORPath&) { return patch(); },
                                 mirror_rp, diff);
    if (!cv) return FAILED;
    if (const Report* report = cv->report()) {
      if (!ctx_->cache->update_hash(index, report->sha1_digest) && globals().get_api_version() >= 201)
        return UNCHANGED;
    }
    // The patched file's record was read back after writing it, as a copy's is.
    return finish_temp(index, diff, tf, true);
  }

  // tf made a copy of diff by copy(), which answers a regular file's close value. worker: the
  // copy a worker made, which may have set the attributes already.
  template <class Copy>
  int copy_to_temp(const Index& index, RORPath& diff, RPath& tf, Copy&& copy, PendingCopy* worker = nullptr) {
    auto cv = check_common_error(get_error_handler(ERROR_LOG_UPDATE_ERROR), [&](RORPath&, RPath&) { return copy(); },
                                 diff, tf);
    if (!cv) return FAILED;
    if (*cv && (*cv)->report()) ctx_->cache->update_hash(index, (*cv)->report()->sha1_digest);
    if (worker && worker->attributes_set) {
      run_effects(worker->effects);
      if (worker->attributes_error) std::rethrow_exception(worker->attributes_error);
      return check_temp(index, diff, tf);
    }
    // A copied regular file's record was read back after writing it.
    return finish_temp(index, diff, tf, diff.isreg() && *cv);
  }

  // The new version in tf gets diff's attributes and is checked against the source record.
  int finish_temp(const Index& index, RORPath& diff, RPath& tf, bool tf_current) {
    if (!tf_current) tf.setdata();
    if (tf.lstat() != FileType::none) copy_attribs(diff, tf);
    if (diff.isreg()) tf.setdata();
    return check_temp(index, diff, tf);
  }

  // tf, with its attributes set and its record read back, against the source record.
  int check_temp(const Index& index, const RORPath& diff, const RPath& tf) {
    if (diff.isreg()) {
      const auto* source = ctx_->cache->get_source_rorp(index);
      if (!source || !*source || !(*source)->equal_loose(tf)) {
        report_file_error(ERROR_LOG_UPDATE_ERROR, index_path_text(index),
                               "Updated mirror temp file '" + tf.str() + "' does not match source");
        return FAILED;
      }
    }
    return DONE;
  }

  // Another name of a hard-link group: tf becomes a link to the group's first mirror file.
  // Where the link goes is decided by this side's own index, not by the flag that came back
  // from the source side.
  int link_to_temp(RPath& mirror_rp, RORPath& diff, RPath& tf) {
    const Index& index = diff.index;
    const auto* source = ctx_->cache->get_source_rorp(index);
    if (!source || !*source || !hardlink::is_linked(**source) ||
        hardlink::get_link_index(**source) != diff.get_link_flag()) {
      report_file_error(ERROR_LOG_UPDATE_ERROR, index_path_text(index),
                             "Hard link to " + index_path_text(diff.get_link_flag()) + " was not asked for");
      return FAILED;
    }
    // The link goes to the first member's new version, which may still wait in the batch.
    if (ctx_->batch->holds(diff.get_link_flag())) ctx_->batch->flush();
    const bool linked = check_common_error(
        get_error_handler(ERROR_LOG_UPDATE_ERROR),
        [&](RPath& t) { hardlink::link_rp(diff.get_link_flag(), t, ctx_->mirror_root); }, tf);
    if (!linked) return FAILED;
    ctx_->cache->update_hardlink_hash(index);
    tf.setdata();
    mirror_rp.setdata();
    if (mirror_rp.isreg() && mirror_rp.getnumlinks() > 1 && tf.data.inode && mirror_rp.data.inode &&
        *tf.data.inode == *mirror_rp.data.inode && tf.data.devloc == mirror_rp.data.devloc)
      return UNCHANGED;
    // The link shares the first member's attributes on disk; its record takes over the
    // extended attributes it carries.
    if (globals().eas_write.value_or(false) && diff.data.ea) tf.set_ea(diff.data.ea);
    if (!(*source)->equal_loose(tf)) {
      report_file_error(ERROR_LOG_UPDATE_ERROR, index_path_text(index),
                             "Updated mirror temp file '" + tf.str() + "' does not match source");
      return FAILED;
    }
    return DONE;
  }

  // The increments prefix of the entry in hand, its directory made when missing (a parent
  // whose own increments went to the long-name store has none in the tree).
  RPath increment_prefix() {
    RPath prefix = *inc_base_;
    prefix.setdata();
    if (!prefix.index.empty()) {
      RPath parent = prefix.get_parent_rp();
      if (parent.lstat() == FileType::none) parent.makedirs();
    }
    return prefix;
  }

  PatchContext* ctx_;
  std::optional<RPath> base_rp_;
  std::optional<RPath> inc_base_;  // the increments prefix of the entry in hand
  std::optional<RORPath> dir_update_;
  std::optional<RPath> dir_replacement_;
  Index dir_index_;  // this branch's directory
  bool skipped_ = false;  // this directory was not started: nothing to end
  bool made_ = false;     // this session made the directory's mirror folder
};

}  // namespace

// --- RepoShadow: backup ---------------------------------------------------------------------------

std::shared_ptr<ItemIterator> RepoShadow::get_sigs(const RPath& mirror_root, std::shared_ptr<ItemIterator> source,
                                                   std::int64_t prev_time, bool remote) {
  BackupState& s = backup_state();
  s.mirror_root = mirror_root;
  hardlink::initialize_dictionaries();
  long_names::reset();
  auto previous = std::make_shared<MirrorRecords>(previous_mirror(mirror_root, prev_time));
  // The previous records' walk must outlive the merge: the merge keeps it alive.
  class KeepAlive final : public Iter<RORPath> {
   public:
    explicit KeepAlive(std::shared_ptr<MirrorRecords> m) : m_(std::move(m)) {}
    std::optional<RORPath> next() override { return m_->records->next(); }

   private:
    std::shared_ptr<MirrorRecords> m_;
  };
  const auto session_time = getcurtime();
  if (!session_time) throw InternalError("The session time is not set");
  s.cache = std::make_shared<CacheCollatedPostProcess>(
      collate2<RORPath, RORPath>(items_to_records(std::move(source)), std::make_unique<KeepAlive>(previous)),
      mirror_root, static_cast<std::int64_t>(*session_time));
  auto items = std::make_shared<SignatureItems>(s.cache, mirror_root, remote, prev_time);
  return std::make_shared<SignatureStream>(std::move(items));
}

void RepoShadow::apply(const RPath& mirror_root, std::shared_ptr<ItemIterator> diffs, const RPath& incs_root,
                       std::int64_t prev_time) {
  BackupState& s = backup_state();
  if (!s.cache) throw InternalError("apply without get_sigs");
  const RPath data_dir = data_dir_of(mirror_root);
  std::vector<RPath> sync_roots{mirror_root, data_dir};
  if (prev_time) sync_roots.push_back(incs_root);
  DurableBatch batch(sync_roots);
  PatchContext ctx{mirror_root, data_dir,           data_dir.append(INCREMENTS_NAME), std::nullopt, {},
                   s.cache.get(), &batch, std::nullopt};
  if (prev_time) {
    ctx.incs_root = incs_root;
    ctx.names_incs_root = incs_root;
    ctx.prev_time_string = timetostring(static_cast<double>(prev_time));
  }
  // An entry's record goes to the metadata when it leaves the cache: its mirror change must
  // be done by then.
  // New files are written by workers where that pays, but not into a tree confined against
  // other writers (its descriptors are held for one thread's walk).
  std::unique_ptr<PendingCopies> copies;
  if (const std::size_t threads = CopyWorkers::threads_that_pay(); threads > 0 && !confinement_active()) {
    copies = std::make_unique<PendingCopies>(threads, 16 * threads);
    ctx.copies = copies.get();
  }
  // The batch flushes on a thread of its own too: a pass starts once its oldest step is three
  // pipelines' length from leaving the cache, so that it is mostly done by then; an entry
  // whose step is not done yet stays in the cache meanwhile.
  if (ctx.copies) batch.flush_on_thread();
  s.cache->set_before_expire(
      [&batch, &copies](const Index& index, const Index& soon, bool may_wait) {
        if (!may_wait) return (!copies || copies->finished_up_to(index)) && batch.ready_for(index, soon);
        if (copies) copies->finish_up_to(index);
        batch.before_passing(index, soon);
        return true;
      },
      3 * detail::pipeline_length());
  struct Unhook {
    std::shared_ptr<CacheCollatedPostProcess> cache;
    ~Unhook() { cache->set_before_expire(nullptr); }
  } unhook{s.cache};
  IterTreeReducer<RepoPatchITRB> itr([&ctx] { return std::make_unique<RepoPatchITRB>(&ctx); });
  const char* what = prev_time ? "Processing changed file " : "Processing file ";
  IterPtr<RORPath> records = fill_in_iter<RORPath>(items_to_records(std::move(diffs)), MirrorTree(mirror_root));
  while (auto diff = records->next()) {
    Log(what + diff->str(), log_level::INFO);
    if (!itr(diff->index, *diff)) break;
  }
  if (copies) copies->finish_all();
  itr.finish_processing();
  if (copies) copies->finish_all();
  batch.flush();
  s.cache->close();
  s.cache.reset();
  RPath root = mirror_root;
  root.setdata();
}

std::int64_t RepoShadow::close_statistics(double end_time) {
  if (globals().print_statistics.value_or(false)) print_active_stats(end_time);
  // The per-file statistics were closed with the cache.
  return write_active_statfileobj(end_time);
}

void register_backup_operations(OperationRegistry& registry) {
  detail::register_read_dir_operations(registry);

  const std::string repo = REPO_SHADOW;
  register_operation(registry, repo + "get_sigs", access::UPDATING,
                     [](RPath mirror_root, std::shared_ptr<ItemIterator> source, std::int64_t prev_time, bool remote) {
                       return RepoShadow::get_sigs(mirror_root, std::move(source), prev_time, remote);
                     });
  register_operation(registry, repo + "apply", access::UPDATING,
                     [](RPath mirror_root, std::shared_ptr<ItemIterator> diffs, RPath incs_root, std::int64_t prev_time) {
                       RepoShadow::apply(mirror_root, std::move(diffs), incs_root, prev_time);
                     });
  register_operation(registry, repo + "close_statistics", access::UPDATING,
                     [](double end_time) { return RepoShadow::close_statistics(end_time); });

  // The same steps under the names of API level 200 (the source side's are with it).
  register_operation(registry, "backup.DestinationStruct.set_rorp_cache", access::UPDATING,
                     [](RPath mirror_root, std::shared_ptr<ItemIterator> source, std::int64_t prev_time, bool remote) {
                       backup_state().signatures = RepoShadow::get_sigs(mirror_root, std::move(source), prev_time, remote);
                     });
  register_operation(registry, "backup.DestinationStruct.get_sigs", access::UPDATING, [] {
    auto sigs = std::move(backup_state().signatures);
    if (!sigs) throw InternalError("get_sigs without set_rorp_cache");
    return sigs;
  });
  register_operation(registry, "backup.DestinationStruct.patch", access::WRITING,
                     [](RPath mirror_root, std::shared_ptr<ItemIterator> diffs) {
                       RepoShadow::apply(mirror_root, std::move(diffs), mirror_root, 0);
                     });
  register_operation(registry, "backup.DestinationStruct.patch_and_increment", access::UPDATING,
                     [](RPath mirror_root, std::shared_ptr<ItemIterator> diffs, RPath incs_root, std::int64_t prev_time) {
                       RepoShadow::apply(mirror_root, std::move(diffs), incs_root, prev_time);
                     });
  register_operation(registry, "Main.backup_touch_curmirror_local", access::UPDATING, [] {
    const auto& rbdir = globals().rbdir;
    const auto time_string = getcurtimestr();
    if (!rbdir || !time_string) throw InternalError("No data directory or session time for the mirror marker");
    RepoShadow::touch_current_mirror(local_data_dir(), *time_string, log_level::DEBUG);
  });
  register_operation(registry, "Main.backup_remove_curmirror_local", access::UPDATING, [] {
    if (!globals().rbdir) throw InternalError("No data directory for the mirror marker");
    RepoShadow::remove_current_mirror(local_data_dir());
  });
  register_operation(registry, "Main.backup_close_statistics", access::UPDATING,
                     [](double end_time) { return RepoShadow::close_statistics(end_time); });
}

}  // namespace vantrel::engine::repo
