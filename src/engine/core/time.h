#pragma once
// Time strings, time expressions, readable forms and the session clock.
//
// A time string is the local date and time to the second followed by a zone designator:
// "2002-04-26T04:22:01-07:00" (canonical) or "2002-04-26T04-22-01-07-00" (compatible, for
// file systems that cannot store ':', written while the setting use_compatible_timestamps is
// non-zero). Both forms always parse. Local time follows the TZ environment variable.
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::engine {

// Seconds of the interval units s, m, h, D, W, M (30 days) and Y (365 days); 0 for others.
std::int64_t interval_unit_seconds(char unit);

// Zone designator of the local zone at instant t: "Z", or "+hh:mm" / "-hh:mm" ('-' instead
// of ':' when compatible). A western offset with a minutes part reads one hour more than
// its plain reading (UTC-03:30 is "-04:30"); stringtotime inverts exactly that rule.
std::string time_zone_designator(std::time_t t, bool compatible);

// Time string of t (fractions dropped); the form follows use_compatible_timestamps unless
// given.
std::string timetostring(double t);
std::string timetostring(double t, bool compatible);
std::string timetobytes(double t);

// Seconds of a time string in either form, or nothing when it is not a valid one.
std::optional<std::int64_t> stringtotime(std::string_view s);
// Same for ASCII bytes; non-ASCII bytes give nothing.
std::optional<std::int64_t> bytestotime(std::string_view bytes);

// Local time in the 24-character form "Mon Jun  5 11:00:23 2000", and back (nothing when
// the text is not exactly of that form).
std::string timetopretty(double t);
std::optional<std::int64_t> prettytotime(std::string_view text);

// A duration as "1 hour 2 minutes 5 seconds". The seconds part has two decimals when the
// duration is given as a fractional number.
std::string inttopretty(std::int64_t seconds);
std::string inttopretty(double seconds);

// The message of the TimeException for a time expression matching no accepted form.
std::string bad_time_string_message(std::string_view expr);

// Seconds of a time expression: "now", seconds since the epoch, a time string (with or
// without zone designator), a session count "NB", a readable time, an interval such as
// "3D2h" (counted back from ref_time), or a date (Y-M-D or M/D/Y, month first). A time
// string without zone and a date are local time with the offset in force on that date.
// ref_time defaults to the session's current time (the clock now while that is unset).
// Session counts use session_times (any order, repeats allowed) or, when absent, the
// session-times provider. Throws TimeException when nothing matches, when no session times
// are available for a count, and when the result has no time string (outside years 1-9999).
double genstrtotime(std::string_view expr, std::optional<double> ref_time = std::nullopt,
                    const std::optional<std::vector<std::int64_t>>& session_times = std::nullopt);

// Answers the repository's session times for "NB" expressions when the caller gives none
// (installed by the restore layer, which asks the repository's connection).
void set_session_times_provider(std::function<std::vector<std::int64_t>()> provider);

// --- the session clock ---------------------------------------------------------------------

// Sets the session clock on all connections: at API 201 the settings current_time and
// current_time_string through set_all; below, "Time.setcurtime_local" on every connection
// with the time truncated to whole seconds. Absent ref_time: the clock now (with fraction).
void set_current_time(std::optional<double> ref_time = std::nullopt);
// This process's current time and its string (API 200).
void setcurtime_local(std::int64_t t);
// The current time / its string: API 201 from the settings, else the per-process values.
std::optional<double> getcurtime();
std::optional<std::string> getcurtimestr();
// Sets the previous time on every connection (API-200 backups); t must satisfy
// 0 < t < current time, else InternalError "Time {secs} is either negative or in the future".
void setprevtime_compat200(std::int64_t t);
void setprevtime_local(std::int64_t t, const std::string& time_string);
std::optional<std::int64_t> getprevtime();
std::optional<std::string> getprevtimestr();
// Forgets the per-process clock values (a new session; tests).
void reset_session_clock_local();

class OperationRegistry;
// Registers "Time.setcurtime_local" and "Time.setprevtime_local".
void register_time_operations(OperationRegistry& registry);

}  // namespace vantrel::engine
