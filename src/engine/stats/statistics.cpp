/*
 * Keeps the figures of a session: counts them, formats them as text, parses them back and writes
 * them into the data directory. A StatsObj holds an optional number per statistic, and StatFileObj
 * adds the counting. One counter can be active at a time: init_statfileobj creates it, the
 * recording functions feed it and do nothing without it, and writing or discarding ends it.
 * FileStats is separate and writes a line per file through a buffer, so close() must be called for
 * the last lines to reach the file. File names need the session time and the data directory to be
 * set beforehand.
 */
#include "engine/stats/statistics.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "engine/core/log.h"
#include "engine/core/globals.h"
#include "engine/core/remote_ops.h"
#include "engine/core/time.h"
#include "engine/files/robust.h"
#include "engine/files/quoting.h"
#include "engine/utils/quoting.h"
#include "engine/utils/safe_text.h"

namespace vantrel::engine {

namespace {

// The order must follow the Stat enumeration, because stat_name uses the enumerator as a position
// and parse_stat_name turns the position back. The spellings are also the file format: changing
// one makes existing files unreadable.
constexpr std::array<std::string_view, STAT_COUNT> STAT_NAMES = {
    "Filename",       "StartTime",     "EndTime",           "ElapsedTime",       "Errors",
    "TotalDestinationSizeChange",      "SourceFiles",       "SourceFileSize",    "MirrorFiles",
    "MirrorFileSize", "NewFiles",      "NewFileSize",       "DeletedFiles",      "DeletedFileSize",
    "ChangedFiles",   "ChangedSourceSize", "ChangedMirrorSize", "IncrementFiles", "IncrementFileSize",
};

// The file group, in the order of the file lines.
constexpr std::array<Stat, 13> FILE_STATS = {
    Stat::SourceFiles,       Stat::SourceFileSize,    Stat::MirrorFiles,    Stat::MirrorFileSize,
    Stat::NewFiles,          Stat::NewFileSize,       Stat::DeletedFiles,   Stat::DeletedFileSize,
    Stat::ChangedFiles,      Stat::ChangedSourceSize, Stat::ChangedMirrorSize, Stat::IncrementFiles,
    Stat::IncrementFileSize,
};

// Selects the statistics measured in bytes, which get a readable size in parentheses. A new one
// missing here is still printed, but without that addition.
bool is_size_stat(Stat stat) {
  switch (stat) {
    case Stat::SourceFileSize:
    case Stat::MirrorFileSize:
    case Stat::NewFileSize:
    case Stat::DeletedFileSize:
    case Stat::ChangedSourceSize:
    case Stat::ChangedMirrorSize:
    case Stat::IncrementFileSize:
      return true;
    default:
      return false;
  }
}

// Whole numbers add exactly as long as they fit; past that, and with any fractional
// operand, the result is fractional.
StatValue add_values(const StatValue& a, const StatValue& b, int sign = 1) {
  const auto* ia = std::get_if<std::int64_t>(&a);
  const auto* ib = std::get_if<std::int64_t>(&b);
  if (ia && ib) {
    std::int64_t out = 0;
    // The built-in reports overflow instead of leaving it undefined. The largest 64-bit value plus
    // 1 therefore falls through to the fractional sum below, which is approximate but has the
    // right magnitude.
    const bool overflow =
        sign > 0 ? __builtin_add_overflow(*ia, *ib, &out) : __builtin_sub_overflow(*ia, *ib, &out);
    if (!overflow) return out;
  }
  return stat_to_double(a) + sign * stat_to_double(b);
}

// A fractional number in its shortest exact form, always with a fractional part ("10.5",
// "10.0").
std::string format_fraction(double value) {
  // Fixed notation can be long: the largest double has 309 digits before the point, and tiny ones
  // have over 300 zeros after it. Both fit into 400 characters.
  char buf[400];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, result.ptr);
  // 10.0 comes out of to_chars as "10" and is completed to "10.0". Infinity and NaN have no point
  // either, and are left as they are.
  if (out.find('.') == std::string::npos && std::isfinite(value)) out += ".0";
  return out;
}

// The form preserves the kind of number: "10" is read back by parse_number as a whole number and
// "10.0" as a fractional one.
std::string format_number(const StatValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  return format_fraction(std::get<double>(value));
}

std::string format_two_decimals(double value) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

// The value of a statistics line: a whole number when it is one (exact), else a finite
// fractional number; the reason when it is neither.
std::variant<StatValue, std::string> parse_number(std::string_view word) {
  std::string_view s = word;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // One sign has been removed by now. A second one is refused here because from_chars would itself
  // accept a minus, so "+-5" would pass as a number.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::string("value is not a number");
  const char* const first = s.data();
  const char* const last = s.data() + s.size();
  if (s.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t magnitude = 0;
    const auto result = std::from_chars(first, last, magnitude);
    // The negative range reaches one further: 9223372036854775808 is allowed after a minus, while
    // without it the limit is 9223372036854775807.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (result.ec != std::errc() || magnitude > limit) return std::string("value out of range");
    if (!negative) return StatValue(static_cast<std::int64_t>(magnitude));
    // At the negative limit the magnitude does not fit into a signed 64-bit number, so it cannot
    // be converted first and negated afterwards.
    return StatValue(magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude));
  }
  double value = 0;
  const auto result = std::from_chars(first, last, value);
  if (result.ec == std::errc::result_out_of_range) return std::string("value out of range");
  // from_chars stops at the first character it cannot use, so "10.5x" is caught by comparing the
  // end pointer. It also accepts "inf" and "nan", which the finiteness test rejects.
  if (result.ec != std::errc() || result.ptr != last || !std::isfinite(value))
    return std::string("value is not a number");
  return StatValue(negative ? -value : value);
}

// Carriage returns count as blank, so lines ending in CR LF parse like others. The newline is
// absent because the text has been split into lines before.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The words are views into the line and stay valid only as long as its text does. Runs of blanks
// yield no empty words.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// A data-directory file of the session must be new; finding one means the repository is
// not what this session believes it to be.
void check_new_data_file(const RPath& rp) {
  // Both callers run this right before they open the file for writing.
  if (make_file_dict(rp.path).exists())
    log_fatal("New increment path '" + rp.str() + "' shouldn't exist, something went really wrong.");
}

std::string session_time_string() {
  std::optional<std::string> time_string = getcurtimestr();
  if (!time_string) throw InternalError("The session time is not set");
  return *time_string;
}

RPath data_dir_rpath() {
  const std::optional<std::string>& rbdir = globals().rbdir;
  if (!rbdir) throw InternalError("The repository's data directory is not known");
  // The type is filled in by hand, so building the path does not look at the disk.
  AttributeDict dir;
  dir.type = FileType::dir;
  RPath rp(nullptr, *rbdir, {}, dir);
  return quoting::repository_quotes() ? rp.get_quoted() : rp;
}

// A static inside a function is created on first use and so does not depend on the initialization
// order of other files. The reference gives access to the owning pointer itself, which lets
// callers replace it or move it out.
std::unique_ptr<StatFileObj>& active_counter() {
  static std::unique_ptr<StatFileObj> counter;
  return counter;
}

// Undoes both steps of init_statfileobj, so that no error hook stays installed without a counter.
void deactivate() {
  active_counter().reset();
  set_error_counter(nullptr);
}

// A null pointer and a record of a missing file mean the same here: there is nothing to count.
bool counts(const RORPath* record) { return record != nullptr && record->data.exists(); }

// Directories, links and other special files contribute 0 bytes, as does a regular file without a
// recorded size.
std::int64_t regular_size(const RORPath& record) {
  return record.isreg() ? record.data.size.value_or(0) : 0;
}

}  // namespace

std::string_view stat_name(Stat stat) { return STAT_NAMES[static_cast<std::size_t>(stat)]; }

// Returns nothing for an unknown name, leaving the error to the caller: the text reader reports
// the line, from_value names the field.
std::optional<Stat> parse_stat_name(std::string_view name) {
  for (std::size_t i = 0; i < STAT_COUNT; ++i)
    if (STAT_NAMES[i] == name) return static_cast<Stat>(i);
  return std::nullopt;
}

// Whole numbers beyond 2 to the power of 53 may be rounded, which is why sums stay in integers for
// as long as they can.
double stat_to_double(const StatValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  return std::get<double>(value);
}

std::string get_byte_summary_string(const StatValue& byte_count) {
  struct Unit {
    double bytes;
    const char* name;
  };
  static constexpr Unit UNITS[] = {
      {1099511627776.0, "TB"}, {1073741824.0, "GB"}, {1048576.0, "MB"}, {1024.0, "KB"}};
  const double count = stat_to_double(byte_count);
  // The sign is taken off first so that negative changes pick their unit like positive ones: -2048
  // gives "-2.00 KB".
  const std::string sign = count < 0 ? "-" : "";
  const double magnitude = std::fabs(count);
  for (const Unit& unit : UNITS) {
    // The units run from large to small, so the first one not above the magnitude is used. 1023
    // passes all of them and is printed as bytes.
    if (magnitude < unit.bytes) continue;
    const double quotient = magnitude / unit.bytes;
    // Aims at three significant digits: 1536 bytes give "1.50 KB", 15360 give "15.0 KB" and 153600
    // give "150 KB".
    const int precision = quotient >= 100 ? 0 : quotient >= 10 ? 1 : 2;
    char buf[400];
    std::snprintf(buf, sizeof buf, "%s%.*f %s", sign.c_str(), precision, quotient, unit.name);
    return buf;
  }
  // Below one KB: whole bytes (averages are rounded).
  const long long whole = std::llround(magnitude);
  if (whole == 1) return sign + "1 byte";
  return sign + std::to_string(whole) + " bytes";
}

// ---------------------------------------------------------------------------------------
// StatsObj

std::optional<StatValue> StatsObj::get_total_dest_size_change() const {
  const auto& added_new = get_stat(Stat::NewFileSize);
  const auto& changed_source = get_stat(Stat::ChangedSourceSize);
  const auto& increments = get_stat(Stat::IncrementFileSize);
  const auto& deleted = get_stat(Stat::DeletedFileSize);
  const auto& changed_mirror = get_stat(Stat::ChangedMirrorSize);
  // One unknown part makes the total unknown; a missing value is not taken as zero.
  if (!added_new || !changed_source || !increments || !deleted || !changed_mirror) return std::nullopt;
  // Adds what the session stored and subtracts what it removed or replaced. With 100 new, 50
  // changed source, 10 increment, 30 deleted and 40 changed mirror bytes, the total is 100 + 50 +
  // 10 - 30 - 40 = 90.
  StatValue total = add_values(*added_new, *changed_source);
  total = add_values(total, *increments);
  total = add_values(total, *deleted, -1);
  return add_values(total, *changed_mirror, -1);
}

std::string StatsObj::get_stats_string() const {
  std::string out;
  for (Stat stat : {Stat::StartTime, Stat::EndTime}) {
    if (const auto& value = get_stat(stat)) {
      const double t = stat_to_double(*value);
      out += std::string(stat_name(stat)) + " " + format_two_decimals(t) + " (" + timetopretty(t) + ")\n";
    }
  }
  std::optional<double> elapsed;
  const auto& stored_elapsed = get_stat(Stat::ElapsedTime);
  // A stored, non-zero duration is preferred. Otherwise both times are needed for the line:
  // without a stored value the difference is used, so 100 and 160 give 60, while a stored zero is
  // printed as zero.
  if (stored_elapsed && stat_to_double(*stored_elapsed) != 0) {
    elapsed = stat_to_double(*stored_elapsed);
  } else if (get_stat(Stat::StartTime) && get_stat(Stat::EndTime)) {
    elapsed = stored_elapsed ? stat_to_double(*stored_elapsed)
                             : stat_to_double(*get_stat(Stat::EndTime)) - stat_to_double(*get_stat(Stat::StartTime));
  }
  if (elapsed) out += "ElapsedTime " + format_two_decimals(*elapsed) + " (" + inttopretty(*elapsed) + ")\n";

  for (Stat stat : FILE_STATS) {
    const auto& value = get_stat(stat);
    if (!value) continue;
    out += std::string(stat_name(stat)) + " " + format_number(*value);
    if (is_size_stat(stat)) out += " (" + get_byte_summary_string(*value) + ")";
    out += "\n";
  }
  // Recomputed from its parts on each call; a value stored under this name, for example from a
  // file that was read, is not used.
  if (const auto total = get_total_dest_size_change())
    out += "TotalDestinationSizeChange " + format_number(*total) + " (" + get_byte_summary_string(*total) + ")\n";
  if (const auto& errors = get_stat(Stat::Errors)) {
    // A whole number; the fraction of an average is dropped.
    std::string text;
    if (const auto* i = std::get_if<std::int64_t>(&*errors)) {
      text = std::to_string(*i);
    } else {
      text = format_fraction(std::trunc(std::get<double>(*errors)));
      text.erase(text.find('.'));
      // An average between -1 and 0 truncates to negative zero, whose sign would otherwise show up
      // in the text.
      if (text == "-0") text = "0";
    }
    out += "Errors " + text + "\n";
  }
  return out;
}

std::string StatsObj::get_stats_logstring(std::string_view title) const {
  const std::string header = "--------------[ " + std::string(title) + " ]--------------";
  return header + "\n" + get_stats_string() + std::string(header.size(), '-') + "\n";
}

// Writes the bare lines, which read_stats_from_string can parse again. The framed text of
// get_stats_logstring cannot be, because its header would count as an unknown name.
void StatsObj::write_stats_to_rp(const RPath& rp) const {
  auto out = rp.open("xb");
  out->write(get_stats_string());
  out->close();
}

StatsObj StatsObj::read_stats_from_rp(RPath& rp) {
  const std::string text = rp.get_bytes();
  return read_stats_from_string(text, rp.path);
}

StatsObj StatsObj::read_stats_from_string(std::string_view text, std::string_view file_name) {
  StatsObj record;
  std::size_t line_number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // The last line may lack its newline; pos then moves past the end of the text, and that
    // finishes the loop.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_number;
    const std::vector<std::string_view> words = split_words(line);
    if (words.empty()) continue;  // empty (or blank) lines carry nothing

    std::string reason;
    // Only the first two words of a line matter. The readable form in parentheses after the value
    // is ignored, so it can change without breaking the reader.
    std::optional<Stat> stat = parse_stat_name(words[0]);
    if (!stat) {
      reason = "unknown name";
    } else if (words.size() < 2) {
      reason = "no value";
    } else {
      auto number = parse_number(words[1]);
      if (const auto* value = std::get_if<StatValue>(&number)) {
        record.set_stat(*stat, *value);
        continue;
      }
      reason = std::get<std::string>(number);
    }
    // Reached only with a reason set, as a line that parsed has continued the loop. One bad line
    // rejects the whole record.
    throw StatsException("Bad line '" + utils::to_str(line) + "' (line " + std::to_string(line_number) + " of '" +
                         utils::to_str(file_name) + "': " + reason + ")");
  }
  return record;
}

StatsObj& StatsObj::set_to_average(const std::vector<StatsObj>& records) {
  if (records.empty()) throw ValueTypeError("An average needs at least one statistics record");
  const double count = static_cast<double>(records.size());
  for (std::size_t i = 0; i < STAT_COUNT; ++i) {
    // Whole numbers are summed exactly (128 bits), so only the final division rounds.
    __int128 whole_sum = 0;
    double fractional_sum = 0;
    bool present = true;
    for (const StatsObj& record : records) {
      const auto& value = record.values_[i];
      // A statistic missing from any one record is left out of the average, since the others alone
      // would not stand for all records.
      if (!value) {
        present = false;
        break;
      }
      if (const auto* whole = std::get_if<std::int64_t>(&*value)) whole_sum += *whole;
      else fractional_sum += std::get<double>(*value);
    }
    if (!present) {
      values_[i].reset();
      continue;
    }
    // Dividing in integers first keeps large sums exact. For 10, 10 and 12 the sum is 32, which
    // gives 10 with remainder 2, and so 10 + 2/3. The remainder has the sign of the sum, so
    // negative totals work too.
    const auto quotient = static_cast<double>(whole_sum / static_cast<__int128>(records.size()));
    const double remainder = static_cast<double>(whole_sum % static_cast<__int128>(records.size()));
    values_[i] = quotient + remainder / count + fractional_sum / count;
  }
  // An average of start or end times has no meaning. ElapsedTime stays, and without the two times
  // it is the only source for the elapsed line.
  set_stat(Stat::StartTime, std::nullopt);
  set_stat(Stat::EndTime, std::nullopt);
  return *this;
}

// Absent statistics are left out, and the whole or fractional kind of each value is kept, so
// from_value can restore the same record.
Value StatsObj::to_value() const {
  Record record{"StatsObj", {}};
  for (std::size_t i = 0; i < STAT_COUNT; ++i) {
    if (!values_[i]) continue;
    Value v = std::holds_alternative<std::int64_t>(*values_[i]) ? Value(std::get<std::int64_t>(*values_[i]))
                                                                 : Value(std::get<double>(*values_[i]));
    record.fields.emplace_back(std::string(STAT_NAMES[i]), std::move(v));
  }
  return Value(std::move(record));
}

StatsObj StatsObj::from_value(const Value& value) {
  // The tag is read only after the value is known to be a record. Fields set to none are accepted
  // further down and stay absent, while unknown names are refused.
  if (!value.is<Record>() || value.get<Record>().tag != "StatsObj")
    throw ValueTypeError("Expected a StatsObj record, got " + value.display());
  StatsObj out;
  for (const auto& [name, field] : value.get<Record>().fields) {
    const std::optional<Stat> stat = parse_stat_name(name);
    if (!stat) throw ValueTypeError("Unknown statistics name '" + name + "'");
    if (field.is<std::int64_t>()) out.set_stat(*stat, field.get<std::int64_t>());
    else if (field.is<double>()) out.set_stat(*stat, field.get<double>());
    else if (!field.is_none()) throw ValueTypeError("Statistics value " + name + " is not a number: " + field.display());
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// StatFileObj

StatFileObj::StatFileObj(double start_time) {
  // The counters start at zero and not as absent, so an idle session still prints all its lines
  // and the total can be computed. The end time stays absent until the session is printed or
  // written.
  set_stat(Stat::StartTime, start_time);
  set_stat(Stat::Errors, std::int64_t{0});
  for (Stat stat : FILE_STATS) set_stat(stat, std::int64_t{0});
}

void StatFileObj::add(Stat stat, std::int64_t amount) {
  auto& slot = values_[static_cast<std::size_t>(stat)];
  // An absent value counts as 0. Going through add_values means that a sum too large for 64 bits
  // turns fractional and does not wrap around.
  slot = add_values(slot.value_or(std::int64_t{0}), amount);
}

void StatFileObj::add_source_file(const RORPath* source) {
  if (!counts(source)) return;
  add(Stat::SourceFiles, 1);
  if (source->isreg()) add(Stat::SourceFileSize, regular_size(*source));
}

void StatFileObj::add_dest_file(const RORPath* mirror) {
  if (!counts(mirror)) return;
  add(Stat::MirrorFiles, 1);
  if (mirror->isreg()) add(Stat::MirrorFileSize, regular_size(*mirror));
}

// Which sides exist decides the group: both mean changed, the source alone new, the mirror alone
// deleted, and neither counts nothing. A file going from 200 to 300 bytes adds 300 to the changed
// source size and 200 to the changed mirror size, which is 100 in the total.
void StatFileObj::add_changed(const RORPath* source, const RORPath* mirror) {
  if (counts(source) && counts(mirror)) {
    add(Stat::ChangedFiles, 1);
    add(Stat::ChangedSourceSize, regular_size(*source));
    add(Stat::ChangedMirrorSize, regular_size(*mirror));
  } else if (counts(source)) {
    add(Stat::NewFiles, 1);
    add(Stat::NewFileSize, regular_size(*source));
  } else if (counts(mirror)) {
    add(Stat::DeletedFiles, 1);
    add(Stat::DeletedFileSize, regular_size(*mirror));
  }
}

void StatFileObj::add_increment(const RORPath& increment) {
  if (!increment.data.exists()) return;
  add(Stat::IncrementFiles, 1);
  add(Stat::IncrementFileSize, regular_size(increment));
}

void StatFileObj::add_error() { add(Stat::Errors, 1); }

// ---------------------------------------------------------------------------------------
// The active counter

StatFileObj& init_statfileobj(std::optional<double> start_time) {
  // All checks come before the counter is stored, so a failed call leaves nothing active behind.
  if (active_counter()) throw InternalError("A session statistics counter is already active");
  if (!start_time) start_time = getcurtime();
  if (!start_time) throw InternalError("The session time is not set");
  active_counter() = std::make_unique<StatFileObj>(*start_time);
  // The hook looks up the active counter on each call and holds no pointer to it, so it cannot
  // reach a counter that is gone.
  set_error_counter([] { record_error(); });
  return *active_counter();
}

StatFileObj* get_active_statfileobj() { return active_counter().get(); }

void record_error() {
  if (StatFileObj* counter = get_active_statfileobj()) counter->add_error();
}

void process_increment(const RORPath& increment) {
  if (StatFileObj* counter = get_active_statfileobj()) counter->add_increment(increment);
}

void print_active_stats(double end_time) {
  StatFileObj* counter = get_active_statfileobj();
  if (!counter) return;
  // Setting the end time also makes the elapsed line appear. The counter stays active, and writing
  // it later sets the end time again.
  counter->set_stat(Stat::EndTime, end_time);
  const std::string text = counter->get_stats_logstring("Session statistics");
  Log.log_to_file(text, log_level::INFO);
  const Globals& g = globals();
  // With a client on another connection the text has to go to that side's standard output;
  // printing here would show it on the wrong end.
  if (g.client_conn && g.client_conn != g.local_connection) {
    g.client_conn->call("sys.stdout.write", {Value(text)});
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
}

std::int64_t write_active_statfileobj(double end_time) {
  // The counter is taken out and deactivated before anything can fail. If the check or the write
  // throws, a new counter can still be started, and errors from here on are not added to this one.
  std::unique_ptr<StatFileObj> counter = std::move(active_counter());
  deactivate();
  if (!counter) return 0;
  counter->set_stat(Stat::EndTime, end_time);
  const RPath rp = data_dir_rpath().append("session_statistics." + session_time_string() + ".data");
  check_new_data_file(rp);
  counter->write_stats_to_rp(rp);
  const auto& errors = counter->get_stat(Stat::Errors);
  // The number of errors is the result, and 0 also stands for a call without an active counter.
  return errors ? static_cast<std::int64_t>(stat_to_double(*errors)) : 0;
}

void discard_active_statfileobj() { deactivate(); }

// ---------------------------------------------------------------------------------------
// FileStats

FileStatsFormat FileStatsFormat::from_settings() {
  const Globals& g = globals();
  return {.compression = compression_of(g.compression != 0),
          .separator = g.null_separator.value_or(false) ? LineSeparator::nul : LineSeparator::newline};
}

std::unique_ptr<FileStats> FileStats::open(const RPath& data_dir, const std::string& time_string,
                                           FileStatsFormat format) {
  std::string name = "file_statistics." + time_string + ".data";
  if (format.compression == Compression::gzip) name += ".gz";
  const RPath rp = data_dir.append(name);
  check_new_data_file(rp);
  std::unique_ptr<FileStats> stats(
      new FileStats(rp.open("xb", format.compression), rp.path, format.separator == LineSeparator::nul ? '\0' : '\n'));
  const char sep = stats->separator_;
  // The header lines end with the same separator as the data, so a reader can split the whole file
  // in one way. They go straight to the file and do not count toward the buffered lines.
  stats->out_->write(std::string("# Format of each line in file statistics file:") + sep +
                     "# Filename Changed SourceSize MirrorSize IncrementSize" + sep);
  return stats;
}

std::unique_ptr<FileStats> FileStats::init() {
  // Throws when the data directory or the session time is not set yet, before any file is created.
  return open(data_dir_rpath(), session_time_string(), FileStatsFormat::from_settings());
}

FileStats::FileStats(std::unique_ptr<File> out, std::string path, char separator)
    : out_(std::move(out)), path_(std::move(path)), separator_(separator) {}

// Last resort for an object that was not closed: it closes the file but does not write the lines
// still in the buffer. Errors are logged because an exception leaving a destructor would end the
// program.
FileStats::~FileStats() {
  if (!out_) return;
  try {
    out_->close();
  } catch (const std::exception& e) {
    Log("Closing the file statistics failed: " + std::string(e.what()), log_level::WARNING);
  }
}

namespace {
void append_size(std::string& line, const RORPath* record) {
  line += ' ';
  // "NA" means that there is no such file, while an existing directory or link shows 0.
  if (!counts(record)) line += "NA";
  else line += std::to_string(regular_size(*record));
}
}  // namespace

void FileStats::update(const RORPath* source, const RORPath* mirror, bool changed, const RORPath* increment) {
  if (!out_) throw InternalError("File statistics updated after closing");
  // The source names the line if there is a record for it, even one of a missing file; otherwise
  // the mirror does. For a changed file of 300 bytes, formerly 200 and without an increment, the
  // fields after the name are "1 300 200 NA".
  const RORPath* named = source ? source : mirror;
  if (!named) throw InternalError("A file statistics line needs a source or a mirror record");
  buffer_ += utils::quote_path(named->get_indexpath());
  buffer_ += changed ? " 1" : " 0";
  append_size(buffer_, source);
  append_size(buffer_, mirror);
  append_size(buffer_, increment);
  buffer_ += separator_;
  // Collects 100 lines per write, which saves calls to a file that may be compressed.
  if (++buffered_lines_ >= 100) write_buffer();
}

void FileStats::write_buffer() {
  if (!buffer_.empty()) out_->write(buffer_);
  // Cleared only after the write has returned, so a write that throws leaves the lines in the
  // buffer.
  buffer_.clear();
  buffered_lines_ = 0;
}

void FileStats::close() {
  if (!out_) return;
  write_buffer();
  // The file is moved out before it is closed. If closing throws, the object already counts as
  // closed, so the destructor does not try again and a further close() does nothing.
  std::unique_ptr<File> out = std::move(out_);
  out->close();
}

}  // namespace vantrel::engine
