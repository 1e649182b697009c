// The progress of a running backup: counting wrappers on the two streams, the estimate and
// the line.
#include "engine/stats/progress.h"

#include <cmath>

#include "engine/core/file.h"
#include "engine/files/rpath.h"

namespace vantrel::engine::progress {

// Wraps the two item streams of a backup so that pulling items through them updates atomic
// counters in one Reporter, and renders those counters as a progress line. After each item a
// wrapper calls tick(), which writes a line once the interval has passed. The estimate in that
// line compares the counters with the previous session's totals. The wrappers keep a plain pointer
// to the Reporter, so it must outlive both streams and the data files they hand out. finish()
// comes last: ticks after it write nothing.
std::optional<Previous> Previous::of(const StatsObj& stats) {
  const auto& files = stats.get_stat(Stat::SourceFiles);
  const auto& bytes = stats.get_stat(Stat::SourceFileSize);
  const auto& elapsed = stats.get_stat(Stat::ElapsedTime);
  if (!files || !elapsed) return std::nullopt;
  Previous p;
  p.files = static_cast<std::int64_t>(stat_to_double(*files));
  // A missing byte total becomes 0, which makes time_left() go by the share of files alone.
  p.bytes = bytes ? static_cast<std::int64_t>(stat_to_double(*bytes)) : 0;
  p.elapsed = stat_to_double(*elapsed);
  // The file count is a divisor in time_left(), so it must be positive. The negated comparison
  // also turns away a NaN time, which `elapsed < 0` would let through.
  if (p.files <= 0 || !(p.elapsed >= 0)) return std::nullopt;
  return p;
}

std::optional<double> time_left(const Counts& counts, double elapsed, const std::optional<Previous>& previous) {
  if (!previous || previous->files <= 0) return std::nullopt;
  const double by_files = static_cast<double>(counts.files_examined) / static_cast<double>(previous->files);
  const double by_bytes = previous->bytes > 0
                              ? static_cast<double>(counts.bytes_examined) / static_cast<double>(previous->bytes)
                              : by_files;
  const double done = (by_files + by_bytes) / 2;
  // One share may pass 1 while the mean stays below it: 1.2 by files and 0.5 by bytes give 0.85
  // and still an estimate.
  if (done >= 1) return std::nullopt;
  // With next to nothing done the division below would swing wildly, and at 0 it would divide by
  // zero.
  if (done < 0.01) return previous->elapsed * (1 - done);
  return elapsed * (1 - done) / done;
}

std::string duration_text(double seconds) {
  const auto whole = static_cast<std::int64_t>(std::ceil(std::max(seconds, 0.0)));
  if (whole < 60) return std::to_string(whole) + " s";
  // Whole seconds are rounded up to minutes, so 3541 s becomes 60 min and falls through to the
  // hour form as "1 h 00 min".
  const std::int64_t minutes = (whole + 59) / 60;
  if (minutes < 60) return std::to_string(minutes) + " min";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld h %02lld min", static_cast<long long>(minutes / 60),
                static_cast<long long>(minutes % 60));
  return buf;
}

std::string line(const Counts& counts, std::optional<double> left, bool done) {
  std::string text = "examined " + std::to_string(counts.files_examined) + " files (" +
                     get_byte_summary_string(counts.bytes_examined) + "), sent " +
                     std::to_string(counts.files_sent) + " files (" + get_byte_summary_string(counts.bytes_sent) +
                     ")";
  if (done) return text + ", done";
  if (left) text += ", about " + duration_text(*left) + " left";
  return text;
}

// --- the counting streams -------------------------------------------------------------------

// A diff's data: every byte read from it counts as sent.
class CountedFile final : public File {
 public:
  CountedFile(std::shared_ptr<File> file, Reporter* reporter) : file_(std::move(file)), reporter_(reporter) {}
  std::size_t read_into(char* buf, std::size_t n) override {
    const std::size_t got = file_->read_into(buf, n);
    reporter_->bytes_sent_.fetch_add(static_cast<std::int64_t>(got), std::memory_order_relaxed);
    // Ticking on each read keeps the line moving while one large file is being copied.
    reporter_->tick();
    return got;
  }
  CloseValue close() override { return file_->close(); }
  // The counts are atomic, and only the reporter's own thread draws the line.
  bool thread_movable() const override { return file_->thread_movable(); }

 private:
  std::shared_ptr<File> file_;
  Reporter* reporter_;
};

class ExaminedItems final : public ItemIterator {
 public:
  ExaminedItems(std::shared_ptr<ItemIterator> items, Reporter* reporter)
      : items_(std::move(items)), reporter_(reporter) {}
  std::optional<Item> next() override {
    std::optional<Item> item = items_->next();
    if (!item) return item;
    // Records of this process are at hand; a record from another process is decoded once
    // more here.
    std::optional<RORPath> decoded;
    const RORPath* record = item->path_record.get();
    if (!record && item->value.is<Record>() && item->value.get<Record>().tag == "RORPath") {
      decoded = RORPath::from_value(item->value);
      record = &*decoded;
    }
    if (record) {
      reporter_->files_examined_.fetch_add(1, std::memory_order_relaxed);
      // Directories and links count as files too, but only a regular file with a known size adds
      // bytes.
      if (record->isreg() && record->data.size)
        reporter_->bytes_examined_.fetch_add(*record->data.size, std::memory_order_relaxed);
    }
    reporter_->tick();
    return item;
  }

 private:
  std::shared_ptr<ItemIterator> items_;
  Reporter* reporter_;
};

class SentItems final : public ItemIterator {
 public:
  SentItems(std::shared_ptr<ItemIterator> items, Reporter* reporter) : items_(std::move(items)), reporter_(reporter) {}
  std::optional<Item> next() override {
    std::optional<Item> item = items_->next();
    if (!item) return item;
    if (item->file) {
      reporter_->files_sent_.fetch_add(1, std::memory_order_relaxed);
      // The file is counted when its item passes, its bytes only as the consumer reads them, so
      // the byte count trails the file count.
      item->file = std::make_shared<CountedFile>(std::move(item->file), reporter_);
    }
    reporter_->tick();
    return item;
  }

 private:
  std::shared_ptr<ItemIterator> items_;
  Reporter* reporter_;
};

// --- Reporter ---------------------------------------------------------------------------------

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Reporter::Reporter(std::FILE* out, bool terminal, double interval, std::optional<Previous> previous, Clock clock)
    : out_(out),
      terminal_(terminal),
      interval_(interval),
      previous_(previous),
      clock_(clock ? std::move(clock) : Clock(steady_seconds)),
      start_(clock_()),
      next_(start_ + interval),
      owner_(std::this_thread::get_id()) {
  if (terminal_) Log.set_status_line(this);
}

Reporter::~Reporter() {
  if (!terminal_) return;
  Log.set_status_line(nullptr);
  // A session that ended early leaves its last line standing, not under the cursor.
  if (shown_) {
    std::fputc('\n', out_);
    std::fflush(out_);
  }
}

std::shared_ptr<ItemIterator> Reporter::count_examined(std::shared_ptr<ItemIterator> records) {
  return std::make_shared<ExaminedItems>(std::move(records), this);
}

std::shared_ptr<ItemIterator> Reporter::count_sent(std::shared_ptr<ItemIterator> diffs) {
  return std::make_shared<SentItems>(std::move(diffs), this);
}

Counts Reporter::counts() const {
  return Counts{files_examined_.load(std::memory_order_relaxed), bytes_examined_.load(std::memory_order_relaxed),
                files_sent_.load(std::memory_order_relaxed), bytes_sent_.load(std::memory_order_relaxed)};
}

void Reporter::tick() {
  // next_, last_ and shown_ are plain members, so ticks from other threads return before touching
  // them. finished_ is atomic because it is read before the thread check.
  if (finished_ || std::this_thread::get_id() != owner_) return;
  const double now = clock_();
  if (now < next_) return;
  // Counted from now and not from the missed due time, so a long pause brings one line, not a
  // burst: with an interval of 10, a tick at 12 sets the next for 22.
  next_ = now + interval_;
  write_line(false);
}

void Reporter::finish() {
  if (finished_) return;
  write_line(true);
  finished_ = true;
  if (terminal_) {
    std::fputc('\n', out_);
    std::fflush(out_);
    // With shown_ off, the destructor adds no second newline and clear() leaves the finished line
    // standing.
    shown_ = false;
  }
}

void Reporter::write_line(bool done) {
  const Counts now = counts();
  last_ = "Progress: " + line(now, done ? std::nullopt : time_left(now, clock_() - start_, previous_), done);
  if (terminal_) {
    // A line wider than the terminal would wrap, and "\r" would then only go back to its
    // last row.
    const std::size_t width = terminal_width();
    // The check on width keeps the unsigned width - 1 from wrapping around at 0.
    if (width > 1 && last_.size() > width - 1) last_.resize(width - 1);
    std::fputs("\r", out_);
    std::fputs(last_.c_str(), out_);
    std::fputs("\033[K", out_);
    shown_ = true;
  } else {
    std::fputs(last_.c_str(), out_);
    std::fputc('\n', out_);
  }
  // The terminal line has no newline, so without this flush it could sit in the stream's buffer.
  std::fflush(out_);
}

void Reporter::clear() {
  if (!shown_) return;
  // shown_ stays set after the erase; redraw() relies on it to know that a line has to come back.
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
}

// Repeats the stored text without taking new counts or moving the next due time.
void Reporter::redraw() {
  if (!shown_ || finished_) return;
  std::fputs("\r", out_);
  std::fputs(last_.c_str(), out_);
  std::fputs("\033[K", out_);
  std::fflush(out_);
}

}  // namespace vantrel::engine::progress
