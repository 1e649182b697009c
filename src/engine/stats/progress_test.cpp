// The progress of a running backup: the estimate, the line, and the reporter on a pipe and on
// a terminal.
#include "engine/stats/progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>

#include "engine/core/file.h"
#include "engine/core/log_capture_test_util.h"
#include "engine/core/test_support.h"
#include "engine/files/rpath.h"

namespace vantrel::engine::progress {
namespace {

// Checks the estimate and the texts as plain functions, then runs a Reporter over queued items and
// reads back what it wrote. Time is a local variable that the reporter's clock reads by reference,
// so each reporter test decides by assignment when a line is due. The output goes to a temporary
// file that can be read between writes. Streams and data files are small in-memory classes. The
// terminal tests destroy the reporter before they check the output, so what its destructor writes
// is covered too.
TEST(ProgressEstimateTest, TimeLeftComesFromThePreviousSessionThenFromThisOnesPace) {
  // Against these totals, 200 files and 600'000 bytes are shares of 0.2 and 0.6, mean 0.4, so 40 s
  // elapsed give 40 * 0.6 / 0.4 = 60 s left. 1500 files and 900'000 bytes give 1.5 and 0.9, mean
  // 1.2, hence no estimate although the bytes are short of last time.
  const Previous prev{.files = 1000, .bytes = 1'000'000, .elapsed = 100};
  struct Case {
    const char* what;
    Counts counts;
    double elapsed;
    std::optional<Previous> previous;
    std::optional<double> left;
  } cases[] = {
      {"no previous session", {500, 500'000, 0, 0}, 10, std::nullopt, std::nullopt},
      {"nothing examined yet", {0, 0, 0, 0}, 0.5, prev, 100},
      {"under 1 %: the previous session's time", {5, 5'000, 0, 0}, 3, prev, 99.5},
      {"half by files and bytes: this pace", {500, 500'000, 0, 0}, 10, prev, 10},
      {"files and bytes disagree: their mean", {200, 600'000, 0, 0}, 40, prev, 60},
      {"as much as the whole previous session", {1000, 1'000'000, 0, 0}, 50, prev, std::nullopt},
      {"more files than last time", {1500, 900'000, 0, 0}, 50, prev, std::nullopt},
      {"a previous tree of empty files counts files", {250, 0, 0, 0}, 5,
       Previous{.files = 1000, .bytes = 0, .elapsed = 20}, 15},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = time_left(c.counts, c.elapsed, c.previous);
    ASSERT_EQ(got.has_value(), c.left.has_value()) << c.what;
    if (got) EXPECT_NEAR(*got, *c.left, 1e-9) << c.what;
  }
}

TEST(ProgressEstimateTest, PreviousSessionNeedsItsFileCountAndTime) {
  StatsObj stats;
  EXPECT_FALSE(Previous::of(stats));
  stats.set_stat(Stat::SourceFiles, std::int64_t{1204});
  EXPECT_FALSE(Previous::of(stats));
  stats.set_stat(Stat::ElapsedTime, 12.5);
  auto p = Previous::of(stats);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->files, 1204);
  EXPECT_EQ(p->bytes, 0);
  EXPECT_DOUBLE_EQ(p->elapsed, 12.5);
  // Replaces the count set above; the time is still there, so only the zero can cause the refusal.
  stats.set_stat(Stat::SourceFiles, std::int64_t{0});
  EXPECT_FALSE(Previous::of(stats)) << "an empty tree gives no scale";
}

TEST(ProgressEstimateTest, DurationsAndLines) {
  // 59.5 is first rounded to 60 s and so reads as minutes; 3599 rounds to 60 minutes and so reads
  // as hours; 3661 is 61 minutes and a second, shown as 62. Hours do not roll over into days.
  const std::pair<double, const char*> durations[] = {
      {0, "0 s"}, {0.2, "1 s"}, {59, "59 s"}, {59.5, "1 min"}, {61, "2 min"}, {3540, "59 min"},
      {3599, "1 h 00 min"}, {3661, "1 h 02 min"}, {-3, "0 s"}, {90000, "25 h 00 min"}};
  for (auto [seconds, text] : durations) EXPECT_EQ(duration_text(seconds), text) << seconds;

  const Counts counts{1204, 73245411, 12, 1258291};
  EXPECT_EQ(line(counts, 130, false), "examined 1204 files (69.9 MB), sent 12 files (1.20 MB), about 3 min left");
  EXPECT_EQ(line(counts, std::nullopt, false), "examined 1204 files (69.9 MB), sent 12 files (1.20 MB)");
  // An estimate is passed as well, and done must win over it.
  EXPECT_EQ(line(counts, 130, true), "examined 1204 files (69.9 MB), sent 12 files (1.20 MB), done");
}

// --- the reporter -------------------------------------------------------------------------------

class ItemQueue final : public ItemIterator {
 public:
  explicit ItemQueue(std::deque<Item> items) : items_(std::move(items)) {}
  std::optional<Item> next() override {
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::deque<Item> items_;
};

class TextFile final : public File {
 public:
  explicit TextFile(std::string text) : text_(std::move(text)) {}
  std::size_t read_into(char* buf, std::size_t n) override {
    const std::size_t got = std::min(n, text_.size() - at_);
    std::copy_n(text_.data() + at_, got, buf);
    at_ += got;
    return got;
  }
  CloseValue close() override { return CloseValue(Report("closed")); }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

RORPath record(const std::string& path, FileType type, std::int64_t size = 0) {
  AttributeDict d;
  d.type = type;
  if (type == FileType::reg) d.size = size;
  return RORPath(engine::testing::ix(path), d);
}

Item local_item(const RORPath& r) {
  Item item;
  item.path_record = std::make_shared<RORPath>(r);
  return item;
}

// What a stream written by the reporter holds.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  // Reading to the end leaves the position there, so the reporter's next write appends and a later
  // call returns the whole output again.
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

TEST(ProgressReporterTest, CountsBothStreamsAndWritesALinePerIntervalOnAPipe) {
  engine::testing::ScopedGlobals scoped;
  Capture out;
  double now = 0;
  Reporter reporter(out.file(), false, 10, Previous{.files = 8, .bytes = 2000, .elapsed = 40}, [&] { return now; });

  // Records of this process and one decoded from another process's value; a flush marker
  // and a folder count no bytes.
  std::deque<Item> selected{local_item(record("", FileType::dir)), local_item(record("a", FileType::reg, 1000)),
                            Item(record("b", FileType::reg, 500).to_value()), Item(Value(std::int64_t{7}))};
  // The integer is no record, so it adds nothing to the counts, but it still passes through and
  // triggers the tick that writes the line.
  auto examined = reporter.count_examined(std::make_shared<ItemQueue>(std::move(selected)));
  while (examined->next()) now += 4;  // the line is due at 10 s: with the fourth item, at 12 s
  // At 12 s the shares are 3/8 of the files and 1500/2000 of the bytes, mean 0.5625; 12 * 0.4375 /
  // 0.5625 is 9.33, rounded up to 10 s.
  EXPECT_EQ(out.text(), "Progress: examined 3 files (1.46 KB), sent 0 files (0 bytes), about 10 s left\n");

  Item with_data = local_item(record("a", FileType::reg, 1000));
  with_data.file = std::make_shared<TextFile>(std::string(300, 'x'));
  std::deque<Item> diffs{std::move(with_data), local_item(record("c", FileType::sym))};
  // The clock has stood at 16 s since the first stream ended and the next line is due at 22 s, so
  // this stream writes none.
  auto sent = reporter.count_sent(std::make_shared<ItemQueue>(std::move(diffs)));
  std::optional<Item> first = sent->next();
  ASSERT_TRUE(first && first->file);
  char buf[128];
  // 300 bytes through a buffer of 128 arrive as 128, 128 and 44, then 0 ends the loop.
  std::size_t total = 0;
  while (std::size_t n = first->file->read_into(buf, sizeof buf)) total += n;
  EXPECT_EQ(total, 300u);
  EXPECT_EQ(first->file->close(), CloseValue(Report("closed"))) << "the data's own close value passes through";
  EXPECT_TRUE(sent->next());
  EXPECT_FALSE(sent->next());

  const Counts c = reporter.counts();
  EXPECT_EQ(c.files_examined, 3);
  EXPECT_EQ(c.bytes_examined, 1500);
  EXPECT_EQ(c.files_sent, 1);
  EXPECT_EQ(c.bytes_sent, 300);
  reporter.finish();
  reporter.finish();
  EXPECT_EQ(out.text(),
            "Progress: examined 3 files (1.46 KB), sent 0 files (0 bytes), about 10 s left\n"
            "Progress: examined 3 files (1.46 KB), sent 1 files (300 bytes), done\n");
}

TEST(ProgressReporterTest, OnATerminalOneLineStaysUpdatedAndMakesRoomForLogMessages) {
  engine::testing::ScopedGlobals scoped;
  engine::testing::LogCapture log;
  ::setenv("COLUMNS", "60", 1);
  Capture out;
  double now = 0;
  {
    Reporter reporter(out.file(), true, 0.5, std::nullopt, [&] { return now; });
    auto examined = reporter.count_examined(std::make_shared<ItemQueue>(
        std::deque<Item>{local_item(record("a", FileType::reg, 10)), local_item(record("b", FileType::reg, 10))}));
    now = 1;
    examined->next();
    // The log has the reporter erase its line, writes the message, then has it redraw the same
    // text; this gives the second and third pieces of the expected output.
    Log("a warning of its own", log_level::WARNING);
    examined->next();  // within the interval: no new line
    now = 2;
    // The queue is empty here, and an exhausted stream does not tick; the interval has passed, yet
    // the last line comes from finish() alone.
    examined->next();
    reporter.finish();
  }
  // The line is cut to the terminal's width less one column, so it never wraps.
  const std::string first = "Progress: examined 1 files (10 bytes), sent 0 files (0 byte";
  const std::string last = "Progress: examined 2 files (20 bytes), sent 0 files (0 byte";
  // 60 columns less one; the cut falls inside the word "bytes" and takes ", done" off the last
  // line.
  ASSERT_EQ(first.size(), 59u);
  EXPECT_EQ(out.text(),
            "\r" + first + "\033[K" + "\r\033[K" + "\r" + first + "\033[K" + "\r" + last + "\033[K" + "\n");
  EXPECT_NE(log.text().find("a warning of its own"), std::string::npos);
}

TEST(ProgressReporterTest, ASessionThatEndsEarlyEndsTheTerminalLine) {
  engine::testing::ScopedGlobals scoped;
  Capture out;
  double now = 0;
  {
    Reporter reporter(out.file(), true, 0.5, std::nullopt, [&] { return now; });
    auto examined = reporter.count_examined(
        std::make_shared<ItemQueue>(std::deque<Item>{local_item(record("a", FileType::reg, 10))}));
    now = 1;
    // Puts a line on the terminal, without which the destructor would have no line to end.
    examined->next();
  }
  const std::string text = out.text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The destructor has withdrawn the reporter from the log; a leftover pointer would lead this
  // call into a destroyed object.
  Log("after the reporter", log_level::NOTE);  // no reporter left to call
}

}  // namespace
}  // namespace vantrel::engine::progress
