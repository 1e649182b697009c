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
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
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
