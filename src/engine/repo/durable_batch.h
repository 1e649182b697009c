#pragma once
// Mirror changes that wait until what was written before them is on the disk.
//
// A changed file may replace its mirror copy only once its reverse increment and its new
// version are durable: after a power loss the increment must still lead back from whatever
// the mirror holds. Syncing each file on its own costs several disk flushes per changed
// file. The batch instead collects the replacing steps (renames, removals, and directory
// attributes that must follow them) of many files; flush() makes everything written so far
// durable with one flush per file system, then runs the steps in the order they came.
//
// The owner flushes when the batch is full, before anything reads or changes a mirror path
// a waiting step will touch, and at the end of the pass. Steps still waiting when the batch
// is destroyed (the pass ended with an error) are abandoned: their temporary files go, and
// the mirror keeps what it had.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine/files/rpath.h"

namespace vantrel::engine::repo {

class DurableBatch {
 public:
  // roots: one path on each file system the steps depend on (the mirror, the increments,
  // the data directory); each distinct file system is flushed once per batch. sync: how a
  // file system is flushed (sync_file_system by default; nothing when syncing is off).
  explicit DurableBatch(const std::vector<RPath>& roots,
                        std::function<void(const RPath&)> sync = nullptr, std::size_t max_steps = 1024,
                        std::int64_t max_bytes = std::int64_t{256} << 20);
  ~DurableBatch();
  DurableBatch(const DurableBatch&) = delete;
  DurableBatch& operator=(const DurableBatch&) = delete;

  // Queues step for the entry at index. bytes: how much new data it waits on (counts towards
  // the batch's size). abandon runs instead of step when the batch is dropped. Flushes first
  // when the batch is full.
  void add(const Index& index, std::function<void()> step, std::function<void()> abandon = nullptr,
           std::int64_t bytes = 0);

  bool empty() const { return steps_.empty(); }
  // Whether a waiting step belongs to index.
  bool holds(const Index& index) const;
  // Whether a waiting step belongs to index or to something below it.
  bool holds_within(const Index& index) const;
  // Whether a waiting step belongs to an index at or before index (in index order).
  bool holds_up_to(const Index& index) const { return oldest_ && !(index < *oldest_); }

  // Makes everything written so far durable, then runs the waiting steps in order.
  void flush();

 private:
  struct Step {
    Index index;
    std::function<void()> run, abandon;
  };
  std::vector<RPath> roots_;  // one per file system
  std::function<void(const RPath&)> sync_;
  std::size_t max_steps_;
  std::int64_t max_bytes_;
  std::vector<Step> steps_;
  std::optional<Index> oldest_;
  std::int64_t bytes_ = 0;
};

}  // namespace vantrel::engine::repo
