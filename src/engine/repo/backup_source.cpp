// The source side of a backup: the shadow beside the tree being backed up, which lists it
// through the selection and answers the repository's signatures with deltas or whole files.
#include <algorithm>

#include "engine/core/errorlog.h"
#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/files/delta.h"
#include "engine/files/hash.h"
#include "engine/files/iterators.h"
#include "engine/files/record_items.h"
#include "engine/files/robust.h"
#include "engine/files/walk_ahead.h"
#include "engine/repo/backup.h"
#include "engine/repo/copy_ahead.h"
#include "engine/repo/shadow.h"
#include "engine/repo/shadow_internal.h"
#include "engine/selection/selection.h"
#include "engine/wire/iterfile.h"

namespace vantrel::engine::repo {

namespace detail {

// The floor of 3 is applied to the signed value before the cast, so a setting of 0 or -1 gives 3
// and a negative number can't wrap to a huge unsigned one. A setting of 50 stays 50.
std::size_t pipeline_length() {
  return static_cast<std::size_t>(std::max<std::int64_t>(globals().pipeline_max_length, 3));
}

}  // namespace detail

using detail::pipeline_length;
using detail::SelectedRecords;

namespace {

struct SourceState {
  std::optional<RPath> root;
  // The walk's records; they own the selection they walk by.
  std::shared_ptr<CacheIndexable<RORPath>> cache;
};

// Source records the walk may be ahead of the backup by: a few hundred kilobytes.
constexpr std::size_t WALK_AHEAD_RECORDS = 512;

// One state per process, built on first use. Selecting and diffing run as separate calls and meet
// only here.
SourceState& source_state() {
  static SourceState s;
  return s;
}

// Hands out a shared record stream.
class SharedRecords final : public Iter<RORPath> {
 public:
  // The item stream takes ownership of the iterator it is given, but diff_item still needs the
  // cache for lookups. This wrapper gives the stream a share of it, and each record pulled here
  // moves the cache forward.
  explicit SharedRecords(std::shared_ptr<Iter<RORPath>> records) : records_(std::move(records)) {}
  std::optional<RORPath> next() override { return records_->next(); }

 private:
  std::shared_ptr<Iter<RORPath>> records_;
};

// The diff record for one signature record.
Item diff_item(const RORPath& signature) {
  SourceState& s = source_state();
  // The lookup finds only records that get_select has already yielded and the cache still holds. A
  // miss leaves a record with just the index, which goes out as a snapshot without data.
  const RORPath* source = s.cache->get(signature.index);
  RORPath diff = source ? source->getRORPath() : RORPath(signature.index);
  RORPath sig = signature;
  if (sig.isflaglinked() && diff.isreg()) {
    // Another name of a file whose data the repository has: no data travel.
    sig.close_if_necessary();
    diff.flaglinked(sig.get_link_flag());
    return record_to_item(diff);
  }
  if (!diff.isreg()) {
    sig.close_if_necessary();
    diff.set_attached_filetype("snapshot");
    return record_to_item(diff);
  }
  // The selected record has no root of its own, so the readable path is put together from the
  // session root's connection and base with the record's index and data.
  RPath src(s.root->conn, *s.root->base, diff.index, diff.data);
  OwnerRead access(src);
  // An attached signature means there is an older version to compute a delta against; without one
  // the whole file is sent below.
  if (sig.isreg() && sig.has_file()) {
    auto delta = check_common_error(get_error_handler(ERROR_LOG_LIST_ERROR),
                                    [&](RORPath& sig_rp, RPath& src_rp) { return get_delta_sigrp_hash(sig_rp, src_rp); },
                                    sig, src);
    if (delta) {
      diff.setfile(std::move(*delta));
      diff.set_attached_filetype("diff");
    } else {
      // A reported read error leaves delta empty. The answer then shrinks to the bare index, so
      // the stream goes on and this entry still gets its reply.
      sig.close_if_necessary();
      diff = RORPath(signature.index);
      diff.set_attached_filetype("snapshot");
    }
    return record_to_item(diff);
  }
  sig.close_if_necessary();
  auto file = check_common_error(get_error_handler(ERROR_LOG_LIST_ERROR),
                                 [&](RPath& src_rp) -> std::unique_ptr<File> {
                                   // The file as listed, and the bytes its record counts: a file
                                   // that grows while it is read is stored as it was listed.
                                   return std::make_unique<FileWrapper>(open_as_listed(src_rp));
                                 },
                                 src);
  if (file) {
    diff.setfile(std::move(*file));
  } else {
    diff = RORPath(signature.index);
  }
  diff.set_attached_filetype("snapshot");
  return record_to_item(diff);
}

// Works lazily: each pull takes one signature item and returns one answer, in the same order.
// Flush markers are answered with a flush marker and never reach diff_item.
class DiffItems final : public ItemIterator {
 public:
  explicit DiffItems(std::shared_ptr<ItemIterator> signatures) : signatures_(std::move(signatures)) {}
  std::optional<Item> next() override {
    std::optional<Item> item = signatures_->next();
    if (!item) return std::nullopt;
    if (is_misc_iter_flush_repeat(item->value)) return Item(misc_iter_flush());
    return diff_item(record_from_item(std::move(*item)));
  }

 private:
  std::shared_ptr<ItemIterator> signatures_;
};

}  // namespace

// --- ReadDirShadow ------------------------------------------------------------------------------

void ReadDirShadow::set_select(const RPath& root, const std::vector<SelectionOption>& options,
                               const std::vector<std::string>& list_contents) {
  SourceState& s = source_state();
  s = SourceState{};
  s.root = root;
  auto select = std::make_unique<Select>(root);
  select->parse_selection_args(options, list_contents);
  // The walk (listings, lstat, attributes, the selection's verdicts) runs on a thread of its
  // own where another processor can take it, ahead of the backup that reads its records.
  IterPtr<RPath> walk = select->get_select_iter();
  IterPtr<RORPath> records = std::make_unique<SelectedRecords>(std::move(walk), std::move(select));
  if (CopyWorkers::threads_that_pay() > 0)
    records = std::make_unique<WalkAhead<RORPath>>(std::move(records), WALK_AHEAD_RECORDS);
  s.cache = std::make_shared<CacheIndexable<RORPath>>(std::move(records), 3 * pipeline_length());
}

std::shared_ptr<ItemIterator> ReadDirShadow::get_select() {
  // A second call doesn't restart the listing; it continues from where the shared cache stands.
  SourceState& s = source_state();
  if (!s.cache) throw InternalError("The source's selection is not set up in this process");
  return records_to_items(std::make_unique<SharedRecords>(s.cache));
}

std::shared_ptr<ItemIterator> ReadDirShadow::get_diffs(std::shared_ptr<ItemIterator> signatures) {
  // Checked once here, since diff_item uses the cache and root unchecked on later pulls. The
  // stream must therefore be drained before reset or another set_select.
  if (!source_state().cache) throw InternalError("The source's selection is not set up in this process");
  return std::make_shared<DiffItems>(std::move(signatures));
}

void ReadDirShadow::reset() { source_state() = SourceState{}; }

// The reference points into the session state, so it holds only until the next reset or
// set_select.
const RPath& ReadDirShadow::root() {
  if (!source_state().root) throw InternalError("The source's selection is not set up in this process");
  return *source_state().root;
}

namespace detail {

void register_read_dir_operations(OperationRegistry& registry) {
  const std::string src = "_dir_shadow.ReadDirShadow.";
  register_set_select(registry, src + "set_select", ReadDirShadow::set_select, access::READING);
  register_operation(registry, src + "get_select", access::READING, [] { return ReadDirShadow::get_select(); });
  register_operation(registry, src + "get_diffs", access::READING,
                     [](std::shared_ptr<ItemIterator> sigs) { return ReadDirShadow::get_diffs(std::move(sigs)); });

  // The same steps under the names of API level 200.
  registry.add("backup.SourceStruct.set_source_select", *registry.find(src + "set_select"), access::READING);
  register_operation(registry, "backup.SourceStruct.get_source_select", access::READING,
                     [] { return ReadDirShadow::get_select(); });
  register_operation(registry, "backup.SourceStruct.get_diffs", access::READING,
                     [](std::shared_ptr<ItemIterator> sigs) { return ReadDirShadow::get_diffs(std::move(sigs)); });
}

}  // namespace detail

}  // namespace vantrel::engine::repo
