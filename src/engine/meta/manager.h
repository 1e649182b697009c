#pragma once
// The metadata manager: the only door to the metadata files of a repository.
//
// It lists the data directory once when it is made, finds the files of a kind by session
// time, writes one file per active kind for a session, reads the metadata of any session
// from the newest snapshot at or after it and the diffs down to it, keeps only the newest
// "mirror_metadata" file as a full snapshot by turning the previous one into a diff, and
// rebuilds a snapshot for a regress.
//
// Every reading is a merge of sorted streams: memory does not grow with the number of files
// in a session or with the length of a diff chain.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/files/iterators.h"
#include "engine/files/rpath.h"
#include "engine/meta/flatfile.h"

namespace vantrel::engine::meta {

// A snapshot is kept whenever this many files (the previous snapshot and its diffs) follow
// it, so rebuilding any session patches at most max_diff_chain - 1 diffs onto a snapshot.
inline constexpr int MAX_DIFF_CHAIN = 9;

class Manager;

// One writer per active kind, the main kind first; each takes from a record what it keeps.
class CombinedWriter {
 public:
  explicit CombinedWriter(std::vector<std::unique_ptr<FlatFile>> writers) : writers_(std::move(writers)) {}
  void write_object(const RORPath& rp);
  void close();

 private:
  std::vector<std::unique_ptr<FlatFile>> writers_;
};

class Manager {
 public:
  // Lists data_dir (a local directory, "tarnwick-data"). The records of the files it lists
  // hold no attributes (type none): only their names were read.
  explicit Manager(RPath data_dir);

  // The records of the session at time with every active kind joined in, restricted to the
  // index and what lies below it; null (after a warning) when no "mirror_metadata" file
  // serves that time.
  IterPtr<RORPath> get_metas_at_time(std::int64_t time, const Index& restrict_index = {});
  // Writers of the session at time (default: the current session time) for every active
  // kind; type "snapshot" or "diff".
  std::unique_ptr<CombinedWriter> get_writer(const std::string& type = "snapshot",
                                             std::optional<std::int64_t> time = std::nullopt);
  // Turns the previous "mirror_metadata" snapshot into a diff against the newest one,
  // unless MAX_DIFF_CHAIN files already follow it.
  void convert_meta_main_to_diff();
  // Writes a full "mirror_metadata" snapshot of the session at regress_time.
  void recreate_attr(std::int64_t regress_time);
  // The files of a base name, newest first, at or after min_time. Two of one time end the
  // session, unless allow_duplicate_timestamps is on (then a warning and both are kept).
  std::vector<RPath> sorted_prefix_inclist(const std::string& prefix, std::int64_t min_time = 0) const;
  // The files of the session at time.
  std::vector<RPath> files_at_time(std::int64_t time) const;

 private:
  void add_file(RPath rp);
  std::unique_ptr<FlatFile> open_writer(const MetaKind& kind, const std::string& type, std::int64_t time);
  // The main kind's records at time (snapshot and diffs merged), or null.
  IterPtr<RORPath> main_records_at_time(std::int64_t time, const Index& restrict_index);

  RPath data_dir_;
  std::map<std::int64_t, std::vector<RPath>> by_time_;
  std::map<std::string, std::vector<RPath>> by_prefix_;
};

// The process-wide manager of data_dir, made anew when there is none, when it was made for
// another directory, or when recreate is set.
Manager& get_meta_manager(const RPath& data_dir, bool recreate = false);

}  // namespace vantrel::engine::meta
