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
//
// A batch may flush on a thread of its own (flush_ahead()): the owner goes on with the next
// files while the disk is flushed and the steps run there, in the same order, each pass after
// the one before. What the steps log, count or leave for the owner's thread (DeferEffects,
// log.h) is done on the owner's thread when the pass is collected: at the next flush(), or
// before the owner passes an entry the pass holds. So a step's outcome is known wherever the
// owner would have flushed.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/core/log.h"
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
  // Waits for a pass still running on the batch's thread, then abandons what never ran.
  ~DurableBatch();
  DurableBatch(const DurableBatch&) = delete;
  DurableBatch& operator=(const DurableBatch&) = delete;

  // From now on the batch flushes on a thread of its own: a full batch, and one with a step
  // the owner will pass soon (before_passing()), start their pass there. The steps must then
  // be safe to run on that thread.
  void flush_on_thread();

  // Queues step for the entry at index. bytes: how much new data it waits on (counts towards
  // the batch's size). abandon runs instead of step when the batch is dropped. Flushes first
  // when the batch is full (on the batch's thread when it has one).
  void add(const Index& index, std::function<void()> step, std::function<void()> abandon = nullptr,
           std::int64_t bytes = 0);

  // No step waits, here or in a pass not yet collected.
  bool empty() const { return steps_.empty() && !pass_; }
  // Whether a waiting step belongs to index.
  bool holds(const Index& index) const;
  // Whether a waiting step belongs to index or to something below it.
  bool holds_within(const Index& index) const;
  // Whether a waiting step belongs to an index at or before index (in index order).
  bool holds_up_to(const Index& index) const;

  // Makes everything written so far durable, then runs the waiting steps in order; returns
  // once every step is done and what it left for this thread was done too. A step that throws
  // ends the pass (rethrown here); the ones after it are abandoned like an unflushed batch.
  void flush();
  // As flush(), but on the batch's thread, returning at once (a pass still running there is
  // collected first); without a thread, flush().
  void flush_ahead();
  // The owner is about to go past the entry at index for good: a step waiting for it or an
  // earlier entry is done first (flush()). Else, when a step waits for an entry at or before
  // soon (which the owner will pass in a while), the batch starts its pass ahead.
  void before_passing(const Index& index, const Index& soon);
  // As before_passing(), without waiting: answers whether every step for an entry up to index
  // is done and collected. When one still waits here, its pass is started (after the one
  // running, which is not waited for).
  bool ready_for(const Index& index, const Index& soon);

 private:
  struct Step {
    Index index;
    std::function<void()> run, abandon;
  };
  // Steps handed to the batch's thread, and how they went.
  struct Pass {
    std::vector<Step> steps;
    std::optional<Index> oldest;
    DeferredEffects effects;   // left for the owner's thread
    std::size_t ran = 0;       // steps done; the one after failed when error is set
    bool synced = false;       // the file systems were flushed
    std::exception_ptr error;
    bool finished = false;
  };

  void run_pass(Pass& pass);
  bool pass_running();
  void collect();
  void work();
  bool pass_holds(const std::function<bool(const Index&)>& match) const;

  std::vector<RPath> roots_;  // one per file system
  std::function<void(const RPath&)> sync_;
  std::size_t max_steps_;
  std::int64_t max_bytes_;
  std::vector<Step> steps_;
  std::optional<Index> oldest_;
  std::int64_t bytes_ = 0;

  std::unique_ptr<Pass> pass_;  // handed to the thread, not yet collected
  std::mutex mutex_;
  std::condition_variable wake_;  // a pass to run, a pass finished, or the end
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vantrel::engine::repo
