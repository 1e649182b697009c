#pragma once
// Session and per-file statistics of a backup.
//
// A statistics record (StatsObj) is a fixed list of named numbers, each a whole number, a
// fractional number or absent. The session counter (StatFileObj) is the record a backup
// counts into on the repository side; at the end of the session it is written to
//   <data dir>/session_statistics.<session time>.data
// as text lines, one per present value, in the order of the Stat enum:
//   StartTime 1700000000.00 (Tue Nov 14 22:13:20 2023)
//   ElapsedTime 12.50 (12.50 seconds)
//   SourceFiles 1204
//   SourceFileSize 73245411 (69.9 MB)
//   TotalDestinationSizeChange -2048 (-2.00 KB)
//   Errors 0
// Whole numbers are written and read back exactly (64-bit); anything after the value on a
// line is a readable form for people and is ignored when reading.
//
// Per-file statistics (FileStats) go to <data dir>/file_statistics.<session time>.data
// (".gz" added when compressed): two heading lines, then one line per file,
//   <quoted index path> <changed 0|1> <source size> <mirror size> <increment size>
// each line followed by the separator ("\n", or NUL with null_separator). A size is the
// byte count of a regular file, "0" for any other type and "NA" for no file. Lines are
// written in batches of 100, so memory does not grow with the number of files.
//
// Typical use by a backup on the repository side:
//   StatFileObj& stats = init_statfileobj();          // StartTime = session time
//   auto file_stats = FileStats::init();              // when file_statistics is on
//   for each file: stats.add_source_file(src); stats.add_dest_file(mirror);
//                  stats.add_changed(src, mirror); file_stats->update(src, mirror, changed, inc);
//   process_increment(inc) for every increment written (the increment writer calls it)
//   print_active_stats(end) when print_statistics is on; file_stats->close();
//   write_active_statfileobj(end);
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/core/errors.h"
#include "engine/core/value.h"
#include "engine/files/rpath.h"

namespace vantrel::engine {

// A statistics file that cannot be read as one. The text begins with "Bad line '{line}'"
// and names the file and the line number.
class StatsException : public Error {
 public:
  explicit StatsException(const std::string& message) : Error("StatsException", message) {}
};

// The names of a statistics record, in their fixed order (the order of the file lines is
// time group, file group, TotalDestinationSizeChange, Errors). The enumerators are spelled
// like the names in the files.
enum class Stat : std::uint8_t {
  Filename,  // accepted when reading, never written
  StartTime,
  EndTime,
  ElapsedTime,
  Errors,
  TotalDestinationSizeChange,
  SourceFiles,
  SourceFileSize,
  MirrorFiles,
  MirrorFileSize,
  NewFiles,
  NewFileSize,
  DeletedFiles,
  DeletedFileSize,
  ChangedFiles,
  ChangedSourceSize,
  ChangedMirrorSize,
  IncrementFiles,
  IncrementFileSize,
};
inline constexpr std::size_t STAT_COUNT = 19;

std::string_view stat_name(Stat stat);
// The stat of a name as written in the files, or nothing.
std::optional<Stat> parse_stat_name(std::string_view name);

// One value: whole numbers stay exact; averages and times may be fractional.
using StatValue = std::variant<std::int64_t, double>;
double stat_to_double(const StatValue& value);

// "7.23 GB", "512 MB", "12.5 KB", "-1.50 KB", "1 byte", "1023 bytes".
std::string get_byte_summary_string(const StatValue& byte_count);

class StatsObj {
 public:
  StatsObj() = default;

  const std::optional<StatValue>& get_stat(Stat stat) const { return values_[static_cast<std::size_t>(stat)]; }
  void set_stat(Stat stat, std::optional<StatValue> value) { values_[static_cast<std::size_t>(stat)] = value; }

  // NewFileSize + ChangedSourceSize + IncrementFileSize - DeletedFileSize -
  // ChangedMirrorSize; absent when any of them is.
  std::optional<StatValue> get_total_dest_size_change() const;

  // The lines of the session statistics file. ElapsedTime is EndTime - StartTime unless
  // stored; TotalDestinationSizeChange is always computed afresh.
  std::string get_stats_string() const;
  // The same lines between a "--------------[ {title} ]--------------" header and a footer
  // of dashes as long as the header.
  std::string get_stats_logstring(std::string_view title) const;

  // Writes the session statistics text to rp, which must not exist (OSError otherwise).
  void write_stats_to_rp(const RPath& rp) const;
  // Reads a statistics file (on any connection). StatsException for a malformed line,
  // OSError when it cannot be read.
  static StatsObj read_stats_from_rp(RPath& rp);
  // Reads statistics text; file_name only names the text in error messages.
  static StatsObj read_stats_from_string(std::string_view text, std::string_view file_name);

  // This record becomes the average of records: each name is the sum over all of them
  // divided by their number (fractional), or absent when any of them lacks it; StartTime
  // and EndTime are absent. records must not be empty (ValueTypeError).
  StatsObj& set_to_average(const std::vector<StatsObj>& records);

  // Record "StatsObj" with one field per present value, named like the stat.
  Value to_value() const;
  // ValueTypeError for anything else.
  static StatsObj from_value(const Value& value);

  bool operator==(const StatsObj&) const = default;

 protected:
  std::array<std::optional<StatValue>, STAT_COUNT> values_{};
};

// The session counter: Errors and every file-group value start at 0.
class StatFileObj : public StatsObj {
 public:
  explicit StatFileObj(double start_time);

  // A record that is null or of type none counts nothing; sizes count for regular files.
  // One more file seen on the source.
  void add_source_file(const RORPath* source);
  // One more file seen in the mirror before the session.
  void add_dest_file(const RORPath* mirror);
  // A file updated (both exist), new (only the source) or deleted (only the mirror).
  void add_changed(const RORPath* source, const RORPath* mirror);
  // One more increment file written.
  void add_increment(const RORPath& increment);
  void add_error();

 private:
  void add(Stat stat, std::int64_t amount);
};

// --- the process's session counter (one at most) ---------------------------------------

// Creates and activates the session counter, StartTime = start_time or else the session
// time (InternalError when there is neither, or when a counter is already active). While
// it is active, per-file errors counted in this process ("statistics.record_error") go to
// its Errors.
StatFileObj& init_statfileobj(std::optional<double> start_time = std::nullopt);
// The active counter, or null.
StatFileObj* get_active_statfileobj();
// Adds one error to the active counter, if any.
void record_error();
// Counts an increment written, if a counter is active.
void process_increment(const RORPath& increment);
// Sets EndTime and writes the statistics text titled "Session statistics" to the log file
// and to the standard output of the process that started the session. Nothing without an
// active counter.
void print_active_stats(double end_time);
// Sets EndTime, deactivates the counter and writes it to
// "session_statistics.{session time}.data" in the data directory (rbdir). An existing file
// of that name ends the session through the fatal path. Nothing without an active counter.
// Answers the number of errors the session counted (0 without an active counter).
std::int64_t write_active_statfileobj(double end_time);
// Deactivates the counter without writing it (a session that did not reach its end).
void discard_active_statfileobj();

// --- per-file statistics -----------------------------------------------------------------

enum class LineSeparator : std::uint8_t { newline, nul };

struct FileStatsFormat {
  Compression compression = Compression::gzip;
  LineSeparator separator = LineSeparator::newline;
  // compression and null_separator of the runtime settings.
  static FileStatsFormat from_settings();
};

class FileStats {
 public:
  // Opens "file_statistics.{time_string}.data" (".gz" added when compressed) in data_dir
  // (local) and writes the two heading lines. An existing file of that name ends the session
  // through the fatal path.
  static std::unique_ptr<FileStats> open(const RPath& data_dir, const std::string& time_string,
                                         FileStatsFormat format);
  // open() in the data directory (rbdir), with the session time and the settings' format.
  static std::unique_ptr<FileStats> init();

  ~FileStats();
  FileStats(const FileStats&) = delete;
  FileStats& operator=(const FileStats&) = delete;

  // Adds the line of one file. source or mirror (null: no such file) must be given; the
  // name is taken from the one that is. increment: the increment written, or null.
  void update(const RORPath* source, const RORPath* mirror, bool changed, const RORPath* increment);
  // Writes what is buffered and closes the file. Without it (a session that failed) the
  // file is closed with whatever was written so far.
  void close();

  // The path of the file being written.
  const std::string& path() const { return path_; }

 private:
  FileStats(std::unique_ptr<File> out, std::string path, char separator);
  void write_buffer();

  std::unique_ptr<File> out_;
  std::string path_;
  char separator_;
  std::string buffer_;
  int buffered_lines_ = 0;
};

}  // namespace vantrel::engine
