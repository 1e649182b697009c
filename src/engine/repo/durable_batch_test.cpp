// The batch of mirror changes: nothing runs before the disk was flushed, steps run in the
// order they came, each file system is flushed once, and what never ran is cleaned up.
#include "engine/repo/durable_batch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/log.h"
#include "process.h"

namespace vantrel::engine::repo {
namespace {

using vantrel::testing::TempDir;

RPath local(const std::string& path) { return RPath(nullptr, path); }

struct Journal {
  std::vector<std::string> events;
  std::function<void(const RPath&)> sync() {
    return [this](const RPath& root) { events.push_back("sync " + root.path); };
  }
  std::function<void()> note(const std::string& what) {
    return [this, what] { events.push_back(what); };
  }
};

TEST(DurableBatchTest, StepsRunInOrderAfterOneFlushPerFileSystem) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a/b");
  Journal j;
  {
    // Three roots, all on one file system: one flush.
    DurableBatch batch({local(dir / "a"), local(dir / "a/b"), local(dir.path())}, j.sync());
    batch.add(Index{"x"}, j.note("rename x"));
    batch.add(Index{"d", "y"}, j.note("remove d/y"));
    batch.add(Index{"d"}, j.note("attributes of d"));
    EXPECT_TRUE(j.events.empty());
    EXPECT_TRUE(batch.holds(Index{"d", "y"}));
    EXPECT_FALSE(batch.holds(Index{"y"}));
    EXPECT_TRUE(batch.holds_within(Index{"d"}));
    EXPECT_FALSE(batch.holds_within(Index{"e"}));
    // The oldest waiting index is {"d"}, though it came last.
    EXPECT_FALSE(batch.holds_up_to(Index{"c"}));
    EXPECT_TRUE(batch.holds_up_to(Index{"d"}));
    batch.flush();
    EXPECT_TRUE(batch.empty());
    EXPECT_FALSE(batch.holds_up_to(Index{"z"}));
    batch.flush();  // nothing waits: no flush of the disk either
  }
  const std::vector<std::string> want = {"sync " + (dir / "a"), "rename x", "remove d/y", "attributes of d"};
  EXPECT_EQ(j.events, want);
}

TEST(DurableBatchTest, AFullBatchFlushesBeforeTakingMore) {
  struct Case {
    const char* name;
    std::size_t max_steps;
    std::int64_t max_bytes;
    std::vector<std::int64_t> sizes;
    std::vector<std::string> want;
  } cases[] = {
      {"by count", 2, 1000, {0, 0, 0}, {"sync", "step 0", "step 1"}},
      {"by bytes", 10, 100, {60, 30, 20}, {"sync", "step 0", "step 1"}},
      {"one step larger than the limit still goes in", 10, 100, {500, 1}, {"sync", "step 0"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> events;
    DurableBatch with_root({local("/")}, [&](const RPath&) { events.push_back("sync"); }, c.max_steps, c.max_bytes);
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      with_root.add(Index{"f" + std::to_string(i)},
                    [&events, i] { events.push_back("step " + std::to_string(i)); }, nullptr, c.sizes[i]);
    }
    EXPECT_EQ(events, c.want) << c.name;
    EXPECT_FALSE(with_root.empty()) << c.name;
    with_root.flush();
  }
}

TEST(DurableBatchTest, WhatNeverRanIsAbandoned) {
  // On the owner's thread and on the batch's own: the outcome is the same.
  for (const bool own_thread : {false, true}) {
    SCOPED_TRACE(own_thread);
    Journal j;
    {
      // The flush of the disk fails: no step may run, every one is abandoned.
      DurableBatch batch({local("/")}, [](const RPath&) { throw std::runtime_error("I/O error"); });
      if (own_thread) batch.flush_on_thread();
      batch.add(Index{"a"}, j.note("rename a"), j.note("drop a"));
      batch.add(Index{"b"}, j.note("rename b"), j.note("drop b"));
      EXPECT_THROW(batch.flush(), std::runtime_error);
    }
    EXPECT_EQ(j.events, (std::vector<std::string>{"drop a", "drop b"}));

    j.events.clear();
    {
      // A step that throws ends the flush: the ones after it are abandoned, not run, and so
      // is what was queued after them.
      DurableBatch batch({local("/")}, [](const RPath&) {});
      if (own_thread) batch.flush_on_thread();
      batch.add(Index{"a"}, j.note("rename a"), j.note("drop a"));
      batch.add(Index{"b"}, [] { throw std::runtime_error("fatal"); }, j.note("drop b"));
      batch.add(Index{"c"}, j.note("rename c"), j.note("drop c"));
      if (own_thread) {
        batch.flush_ahead();
        batch.add(Index{"d"}, j.note("rename d"), j.note("drop d"));
        EXPECT_TRUE(batch.holds(Index{"c"}));
      }
      EXPECT_THROW(batch.flush(), std::runtime_error);
    }
    EXPECT_EQ(j.events, own_thread ? (std::vector<std::string>{"rename a", "drop c", "drop d"})
                                   : (std::vector<std::string>{"rename a", "drop c"}));
  }
}

// On its own thread, the batch runs the steps there, in order and after the flush of the disk;
// what they leave for the owner (log lines, the cache's flags) is done on the owner's thread
// when the pass is collected, and an entry is ready to leave only once its step is done.
TEST(DurableBatchTest, PassesOnItsOwnThreadLeaveTheirEffectsToTheOwner) {
  const std::thread::id owner = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::string> ran;      // on the batch's thread
  std::vector<std::string> effects;  // on the owner's
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto step = [&](const std::string& name, bool hold = false) {
    return [&, name, hold] {
      EXPECT_NE(std::this_thread::get_id(), owner);
      if (hold) released.wait();
      {
        std::lock_guard<std::mutex> lock(mutex);
        ran.push_back(name);
      }
      on_engine_thread([&, name] {
        EXPECT_EQ(std::this_thread::get_id(), owner);
        effects.push_back("done " + name);
      });
    };
  };
  const auto ran_now = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return ran;
  };
  DurableBatch batch({local("/")}, [&](const RPath&) {
    std::lock_guard<std::mutex> lock(mutex);
    ran.push_back("sync");
  });
  batch.flush_on_thread();
  batch.add(Index{"b"}, step("b"));
  batch.add(Index{"d"}, step("d", true));
  // Nothing is due yet, nor soon: no pass.
  EXPECT_TRUE(batch.ready_for(Index{"a"}, Index{"a"}));
  EXPECT_TRUE(ran_now().empty());
  // b leaves soon: the pass starts, and a may leave at once.
  EXPECT_TRUE(batch.ready_for(Index{"a"}, Index{"c"}));
  EXPECT_TRUE(batch.holds(Index{"d"}));
  batch.add(Index{"f"}, step("f"));  // queued behind the pass
  // d's step is held: d may not leave, and nothing waits for it here.
  EXPECT_FALSE(batch.ready_for(Index{"d"}, Index{"z"}));
  EXPECT_TRUE(effects.empty());
  release.set_value();
  while (!batch.ready_for(Index{"d"}, Index{"d"})) std::this_thread::yield();
  EXPECT_EQ(ran_now(), (std::vector<std::string>{"sync", "b", "d"}));
  EXPECT_EQ(effects, (std::vector<std::string>{"done b", "done d"}));
  EXPECT_TRUE(batch.holds(Index{"f"}));
  batch.flush();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(ran_now(), (std::vector<std::string>{"sync", "b", "d", "sync", "f"}));
  EXPECT_EQ(effects, (std::vector<std::string>{"done b", "done d", "done f"}));
}

}  // namespace
}  // namespace vantrel::engine::repo
