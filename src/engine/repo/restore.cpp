/*
 * Rebuilds a backed-up tree as it was at an earlier time, from the mirror's current copies and the
 * increments kept beside them. RestoreLoop holds one process-wide loop: init_loop fixes the times
 * and builds a CachedRF, and finish_loop ends it and yields the problem bits. RestoreDiffs pairs
 * the repository's records with those of the target and sends what differs, asking CachedRF for a
 * file's content. CachedRF finds each file's RestoreFile by walking sorted listings, so indexes
 * must be asked for in ascending order. RestoreFile picks the chain of increments and patches its
 * way back through it.
 */
#include "engine/repo/restore.h"

#include "engine/repo/shadow_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>

#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/core/time.h"
#include "engine/files/delta.h"
#include "engine/files/hash.h"
#include "engine/files/record_items.h"
#include "engine/meta/manager.h"
#include "engine/repo/hardlink.h"
#include "engine/repo/layout.h"
#include "engine/repo/long_names.h"
#include "engine/repo/shadow.h"
#include "engine/selection/selection.h"
#include "engine/utils/error.h"
#include "engine/utils/safe_text.h"
#include "engine/utils/spill_table.h"

namespace vantrel::engine::repo {

namespace {

// A stream with no content.
class EmptyFile final : public File {
 public:
  std::size_t read_into(char*, std::size_t) override { return 0; }
  CloseValue close() override { return CloseValue(); }
};

// The type of one element of a chain: the mirror path counts as an uncompressed snapshot.
std::string chain_type(const RPath& rp) {
  // A path that carries no increment information holds whole content, so it can start a chain as a
  // snapshot increment can.
  if (!rp.increment_info()) return "snapshot";
  return rp.increment_info()->type;
}
bool chain_compressed(const RPath& rp) { return rp.increment_info() && rp.increment_info()->compressed; }

// Return-code bits collected by the repository side of the running loop.
int& loop_problems() {
  // One set of bits for the process. init_loop clears it, failures during the loop add to it, and
  // finish_loop returns it and clears it again.
  static int bits = RET_CODE_OK;
  return bits;
}

}  // namespace

// --- shared by both sides ---------------------------------------------------------------------

namespace detail {

// The parent of the empty index is the empty index itself, so the root needs no special case in
// callers.
Index parent_of(const Index& index) { return Index(index.begin(), index.end() - (index.empty() ? 0 : 1)); }

// A record's index must name entries below the restored tree: no empty component, no "."
// or "..", no "/". Metadata is outside input; a damaged or crafted record must not lead a
// restore out of its target.
void check_index_components(const Index& index) {
  // Stops at the first bad component. RestoreDiffs calls this on a repository record before any
  // use of its index, so a bad name is never sent to the target.
  for (const auto& c : index) {
    if (!is_entry_name(c))
      log_fatal("The repository's metadata names the path '" + utils::to_str(index_path(index)) +
                "', which is not a path inside the backed-up tree; the metadata is damaged, nothing more is "
                "restored");
  }
}

namespace {

std::vector<SelectionOption> options_from_value(const Value& v) {
  std::vector<SelectionOption> options;
  for (const auto& o : v.get<List>().items) {
    // Each option is a pair of a name and an argument. The argument may arrive as bytes or as
    // text, and a tuple that is too short throws from at().
    const auto& t = o.get<Tuple>().items;
    options.push_back({t.at(0).get<std::string>(), t.at(1).is<Bytes>() ? t.at(1).get<Bytes>().data
                                                                        : t.at(1).get<std::string>()});
  }
  return options;
}

std::vector<std::string> lists_from_value(const Value& v) {
  std::vector<std::string> lists;
  for (const auto& l : v.get<List>().items) lists.push_back(l.get<Bytes>().data);
  return lists;
}

}  // namespace

void register_set_select(OperationRegistry& registry, const std::string& name, SetSelect set_select, Access access) {
  registry.add(
      name,
      [set_select](std::vector<Item>& args) {
        if (args.size() != 3) throw ValueTypeError("set_select takes a path, options and list contents");
        set_select(RPath::from_item(args[0]), options_from_value(args[1].value), lists_from_value(args[2].value));
        return Item();
      },
      access);
}

}  // namespace detail

// --- temporary files ----------------------------------------------------------------------------

std::unique_ptr<File> anonymous_tempfile() {
  const int fd = utils::anonymous_temp_fd("tarnwick.restore");
  return std::make_unique<PosixFile>(fd, "<temporary file in " + utils::temp_dir() + ">");
}

// --- RestoreFile ----------------------------------------------------------------------------------

namespace {
// RestoreFile's constructor reads both times to choose its chain, so they must be set before a
// RestoreFile is built. An object keeps its chain when they change later, until set_relevant_incs
// runs again.
std::int64_t g_restore_time = 0;
std::int64_t g_mirror_time = 0;
}  // namespace

void RestoreFile::initialize(std::int64_t restore_time, std::int64_t mirror_time) {
  g_restore_time = restore_time;
  g_mirror_time = mirror_time;
}
std::int64_t RestoreFile::restore_time() { return g_restore_time; }
std::int64_t RestoreFile::mirror_time() { return g_mirror_time; }

RestoreFile::RestoreFile(RPath mirror, RPath inc, std::vector<RPath> incs)
    : index(mirror.index), mirror_rp(std::move(mirror)), inc_rp(std::move(inc)), inc_list(std::move(incs)) {
  // The chain depends on mirror_rp and inc_list. Code that replaces inc_list afterwards must call
  // this again, as long_name_rf does.
  set_relevant_incs();
}

// Orders the chain from the full content at the front to the state at the restore time at the
// back. With restore time 20, mirror time 50, diffs at 20 and 30 and a snapshot at 40, the chain
// becomes snapshot 40, diff 30, diff 20. An increment at 10 is too old and plays no part.
void RestoreFile::set_relevant_incs() {
  // The mirror alone is the answer when the file has no increments, when the restore time is not
  // before the mirror's, or when no increment is as new as the restore time.
  relevant_incs.assign(1, mirror_rp);
  if (inc_list.empty() || g_restore_time >= g_mirror_time) return;
  std::vector<const RPath*> newer;
  for (const RPath& inc : inc_list)
    if (inc.getinctime() >= g_restore_time) newer.push_back(&inc);
  if (newer.empty()) return;
  std::sort(newer.begin(), newer.end(), [](const RPath* a, const RPath* b) { return a->getinctime() < b->getinctime(); });
  std::vector<RPath> chain;
  std::size_t i = 0;
  // Walks from the oldest usable increment to newer ones. A diff needs the next newer state to be
  // applied to, while another type stands on its own, so the walk ends there and still newer
  // increments are ignored.
  for (; i < newer.size() && newer[i]->getinctype() == "diff"; ++i) chain.push_back(*newer[i]);
  if (i < newer.size()) chain.push_back(*newer[i]);
  // When diffs are all there is, the newest of them applies to the mirror copy, which therefore
  // becomes the base of the chain.
  if (chain.empty() || chain_type(chain.back()) == "diff") chain.push_back(mirror_rp);
  std::reverse(chain.begin(), chain.end());
  relevant_incs = std::move(chain);
}

// Turns the chain into one readable file: the front gives the content, and each further element is
// a patch on the result so far. A chain of one element is simply opened. Problems are thrown, and
// get_restore_fp turns them into an empty file.
std::unique_ptr<File> RestoreFile::get_restore_fp_or_throw() {
  const RPath& last = relevant_incs.back();
  if (!last.isreg())
    throw RPathException("the last element of the chain, " + last.str() + ", is not a regular file");
  // Files of the chain keep the owner's mode of the file they belong to (0200 too): each is
  // opened with the owner-read bit lent for the open.
  RPath first = relevant_incs.front();
  if (first.lstat() == FileType::none) throw RPathException(first.str() + " does not exist");
  std::unique_ptr<File> current;
  // A compressed base is unpacked into a temporary file first, so the patch steps below work on
  // plain content.
  if (chain_compressed(first)) {
    std::unique_ptr<File> in = first.open_for_reading(Compression::gzip);
    current = anonymous_tempfile();
    copyfileobj(*in, *current);
    in->close();
    // The copy leaves the position at the end, and a reader starting there would find nothing. The
    // same holds for the patched output in the loop below.
    current->seek(0, SEEK_SET);
  } else {
    current = first.open_for_reading();
  }
  for (std::size_t i = 1; i < relevant_incs.size(); ++i) {
    RPath diff = relevant_incs[i];
    Log("Applying patch file " + diff.str(), log_level::DEBUG);
    // set_relevant_incs lets a type other than diff stand only at the front, so one found here
    // means the chain cannot be applied.
    if (chain_type(diff) != "diff") throw RPathException("Increment " + diff.str() + " in a patch chain is not a diff");
    std::unique_ptr<File> out = anonymous_tempfile();
    // The file built so far is handed over as the basis and the result goes to a new temporary
    // file, which becomes the basis of the next round.
    write_patched_fp(std::move(current), diff.open_for_reading(compression_of(chain_compressed(diff))), *out);
    out->seek(0, SEEK_SET);
    current = std::move(out);
  }
  return current;
}

// Lets one unreadable file not end the whole restore: a failure is logged, the file error bit is
// set and an empty stream takes the place of the content.
std::unique_ptr<File> RestoreFile::get_restore_fp() {
  const RPath& last = relevant_incs.back();
  if (!last.isreg()) {
    Log("Could not restore file " + str() +
            "!\n\nA regular file was indicated by the metadata, but could not be\nconstructed from existing "
            "increments because last increment had type " +
            file_type_name(last.lstat()) +
            ".\nInstead of the actual file's data, an empty length file will be created.\nThis error is probably "
            "caused by data loss in the\ntarnwick destination directory, or a bug in tarnwick",
        log_level::WARNING);
    loop_problems() |= RET_CODE_FILE_ERR;
    return std::make_unique<EmptyFile>();
  }
  try {
    return get_restore_fp_or_throw();
  } catch (const utils::OSError& e) {
    // An error that names the temporary directory points to a local problem and not to the
    // repository, so it gets a message of its own.
    if (e.filename() == utils::temp_dir())
      Log("Error while writing to temporary directory " + utils::temp_dir(), log_level::ERROR);
    Log("Failed reading file " + str() + ", substituting empty file.", log_level::WARNING);
  } catch (const std::exception& e) {
    Log(std::string("Error reading ") + str() + ": " + e.what(), log_level::INFO);
    Log("Failed reading file " + str() + ", substituting empty file.", log_level::WARNING);
  }
  loop_problems() |= RET_CODE_FILE_ERR;
  return std::make_unique<EmptyFile>();
}

// The back of the chain stands for the restore time, and its data supplies the attributes.
RORPath RestoreFile::get_attribs() const {
  const RPath& last = relevant_incs.back();
  const std::string type = chain_type(last);
  // The file did not exist at the restore time, so the record carries an index and no file data.
  // RestoreFileRecords leaves such records out.
  if (type == "missing") return RORPath(index);
  RORPath rec(index, last.data);
  // The data was taken from the increment's own path, so the type is set to what the increment
  // says about the entry.
  if (type == "dir") rec.data.type = FileType::dir;
  return rec;
}

// Gathers every entry of the directory in memory, whereas SubRestoreFiles builds them one at a
// time.
std::vector<RestoreFile> RestoreFile::yield_sub_rfs() const {
  std::vector<RestoreFile> out;
  SubRestoreFiles subs(*this);
  for (RestoreFile* rf = subs.current(); rf; subs.advance(), rf = subs.current()) out.push_back(std::move(*rf));
  return out;
}

// --- SubRestoreFiles ------------------------------------------------------------------------------

SubRestoreFiles::SubRestoreFiles(const RestoreFile& parent, Attributes attributes)
    : mirror_rp_(parent.mirror_rp), inc_rp_(parent.inc_rp), index_(parent.index), attributes_(attributes) {
  // Only names are collected here. Building a RestoreFile for each entry waits until current()
  // asks for it, so a large directory does not hold all of them at once.
  const bool mirror_dir = mirror_rp_.isdir();
  const bool inc_dir = inc_rp_.lstat() == FileType::dir;
  if (mirror_dir) {
    mirror_rp_.listdir_each([&](std::string_view name) {
      // The repository's own data directory lies in the mirror's root and is not part of the
      // backup. Deeper down, an entry of the same name is an ordinary one.
      if (index_.empty() && name == DATA_DIR_NAME) return;
      mirror_names_.add(name);
    });
  }
  if (inc_dir) {
    inc_rp_.listdir_each([&](std::string_view name) {
      const auto info = get_incfile_info(name);
      if (info && info->type == "data") return;
      // A directory is never an increment, even one named like an increment.
      Index entry_index = inc_rp_.index;
      entry_index.emplace_back(name);
      RPath entry = inc_rp_.new_index_empty(std::move(entry_index));
      entry.setdata_lstat();
      // The key is the whole name for a directory, but only the part before the increment suffix
      // for an increment file. That way all increments of one entry, and the directory of its
      // children, share a key. A file that is neither is left out.
      if (entry.isdir()) inc_names_.add(name, name.size(), true);
      else if (info) inc_names_.add(name, info->base.size(), false);
    });
  }
  // build() merges the two tables and expects equal keys to stand next to each other, so both must
  // be sorted first.
  mirror_names_.sort();
  inc_names_.sort();
}

// Holds one ready RestoreFile and no names. After advance(), build() finds both tables empty and
// the walk ends.
SubRestoreFiles::SubRestoreFiles(RestoreFile rf, Only)
    : mirror_rp_(rf.mirror_rp), inc_rp_(rf.inc_rp), index_(rf.index), current_(std::move(rf)), built_(true) {}

SubRestoreFiles SubRestoreFiles::only(RestoreFile rf) { return SubRestoreFiles(std::move(rf), Only{}); }

RestoreFile* SubRestoreFiles::current() {
  // Building is put off until someone looks. The pointer returned stays good until advance(), and
  // null means the directory has no more entries.
  if (!built_) build();
  return current_ ? &*current_ : nullptr;
}

void SubRestoreFiles::advance() {
  // An entry nobody has looked at has not used up its names yet. It must be built before it is
  // dropped, or advance() would not move on.
  if (!built_) build();
  current_.reset();
  built_ = false;
}

// Takes one step of a merge of the two sorted tables. With mirror names a and c and increment keys
// b and c, the steps give a from the mirror, b from its increments alone, then c with both.
void SubRestoreFiles::build() {
  built_ = true;
  current_.reset();
  const bool mirror_left = mirror_at_ < mirror_names_.size(), inc_left = inc_at_ < inc_names_.size();
  // built_ stays true with no current entry, so repeated calls to current() return null without
  // merging again.
  if (!mirror_left && !inc_left) return;
  std::string_view name;
  if (!inc_left || (mirror_left && mirror_names_[mirror_at_] < inc_names_.key(inc_at_)))
    name = mirror_names_[mirror_at_];
  else
    name = inc_names_.key(inc_at_);
  Index sub_index = index_;
  sub_index.emplace_back(name);
  const bool in_mirror = mirror_left && mirror_names_[mirror_at_] == name;
  if (in_mirror) ++mirror_at_;
  std::vector<RPath> incs;
  std::optional<RPath> dir;
  Index inc_index = inc_rp_.index;
  inc_index.emplace_back(name);
  // One entry can have many increments and also a directory, all under the same key. The loop uses
  // them all up, so the next step begins at a new name.
  for (; inc_at_ < inc_names_.size() && inc_names_.key(inc_at_) == name; ++inc_at_) {
    if (inc_names_.flag(inc_at_)) {
      dir = entry(inc_rp_, inc_names_[inc_at_]);
    } else {
      RPath inc_file = entry(inc_rp_, inc_names_[inc_at_]);
      inc_file.isincfile();
      incs.push_back(std::move(inc_file));
    }
  }
  // An entry that is gone from the mirror still gets a path with its index, with no data read. If
  // no increment applies either, get_attribs reports no file.
  RPath mirror = in_mirror ? entry(mirror_rp_, name) : mirror_rp_.new_index_empty(sub_index);
  // The increments path is only looked at when the listing showed a directory there.
  RPath inc = dir ? std::move(*dir) : inc_rp_.new_index_empty(std::move(inc_index));
  current_.emplace(std::move(mirror), std::move(inc), std::move(incs));
}

RPath SubRestoreFiles::entry(const RPath& parent, std::string_view name) const {
  // The full mode uses append, and the other reads only what lstat gives, which is enough where
  // the attributes come from the metadata.
  if (attributes_ == Attributes::full) return parent.append(name);
  Index index = parent.index;
  index.emplace_back(name);
  RPath rp = parent.new_index_empty(std::move(index));
  rp.setdata_lstat();
  return rp;
}

// --- CachedRF and its permission changer ----------------------------------------------------------

// Opens the way to the paths a non-super-user process must read, and gives every changed
// permission back when the restore has passed them.
class CachedRF::PermissionChanger {
 public:
  explicit PermissionChanger(RPath root) : root_(std::move(root)), current_(root_.index) {}

  // Expects indexes in ascending order. It first closes what the walk has left behind, then opens
  // each level on the way to the new index.
  void operator()(const Index& index, const RORPath* record = nullptr) {
    // Such a record's mirror copy is in the long name store, so there is nothing to open along its
    // path in the tree.
    if (record && record->has_alt_mirror_name()) return;
    // An index at or before the last one needs no new step: nothing is closed or opened for it.
    if (index.empty() || index <= current_) {
      current_ = index;
      return;
    }
    // Give back what the new index has left.
    while (!open_.empty()) {
      const Opened& o = open_.front();
      // Cuts the new index to the depth of the opened path to see whether the walk has passed it.
      // For an opened a/b, the index a/c/x is cut to a/c, which is greater, so a/b is closed. For
      // a/b/x the cut equals a/b, and it stays open.
      const Index cut(index.begin(), index.begin() + std::min(index.size(), o.index.size()));
      // Deeper paths stand in front of their parents, so once one is still in use, those behind it
      // are kept too.
      if (!(cut > o.index)) break;
      restore(o);
      open_.pop_front();
    }
    std::size_t common = 0;
    while (common < current_.size() && common < index.size() && current_[common] == index[common]) ++common;
    // Levels shared with the previous index were dealt with then. After a/b/c, the index a/b/d
    // starts at length 3. Going from short to long matters, since a directory must be open before
    // the entries in it can be examined. The root itself is never changed.
    for (std::size_t len = std::max<std::size_t>(common + 1, root_.index.size() + 1); len <= index.size(); ++len) {
      Index prefix(index.begin(), index.begin() + len);
      RPath rp = root_.new_index(prefix);
      if (rp.isreg() && !rp.readable()) {
        // The old permissions are noted before the change, so that even a failing chmod leaves an
        // entry to restore from.
        open_.push_front({prefix, rp, rp.getperms()});
        rp.chmod(rp.getperms() | 0400);
      } else if (rp.isdir() && !(rp.readable() && rp.executable())) {
        open_.push_front({prefix, rp, rp.getperms()});
        rp.chmod(rp.getperms() | 0700);
      }
    }
    current_ = index;
  }

  void finish() {
    // Runs from the deepest path upwards. Closing a parent first could cut off the way to the
    // paths below it.
    while (!open_.empty()) {
      restore(open_.front());
      open_.pop_front();
    }
  }

 private:
  struct Opened {
    Index index;
    RPath rp;
    std::uint32_t perms;
  };
  static void restore(const Opened& o) {
    try {
      RPath rp = o.rp;
      // The path is read again because it may have disappeared since, in which case there is
      // nothing to give back.
      rp.setdata();
      if (rp.lstat() != FileType::none) rp.chmod(o.perms);
    } catch (const std::exception& e) {
      Log("Could not give " + o.rp.str() + " its permissions back: " + e.what(), log_level::WARNING);
    }
  }

  RPath root_;
  Index current_;
  // The newest and deepest path is at the front, an order that both the closing loop and finish()
  // rely on.
  std::deque<Opened> open_;
};

// Gives the RestoreFile for an entry whose name was too long for its usual place, or nothing when
// the record names no alternative. The caller then keeps the one found in the tree.
std::optional<RestoreFile> long_name_rf(const RestoreFile* rf, const Index& index, const RORPath& record,
                                        const RPath& mirror_root, const RPath& incs_root, const RPath& data_dir) {
  if (!record.has_alt_mirror_name() && !record.has_alt_inc_name()) return std::nullopt;
  std::optional<RestoreFile> out;
  if (record.has_alt_mirror_name()) {
    // Mirror copy and increments are both the store's, named by the number.
    const std::string& name = record.get_alt_mirror_name();
    RPath store_entry = long_names::directory(data_dir).append(name);
    out.emplace(store_entry, store_entry, long_names::increments_of(data_dir, name));
  } else {
    // The mirror copy is in the tree; the increments are the store's. The tree's increments
    // path stays: a directory's entries are listed there.
    std::vector<RPath> incs = long_names::increments_of(data_dir, record.get_alt_inc_name());
    if (rf) {
      // Works on a copy, so the entry in the listing keeps its own increments.
      out = *rf;
      out->inc_list = std::move(incs);
    } else {
      out.emplace(mirror_root.new_index(index), incs_root.new_index_empty(index), std::move(incs));
    }
  }
  // Paths in the store have an index of their own. The entry's real index is put back, so messages
  // name the file as the user knows it.
  out->index = index;
  // The increments or index were replaced after construction, so the chain is chosen afresh from
  // them.
  out->set_relevant_incs();
  Log("Restoring with increment base " + long_names::directory(data_dir).append(
          record.has_alt_mirror_name() ? record.get_alt_mirror_name() : record.get_alt_inc_name()).str() +
          " for file " + out->str(),
      log_level::DEBUG);
  return out;
}

CachedRF::CachedRF(RestoreFile root, std::optional<RPath> data_dir, bool mirror_only)
    : root_(std::move(root)), data_dir_(std::move(data_dir)), mirror_only_(mirror_only) {
  // The super-user can read regardless of permission bits, so no permission changer is made for
  // it.
  if (!is_super_user()) {
    // The permission changer works on the mirror from the repository's root.
    RPath mirror_root = root_.mirror_rp.new_index({});
    perm_changer_ = std::make_unique<PermissionChanger>(mirror_root);
  }
}

// Covers a cache that is dropped without finish(), so changed permissions are still given back. A
// second call finds nothing left to do.
CachedRF::~CachedRF() { finish(); }

void CachedRF::finish() {
  if (perm_changer_) perm_changer_->finish();
}

// Puts a listing of the entries beside index on top of levels_. It returns false, and adds
// nothing, when there are none to list.
bool CachedRF::add_rfs(const Index& index, const RORPath* record) {
  if (record && record->has_alt_mirror_name()) return false;
  std::optional<SubRestoreFiles> fresh;
  if (index.empty() || index == root_.index) {
    fresh = SubRestoreFiles::only(root_);
  } else {
    const Index parent = detail::parent_of(index);
    // The parent must be open before it is listed, otherwise the listing fails for a process
    // without the right to read it.
    if (perm_changer_) (*perm_changer_)(parent);
    // Only the data of these files is read: the records come from the metadata.
    RPath mirror = root_.mirror_rp.new_index_empty(parent), incs = root_.inc_rp.new_index_empty(parent);
    mirror.setdata_lstat();
    // At the mirror's time the increments' folder is left unlooked at, as if there were none.
    if (!mirror_only_) incs.setdata_lstat();
    fresh.emplace(RestoreFile(std::move(mirror), std::move(incs), {}), SubRestoreFiles::Attributes::lstat);
  }
  if (!fresh->current()) return false;
  levels_.push_back(std::move(*fresh));
  return true;
}

// The result stays good only until the next call, which may advance a level or replace long_rf_.
RestoreFile* CachedRF::get_rf(const Index& index, const RORPath* record) {
  RestoreFile* rf = find_rf(index, record);
  if (!record || !data_dir_) return rf;
  std::optional<RestoreFile> stored = long_name_rf(rf, index, *record, root_.mirror_rp, root_.inc_rp, *data_dir_);
  if (!stored) return rf;
  long_rf_ = std::move(stored);
  return &*long_rf_;
}

// Walks the levels like a stack of open directories. After a, a request for a/x moves the root's
// level on to b. As b is greater and has another parent, the entries of a are listed on top. When
// b is asked for, that level runs out and is removed, and b is still waiting underneath.
RestoreFile* CachedRF::find_rf(const Index& index, const RORPath* record) {
  // The entries of index's directory are listed at most once per call: an index that is not
  // among them has no restore file.
  bool listed = false;
  const auto list_directory = [&] {
    if (listed) return false;
    listed = true;
    return add_rfs(index, record);
  };
  for (;;) {
    while (!levels_.empty() && !levels_.back().current()) levels_.pop_back();
    if (levels_.empty()) {
      if (!list_directory()) return nullptr;
      continue;
    }
    Level& level = levels_.back();
    RestoreFile& rf = *level.current();
    // The level is not advanced on a match, so the same index can be asked for again.
    if (rf.index == index) {
      if (perm_changer_) (*perm_changer_)(index, record);
      return &rf;
    }
    if (rf.index > index) {
      // The listing is sorted, so having passed index within its own directory means it is not
      // there.
      if (detail::parent_of(rf.index) == detail::parent_of(index)) return nullptr;
      // A second listing in the same call is refused, which keeps the loop from listing the same
      // directory forever.
      if (!list_directory()) return nullptr;
      continue;
    }
    level.advance();
  }
}

std::unique_ptr<File> CachedRF::get_fp(const Index& index, const RORPath& record) {
  RestoreFile* rf = get_rf(index, &record);
  if (!rf) {
    Log("Unable to retrieve data for file " + index_path_text(index) +
            "! The cause is probably data loss from the backup repository",
        log_level::WARNING);
    // A file known to the metadata but absent from the repository is restored empty, and the run
    // reports a file error.
    loop_problems() |= RET_CODE_FILE_ERR;
    return std::make_unique<EmptyFile>();
  }
  return rf->get_restore_fp();
}

// --- the restore loop -------------------------------------------------------------------------------

namespace {

struct LoopState {
  std::optional<RPath> data_dir;
  std::optional<RPath> mirror_base;
  std::optional<RPath> incs_base;
  std::int64_t restore_time = 0;
  std::int64_t mirror_time = 0;
  // A cache that is set is what marks a loop as running; active() tests nothing else.
  std::unique_ptr<CachedRF> cache;
  // The restore selection (relative to the target) and the target it was made for.
  std::unique_ptr<Select> select;
  // The metadata damage counted before the loop started.
  std::int64_t damage_before = 0;
};

LoopState& loop() {
  static LoopState s;
  return s;
}

// The records of a directory walk of restore files (no metadata): the root's attributes,
// then, for a directory, those of its entries in index order.
class RestoreFileRecords final : public Iter<RORPath> {
 public:
  explicit RestoreFileRecords(RestoreFile root) { stack_.push_back(SubRestoreFiles::only(std::move(root))); }
  std::optional<RORPath> next() override {
    while (!stack_.empty()) {
      RestoreFile* current = stack_.back().current();
      if (!current) {
        stack_.pop_back();
        continue;
      }
      // The entry is moved out and its level advanced before a new level is pushed. Growing stack_
      // may move its elements, which would leave current dangling.
      RestoreFile rf = std::move(*current);
      stack_.back().advance();
      RORPath rec = rf.get_attribs();
      // The directory's own record is returned now and its entries follow on later calls, so a
      // parent comes before its children.
      if (rec.isdir()) stack_.emplace_back(rf);
      if (rec.lstat() == FileType::none) continue;
      return rec;
    }
    return std::nullopt;
  }

 private:
  std::vector<SubRestoreFiles> stack_;
};

// Cuts the base index off the front of every record's index.
class CutIndex final : public Iter<RORPath> {
 public:
  CutIndex(IterPtr<RORPath> records, Index base) : records_(std::move(records)), base_(std::move(base)) {}
  std::optional<RORPath> next() override {
    // With the base home/u, the record home/u/x becomes x and home/u itself becomes the empty
    // index. An index outside the base is an internal error.
    std::optional<RORPath> rec = records_->next();
    if (!rec) return rec;
    if (!index_has_prefix(rec->index, base_))
      throw InternalError("Path '" + index_path_text(rec->index) + "' must be a sub-path of '" +
                          index_path_text(base_) + "'.");
    rec->index.erase(rec->index.begin(), rec->index.begin() + static_cast<std::ptrdiff_t>(base_.size()));
    return rec;
  }

 private:
  IterPtr<RORPath> records_;
  Index base_;
};

// Fixes the session the loop restores: the latest not after asked, else the earliest.
std::int64_t snap_restore_time(std::int64_t asked) {
  std::vector<std::int64_t> times = RepoShadow::get_increment_times();
  if (times.empty()) return asked;
  // Relies on the times being in ascending order, since the last one that fits wins. With sessions
  // at 10, 20 and 30, asking for 25 gives 20, and asking for 5 gives 10. With no sessions the
  // asked time is used unchanged.
  std::int64_t chosen = times.front();
  for (std::int64_t t : times)
    if (t <= asked) chosen = t;
  return chosen;
}

}  // namespace

IterPtr<RORPath> relative_records(IterPtr<RORPath> records, Index base) {
  return std::make_unique<CutIndex>(std::move(records), std::move(base));
}

void RestoreLoop::init_loop(const RPath& data_dir, const RPath& mirror_base, const RPath& incs_base,
                            std::int64_t asked_time) {
  LoopState& s = loop();
  // The selection may arrive before the loop starts. It is set aside here because finish_loop,
  // called for a loop still running, would throw it away.
  std::unique_ptr<Select> select = std::move(s.select);  // set before the loop starts
  if (active()) finish_loop();
  s.select = std::move(select);
  loop_problems() = RET_CODE_OK;
  // The damage count keeps growing through the process, so finish_loop needs this starting value
  // to tell what this loop has met.
  s.damage_before = meta::damaged_metadata_count();
  s.data_dir = data_dir;
  s.mirror_base = mirror_base;
  s.incs_base = incs_base;
  // The loop may run in a process whose shadow was not given the repository's paths (the
  // older protocol sets up no shadow).
  RepoShadow::setup_paths(data_dir.get_parent_rp(), data_dir, data_dir.append(INCREMENTS_NAME));
  // Needs the repository paths set just above.
  s.mirror_time = RepoShadow::get_mirror_time(true);
  s.restore_time = snap_restore_time(asked_time);
  // Must come before root is built, because its constructor already chooses a chain by these
  // times.
  RestoreFile::initialize(s.restore_time, s.mirror_time);
  meta::get_meta_manager(data_dir, true);
  RPath inc = incs_base;
  RestoreFile root(mirror_base, inc, inc.get_incfiles_list());
  long_names::reset();
  // When the restored session is the mirror's own, the mirror holds every answer, and the cache is
  // told to leave the increments alone.
  s.cache = std::make_unique<CachedRF>(std::move(root), data_dir, s.restore_time == s.mirror_time);
}

int RestoreLoop::finish_loop() {
  LoopState& s = loop();
  // Gives back changed permissions before the cache goes away. Both steps are skipped safely when
  // no loop ran, as the cache is then null.
  if (s.cache) s.cache->finish();
  s.cache.reset();
  s.select.reset();
  // Metadata that could not be read leaves files out, or without some of their attributes.
  if (const std::int64_t damaged = meta::damaged_metadata_count() - s.damage_before; damaged > 0) {
    Log(std::to_string(damaged) + " metadata record(s) or file(s) of the repository could not be read, so files are "
            "missing or lack attributes. Your backup repository may be corrupted!",
        log_level::ERROR);
    loop_problems() |= RET_CODE_FILE_ERR;
  }
  // The bits are taken before they are cleared, so the next loop does not inherit the problems of
  // this one.
  const int bits = loop_problems();
  loop_problems() = RET_CODE_OK;
  return bits;
}

bool RestoreLoop::active() { return loop().cache != nullptr; }
std::int64_t RestoreLoop::restore_time() { return loop().restore_time; }

CachedRF& RestoreLoop::cache() {
  if (!loop().cache) throw InternalError("No restore loop is running in this process");
  return *loop().cache;
}

const Index& RestoreLoop::base_index() {
  if (!loop().mirror_base) throw InternalError("No restore loop is running in this process");
  return loop().mirror_base->index;
}

IterPtr<RORPath> RestoreLoop::mirror_records_at(std::int64_t time, bool require_metadata) {
  LoopState& s = loop();
  if (!s.cache) throw InternalError("No restore loop is running in this process");
  // These records keep their full index from the repository's root. RestoreDiffs cuts the base off
  // with relative_records.
  IterPtr<RORPath> records = meta::get_meta_manager(*s.data_dir).get_metas_at_time(time, s.mirror_base->index);
  if (records) return records;
  // A caller that cannot do with a directory walk ends here. Otherwise the records are derived
  // from the mirror and increments themselves, and the run carries a warning bit.
  if (require_metadata) log_fatal("Mirror metadata not found");
  Log("Mirror metadata not found, reading from directory", log_level::WARNING);
  loop_problems() |= RET_CODE_FILE_WARN;
  const std::int64_t saved_restore = RestoreFile::restore_time();
  RestoreFile::initialize(time, s.mirror_time);
  RPath inc = *s.incs_base;
  RestoreFile root(*s.mirror_base, inc, inc.get_incfiles_list());
  RestoreFile::initialize(saved_restore, s.mirror_time);
  return std::make_unique<RestoreFileRecords>(std::move(root));
}

IterPtr<RORPath> RestoreLoop::mirror_records(bool require_metadata) {
  return mirror_records_at(loop().restore_time, require_metadata);
}

void RestoreLoop::set_select(const RPath& target, const std::vector<SelectionOption>& options,
                             const std::vector<std::string>& list_contents) {
  LoopState& s = loop();
  // Replaces any earlier selection. It may be called before init_loop, which carries it over.
  s.select = std::make_unique<Select>(target);
  s.select->parse_selection_args(options, list_contents);
}

namespace {

// The diff stream of a restore (repository side).
class RestoreDiffs final : public ItemIterator {
 public:
  explicit RestoreDiffs(std::shared_ptr<ItemIterator> target) {
    IterPtr<RORPath> repo = relative_records(RestoreLoop::mirror_records(), RestoreLoop::base_index());
    // Filters after the base has been cut off, since the selection is written relative to the
    // target.
    if (Select* select = loop().select.get()) repo = std::make_unique<FilterIter>(*select, std::move(repo));
    // Pairs the two streams by index. A side with no entry for an index is left empty in the pair.
    pairs_ = collate2<RORPath, RORPath>(std::move(repo), items_to_records(std::move(target)));
    hardlink::initialize_dictionaries();
  }

  std::optional<Item> next() override {
    const bool links = globals().preserve_hardlinks != 0;
    for (;;) {
      auto pair = pairs_->next();
      if (!pair) return std::nullopt;
      auto& [repo, target] = *pair;
      if (repo) detail::check_index_components(repo->index);
      const bool registered = links && repo && repo->lstat() != FileType::none;
      // Registered before the comparison below, so that rorp_eq and is_linked can take this record
      // into account.
      if (registered) hardlink::add_rorp(*repo, target ? &*target : nullptr);
      // The member is done once its diff is made, whichever way this pass goes on.
      struct Finish {
        // Null for a record that was not registered. The object is declared after the pair, so its
        // destructor runs while the record still exists, on a return, a continue or an exception.
        const RORPath* rec;
        ~Finish() {
          if (rec) hardlink::del_rorp(*rec);
        }
      } finish{registered ? &*repo : nullptr};
      // Nothing is sent for an entry that already matches. With hard links preserved, the links
      // must agree as well as the attributes.
      if (repo && target && repo->lstat() != FileType::none && *repo == *target &&
          (!links || hardlink::rorp_eq(*repo, *target)))
        continue;
      if (!repo || repo->lstat() == FileType::none) {
        // A record with an index and no file data says that nothing belongs at this path at the
        // restore time.
        RORPath gone(target->index);
        gone.set_attached_filetype("snapshot");
        return record_to_item(gone);
      }
      RORPath diff = repo->getRORPath();
      // A further member of a link group is sent as a reference to an earlier one, so its content
      // is neither rebuilt nor sent twice.
      if (registered && hardlink::is_linked(*repo)) {
        diff.flaglinked(hardlink::get_link_index(*repo));
      } else if (diff.isreg()) {
        // The cache works with indexes from the repository's root, so the base is put back in
        // front. With the base home, the record a/b is looked up as home/a/b.
        Index full = RestoreLoop::base_index();
        full.insert(full.end(), diff.index.begin(), diff.index.end());
        diff.setfile(std::make_unique<FileWrapper>(RestoreLoop::cache().get_fp(full, *repo)));
      }
      // Marks the content as whole and not as a patch on what the target has.
      diff.set_attached_filetype("snapshot");
      return record_to_item(diff);
    }
  }

 private:
  IterPtr<std::pair<std::optional<RORPath>, std::optional<RORPath>>> pairs_;
};

// Hands out records as items and finishes the loop when they run out.
class LoopRecords final : public ItemIterator {
 public:
  explicit LoopRecords(IterPtr<RORPath> records) : records_(std::move(records)) {}
  std::optional<Item> next() override {
    // Once the end was reached, later calls stop here. Without the flag they would call
    // finish_loop again and could end a loop started since.
    if (done_) return std::nullopt;
    std::optional<RORPath> rec = records_->next();
    if (!rec) {
      done_ = true;
      RestoreLoop::finish_loop();
      return std::nullopt;
    }
    return record_to_item(*rec);
  }

 private:
  IterPtr<RORPath> records_;
  bool done_ = false;
};

// The listing lines of the changes between the restore time and the mirror, each as the
// bytes of its line. (A line holds "/" and spaces, so it cannot travel as a record's index.)
class ChangedSince final : public ItemIterator {
 public:
  ChangedSince(IterPtr<RORPath> older, IterPtr<RORPath> newer)
      : pairs_(collate2<RORPath, RORPath>(std::move(older), std::move(newer))) {}
  std::optional<Item> next() override {
    if (done_) return std::nullopt;
    for (;;) {
      auto pair = pairs_->next();
      if (!pair) {
        done_ = true;
        // The loop ends when the listing has been read to its end. One that is dropped earlier
        // leaves it running, and the next init_loop finishes it.
        RestoreLoop::finish_loop();
        return std::nullopt;
      }
      auto& [old_rec, new_rec] = *pair;
      std::string change;
      if (old_rec && !new_rec) change = "deleted";
      else if (!old_rec && new_rec) change = "new";
      else if (*old_rec == *new_rec) continue;
      else change = "changed";
      const RORPath& shown = old_rec ? *old_rec : *new_rec;
      // Pads to the length of the longest word, so the paths line up: new gets four spaces, while
      // deleted and changed already have seven letters. One more space then parts it from the
      // path.
      change.resize(7, ' ');
      return Item(Value::bytes(change + " " + shown.get_indexpath()));
    }
  }

 private:
  IterPtr<std::pair<std::optional<RORPath>, std::optional<RORPath>>> pairs_;
  bool done_ = false;
};

}  // namespace

// --- RepoShadow's restore operations ------------------------------------------------------------------

void RepoShadow::init_loop(const RPath& data_dir, const RPath& mirror_base, const RPath& incs_base,
                           std::int64_t time) {
  RestoreLoop::init_loop(data_dir, mirror_base, incs_base, time);
}

int RepoShadow::finish_loop() { return RestoreLoop::finish_loop(); }

std::shared_ptr<ItemIterator> RepoShadow::get_diffs(std::shared_ptr<ItemIterator> target) {
  // The loop must have been started with init_loop, because the constructor asks it for the
  // records.
  return std::make_shared<RestoreDiffs>(std::move(target));
}

std::shared_ptr<ItemIterator> RepoShadow::list_files_at_time(const RPath& mirror_root, const RPath& incs_root,
                                                             const RPath& data_dir, std::int64_t time) {
  RestoreLoop::init_loop(data_dir, mirror_root, incs_root, time);
  IterPtr<RORPath> records = RestoreLoop::mirror_records();
  // The loop stays open after this returns, as the records are read from it lazily. LoopRecords
  // finishes it.
  return std::make_shared<LoopRecords>(std::move(records));
}

std::shared_ptr<ItemIterator> RepoShadow::list_files_changed_since(const RPath& mirror_root, const RPath& incs_root,
                                                                   const RPath& data_dir, std::int64_t time) {
  RestoreLoop::init_loop(data_dir, mirror_root, incs_root, time);
  // Both sides must come from metadata, so a session without it ends the run instead of being
  // compared with a directory walk. The older side uses the session chosen by init_loop, which may
  // differ from the time asked for.
  IterPtr<RORPath> older = RestoreLoop::mirror_records_at(RestoreLoop::restore_time(), true);
  IterPtr<RORPath> newer = RestoreLoop::mirror_records_at(RepoShadow::get_mirror_time(true), true);
  return std::make_shared<ChangedSince>(std::move(older), std::move(newer));
}

// --- registration -----------------------------------------------------------------------------------------

void register_restore_operations(OperationRegistry& registry) {
  const std::string repo = "_repo_shadow.RepoShadow.";
  // The names registered here are what the other side of a connection calls, so they must stay as
  // they are. Each operation in this function is given reading access.
  register_operation(registry, repo + "init_loop", access::READING,
                     [](RPath data_dir, RPath mirror_base, RPath incs_base, std::int64_t time) {
                       RepoShadow::init_loop(data_dir, mirror_base, incs_base, time);
                     });
  register_operation(registry, repo + "finish_loop", access::READING,
                     [] { return static_cast<std::int64_t>(RepoShadow::finish_loop()); });
  // Goes straight to RestoreLoop, although it is registered under the same prefix as the
  // operations of RepoShadow.
  detail::register_set_select(registry, repo + "set_select", RestoreLoop::set_select, access::READING);
  register_operation(registry, repo + "get_diffs", access::READING,
                     [](std::shared_ptr<ItemIterator> target) { return RepoShadow::get_diffs(std::move(target)); });
  register_operation(registry, repo + "list_files_at_time", access::READING,
                     [](RPath mirror, RPath incs, RPath data, std::int64_t time) {
                       return RepoShadow::list_files_at_time(mirror, incs, data, time);
                     });
  register_operation(registry, repo + "list_files_changed_since", access::READING,
                     [](RPath mirror, RPath incs, RPath data, std::int64_t time) {
                       return RepoShadow::list_files_changed_since(mirror, incs, data, time);
                     });

  detail::register_write_dir_operations(registry);
}

}  // namespace vantrel::engine::repo
