#pragma once
// The progress of a backup while it runs: files and bytes examined and sent so far, and an
// estimate of the time left from the previous session's statistics.
//
// The counts are taken in the process that runs the action, on the two streams it hands from
// one side to the other: the selected records on their way to the repository ("examined",
// sizes of regular files) and the diffs on their way back ("sent": records that carry data,
// counted by the bytes read from their data). Both streams pass through that process whether
// the source, the repository or neither is on another computer, so nothing walks the tree
// twice and nothing is counted twice.
//
// On a terminal the reporter keeps one line up to date ("\r" and erase to its end), which the
// log clears before writing a message of its own and draws again after; anywhere else it
// writes one line per interval. The last line, with the totals, ends the session's output:
//   Progress: examined 1204 files (69.9 MB), sent 12 files (1.20 MB), about 2 min left
//   Progress: examined 20310 files (333 MB), sent 163 files (4.05 MB), done
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/core/log.h"
#include "engine/core/remote_ops.h"
#include "engine/stats/statistics.h"

namespace vantrel::engine::progress {

struct Counts {
  std::int64_t files_examined = 0;
  std::int64_t bytes_examined = 0;
  std::int64_t files_sent = 0;
  std::int64_t bytes_sent = 0;
};

// What the previous session's statistics say of the whole tree.
struct Previous {
  std::int64_t files = 0;     // SourceFiles
  std::int64_t bytes = 0;     // SourceFileSize
  double elapsed = 0;         // ElapsedTime, seconds
  // The values of a statistics record; nothing when it lacks SourceFiles or ElapsedTime.
  static std::optional<Previous> of(const StatsObj& stats);
};

// Seconds left of a session `elapsed` seconds old that has counted `counts`. The share done
// is the mean of the shares of files and of bytes examined against the previous session.
// Before 1 % is done, the previous session's own time scaled by what is left; from then on,
// the pace of this session. Nothing without a previous session, or once this session has
// examined as much as the whole previous one (an estimate would then be a guess).
std::optional<double> time_left(const Counts& counts, double elapsed, const std::optional<Previous>& previous);

// "40 s", "3 min", "1 h 05 min" (rounded up to whole seconds, minutes from 1 min on).
std::string duration_text(double seconds);

// "examined N files (SIZE), sent M files (SIZE)" then ", about T left" or ", done".
std::string line(const Counts& counts, std::optional<double> left, bool done);

class Reporter : public StatusLine {
 public:
  using Clock = std::function<double()>;  // seconds, monotonic

  // out: where the lines go (a terminal when `terminal`). interval: seconds between lines.
  Reporter(std::FILE* out, bool terminal, double interval, std::optional<Previous> previous,
           Clock clock = nullptr);
  ~Reporter() override;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // The stream of selected records, counted as examined.
  std::shared_ptr<ItemIterator> count_examined(std::shared_ptr<ItemIterator> records);
  // The stream of diffs, each one with data counted as sent, with the bytes read from it.
  std::shared_ptr<ItemIterator> count_sent(std::shared_ptr<ItemIterator> diffs);

  // Writes a line when the interval has passed (only on the thread that made the reporter).
  void tick();
  // Writes the last line with the totals (once).
  void finish();

  Counts counts() const;

  // StatusLine: the log's messages on the terminal.
  void clear() override;
  void redraw() override;

 private:
  void write_line(bool done);

  std::FILE* out_;
  bool terminal_;
  double interval_;
  std::optional<Previous> previous_;
  Clock clock_;
  double start_;
  double next_;
  std::thread::id owner_;
  bool shown_ = false;     // a line stands on the terminal
  std::atomic<bool> finished_{false};  // read by tick() on any thread
  std::string last_;       // the text of the line last written
  std::atomic<std::int64_t> files_examined_{0};
  std::atomic<std::int64_t> bytes_examined_{0};
  std::atomic<std::int64_t> files_sent_{0};
  std::atomic<std::int64_t> bytes_sent_{0};

  friend class ExaminedItems;
  friend class SentItems;
  friend class CountedFile;
};

}  // namespace vantrel::engine::progress
