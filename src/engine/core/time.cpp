/*
 * Converts between seconds since the epoch and several text forms, and keeps the session's current
 * and previous time. genstrtotime() offers an expression to one parser after another; a parser
 * answers nothing to pass it on and throws when the form is recognised but the value is unusable.
 * From API 201 the current time lives in Globals; below that, each process holds it in its own
 * LocalClock, set through a remote operation. The previous time is in LocalClock at either
 * version, and setprevtime_compat200() needs the current time to be set first.
 */
#include "engine/core/time.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>

#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/remote_ops.h"

namespace vantrel::engine {

namespace {

constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// False for an empty string, so callers need no separate check that a number is there.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Decimal digits only, no sign; nothing when empty, not digits or too large.
std::optional<std::int64_t> parse_digits(std::string_view s) {
  // Eighteen digits stay below 10^18, which fits in 64 bits, so the loop cannot overflow.
  if (!all_digits(s) || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Rounds toward minus infinity where plain division rounds toward zero: floor_div(-210, 60) is -4,
// not -3. The remainder a - b * q is then never negative for a positive b.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Drops the fraction toward zero, so -1.5 becomes -1. The caller makes sure that t fits in time_t.
std::time_t whole_seconds(double t) { return static_cast<std::time_t>(std::trunc(t)); }

double clock_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// This process's session clock at API 200.
struct LocalClock {
  std::optional<std::int64_t> curtime;
  std::optional<std::string> curtimestr;
  // Read by getprevtime() and getprevtimestr() whatever the API version, unlike the two fields
  // above.
  std::optional<std::int64_t> prevtime;
  std::optional<std::string> prevtimestr;
};

LocalClock& local_clock() {
  static LocalClock clock;
  return clock;
}

// Holds an empty function until set_session_times_provider() is called; the "B" expressions test
// for that before calling it.
std::function<std::vector<std::int64_t>()>& session_times_provider() {
  static std::function<std::vector<std::int64_t>()> provider;
  return provider;
}

// Sum of an interval such as "3D64s": one or more groups of digits and a unit letter, at
// least 2 characters in all. An interval too long to count in seconds is a bad time string.
std::optional<std::int64_t> interval_seconds(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  // "3D64s" adds 3 * 86400 and 64 to give 259264. Groups may repeat or come in any order, since
  // each is simply added.
  std::int64_t total = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    // A group without digits, or digits without a unit at the end, means that this is no interval,
    // and another parser may still accept the text.
    if (j == i || j >= s.size()) return std::nullopt;
    const auto n = parse_digits(s.substr(i, j - i));
    const std::int64_t unit = interval_unit_seconds(s[j]);
    if (!n || unit == 0) return std::nullopt;
    std::int64_t secs = 0;
    if (__builtin_mul_overflow(*n, unit, &secs) || __builtin_add_overflow(total, secs, &total))
      throw TimeException(bad_time_string_message(s));
    i = j + 1;
  }
  return total;
}

// Offset east of UTC, in seconds, of the local zone at instant t.
std::int64_t utc_offset(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

// Seconds of a time string without zone designator, read as local time with the offset in
// force at that time (not the offset of today); nothing when it is not a valid one.
std::optional<std::int64_t> zoneless_to_time(const std::string& zoneless) {
  // Only a 19-character string gets past this: in a shorter one the Z falls into the seconds
  // field, and in a longer one the designator is no longer a plain "Z".
  const auto as_utc = stringtotime(zoneless + "Z");
  if (!as_utc) return std::nullopt;
  // The offset at the UTC reading is a first guess; the offset at the guess settles it
  // (they differ only within hours of a change of offset).
  std::time_t guess = static_cast<std::time_t>(*as_utc - utc_offset(static_cast<std::time_t>(*as_utc)));
  guess = static_cast<std::time_t>(*as_utc - utc_offset(guess));
  // In a zone two hours east of UTC, 12:00:00 gives the guess 10:00 UTC, hence the designator
  // +02:00 and the result 10:00 UTC.
  return stringtotime(zoneless + time_zone_designator(guess, false));
}

// True when t has a time string: a year from 1 to 9999 in the local zone.
bool has_time_string(double t) {
  // Written as a negated comparison so that NaN fails too. It must come before whole_seconds(), as
  // converting a double that time_t cannot hold is undefined.
  if (!(std::fabs(t) < 1e15)) return false;
  const std::time_t secs = whole_seconds(t);
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) return false;
  const long long year = tm.tm_year + 1900LL;
  return year >= 1 && year <= 9999;
}

// Parses a date by the rules of genstrtotime, as local midnight of that date; throws
// TimeException when the date fails its range checks.
std::optional<double> date_to_time(std::string_view expr) {
  static const std::regex ymd(R"(([0-9]{4})[-/]([0-9]{1,2})[-/]([0-9]{1,2}))");
  static const std::regex mdy(R"(([0-9]{1,2})[-/]([0-9]{1,2})[-/]([0-9]{4}))");
  const std::string s(expr);
  std::smatch m;
  std::string year, month, day;
  // The place of the four-digit group tells the two orders apart, so no date matches both.
  // 2/4/1997 is 4 February 1997.
  if (std::regex_match(s, m, ymd)) {
    year = m[1], month = m[2], day = m[3];
  } else if (std::regex_match(s, m, mdy)) {
    month = m[1], day = m[2], year = m[3];
  } else {
    return std::nullopt;
  }
  // Brings the string to the exact 19 characters that zoneless_to_time() needs: 2/4/1997 becomes
  // 1997-02-04T00:00:00.
  auto pad = [](const std::string& v) { return v.size() < 2 ? "0" + v : v; };
  const auto t = zoneless_to_time(year + "-" + pad(month) + "-" + pad(day) + "T00:00:00");
  if (!t) throw TimeException(bad_time_string_message(expr));
  return static_cast<double>(*t);
}

template <typename F>
void on_every_connection(F&& local_call, const std::string& op, const std::vector<Value>& args) {
  // local_call and op with args must describe the same change, as each process gets one or the
  // other. Once there are connections, this process is changed only if local_connection is among
  // them.
  Globals& g = globals();
  if (g.connections.empty()) {
    local_call();
    return;
  }
  for (const auto& conn : g.connections) {
    if (conn == g.local_connection) local_call();
    else call_remote(*conn, op, args);
  }
}

}  // namespace

std::int64_t interval_unit_seconds(char unit) {
  // Case matters: m is a minute and M a month. Months count as 30 days and years as 365, whatever
  // the calendar says. The 0 for an unknown letter makes interval_seconds() reject the text.
  switch (unit) {
    case 's': return 1;
    case 'm': return 60;
    case 'h': return 3600;
    case 'D': return 86400;
    case 'W': return 604800;
    case 'M': return 2592000;
    case 'Y': return 31536000;
    default: return 0;
  }
}

std::string time_zone_designator(std::time_t t, bool compatible) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  const std::int64_t m = floor_div(tm.tm_gmtoff, 60);
  if (m == 0) return "Z";
  // The hours are floored and the minutes count forward from them, so r is 0 to 59 and needs no
  // sign. An offset of -210 minutes gives q = -4 and r = 30, written "-04:30"; stringtotime()
  // applies the same rule in reverse.
  const std::int64_t q = floor_div(m, 60);
  const std::int64_t r = m - 60 * q;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02lld%c%02lld", m > 0 ? '+' : '-', static_cast<long long>(q < 0 ? -q : q),
                compatible ? '-' : ':', static_cast<long long>(r));
  return buf;
}

std::string timetostring(double t) { return timetostring(t, globals().use_compatible_timestamps != 0); }

std::string timetostring(double t, bool compatible) {
  const std::time_t secs = whole_seconds(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  // The compatible form has dashes in place of colons, in the time here and in the designator. The
  // designator is computed for this same instant, so it follows changes of offset.
  std::strftime(buf, sizeof buf, compatible ? "%Y-%m-%dT%H-%M-%S" : "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf) + time_zone_designator(secs, compatible);
}

std::string timetobytes(double t) { return timetostring(t); }

std::optional<std::int64_t> stringtotime(std::string_view s) {
  // Colons and dashes both separate fields, so 04:22:01 and 04-22-01 read alike. The designator
  // starts at character 19 and is kept out of the split, since its sign is also a dash.
  const std::string_view head = s.substr(0, 19);
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  // Runs one step past the end so that the last field, which no separator follows, is stored as
  // well.
  for (std::size_t i = 0; i <= head.size(); ++i) {
    if (i == head.size() || head[i] == 'T' || head[i] == ':' || head[i] == '-') {
      fields.push_back(head.substr(start, i - start));
      start = i + 1;
    }
  }
  if (fields.size() != 6) return std::nullopt;
  std::int64_t v[6];
  for (int i = 0; i < 6; ++i) {
    const auto n = parse_digits(fields[static_cast<std::size_t>(i)]);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  const auto [year, month, day, hour, minute, second] = v;
  // Every year the four digits of the format can name.
  if (!(1 <= year && year <= 9999 && 1 <= month && month <= 12 && 1 <= day && day <= 31 && hour <= 23 &&
        minute <= 59 && second <= 61))
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month - 1);
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  tm.tm_sec = static_cast<int>(second);
  // Reads the fields as UTC, independent of the local zone. A second of 60 or 61 passes the check
  // above and is carried into the next minute.
  const std::int64_t utc = ::timegm(&tm);

  const std::string_view tzd = s.size() > 19 ? s.substr(19) : std::string_view();
  std::int64_t correction = 0;
  if (tzd == "Z") {
    correction = 0;
  } else {
    if (tzd.size() != 6 || (tzd[0] != '+' && tzd[0] != '-') || (tzd[3] != ':' && tzd[3] != '-')) return std::nullopt;
    const auto h = parse_digits(tzd.substr(1, 2));
    const auto m = parse_digits(tzd.substr(4, 2));
    // Offsets in use on Earth lie within 14 hours of UTC.
    if (!h || !m || *m > 59 || *h * 60 + *m > 14 * 60) return std::nullopt;
    const std::int64_t hours = tzd[0] == '-' ? -*h : *h;
    // Only the hours carry the sign. For "-07:00" this is -60 * (60 * -7 + 0) = 25200, so
    // 04:22:01-07:00 is 11:22:01 UTC.
    correction = -60 * (60 * hours + *m);
  }
  return utc + correction;
}

std::optional<std::int64_t> bytestotime(std::string_view bytes) {
  // Bytes outside ASCII cannot be part of a time string and are refused before parsing.
  for (unsigned char c : bytes)
    if (c >= 0x80) return std::nullopt;
  return stringtotime(bytes);
}

std::string timetopretty(double t) {
  const std::time_t secs = whole_seconds(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  // The names come from the fixed English tables, not the process's locale, and %2d pads the day
  // with a space, which gives the 24-character layout that prettytotime() expects for a four-digit
  // year.
  std::snprintf(buf, sizeof buf, "%s %s %2d %02d:%02d:%02d %d", WEEKDAYS[tm.tm_wday], MONTHS[tm.tm_mon], tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return buf;
}

std::optional<std::int64_t> prettytotime(std::string_view text) {
  // "Www Mmm dd hh:mm:ss yyyy", the day space-padded (or zero-padded).
  if (text.size() != 24 || text[3] != ' ' || text[7] != ' ' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':' || text[19] != ' ')
    return std::nullopt;
  bool weekday_ok = false;
  // The weekday only has to be one of the known names; it is not compared with the date.
  for (const char* w : WEEKDAYS) weekday_ok = weekday_ok || text.substr(0, 3) == w;
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (text.substr(4, 3) == MONTHS[i]) month = i;
  if (!weekday_ok || month < 0) return std::nullopt;
  std::string_view day_text = text.substr(8, 2);
  // A padded day such as " 5" must lose its space, because parse_digits() takes digits only.
  if (day_text[0] == ' ') day_text.remove_prefix(1);
  const auto day = parse_digits(day_text);
  const auto hour = parse_digits(text.substr(11, 2));
  const auto minute = parse_digits(text.substr(14, 2));
  const auto second = parse_digits(text.substr(17, 2));
  const auto year = parse_digits(text.substr(20, 4));
  if (!day || !hour || !minute || !second || !year) return std::nullopt;
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 61) return std::nullopt;
  std::tm tm{};
  tm.tm_year = static_cast<int>(*year - 1900);
  tm.tm_mon = month;
  tm.tm_mday = static_cast<int>(*day);
  tm.tm_hour = static_cast<int>(*hour);
  tm.tm_min = static_cast<int>(*minute);
  tm.tm_sec = static_cast<int>(*second);
  // The text does not say whether daylight saving applies, so mktime() works it out for the local
  // zone.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

namespace {

std::string count(std::int64_t n, const char* unit) {
  return n == 1 ? std::string("1 ") + unit : std::to_string(n) + " " + unit + "s";
}

}  // namespace

std::string inttopretty(std::int64_t seconds) {
  // Hours are floored, so minutes and seconds are never negative: 3661 gives "1 hour 1 minute 1
  // second", and -1 gives "-1 hours 59 minutes 59 seconds".
  const std::int64_t hours = floor_div(seconds, 3600);
  const std::int64_t rem = seconds - hours * 3600;
  const std::int64_t minutes = rem / 60;
  const std::int64_t secs = rem - minutes * 60;
  std::vector<std::string> parts;
  if (hours) parts.push_back(count(hours, "hour"));
  if (minutes) parts.push_back(count(minutes, "minute"));
  // Zero seconds are named only when nothing else is: 3600 is "1 hour", but 0 is "0 seconds".
  if (secs == 1) parts.push_back("1 second");
  else if (secs > 1 || parts.empty()) parts.push_back(std::to_string(secs) + " seconds");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

std::string inttopretty(double seconds) {
  const double hours = std::floor(seconds / 3600);
  const double rem = seconds - hours * 3600;
  const double minutes = std::floor(rem / 60);
  const double secs = rem - minutes * 60;
  std::vector<std::string> parts;
  if (hours != 0) parts.push_back(count(static_cast<std::int64_t>(hours), "hour"));
  if (minutes != 0) parts.push_back(count(static_cast<std::int64_t>(minutes), "minute"));
  // Seconds below 1 are shown only when there is no larger part: 0.5 gives "0.50 seconds", while
  // 60.5 gives "1 minute".
  if (secs == 1) {
    parts.push_back("1 second");
  } else if (secs > 1 || parts.empty()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f seconds", secs);
    parts.push_back(buf);
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

std::string bad_time_string_message(std::string_view expr) {
  return "Bad time string \"" + std::string(expr) +
         "\"\n"
         "\n"
         "The acceptable time strings are intervals (like \"3D64s\"), w3-datetime\n"
         "strings, like \"2002-04-26T04:22:01-07:00\" (strings like\n"
         "\"2002-04-26T04:22:01\" are also acceptable - tarnwick will use the\n"
         "current time zone), or ordinary dates like 2/4/1997 or 2001-04-23\n"
         "(various combinations are acceptable, but the month always precedes\n"
         "the day).";
}

void set_session_times_provider(std::function<std::vector<std::int64_t>()> provider) {
  session_times_provider() = std::move(provider);
}

namespace {

double resolve_time_expression(std::string_view expr, std::optional<double> ref_time,
                               const std::optional<std::vector<std::int64_t>>& session_times) {
  // The reference is the caller's time, else the session's current time, else the system clock. It
  // matters only for "now" and for intervals.
  const double ref = ref_time ? *ref_time : getcurtime().value_or(clock_now());
  if (expr == "now") return ref;
  // A bare number is seconds since the epoch. One of more than 18 digits is an error at once,
  // without trying the other forms.
  if (all_digits(expr)) {
    if (const auto n = parse_digits(expr)) return static_cast<double>(*n);
    throw TimeException(bad_time_string_message(expr));
  }
  if (const auto t = stringtotime(expr)) return static_cast<double>(*t);
  if (const auto t = zoneless_to_time(std::string(expr))) return static_cast<double>(*t);
  if (expr.size() >= 2 && expr.back() == 'B' && all_digits(expr.substr(0, expr.size() - 1))) {
    std::vector<std::int64_t> times;
    // A list given by the caller wins over the provider, even when it is empty.
    if (session_times) times = *session_times;
    else if (session_times_provider()) times = session_times_provider()();
    // The same session may be listed under two names (canonical and compatible time string).
    std::sort(times.begin(), times.end());
    // unique() removes only neighbouring duplicates, so it relies on the sort; a duplicate left in
    // would shift the count of sessions.
    times.erase(std::unique(times.begin(), times.end()), times.end());
    if (times.empty()) throw TimeException(bad_time_string_message(expr));
    const auto n = parse_digits(expr.substr(0, expr.size() - 1));
    // Counts back from the newest session: with three sessions, 0B is the third and 2B the first.
    // A count beyond the list, such as 5B, also answers the first.
    if (!n || *n >= static_cast<std::int64_t>(times.size())) return static_cast<double>(times.front());
    return static_cast<double>(times[times.size() - 1 - static_cast<std::size_t>(*n)]);
  }
  if (const auto t = prettytotime(expr)) return static_cast<double>(*t);
  // Intervals reach back from the reference: "3D64s" at 1000000 gives 740736.
  if (const auto secs = interval_seconds(expr)) return ref - static_cast<double>(*secs);
  if (const auto t = date_to_time(expr)) return *t;
  throw TimeException(bad_time_string_message(expr));
}

}  // namespace

double genstrtotime(std::string_view expr, std::optional<double> ref_time,
                    const std::optional<std::vector<std::int64_t>>& session_times) {
  const double t = resolve_time_expression(expr, ref_time, session_times);
  // A time without a time string (a huge interval or count of seconds) would be misread by
  // every use that follows, such as removing the increments older than it.
  if (!has_time_string(t)) throw TimeException(bad_time_string_message(expr));
  return t;
}

// --- the session clock -----------------------------------------------------------------------

void set_current_time(std::optional<double> ref_time) {
  const double t = ref_time ? *ref_time : clock_now();
  Globals& g = globals();
  if (g.get_api_version() < 201) {
    // The remote operation takes an integer and its unpacking rejects a double, so the fraction is
    // dropped before sending.
    const auto whole = static_cast<std::int64_t>(std::trunc(t));
    on_every_connection([&] { setcurtime_local(whole); }, "Time.setcurtime_local", {Value(whole)});
    return;
  }
  // Whole times are stored as integers, others as doubles. Below 9e15 a double holds every whole
  // number exactly, so the cast loses nothing.
  const bool whole = std::trunc(t) == t && std::fabs(t) < 9e15;
  g.set_all("current_time", whole ? Value(static_cast<std::int64_t>(t)) : Value(t));
  g.set_all("current_time_string", Value(timetostring(t)));
}

void setcurtime_local(std::int64_t t) {
  local_clock().curtime = t;
  // Each process formats the text itself here, with its own zone and timestamp setting;
  // setprevtime_local() is handed finished text instead.
  local_clock().curtimestr = timetostring(static_cast<double>(t));
}

std::optional<double> getcurtime() {
  // Must use the same version boundary as set_current_time(), or the time would be read from a
  // place where it was not stored.
  if (globals().get_api_version() >= 201) return globals().current_time;
  if (!local_clock().curtime) return std::nullopt;
  return static_cast<double>(*local_clock().curtime);
}

std::optional<std::string> getcurtimestr() {
  if (globals().get_api_version() >= 201) return globals().current_time_string;
  return local_clock().curtimestr;
}

void setprevtime_compat200(std::int64_t t) {
  const auto now = getcurtime();
  // Also refuses when no current time is set, and when t equals the current time: the previous
  // session must be strictly earlier.
  if (!(t > 0 && now && static_cast<double>(t) < *now))
    throw InternalError("Time " + std::to_string(t) + " is either negative or in the future");
  const std::string s = timetostring(static_cast<double>(t));
  on_every_connection([&] { setprevtime_local(t, s); }, "Time.setprevtime_local", {Value(t), Value(s)});
}

void setprevtime_local(std::int64_t t, const std::string& time_string) {
  local_clock().prevtime = t;
  local_clock().prevtimestr = time_string;
}

std::optional<std::int64_t> getprevtime() { return local_clock().prevtime; }
std::optional<std::string> getprevtimestr() { return local_clock().prevtimestr; }

// Clears this process's LocalClock only; a current time held in Globals stays.
void reset_session_clock_local() { local_clock() = LocalClock{}; }

}  // namespace vantrel::engine

namespace vantrel::engine {
void register_time_operations(OperationRegistry& r) {
  // The names here must match those passed to on_every_connection(). The current time may be set
  // at every security level, while the previous time is granted through session set-up alone.
  register_operation(r, "Time.setcurtime_local", access::ANY_LEVEL, [](std::int64_t t) { setcurtime_local(t); });
  register_operation(r, "Time.setprevtime_local", access::SERVER_SETUP,
                     [](std::int64_t t, const std::string& s) { setprevtime_local(t, s); });
}
}  // namespace vantrel::engine
