/*
 * Moves the writing of file contents to worker threads while their outcomes come back in order on
 * the caller's thread. ReadAhead makes a short stream movable by holding its bytes in memory.
 * PendingCopies::add queues an entry and hands its copy to CopyWorkers; finish_front later takes
 * the entry off the front, waits for the copy and calls finish. The workers share one queue under
 * mutex_, while the queue of PendingCopies has no lock and belongs to the caller's thread alone.
 */
#include "engine/repo/copy_ahead.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "engine/core/errors.h"
#include "engine/utils/error.h"
#include <chrono>

namespace vantrel::engine::repo {

namespace {
// With 7 copies queued and every thread asleep none is woken; the eighth wakes one. Fewer are
// picked up by a busy thread or by wait.
constexpr std::size_t WAKE_AT = 8;
}  // namespace

CopyWorkers::CopyWorkers(std::size_t threads) {
  // A new thread inherits its creator's signal mask, so the signals are blocked before the first
  // one starts and the old mask is put back on both ways out.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    // A constructor that throws gets no destructor call, and destroying a joinable std::thread
    // ends the process: the threads started so far are stopped and joined here.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

CopyWorkers::~CopyWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::future<CloseValue> CopyWorkers::run(std::function<CloseValue()> copy) {
  std::packaged_task<CloseValue()> task(std::move(copy));
  std::future<CloseValue> done = task.get_future();
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // Waking a thread costs about as much as a small copy: a sleeping one is woken for a few
    // copies at once, and a busy one takes the next copy when it is done.
    wake = idle_ > 0 && queue_.size() >= WAKE_AT;
  }
  if (wake) wake_.notify_one();
  return done;
}

// Runs the oldest queued copies, not necessarily the one behind done. Once the queue is empty that
// copy is already with another thread, and blocking on its future is enough.
void CopyWorkers::wait(std::future<CloseValue>& done) {
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::packaged_task<CloseValue()> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
  done.wait();
}

void CopyWorkers::work() {
  for (;;) {
    std::packaged_task<CloseValue()> task;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      // The queue is empty here only when stopping_ is set; while copies are left the thread goes
      // on, so their futures get an outcome before the threads end.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

// Worked out once, from the processors this process may run on: 1 gives no thread, 2 give 1, 4 or
// more give 3. A failed query gives 1.
std::size_t CopyWorkers::threads_that_pay() {
  static const std::size_t threads = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::size_t{1};
    const int cpus = CPU_COUNT(&set);
    // The backup's own thread, the walk's look-ahead and the metadata's compression keep
    // the others busy already: a few copies at a time are enough to overlap them.
    return cpus < 2 ? std::size_t{0} : static_cast<std::size_t>(std::min(cpus - 1, 3));
  }();
  return threads;
}

std::size_t StoppableInput::read_into(char* buf, std::size_t n) {
  if (stop_.load(std::memory_order_relaxed)) throw RPathException("The copy was stopped");
  return in_.read_into(buf, n);
}

ReadAhead::ReadAhead(std::shared_ptr<File> in, std::size_t most) : in_(std::move(in)) {
  constexpr std::size_t BLOCK = 64 * 1024;
  // The test is <= so that a stream of exactly most bytes gets one more read, which finds the end
  // and closes it. A longer one can leave up to a block more in data_: 320 KiB for a most of 256
  // KiB.
  while (data_.size() <= most) {
    const std::size_t at = data_.size();
    data_.resize(at + BLOCK);
    const std::size_t got = in_->read_into(data_.data() + at, BLOCK);
    data_.resize(at + got);
    if (got == 0) {
      value_ = in_->close();
      in_.reset();
      break;
    }
  }
}

std::size_t ReadAhead::read_into(char* buf, std::size_t n) {
  if (at_ < data_.size()) {
    const std::size_t k = std::min(n, data_.size() - at_);
    std::memcpy(buf, data_.data() + at_, k);
    at_ += k;
    return k;
  }
  return in_ ? in_->read_into(buf, n) : 0;
}

CloseValue ReadAhead::close() {
  data_ = std::string();
  at_ = 0;
  if (in_) {
    value_ = in_->close();
    in_.reset();
  }
  return value_;
}

bool reads_ahead(const RORPath& diff) {
  if (!diff.isreg() || diff.isflaglinked() || !diff.has_file() || diff.file_thread_movable()) return false;
  const std::string type = diff.get_attached_filetype().value_or("snapshot");
  // A delta is mostly small whatever the file's size; one that is not stays on this thread.
  if (type == "diff") return true;
  return type == "snapshot" && diff.hassize() && diff.getsize() <= static_cast<std::int64_t>(READ_AHEAD_MOST);
}

bool copies_ahead(const RORPath& diff) {
  return diff.isreg() && !diff.isflaglinked() && diff.get_attached_filetype().value_or("snapshot") == "snapshot" &&
         diff.file_thread_movable();
}

CloseValue take_copy(std::future<CloseValue>& done, const RORPath& diff) {
  try {
    return done.get();
  } catch (const utils::OSError& e) {
    if (e.error_number() == ERANGE) fatal_result_too_large(diff);
    throw;
  }
}

PendingCopies::PendingCopies(std::size_t threads, std::size_t most) : workers_(threads), most_(most) {}

PendingCopies::~PendingCopies() {
  // Every stop is set before the first wait, so no copy runs on while another is waited for. A
  // copy reads the flag inside its Item through a plain pointer, so the Item must outlive it.
  for (auto& item : queue_)
    if (item->copy) item->stop = true;
  for (auto& item : queue_) {
    if (!item->copy) continue;
    // A copy no thread has taken yet is run (and stopped at once) here.
    workers_.wait(item->done);
    try {
      if (item->abandon) item->abandon();
    } catch (const std::exception&) {
      // abandon reports its own trouble; the others are still waited for
    }
  }
}

void PendingCopies::add(Index index, std::function<CloseValue(const std::atomic<bool>& stop)> run,
                        std::function<void(std::future<CloseValue>&)> finish, std::function<void()> abandon) {
  try {
    finish_ready();
    if (copies_ >= most_) finish_oldest_copy();
  } catch (...) {
    // An earlier entry ended the session: this copy never starts.
    try {
      if (abandon) abandon();
    } catch (const std::exception&) {
      // abandon reports its own trouble; the error in progress goes on
    }
    throw;
  }
  auto item = std::make_unique<Item>();
  item->index = std::move(index);
  item->copy = true;
  item->finish = std::move(finish);
  item->abandon = std::move(abandon);
  Item* p = item.get();
  queue_.push_back(std::move(item));
  ++copies_;
  p->done = workers_.run([p, run = std::move(run)] { return run(p->stop); });
}

void PendingCopies::then(std::function<void()> step) {
  if (queue_.empty()) return step();
  auto item = std::make_unique<Item>();
  // With the index of the entry before it, the step is run by the same finish_up_to that finishes
  // that entry.
  item->index = queue_.back()->index;
  item->step = std::move(step);
  queue_.push_back(std::move(item));
}

void PendingCopies::finish_all() {
  while (!queue_.empty()) finish_front();
}

// Counts on entries handed in by rising index: with b, d and f queued, c finishes b and stops at
// d, which finish_ready then takes only if its copy is done.
void PendingCopies::finish_up_to(const Index& index) {
  while (!queue_.empty() && !(index < queue_.front()->index)) finish_front();
  finish_ready();
}

bool PendingCopies::finished_up_to(const Index& index) {
  finish_ready();
  return queue_.empty() || index < queue_.front()->index;
}

void PendingCopies::finish_ready() {
  while (!queue_.empty()) {
    Item& front = *queue_.front();
    if (front.copy && front.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    finish_front();
  }
}

void PendingCopies::finish_oldest_copy() {
  for (;;) {
    const bool copy = queue_.front()->copy;
    finish_front();
    if (copy) return;
  }
}

void PendingCopies::finish_front() {
  // The entry leaves the queue before its callback runs: if finish throws, the entry is not
  // finished again, and its abandon does not run either.
  std::unique_ptr<Item> item = std::move(queue_.front());
  queue_.pop_front();
  if (!item->copy) return item->step();
  --copies_;
  workers_.wait(item->done);
  item->finish(item->done);
}

}  // namespace vantrel::engine::repo
