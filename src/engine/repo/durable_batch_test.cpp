// The batch of mirror changes: nothing runs before the disk was flushed, steps run in the
// order they came, each file system is flushed once, and what never ran is cleaned up.
#include "engine/repo/durable_batch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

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
  Journal j;
  {
    // The flush of the disk fails: no step may run, every one is abandoned.
    DurableBatch batch({local("/")}, [](const RPath&) { throw std::runtime_error("I/O error"); });
    batch.add(Index{"a"}, j.note("rename a"), j.note("drop a"));
    batch.add(Index{"b"}, j.note("rename b"), j.note("drop b"));
    EXPECT_THROW(batch.flush(), std::runtime_error);
  }
  EXPECT_EQ(j.events, (std::vector<std::string>{"drop a", "drop b"}));

  j.events.clear();
  {
    // A step that throws ends the flush: the ones after it are abandoned, not run.
    DurableBatch batch({local("/")}, [](const RPath&) {});
    batch.add(Index{"a"}, j.note("rename a"), j.note("drop a"));
    batch.add(Index{"b"}, [] { throw std::runtime_error("fatal"); }, j.note("drop b"));
    batch.add(Index{"c"}, j.note("rename c"), j.note("drop c"));
    EXPECT_THROW(batch.flush(), std::runtime_error);
  }
  EXPECT_EQ(j.events, (std::vector<std::string>{"rename a", "drop c"}));
}

}  // namespace
}  // namespace vantrel::engine::repo
