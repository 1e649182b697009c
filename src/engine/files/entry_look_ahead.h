#pragma once
// Reads ahead, on a thread of its own, what a tree walk is about to ask the system about the
// entries of the directories it is in: each entry's lstat and, when asked for, the names of
// its extended attributes. Only those two system calls run on the thread; everything the walk
// makes of the answers (records, owner names, selection, errors, the log) stays on the walk's
// thread, which asks for the answers in listing order.
//
// The directory started last (the one the walk is in) is served first, then the ones below
// it on the walk's stack. At most `window` answers wait per directory, so memory does not
// grow with a folder's width. An answer is what a walk that came by a moment earlier would
// have seen.
//
//   EntryLookAhead ahead(EntryLookAhead::EaNames::read);
//   std::unique_ptr<EntryLookAhead::Dir> dir = ahead.start(owner, fd, names);  // null: no thread
//   for (std::size_t i = 0; i < names.size(); ++i) {
//     std::optional<EntryLookup> got = dir ? dir->take(i) : std::nullopt;  // nothing: ask yourself
//     ...
//   }
//   dir.reset();   // forgets what was still ahead
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/utils/packed_names.h"

namespace vantrel::engine {

// The answers for one directory entry.
struct EntryLookup {
  int stat_error = 0;  // errno of the lstat; 0: st holds its answer
  struct stat st {};
  int ea_error = -1;     // -1: the names were not read; 0: ea_names holds them; else the errno
  std::string ea_names;  // as the system lists them: each name followed by a NUL
};

class EntryLookAhead {
 public:
  enum class EaNames { skip, read };

  // One directory being read ahead, held by the walk while it is in it; dropping it forgets
  // what was still ahead. It must not outlive its EntryLookAhead.
  class Dir {
   public:
    // The answers for entry pos of the listing, or nothing when they were not read ahead
    // (the caller then asks the system itself). Called once per entry, in listing order
    // from 0.
    std::optional<EntryLookup> take(std::size_t pos);
    ~Dir();
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;

   private:
    friend class EntryLookAhead;
    struct State;
    Dir(EntryLookAhead* ahead, std::shared_ptr<State> state) : ahead_(ahead), state_(std::move(state)) {}
    EntryLookAhead* ahead_;
    std::shared_ptr<State> state_;
  };

  explicit EntryLookAhead(EaNames ea_names, std::size_t window = 64);
  // Stops and joins the thread.
  ~EntryLookAhead();
  EntryLookAhead(const EntryLookAhead&) = delete;
  EntryLookAhead& operator=(const EntryLookAhead&) = delete;

  // Starts reading ahead the entries names of the directory open as fd. owner keeps fd open
  // and names unchanged for as long as the thread may use them (it is held until the
  // directory is dropped and the thread is done with it). Nothing when no thread can be
  // started: the caller looks everything up itself.
  std::unique_ptr<Dir> start(std::shared_ptr<const void> owner, int fd, const utils::PackedNames& names);

 private:
  void run();
  std::shared_ptr<Dir::State> pick_locked();
  void look_up(Dir::State& dir, std::size_t pos, EntryLookup& out);
  void drop(const std::shared_ptr<Dir::State>& dir);
  void wake_if_waiting();

  const EaNames ea_names_;
  const std::size_t window_;
  std::mutex mutex_;
  std::condition_variable wake_;    // the thread waits here for work
  std::atomic<bool> waiting_{false};  // the thread waits, or is about to (set under mutex_)
  std::atomic<unsigned> started_{0};  // directories started: the thread looks for a newer one
  std::atomic<bool> stop_{false};     // (set under mutex_)
  bool ea_at_ = true;                 // names can be read relative to a directory (thread only)
  std::vector<std::shared_ptr<Dir::State>> dirs_;  // oldest first (guarded by mutex_)
  std::thread thread_;
  bool failed_ = false;  // the thread could not be started
  std::string name_;     // the thread's copy of the entry's name
};

}  // namespace vantrel::engine
