// A stream walked on a thread of its own: the reader must see what one thread would give.
#include "engine/files/walk_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/core/log_capture_test_util.h"
#include "engine/files/robust.h"

namespace vantrel::engine {
namespace {

using testing::LogCapture;

// Records 0, 1, ... up to end (none: without end), with a line logged and an error counted
// before every seventh, and an error thrown in place of record `fail`.
class Numbers final : public Iter<int> {
 public:
  Numbers(int end, int fail = -1) : end_(end), fail_(fail) {}
  std::optional<int> next() override {
    walker = std::this_thread::get_id();
    const int n = next_++;
    ++produced;
    if (n % 7 == 0) {
      Log("walked " + std::to_string(n), log_level::NOTE);
      record_file_error();
    }
    if (n == fail_) throw std::runtime_error("record " + std::to_string(n) + " is unreadable");
    if (n == end_) return std::nullopt;
    return n;
  }
  std::atomic<int> produced{0};
  std::thread::id walker;

 private:
  const int end_, fail_;
  int next_ = 0;
};

class WalkAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_error_counter([this] {
      EXPECT_EQ(std::this_thread::get_id(), reader);
      ++counted;
    });
    globals().isbackup_writer = true;
  }
  void TearDown() override { set_error_counter(nullptr); }

  // What one thread gives for Numbers(end, fail), each record followed by the reader's line.
  static std::string one_thread(int end, int fail, int read) {
    std::string out;
    for (int n = 0; n < read; ++n) {
      if (n % 7 == 0) out += "NOTE: walked " + std::to_string(n) + "\n";
      if (n != end && n != fail) out += "NOTE: read " + std::to_string(n) + "\n";
    }
    return out;
  }

  LogCapture log{3};
  std::thread::id reader = std::this_thread::get_id();
  int counted = 0;
};

TEST_F(WalkAheadTest, LinesAndCountsComeWhereOneThreadWouldGiveThem) {
  // end 300: the last group is partly full; end 0: the stream is empty.
  for (const int end : {300, 64, 0}) {
    SCOPED_TRACE(end);
    log.clear();
    counted = 0;
    auto numbers = std::make_unique<Numbers>(end);
    Numbers& inner = *numbers;
    WalkAhead<int> walk(std::move(numbers), 64);
    int expected = 0;
    while (std::optional<int> n = walk.next()) {
      ASSERT_EQ(*n, expected++);
      Log("read " + std::to_string(*n), log_level::NOTE);
    }
    EXPECT_EQ(expected, end);
    EXPECT_FALSE(walk.next());  // the end stays the end
    EXPECT_EQ(log.out(), one_thread(end, -1, end + 1));
    EXPECT_EQ(counted, end / 7 + 1);
    EXPECT_NE(inner.walker, reader);
  }
}

TEST_F(WalkAheadTest, AnErrorComesAfterEveryRecordBeforeIt) {
  WalkAhead<int> walk(std::make_unique<Numbers>(1000, 140), 64);
  for (int expected = 0; expected < 140; ++expected) {
    std::optional<int> n = walk.next();
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, expected);
    Log("read " + std::to_string(*n), log_level::NOTE);
  }
  try {
    walk.next();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "record 140 is unreadable");
  }
  // The line logged on the way to the error is there before the error reaches the reader.
  EXPECT_EQ(log.out(), one_thread(1000, 140, 141));
  EXPECT_THROW(walk.next(), std::runtime_error);
}

TEST_F(WalkAheadTest, StaysABoundedWayAheadAndCanBeDroppedMidStream) {
  auto numbers = std::make_unique<Numbers>(-1);  // never ends
  Numbers& inner = *numbers;
  auto walk = std::make_unique<WalkAhead<int>>(std::move(numbers), 64);
  for (int read = 1; read <= 2000; ++read) {
    ASSERT_TRUE(walk->next());
    // Waiting: at most 64, and a group of 8 in the reader's hand.
    ASSERT_LE(inner.produced.load() - read, 64 + 8);
    if (read % 250 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the walk catches up
  }
  walk.reset();  // dropped while the walk waits for room: no hang
}

}  // namespace
}  // namespace vantrel::engine
