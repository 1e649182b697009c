#include "engine/meta/manager.h"

#include <algorithm>

#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/core/time.h"
#include "engine/meta/stdattr.h"

namespace vantrel::engine::meta {

void CombinedWriter::write_object(const RORPath& rp) {
  for (auto& w : writers_) w->write_object(rp);
}

// Closing is also what makes the files known to the manager, through the callback that open_writer
// gives each one.
void CombinedWriter::close() {
  for (auto& w : writers_) w->close();
}

Manager::Manager(RPath data_dir) : data_dir_(std::move(data_dir)) {
  // Only the names count here. The files are not looked at (a repository of a year of
  // nightly sessions holds thousands): whoever opens or removes one meets what is there.
  std::vector<std::string> names = data_dir_.listdir();
  std::sort(names.begin(), names.end());
  Index index = data_dir_.index;
  index.emplace_back();
  for (auto& name : names) {
    if (!get_incfile_info(name)) continue;
    index.back() = std::move(name);
    add_file(data_dir_.new_index_empty(index));
  }
}

void Manager::add_file(RPath rp) {
  if (!rp.isincfile()) return;
  by_time_[rp.getinctime()].push_back(rp);
  by_prefix_[rp.getincbase_bname()].push_back(std::move(rp));
}

std::vector<RPath> Manager::sorted_prefix_inclist(const std::string& prefix, std::int64_t min_time) const {
  std::vector<RPath> out;
  auto it = by_prefix_.find(prefix);
  if (it == by_prefix_.end()) return out;
  // Each file's time read once, not at every comparison.
  std::vector<std::pair<std::int64_t, const RPath*>> timed;
  for (const auto& rp : it->second)
    if (const std::int64_t time = rp.getinctime(); time >= min_time) timed.emplace_back(time, &rp);
  std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  out.reserve(timed.size());
  for (const auto& entry : timed) out.push_back(*entry.second);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (timed[i].first != timed[i - 1].first) continue;
    const std::string head = "Metadata file '" + out[i].str() +
                             "' has a duplicate timestamp date, you might not be able to recover files on or "
                             "earlier than this date. ";
    if (!globals().allow_duplicate_timestamps)
      log_fatal(head + "Check the man page on how to clean up your repository using the "
                       "'--allow-duplicate-timestamps' option");
    Log(head + "Assuming you're in the process of cleaning up your repository", log_level::WARNING);
  }
  return out;
}

std::vector<RPath> Manager::files_at_time(std::int64_t time) const {
  auto it = by_time_.find(time);
  return it == by_time_.end() ? std::vector<RPath>{} : it->second;
}

namespace {

// The FlatFile ends with this call while the records are still to be read, so the iterator has to
// own the open file.
IterPtr<RORPath> read_file(const RPath& rp, const Index& restrict_index) {
  FlatFile file(main_kind(), rp, "rb");
  return file.get_objects(restrict_index);
}

// Merges a snapshot (first) and the diffs down to the wanted time (last, the oldest): for
// each index the record of the stream closest to the wanted time wins, and a record of type
// none (the file did not exist then) is dropped.
class PatchedRecords : public Iter<RORPath> {
 public:
  // The order of the streams is their priority: a higher number wins over a lower one at the same
  // index. Each stream must itself be sorted by index.
  explicit PatchedRecords(std::vector<IterPtr<RORPath>> streams) : streams_(std::move(streams)) {
    heads_.resize(streams_.size());
    for (std::size_t i = 0; i < streams_.size(); ++i) advance(i);
  }

  std::optional<RORPath> next() override {
    while (!queue_.empty()) {
      // All streams whose head has the lowest index; the last one is closest to the wanted
      // time and wins.
      std::size_t winner = pop();
      same_.clear();
      while (!queue_.empty() && heads_[queue_.front()]->index == heads_[winner]->index) {
        const std::size_t i = pop();
        // Each popped stream ends up either as the winner or in same_, so all of them move on
        // exactly once. With heads a, a, b in streams 0, 1, 2, stream 1 wins, 0 goes into same_,
        // and 2 stays queued with b.
        same_.push_back(std::min(i, winner));
        winner = std::max(i, winner);
      }
      // The head is taken before advance overwrites its slot. The winner has already left the
      // queue, so the heap never compares the moved-from record.
      std::optional<RORPath> chosen = std::move(heads_[winner]);
      advance(winner);
      for (std::size_t i : same_) advance(i);
      if (!chosen) throw FatalError("No valid metadata tuple in list");
      if (chosen->data.exists()) return chosen;
    }
    return std::nullopt;
  }

 private:
  // Orders the queue (a min-heap of stream numbers) by the index of each stream's head.
  bool later(std::size_t a, std::size_t b) const { return heads_[b]->index < heads_[a]->index; }
  std::size_t pop() {
    std::pop_heap(queue_.begin(), queue_.end(), [this](std::size_t a, std::size_t b) { return later(a, b); });
    const std::size_t i = queue_.back();
    queue_.pop_back();
    return i;
  }
  // Stream i must not be in the queue when this is called, since its head is replaced. A stream
  // that has ended is not queued again, and the merge is over when the queue is empty.
  void advance(std::size_t i) {
    heads_[i] = streams_[i]->next();
    if (!heads_[i]) return;
    queue_.push_back(i);
    std::push_heap(queue_.begin(), queue_.end(), [this](std::size_t a, std::size_t b) { return later(a, b); });
  }

  std::vector<IterPtr<RORPath>> streams_;
  std::vector<std::optional<RORPath>> heads_;
  std::vector<std::size_t> queue_;
  std::vector<std::size_t> same_;
};

std::string display_list(const std::vector<RPath>& files) {
  std::string out = "[";
  for (std::size_t i = 0; i < files.size(); ++i) out += (i ? ", " : "") + files[i].str();
  return out + "]";
}

}  // namespace

IterPtr<RORPath> Manager::main_records_at_time(std::int64_t time, const Index& restrict_index) {
  const std::vector<RPath> files = sorted_prefix_inclist(main_kind().prefix, time);
  if (files.empty()) {
    Log("Could not find mirror metadata file. Metadata will be read from filesystem instead", log_level::WARNING);
    return nullptr;
  }
  // The list is newest first and holds nothing older than the wanted time, so its last entry is
  // the only place to look for an exact match.
  if (files.back().getinctime() != time)
    throw FatalError("No mirror metadata file at the time " + timetostring(static_cast<double>(time)) +
                     " among " + display_list(files));
  // From the file at the wanted time toward newer ones, up to the first snapshot.
  std::vector<RPath> relevant;
  bool snapshot = false;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    // Inserting at the front keeps the snapshot first and the wanted time last, as PatchedRecords
    // needs. For time 200 with a snapshot at 400 and diffs at 300 and 200, the walk goes 200, 300,
    // 400 and leaves 400, 300, 200.
    relevant.insert(relevant.begin(), *it);
    if (it->getinctype() == "snapshot") {
      snapshot = true;
      break;
    }
  }
  if (!snapshot) log_fatal("Increments list '" + display_list(files) + "' contains no snapshots");
  if (relevant.size() == 1) return read_file(relevant.front(), restrict_index);
  std::vector<IterPtr<RORPath>> streams;
  for (const auto& rp : relevant) streams.push_back(read_file(rp, restrict_index));
  return std::make_unique<PatchedRecords>(std::move(streams));
}

IterPtr<RORPath> Manager::get_metas_at_time(std::int64_t time, const Index& restrict_index) {
  IterPtr<RORPath> records = main_records_at_time(time, restrict_index);
  if (!records) return records;
  for (const MetaKind& kind : get_meta_list()) {
    if (kind.main || !kind.join || !kind.is_active()) continue;
    IterPtr<RORPath> objects;
    // Unlike the main kind, these kinds are not patched from newer files: only a file of exactly
    // this time serves.
    for (const RPath& rp : sorted_prefix_inclist(kind.prefix, time)) {
      if (rp.getinctime() != time) continue;
      FlatFile file(kind, rp, "rb");
      objects = file.get_objects(restrict_index);
      break;
    }
    if (!objects) {
      Log(kind.desc + " file not found", log_level::WARNING);
      note_damaged_metadata();
      // An empty stream still goes through join, so the main records are delivered without this
      // kind's objects.
      objects = std::make_unique<VectorIter<RORPath>>(std::vector<RORPath>{});
    }
    records = kind.join(std::move(records), std::move(objects));
  }
  return records;
}

std::unique_ptr<FlatFile> Manager::open_writer(const MetaKind& kind, const std::string& type, std::int64_t time) {
  RPath rp = data_dir_.append(kind.prefix + "." + timetostring(static_cast<double>(time)) + "." + type);
  // Both names are checked because a compressed file gets its ".gz" only with its first record, so
  // either may be the final one.
  if (rp.lstat() != FileType::none || rp.append_path(".gz").lstat() != FileType::none)
    throw FatalError("Metadata file '" + rp.str() + "' already exists");
  // The callback holds this manager, which must therefore outlive the writer.
  return std::make_unique<FlatFile>(kind, rp, "wb", true, std::nullopt, [this](const RPath& final_rp) {
    add_file(final_rp);
  });
}

std::unique_ptr<CombinedWriter> Manager::get_writer(const std::string& type, std::optional<std::int64_t> time) {
  std::int64_t t = 0;
  // Fractions of a second are cut off, and all kinds share the one time so that their files can be
  // matched later.
  if (time) t = *time;
  else if (auto now = getcurtime()) t = static_cast<std::int64_t>(*now);
  else throw InternalError("No session time to name the metadata files by");
  std::vector<std::unique_ptr<FlatFile>> writers;
  for (const auto& kind : get_meta_list())
    if (kind.is_active()) writers.push_back(open_writer(kind, type, t));
  return std::make_unique<CombinedWriter>(std::move(writers));
}

namespace {

// The diff turning the newest snapshot's records back into the previous one's: the previous
// record of each index whose record changed or went, and a record of type none for each
// index that is new.
void write_diff_by_records(const RPath& newest, const RPath& previous, FlatFile& diff) {
  IterPtr<RORPath> new_records = read_file(newest, {});
  IterPtr<RORPath> old_records = read_file(previous, {});
  std::optional<RORPath> n = new_records->next(), o = old_records->next();
  while (n || o) {
    if (n && (!o || n->index < o->index)) {
      diff.write_object(RORPath(n->index));  // did not exist at the previous time
      n = new_records->next();
    } else if (o && (!n || o->index < n->index)) {
      diff.write_object(*o);
      o = old_records->next();
    } else {
      if (record_of(*n) != record_of(*o)) diff.write_object(*o);
      n = new_records->next();
      o = old_records->next();
    }
  }
}

// The same diff, byte for byte. Most records are the same text in both files: those are
// compared as text and never parsed. Where the texts differ, or a record is only in one
// file, the records are parsed and compared as above (a record that does not parse is
// absent there too). RawOrderBroken when a file's keyword lines are out of order.
void write_diff_by_text(const RPath& newest, const RPath& previous, FlatFile& diff) {
  FlatFile new_file(main_kind(), newest, "rb"), old_file(main_kind(), previous, "rb");
  std::unique_ptr<FlatExtractor> new_records = new_file.get_extractor(), old_records = old_file.get_extractor();
  std::optional<FlatExtractor::RawRecord> n = new_records->next_raw(), o = old_records->next_raw();
  while (n || o) {
    if (n && (!o || n->index < o->index)) {
      if (new_records->parse(*n)) diff.write_object(RORPath(n->index));
      n = new_records->next_raw();
    } else if (o && (!n || o->index < n->index)) {
      if (std::optional<RORPath> old_rp = old_records->parse(*o)) diff.write_object(*old_rp);
      o = old_records->next_raw();
    } else {
      if (n->text != o->text) {
        const std::optional<RORPath> new_rp = new_records->parse(*n), old_rp = old_records->parse(*o);
        if (old_rp && (!new_rp || record_of(*new_rp) != record_of(*old_rp))) diff.write_object(*old_rp);
        else if (new_rp && !old_rp) diff.write_object(RORPath(new_rp->index));
      }
      n = new_records->next_raw();
      o = old_records->next_raw();
    }
  }
}

}  // namespace

void Manager::convert_meta_main_to_diff() {
  const std::vector<RPath> files = sorted_prefix_inclist(main_kind().prefix);
  if (files.size() < 2) return;
  const RPath& newest = files[0];
  RPath previous = files[1];
  if (newest.getinctype() != "snapshot" || previous.getinctype() != "snapshot") {
    Log("Metadata files '" + newest.str() + "' and '" + previous.str() +
            "' aren't both snapshots, the older one is kept as it is",
        log_level::WARNING);
    return;
  }
  int chain = 1;
  for (std::size_t i = 2; i < files.size() && files[i].getinctype() == "diff"; ++i) ++chain;
  if (chain >= MAX_DIFF_CHAIN) return;

  auto diff = open_writer(main_kind(), "diff", previous.getinctime());
  try {
    write_diff_by_text(newest, previous, *diff);
  } catch (const FlatExtractor::RawOrderBroken&) {
    // A damaged file whose keyword lines are out of order: the diff is made again from the
    // parsed records, which skip what does not parse.
    const RPath written = diff->path();
    diff.reset();
    for (RPath rp : {written, written.append_path(".gz")}) {
      rp.setdata();
      if (rp.lstat() != FileType::none) rp.delete_();
    }
    diff = open_writer(main_kind(), "diff", previous.getinctime());
    write_diff_by_records(newest, previous, *diff);
  }
  diff->close();
  previous.delete_();
  auto& list = by_prefix_[main_kind().prefix];
  list.erase(std::remove_if(list.begin(), list.end(), [&](const RPath& rp) { return rp.path == previous.path; }),
             list.end());
  auto& same_time = by_time_[previous.getinctime()];
  same_time.erase(std::remove_if(same_time.begin(), same_time.end(),
                                 [&](const RPath& rp) { return rp.path == previous.path; }),
                  same_time.end());
}

void Manager::recreate_attr(std::int64_t regress_time) {
  RPath temp = data_dir_.get_temp_rpath();
  // Decided once, so that the content written and the suffix of the final name agree.
  const bool gz = compress_metadata();
  {
    IterPtr<RORPath> records = main_records_at_time(regress_time, {});
    // The path check is off because the temporary file gets its increment name only by the rename
    // below, after it is fully written and closed.
    FlatFile writer(main_kind(), temp, "wb", false, gz);
    if (records)
      while (auto rp = records->next()) writer.write_object(*rp);
    writer.close();
  }
  RPath final_rp = data_dir_.append(main_kind().prefix + "." + timetostring(static_cast<double>(regress_time)) +
                                    ".snapshot" + (gz ? ".gz" : ""));
  if (final_rp.lstat() != FileType::none) throw FatalError("Metadata file '" + final_rp.str() + "' already exists");
  temp.setdata();
  rename(temp, final_rp);
  if (globals().fsync_directories.value_or(false)) data_dir_.fsync();
  add_file(final_rp);
}

// A rebuild destroys the previous manager, so references from earlier calls, and writers still
// open from it, must no longer be used.
Manager& get_meta_manager(const RPath& data_dir, bool recreate) {
  static std::unique_ptr<Manager> manager;
  static std::string path;
  if (!manager || recreate || path != data_dir.path) {
    manager = std::make_unique<Manager>(data_dir);
    path = data_dir.path;
  }
  return *manager;
}

}  // namespace vantrel::engine::meta
