// The task loop of the interface thread: tasks queued from any thread run on the loop's
// thread, and blocking work runs in worker threads whose results come back as tasks.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel::morvish {

class EventLoop {
 public:
  EventLoop() = default;
  ~EventLoop();  // waits for the workers
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The loop of the calling thread (made on first use).
  static EventLoop& current();

  // Queues a task; safe from any thread.
  void call_soon(std::function<void()> task);

  // Runs `work` in a worker thread. Then, on the loop's thread, `done` gets the result, or
  // `failed` the error (without `failed`, the error is logged as a callback failure).
  template <typename T>
  void run_in_worker(std::function<T()> work, std::function<void(T)> done,
                     std::function<void(std::exception_ptr)> failed = {}) {
    start_worker([this, work = std::move(work), done = std::move(done), failed = std::move(failed)] {
      std::shared_ptr<T> result;
      std::exception_ptr error;
      try {
        result = std::make_shared<T>(work());
      } catch (...) {
        error = std::current_exception();
      }
      call_soon([result, error, done, failed] {
        if (error) return report(error, failed);
        done(std::move(*result));
      });
    });
  }

  // Runs the tasks queued so far (not those they queue); returns how many ran.
  size_t run_ready();
  bool has_tasks() const;
  // Handles window events and tasks until `done` answers true; between them the thread
  // sleeps until the next event or task (at most `max_ms`), so an idle loop costs nothing.
  void run_until(const std::function<bool()>& done, int max_ms = 100);
  // Workers started and not yet finished.
  size_t busy_workers() const;

 private:
  void start_worker(std::function<void()> body);
  static void report(std::exception_ptr error, const std::function<void(std::exception_ptr)>& failed);

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  size_t busy_ = 0;
  std::uintptr_t waiting_thread_ = 0;  // the loop's thread while it waits for events
};

}  // namespace vantrel::morvish
