/*
 * Queues steps that change the mirror and runs them in order once the file systems they depend on
 * are flushed. A full batch, flush, before_passing or ready_for turns the waiting steps into a
 * pass, run in place or, after flush_on_thread, by work(). One pass at a time sits in pass_: the
 * thread runs it and sets finished, then the owner takes it back in collect. Only the owner
 * changes steps_, oldest_ and pass_, so it reads them without the lock.
 */
#include "engine/repo/durable_batch.h"

#include <sys/stat.h>

#include <system_error>

#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/core/signals.h"
#include "engine/files/iterators.h"
#include "engine/repo/layout.h"

namespace vantrel::engine::repo {

DurableBatch::DurableBatch(const std::vector<RPath>& roots, std::function<void(const RPath&)> sync,
                           std::size_t max_steps, std::int64_t max_bytes)
    : sync_(std::move(sync)), max_steps_(max_steps), max_bytes_(max_bytes) {
  if (!sync_) sync_ = [](const RPath& root) {
      if (globals().do_fsync) sync_file_system(root);
    };
  std::vector<dev_t> devices;
  for (const RPath& root : roots) {
    struct stat st {};
    // A root that cannot be looked at is flushed on its own: better twice than not at all.
    if (::stat(root.path.c_str(), &st) == 0) {
      bool seen = false;
      for (dev_t d : devices) seen = seen || d == st.st_dev;
      if (seen) continue;
      devices.push_back(st.st_dev);
    }
    roots_.push_back(root);
  }
}

DurableBatch::~DurableBatch() {
  // The pass is collected before stopping_ is set, because work() leaves at once on stopping_ and
  // would drop a pass it has not begun. After a failure, collect puts what did not run back into
  // steps_, to be abandoned below.
  if (pass_) {
    try {
      collect();
    } catch (const std::exception& e) {
      Log(std::string("Could not finish the renames of the mirror: ") + e.what(), log_level::WARNING);
    }
  }
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  for (Step& step : steps_) {
    if (!step.abandon) continue;
    try {
      step.abandon();
    } catch (const std::exception& e) {
      Log(std::string("Could not clean up after an unfinished step: ") + e.what(), log_level::WARNING);
    }
  }
}

void DurableBatch::flush_on_thread() {
  if (thread_.joinable()) return;
  try {
    thread_ = start_quiet_thread([this] { work(); });
  } catch (const std::system_error&) {
    // No thread: the batch flushes on the owner's thread, as before.
  }
}

void DurableBatch::add(const Index& index, std::function<void()> step, std::function<void()> abandon,
                       std::int64_t bytes) {
  // With the default limit of 256 MiB, 200 MiB waiting and 100 more flush the 200 first. A single
  // step over the limit is still queued when the batch is empty.
  if (!steps_.empty() && (steps_.size() >= max_steps_ || bytes_ + bytes > max_bytes_)) flush_ahead();
  steps_.push_back(Step{index, std::move(step), std::move(abandon)});
  if (!oldest_ || index < *oldest_) oldest_ = index;
  bytes_ += bytes;
}

bool DurableBatch::pass_holds(const std::function<bool(const Index&)>& match) const {
  // The thread only calls the steps: their indexes stay as they are while it runs.
  if (pass_)
    for (const Step& step : pass_->steps)
      if (match(step.index)) return true;
  for (const Step& step : steps_)
    if (match(step.index)) return true;
  return false;
}

bool DurableBatch::holds(const Index& index) const {
  return pass_holds([&](const Index& i) { return i == index; });
}

bool DurableBatch::holds_within(const Index& index) const {
  return pass_holds([&](const Index& i) { return index_has_prefix(i, index); });
}

bool DurableBatch::holds_up_to(const Index& index) const {
  return (oldest_ && !(index < *oldest_)) || (pass_ && pass_->oldest && !(index < *pass_->oldest));
}

void DurableBatch::run_pass(Pass& pass) {
  try {
    for (const RPath& root : roots_) sync_(root);
    pass.synced = true;
    // ran moves on only after a step returns, so after a throw it names the failed step; synced
    // tells this apart from a flush that failed before any step.
    for (; pass.ran < pass.steps.size(); ++pass.ran) pass.steps[pass.ran].run();
  } catch (...) {
    pass.error = std::current_exception();
  }
}

void DurableBatch::flush_ahead() {
  if (!thread_.joinable()) {
    flush();
    return;
  }
  if (pass_) collect();
  if (steps_.empty()) return;
  auto pass = std::make_unique<Pass>();
  pass->steps = std::move(steps_);
  pass->oldest = std::move(oldest_);
  steps_.clear();
  // A moved-from optional still holds a value, so it has to be reset by hand.
  oldest_.reset();
  bytes_ = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pass_ = std::move(pass);
  }
  wake_.notify_all();
}

void DurableBatch::collect() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return pass_->finished; });
  }
  std::unique_ptr<Pass> pass = std::move(pass_);
  // Effects come before the error, so what the steps left for this thread is done even when a
  // later step failed.
  run_effects(pass->effects);
  if (!pass->error) return;
  // What did not run waits again, before anything queued since, and goes with the batch.
  const std::size_t from = pass->synced ? pass->ran + 1 : 0;
  // If step 2 of steps 0 to 4 threw, 3 and 4 wait again, and 2 is neither run again nor abandoned.
  // After a failed flush all five wait again.
  std::vector<Step> rest;
  for (std::size_t i = from; i < pass->steps.size(); ++i) rest.push_back(std::move(pass->steps[i]));
  for (Step& step : steps_) rest.push_back(std::move(step));
  steps_ = std::move(rest);
  for (const Step& step : steps_)
    if (!oldest_ || step.index < *oldest_) oldest_ = step.index;
  std::rethrow_exception(pass->error);
}

void DurableBatch::work() {
  for (;;) {
    Pass* pass = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A finished pass stays in pass_ until the owner collects it; without the test on finished
      // it would run twice.
      wake_.wait(lock, [this] { return stopping_ || (pass_ && !pass_->finished); });
      if (stopping_) return;
      pass = pass_.get();
    }
    {
      // The deferring ends with this block, before finished is set: from then on the owner may
      // take the pass and destroy it.
      const DeferEffects deferring(pass->effects);
      run_pass(*pass);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pass->finished = true;
    }
    wake_.notify_all();
  }
}

void DurableBatch::flush() {
  if (thread_.joinable()) {
    flush_ahead();
    if (pass_) collect();
    return;
  }
  if (steps_.empty()) return;
  // If a flush throws here, steps_ is still untouched and every step goes on waiting.
  for (const RPath& root : roots_) sync_(root);
  std::vector<Step> steps = std::move(steps_);
  steps_.clear();
  oldest_.reset();
  bytes_ = 0;
  // A step that throws ends the pass; the ones after it are abandoned like an unflushed batch.
  std::size_t next = 0;
  try {
    for (; next < steps.size(); ++next) steps[next].run();
  } catch (...) {
    for (std::size_t i = next + 1; i < steps.size(); ++i) steps_.push_back(std::move(steps[i]));
    throw;
  }
}

void DurableBatch::before_passing(const Index& index, const Index& soon) {
  // A pass that holds the entry is collected; the steps queued since wait on, unless they
  // hold it too.
  if (pass_ && pass_->oldest && !(index < *pass_->oldest)) collect();
  // With steps waiting for c and e, index c flushes here and waits; index a with soon at d only
  // starts the pass on the thread below.
  if (oldest_ && !(index < *oldest_)) {
    flush();
    return;
  }
  // One pass at a time: a pass still running is not waited for here.
  if (thread_.joinable() && oldest_ && !(soon < *oldest_) && !pass_running()) flush_ahead();
}

bool DurableBatch::pass_running() {
  if (!pass_) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return !pass_->finished;
}

bool DurableBatch::ready_for(const Index& index, const Index& soon) {
  if (!thread_.joinable()) {
    before_passing(index, soon);
    return true;
  }
  const auto held = [&index](const std::optional<Index>& oldest) { return oldest && !(index < *oldest); };
  if (pass_ && held(pass_->oldest)) {
    if (pass_running()) return false;
    collect();
  }
  // For a step waiting at c, index c starts the pass and gets false until a later call finds it
  // finished and collects it. Index a with soon at c starts it too, but gets true.
  if (held(oldest_) || (oldest_ && !(soon < *oldest_))) {
    if (!pass_running()) flush_ahead();
    return !held(oldest_) && !(pass_ && held(pass_->oldest));
  }
  return true;
}

}  // namespace vantrel::engine::repo
