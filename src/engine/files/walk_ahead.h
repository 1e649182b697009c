#pragma once
// A stream of records produced on a thread of its own, a bounded number ahead of its reader.
//
// The reader sees the records, the end and any error in exactly the order the inner stream
// gives them: an error the inner stream throws is thrown to the reader in its place, after
// every record before it, and the stream ends there. What the inner stream logs, writes to
// the error log or counts is deferred (DeferEffects, log.h) and done on the reader's thread
// when it takes the record those effects came before: the output is the same as if the
// reader had run the inner stream itself.
//
// At most `most` records wait at once, so memory stays flat however long the stream is. The
// records are handed over in groups, so the threads meet once per group, not per record.
// The thread starts at the first read: a stream never read is never walked.
//
// Whatever else the inner stream touches must be its own, or safe to touch from another
// thread while the reader goes on.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/log.h"
#include "engine/core/signals.h"
#include "engine/files/iterators.h"

namespace vantrel::engine {

template <class T>
class WalkAhead final : public Iter<T> {
 public:
  // most: records that may wait at once (at least 2).
  WalkAhead(IterPtr<T> inner, std::size_t most)
      : inner_(std::move(inner)), most_(std::max<std::size_t>(most, 2)), group_(std::clamp<std::size_t>(most_ / 8, 1, 64)) {}

  ~WalkAhead() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    room_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  WalkAhead(const WalkAhead&) = delete;
  WalkAhead& operator=(const WalkAhead&) = delete;

  std::optional<T> next() override {
    if (!started_) start();
    if (!thread_.joinable()) return inner_->next();  // no thread to be had: the reader walks
    if (taken_ == held_.size()) take_group();
    Entry& entry = held_[taken_++];
    run_effects(entry.before);
    if (!entry.record) {
      // The end, or an error in its place; the stream stays there.
      --taken_;
      if (error_) std::rethrow_exception(error_);
      return std::nullopt;
    }
    return std::move(*entry.record);
  }

 private:
  struct Entry {
    DeferredEffects before;   // what the inner stream did on its way to this record
    std::optional<T> record;  // none: the end, or the error
  };

  void start() {
    started_ = true;
    try {
      thread_ = start_quiet_thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread: the reader walks.
    }
  }

  void take_group() {
    held_.clear();
    taken_ = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !queue_.empty(); });
    held_.swap(queue_.front());
    queue_.pop_front();
    waiting_ -= held_.size();
    lock.unlock();
    room_.notify_one();
  }

  void run() {
    std::vector<Entry> group;
    DeferredEffects effects;
    const DeferEffects deferring(effects);
    auto hand_over = [&] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_ += group.size();
        queue_.push_back(std::move(group));
      }
      ready_.notify_one();
      group = std::vector<Entry>();
    };
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return stop_ || waiting_ + group_ <= most_; });
        if (stop_) return;
      }
      group.reserve(group_);
      while (group.size() < group_) {
        Entry& entry = group.emplace_back();
        bool last = false;
        try {
          entry.record = inner_->next();
          last = !entry.record;
        } catch (...) {
          error_ = std::current_exception();  // read by the reader after the hand-over
          last = true;
        }
        entry.before.swap(effects);
        if (last) {
          hand_over();
          return;
        }
      }
      hand_over();
    }
  }

  IterPtr<T> inner_;
  const std::size_t most_;
  const std::size_t group_;
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable ready_;  // a group is there
  std::condition_variable room_;   // the reader took a group, or the stream is dropped
  std::deque<std::vector<Entry>> queue_;
  std::size_t waiting_ = 0;  // entries in queue_
  bool stop_ = false;
  std::exception_ptr error_;  // set before the last group is handed over
  std::vector<Entry> held_;   // the reader's group
  std::size_t taken_ = 0;
  std::thread thread_;
};

}  // namespace vantrel::engine
