/*
 * Runs queued tasks on the loop's thread in turn with window events. One mutex guards the queue,
 * the worker list and count, and the handle of the waiting thread. It is not held while a task or
 * a worker's body runs, so both may call call_soon.
 */
#include "ui/morvish/loop.h"

#include "ui/morvish/tk.h"

namespace vantrel::morvish {

EventLoop::~EventLoop() {
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

EventLoop& EventLoop::current() {
  thread_local EventLoop loop;
  return loop;
}

void EventLoop::call_soon(std::function<void()> task) {
  std::uintptr_t wake = 0;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    wake = waiting_thread_;
  }
  if (wake) wake_event_thread(wake);
}

bool EventLoop::has_tasks() const {
  std::lock_guard lock(mutex_);
  return !tasks_.empty();
}

void EventLoop::run_until(const std::function<bool()>& done, int max_ms) {
  std::uintptr_t outer = 0;  // a modal window's loop runs inside the main one
  {
    std::lock_guard lock(mutex_);
    outer = waiting_thread_;
    waiting_thread_ = event_thread();
  }
  // Puts the outer handle back on any exit, exceptions included, so call_soon can still wake the
  // main loop after a modal one ends.
  struct Reset {
    EventLoop* loop;
    std::uintptr_t outer;
    ~Reset() {
      std::lock_guard lock(loop->mutex_);
      loop->waiting_thread_ = outer;
    }
  } reset{this, outer};
  while (!done()) {
    while (process_one_event()) run_ready();
    run_ready();
    if (done()) break;
    // Tasks queued by the batch just run are still in tasks_, and sleeping now would delay them.
    if (!has_tasks()) wait_for_event(max_ms);
  }
}

size_t EventLoop::run_ready() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
  }
  for (auto& task : batch) {
    try {
      task();
    } catch (const std::exception& e) {
      log_callback_error(e.what());
    }
  }
  return batch.size();
}

size_t EventLoop::busy_workers() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

void EventLoop::start_worker(std::function<void()> body) {
  std::lock_guard lock(mutex_);
  ++busy_;
  workers_.emplace_back([this, body = std::move(body)] {
    body();
    // The count drops only after body has queued its result, so a worker no longer counted as busy
    // has nothing left to deliver.
    std::lock_guard l(mutex_);
    --busy_;
  });
}

void EventLoop::report(std::exception_ptr error, const std::function<void(std::exception_ptr)>& failed) {
  if (failed) return failed(error);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log_callback_error(e.what());
  } catch (...) {
    log_callback_error("unknown error in worker");
  }
}

}  // namespace vantrel::morvish
