#pragma once
// A few threads that write the contents of new mirror files while the backup goes on.
//
// Writing a file the mirror does not have yet (every file of a first backup) is mostly the
// system's work: creating the file, moving its bytes. The record stream, the metadata, the
// attributes and the crash-safe order of renames stay on the backup's own thread; only the
// copy of one open stream into one new temporary file is handed to a worker. The caller
// collects the outcomes in the order it handed the copies in.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/file.h"
#include "engine/files/rpath.h"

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

// The input of a copy that can be told to stop before its next block (RPathException).
class StoppableInput final : public File {
 public:
  StoppableInput(File& in, const std::atomic<bool>& stop) : in_(in), stop_(stop) {}
  // Keeps in open for as long as this stream is.
  StoppableInput(std::shared_ptr<File> in, const std::atomic<bool>& stop)
      : held_(std::move(in)), in_(*held_), stop_(stop) {}
  std::size_t read_into(char* buf, std::size_t n) override;
  CloseValue close() override { return in_.close(); }
  bool short_read_is_end() const override { return in_.short_read_is_end(); }

 private:
  std::shared_ptr<File> held_;
  File& in_;
  const std::atomic<bool>& stop_;
};

// A stream this thread must read itself (a connection's), read here in one go so that only
// the writing of its bytes moves to a worker: up to most bytes are held, and a stream longer
// than that is read on from where they end (on this thread, not movable).
class ReadAhead final : public File {
 public:
  ReadAhead(std::shared_ptr<File> in, std::size_t most);
  std::size_t read_into(char* buf, std::size_t n) override;
  // The input's close value (the input was closed when it was read to its end).
  CloseValue close() override;
  bool short_read_is_end() const override { return !in_; }
  bool thread_movable() const override { return !in_; }

 private:
  std::string data_;
  std::size_t at_ = 0;
  std::shared_ptr<File> in_;  // the rest of a longer stream
  CloseValue value_;
};

// The most a ReadAhead of a new mirror file holds: with the copies a backup keeps under way,
// a few MiB at most.
inline constexpr std::size_t READ_AHEAD_MOST = 256 * 1024;

// Whether a worker can write diff's data: a whole regular file whose stream this process
// reads from a file (not from a connection, not a patch), or holds in memory.
bool copies_ahead(const RORPath& diff);

// Whether diff's data comes through a stream of this thread and may be read ahead
// (ReadAhead with READ_AHEAD_MOST) for a worker: a whole file small enough, or a delta.
bool reads_ahead(const RORPath& diff);

// The outcome of a worker's copy of diff; a read that failed with ERANGE (a damaged file
// system) ends the session, as a copy on the caller's thread would.
CloseValue take_copy(std::future<CloseValue>& done, const RORPath& diff);

// The copies under way, finished on the caller's thread in the order they were handed in,
// together with the steps that must follow them (a directory's attributes go on after the
// entries inside it). The caller finishes the copies an entry depends on before it goes on
// with that entry (finish_up_to), or all of them (finish_all): only the writing of file
// contents runs alongside the rest.
class PendingCopies {
 public:
  // threads: as CopyWorkers takes them; most: how many copies may be under way at once.
  PendingCopies(std::size_t threads, std::size_t most);
  // Copies still under way are stopped and waited for, and their abandon steps run; the
  // steps behind them are dropped.
  ~PendingCopies();
  PendingCopies(const PendingCopies&) = delete;
  PendingCopies& operator=(const PendingCopies&) = delete;

  // Hands run to a worker (stop: set when the copy should end early). finish gets its
  // outcome on the caller's thread, in order; abandon runs there instead when the copies are
  // dropped, or at once when finishing an earlier copy here throws. Finishes the copies done
  // already, and the oldest one when most are under way.
  void add(Index index, std::function<CloseValue(const std::atomic<bool>& stop)> run,
           std::function<void(std::future<CloseValue>&)> finish, std::function<void()> abandon);
  // Runs step after the copies handed in so far (at once when there are none).
  void then(std::function<void()> step);
  void finish_all();
  // Finishes the copies of entries up to index (in index order), and the steps among them,
  // then those after them that are done already.
  void finish_up_to(const Index& index);
  // Finishes the copies done already; answers whether every copy of an entry up to index is
  // finished (nothing is waited for).
  bool finished_up_to(const Index& index);

 private:
  struct Item {
    Index index;  // a step's is that of the copy before it
    bool copy = false;
    std::atomic<bool> stop{false};
    std::future<CloseValue> done;
    std::function<void(std::future<CloseValue>&)> finish;
    std::function<void()> abandon;
    std::function<void()> step;
  };
  // Finishes the copies at the front that are done already, and the steps among them: their
  // entries go on while the ones before them in the record stream are still at hand, so
  // that a sparse copy does not wait until its record must be written.
  void finish_ready();
  void finish_oldest_copy();
  void finish_front();

  CopyWorkers workers_;
  std::size_t most_;
  std::size_t copies_ = 0;
  std::deque<std::unique_ptr<Item>> queue_;
};

}  // namespace vantrel::engine::repo
