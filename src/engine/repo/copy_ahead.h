#pragma once
// A few threads that write the contents of new mirror files while the backup goes on.
//
// Writing a file the mirror does not have yet (every file of a first backup) is mostly the
// system's work: creating the file, moving its bytes. The record stream, the metadata, the
// attributes and the crash-safe order of renames stay on the backup's own thread; only the
// copy of one open stream into one new temporary file is handed to a worker. The caller
// collects the outcomes in the order it handed the copies in.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/file.h"

namespace vantrel::engine::repo {

class CopyWorkers {
 public:
  // threads: at least 1. Every signal is blocked on them: signals go to the caller's thread.
  explicit CopyWorkers(std::size_t threads);
  // Runs the copies already handed in, then ends the threads.
  ~CopyWorkers();
  CopyWorkers(const CopyWorkers&) = delete;
  CopyWorkers& operator=(const CopyWorkers&) = delete;

  // Hands copy to the next free thread; its close value (or what it threw) comes through
  // the future.
  std::future<CloseValue> run(std::function<CloseValue()> copy);
  // Waits until done is ready; meanwhile the caller runs copies no thread has taken yet (a
  // copy may wait in the queue with every thread asleep: always wait through here).
  void wait(std::future<CloseValue>& done);

  // How many threads pay on this machine for the copies of one backup: none on a single
  // processor, where they would only take turns with the backup's own thread.
  static std::size_t threads_that_pay();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<CloseValue()>> queue_;
  bool stopping_ = false;
  std::size_t idle_ = 0;  // threads waiting for work
  std::vector<std::thread> threads_;
};

}  // namespace vantrel::engine::repo
