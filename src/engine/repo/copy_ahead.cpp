#include "engine/repo/copy_ahead.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>

namespace vantrel::engine::repo {

namespace {
constexpr std::size_t WAKE_AT = 8;
}  // namespace

CopyWorkers::CopyWorkers(std::size_t threads) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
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
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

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

}  // namespace vantrel::engine::repo
