/*
 * Checks time strings, time expressions, readable forms and the session clock against fixed
 * instants, mostly as tables of cases run through one loop per test. Results depend on
 * process-wide state: the TZ zone, the settings, the installed session-times provider and the
 * per-process clock. Tests therefore pin what they rely on with scoped helpers or explicit resets
 * before calling the code. The zone has to be in place before a time is formatted or a local one
 * is parsed, and the session clock has to be set before an expression is resolved without a
 * reference time.
 */
#include "engine/core/time.h"

#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/test_support.h"

namespace vantrel::engine {
namespace {

using testing::ScopedGlobals;
using testing::ScopedTimeZone;

// Covers formatting and parsing together, because each row's two strings must lead back to the
// instant they came from. The rows around a clock change are one second apart: 1636264799 and
// 1636264800 read 01:59:59 and 01:00:00, so only the zone designator keeps the repeated hour
// unambiguous.
TEST(TimeStringTest, FormatsInSeveralZones) {
  const struct {
    const char* tz;
    std::int64_t t;
    const char* canonical;
    const char* compatible;
  } cases[] = {
      {"UTC", 1019794921, "2002-04-26T04:22:01Z", "2002-04-26T04-22-01Z"},
      {"America/New_York", 1019794921, "2002-04-26T00:22:01-04:00", "2002-04-26T00-22-01-04-00"},
      // the spring change: 01:59:59 EST is followed by 03:00:00 EDT
      {"America/New_York", 1615705199, "2021-03-14T01:59:59-05:00", "2021-03-14T01-59-59-05-00"},
      {"America/New_York", 1615705200, "2021-03-14T03:00:00-04:00", "2021-03-14T03-00-00-04-00"},
      // the autumn change: the hour 01:00-02:00 happens twice
      {"America/New_York", 1636264799, "2021-11-07T01:59:59-04:00", "2021-11-07T01-59-59-04-00"},
      {"America/New_York", 1636264800, "2021-11-07T01:00:00-05:00", "2021-11-07T01-00-00-05-00"},
      {"Asia/Kolkata", 1019794921, "2002-04-26T09:52:01+05:30", "2002-04-26T09-52-01+05-30"},
      // western offsets with minutes read one hour more: UTC-03:30 and UTC-02:30
      {"America/St_Johns", 1011000000, "2002-01-14T05:50:00-04:30", "2002-01-14T05-50-00-04-30"},
      {"America/St_Johns", 1019794921, "2002-04-26T01:52:01-03:30", "2002-04-26T01-52-01-03-30"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(timetostring(static_cast<double>(c.t), false), c.canonical) << c.tz;
    // Adding 0.75 must not carry into the next second. On the rows just before a clock change,
    // rounding up would also switch the offset.
    EXPECT_EQ(timetostring(static_cast<double>(c.t) + 0.75, false), c.canonical) << "fractions are dropped";
    EXPECT_EQ(timetostring(static_cast<double>(c.t), true), c.compatible) << c.tz;
    // Both forms parse back to the same instant, in this zone and in any other.
    EXPECT_EQ(stringtotime(c.canonical), c.t) << c.canonical;
    EXPECT_EQ(stringtotime(c.compatible), c.t) << c.compatible;
    // Replaces the row's zone until the end of the iteration, after which the two scopes unwind in
    // reverse order. The string carries its own designator, so the local zone must not influence
    // the parsed result.
    ScopedTimeZone other("Asia/Kolkata");
    EXPECT_EQ(stringtotime(c.canonical), c.t) << c.canonical;
  }
}

TEST(TimeStringTest, FollowsTheCompatibleSetting) {
  ScopedGlobals g;
  ScopedTimeZone zone("UTC");
  EXPECT_EQ(timetostring(1019794921.0), "2002-04-26T04:22:01Z");
  // The one-argument overload reads the setting at call time, so the same instant changes form
  // between two calls. timetobytes follows the setting too.
  globals().use_compatible_timestamps = 1;
  EXPECT_EQ(timetostring(1019794921.0), "2002-04-26T04-22-01Z");
  EXPECT_EQ(timetobytes(1019794921.0), "2002-04-26T04-22-01Z");
}

// Fixes the limits of the parser. Offsets are accepted up to 14:00 in both directions, while 14:01
// is refused. Seconds may reach 61, and a day may exceed its month: February 31 at 00:00:61
// becomes March 3 at 00:01:01. A western offset with minutes is undone by the one-hour rule, so
// 04:22:01-04:30 lies 12600 seconds (3.5 hours) after 04:22:01Z, not 16200.
TEST(TimeStringTest, ParsesOnlyValidStrings) {
  const struct {
    const char* text;
    std::optional<std::int64_t> t;
  } cases[] = {
      {"2002-04-26T04:22:01Z", 1019794921},
      {"2002-04-26T04-22-01Z", 1019794921},
      {"2002-04-26T04:22:01+02:00", 1019787721},
      {"2002-04-26T04:22:01-04:30", 1019807521},
      {"2002-04-26T04:22:01+02-00", 1019787721},
      {"2002-02-31T00:00:61Z", 1015113661},  // no calendar check: rolls over
      {"1901-01-01T00:00:00Z", -2177452800},
      {"2002-04-26T04:22:01+0200", std::nullopt},
      {"2002-04-26T04:22:01", std::nullopt},
      {"2002-04-26", std::nullopt},
      {"1900-01-01T00:00:00Z", -2208988800},
      {"2100-01-01T00:00:00Z", 4102444800},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"0001-01-01T00:00:00Z", -62135596800},
      {"0000-12-31T00:00:00Z", std::nullopt},
      {"2002-04-26T04:22:01+14:00", 1019744521},
      {"2002-04-26T04:22:01-14:00", 1019845321},
      {"2002-04-26T04:22:01+14:01", std::nullopt},
      {"2002-04-26T04:22:01+99:00", std::nullopt},
      {"2002-04-26T04:22:01+02:60", std::nullopt},
      {"2002-13-01T00:00:00Z", std::nullopt},
      {"2002-04-26T24:00:00Z", std::nullopt},
      {"2002-04-26T04:60:00Z", std::nullopt},
      {"2002-04-26T04:22:62Z", std::nullopt},
      {"2002-00-26T04:22:01Z", std::nullopt},
      {"2002-04-26T04:22:0xZ", std::nullopt},
      {"2002-04-26T04:22:01*02:00", std::nullopt},
      {"2002-04-26T04:22:01+02/00", std::nullopt},
      {"2002-04-26T04:22:01+a2:00", std::nullopt},
      {"2002-04-26T04:22:01z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stringtotime(c.text), c.t) << c.text;
  EXPECT_EQ(bytestotime("2002-04-26T04:22:01Z"), 1019794921);
  // A valid string followed by one non-ASCII byte yields nothing; the good prefix is not used.
  EXPECT_EQ(bytestotime("2002-04-26T04:22:01Z\xff"), std::nullopt);
}

TEST(TimeStringTest, ReadableForms) {
  ScopedTimeZone zone("UTC");
  EXPECT_EQ(timetopretty(960202823), "Mon Jun  5 11:00:23 2000");
  EXPECT_EQ(prettytotime("Mon Jun  5 11:00:23 2000"), 960202823);
  {
    // The readable form has no zone designator, so the same instant has different text here, and
    // parsing returns to 960202823 only while the zone matches the one used for writing.
    ScopedTimeZone kolkata("Asia/Kolkata");
    EXPECT_EQ(timetopretty(960202823), "Mon Jun  5 16:30:23 2000");
    EXPECT_EQ(prettytotime("Mon Jun  5 16:30:23 2000"), 960202823);
  }
  // The form is matched by exact width: a one-digit day needs its padding blank, and a trailing
  // blank is already too much.
  for (const char* bad : {"Mon Jun 5 11:00:23 2000", "Xyz Jun  5 11:00:23 2000", "Mon Jux  5 11:00:23 2000",
                          "Mon Jun  5 25:00:23 2000", "Mon Jun  5 11:00:23 2000 ", ""})
    EXPECT_EQ(prettytotime(bad), std::nullopt) << bad;
}

TEST(TimeStringTest, ReadableDurations) {
  const struct {
    std::int64_t secs;
    const char* text;
  } whole[] = {{0, "0 seconds"},   {1, "1 second"},          {2, "2 seconds"},   {61, "1 minute 1 second"},
               {120, "2 minutes"}, {3600, "1 hour"},         {3601, "1 hour 1 second"},
               {7322, "2 hours 2 minutes 2 seconds"}};
  for (const auto& c : whole) EXPECT_EQ(inttopretty(c.secs), c.text) << c.secs;
  // A value of exactly 1.0 takes the singular without decimals, whereas 5.0 keeps them. In 7260.5
  // the remaining half second after 2 hours and 1 minute is left out, but 0.25 is written because
  // no larger unit precedes it.
  const struct {
    double secs;
    const char* text;
  } fractional[] = {{0.25, "0.25 seconds"},
                    {5.0, "5.00 seconds"},
                    {1.0, "1 second"},
                    {0.0, "0.00 seconds"},
                    {3725.5, "1 hour 2 minutes 5.50 seconds"},
                    {7260.5, "2 hours 1 minute"}};
  for (const auto& c : fractional) EXPECT_EQ(inttopretty(c.secs), c.text) << c.secs;
}

// Passes both the reference time and the session list, so neither the clock nor the provider
// matters. Session counts go back from the newest entry and stop at the oldest: with 100, 200 and
// 300, "1B" is 200 and "7B" is still 100. Interval parts add up, so "3D64s" is 259200 + 64 =
// 259264 seconds before ref. Local times subtract 19800 seconds, the zone's 5 hours 30 minutes.
TEST(TimeExpressionTest, ResolvesEveryKind) {
  ScopedTimeZone zone("Asia/Kolkata");  // no daylight saving: "the present moment's zone" is fixed
  const double ref = 1000000000;
  const std::vector<std::int64_t> sessions{100, 200, 300};
  const struct {
    const char* expr;
    double t;
  } cases[] = {
      {"now", ref},
      {"5", 5},
      {"2002-04-26T04:22:01Z", 1019794921},
      {"2002-04-26T04-22-01+02-00", 1019787721},
      {"2002-04-26T04:22:01", 1019794921 - 19800},  // read in the current zone
      {"0B", 300},
      {"1B", 200},
      {"2B", 100},
      {"7B", 100},
      {"Mon Jun  5 16:30:23 2000", 960202823},
      {"3D64s", ref - 259264},
      {"2h30m", ref - 9000},
      {"1Y1M1W1D1h1m1s", ref - (31536000 + 2592000 + 604800 + 86400 + 3600 + 60 + 1)},
      {"2002-04-26", 1019779200 - 19800},  // local midnight
      {"2/4/1997", 855014400 - 19800},     // month first
      {"1997/2/4", 855014400 - 19800},
      {"02-04-1997", 855014400 - 19800},
  };
  for (const auto& c : cases) EXPECT_EQ(genstrtotime(c.expr, ref, sessions), c.t) << c.expr;
}

TEST(TimeExpressionTest, BadExpressionsGiveTheFullMessage) {
  const std::string expected =
      "Bad time string \"5x\"\n"
      "\n"
      "The acceptable time strings are intervals (like \"3D64s\"), w3-datetime\n"
      "strings, like \"2002-04-26T04:22:01-07:00\" (strings like\n"
      "\"2002-04-26T04:22:01\" are also acceptable - tarnwick will use the\n"
      "current time zone), or ordinary dates like 2/4/1997 or 2001-04-23\n"
      "(various combinations are acceptable, but the month always precedes\n"
      "the day).";
  // Caught by hand because the whole message and the kind are compared, not just the exception
  // type.
  try {
    genstrtotime("5x", 1000.0, std::vector<std::int64_t>{1});
    FAIL();
  } catch (const TimeException& e) {
    EXPECT_EQ(e.what(), expected);
    EXPECT_EQ(e.kind(), "TimeException");
  }
  // Near misses of accepted forms: a unit without a number, a number after its unit, a lower-case
  // "d" where only "D" counts days, a month of 13, a zone without its separator, and a session
  // count without digits.
  for (const char* bad : {"s", "D3", "3d", "13/4/1997", "1997-13-04", "2002-04-26T04:22:01+0200", "yesterday", "B"}) {
    EXPECT_THROW(genstrtotime(bad, 1000.0, std::vector<std::int64_t>{1}), TimeException) << bad;
  }
  // An empty list has no oldest entry to stop at, so the count fails instead of being clamped.
  EXPECT_THROW(genstrtotime("1B", 1000.0, std::vector<std::int64_t>{}), TimeException);
}

TEST(TimeExpressionTest, SessionCountsAskTheProviderWhenNoListIsGiven) {
  // The provider is process-wide and outlives this test, so it is removed again below. It is
  // consulted here because the session argument is absent.
  set_session_times_provider([] { return std::vector<std::int64_t>{10, 20}; });
  EXPECT_EQ(genstrtotime("1B", 1000.0), 10);
  set_session_times_provider(nullptr);
}

// Guards against applying the present offset to another date. Midnight on 2021-03-14 is still EST
// and resolves to 1615698000, two hours before the change at 1615705200, even when the session
// clock stands in June.
TEST(TimeExpressionTest, DatesUseTheOffsetInForceOnThatDate) {
  // The session clock stands in winter and in summer; a date or a zoneless time string is
  // read with the offset of its own day either way.
  const struct {
    const char* tz;
    const char* expr;
    double t;
  } cases[] = {
      {"America/New_York", "2021-06-15", 1623729600},            // 00:00 EDT
      {"America/New_York", "6/15/2021", 1623729600},
      {"America/New_York", "2021-12-15", 1639544400},            // 00:00 EST
      {"America/New_York", "2021-06-15T12:00:00", 1623772800},   // 12:00 EDT
      {"America/New_York", "2021-12-15T12-00-00", 1639587600},   // 12:00 EST
      {"America/New_York", "2021-03-14", 1615698000},            // the day of the spring change
      {"America/New_York", "2021-11-07", 1636257600},            // the day of the autumn change
      {"America/St_Johns", "2002-01-14", 1010979000},            // UTC-03:30
      {"America/St_Johns", "2002-04-26", 1019788200},            // UTC-02:30
  };
  for (const double now : {1639000000.0 /* December 2021 */, 1623000000.0 /* June 2021 */}) {
    ScopedGlobals g;
    globals().set_api_version(201);
    for (const auto& c : cases) {
      ScopedTimeZone zone(c.tz);
      // Called after the zone is set, since setting the clock also builds its local time string.
      // The expression below gets no reference time and so falls back to this clock.
      set_current_time(now);
      EXPECT_EQ(genstrtotime(c.expr), c.t) << c.tz << " " << c.expr << " at " << now;
    }
  }
}

// Range errors must surface as the ordinary bad-time-string message. "584942417355Y" is
// 18446744073707280000 seconds, only 2271616 short of 2^64, so wrapped 64-bit arithmetic would
// yield a believable time about 26 days from ref. "1Y584942417355Y" makes the same demand when
// parts are summed, and "100000Y" overflows nothing but reaches before year 1.
TEST(TimeExpressionTest, TimesOutsideTheRepresentableRangeAreBadTimeStrings) {
  ScopedTimeZone zone("UTC");
  const double ref = 1700000000;
  // Intervals whose seconds overflow, or that reach before year 1 or beyond year 9999, and
  // epoch seconds far in the future.
  for (const char* expr : {"584942417355Y", "1000000000000Y", "292277026596Y", "9223372036854775807s",
                           "99999999999999999s", "1Y584942417355Y", "100000Y", "999999999999999999"}) {
    try {
      const double t = genstrtotime(expr, ref, std::vector<std::int64_t>{1});
      ADD_FAILURE() << expr << " resolved to " << timetostring(t, false);
    } catch (const TimeException& e) {
      EXPECT_EQ(e.what(), bad_time_string_message(expr)) << expr;
    }
  }
  // Large intervals within the range still resolve.
  EXPECT_EQ(genstrtotime("50Y", ref), ref - 50 * 31536000.0);
  EXPECT_EQ(genstrtotime("1000Y", ref), ref - 1000 * 31536000.0);
  EXPECT_EQ(genstrtotime("253402300799", ref), 253402300799.0);  // 9999-12-31T23:59:59Z
}

// Duplicates have to go before counting: in 100, 200, 300, 300 a plain step back from the end
// would give 300 for "1B" instead of 200. A list of 300 twice holds one session, so "1B" stops
// there.
TEST(TimeExpressionTest, SessionCountsSortAndDeduplicateTheirList) {
  // The same session can be listed twice (its canonical and its compatible time string).
  const struct {
    std::vector<std::int64_t> sessions;
    const char* expr;
    double t;
  } cases[] = {
      {{100, 200, 300, 300}, "0B", 300}, {{100, 200, 300, 300}, "1B", 200},
      {{300, 100, 200, 300}, "1B", 200}, {{300, 100, 300, 200, 100}, "2B", 100},
      {{300, 100, 300, 200}, "3B", 100}, {{300, 300}, "1B", 300},
  };
  for (const auto& c : cases) EXPECT_EQ(genstrtotime(c.expr, 1000.0, c.sessions), c.t) << c.expr;
}

TEST(TimeExpressionTest, SessionCountsWithoutAnyListAreBadTimeStrings) {
  // Clears the provider first, so that the outcome does not depend on what ran earlier in the
  // process.
  set_session_times_provider(nullptr);
  try {
    genstrtotime("1B", 1000.0);
    FAIL();
  } catch (const TimeException& e) {
    EXPECT_EQ(e.what(), bad_time_string_message("1B"));
  }
}

TEST(SessionClockTest, Api201UsesPushedSettings) {
  ScopedGlobals g;
  ScopedTimeZone zone("UTC");
  globals().set_api_version(201);
  set_current_time(1019794921.5);
  EXPECT_EQ(globals().get("current_time"), Value(1019794921.5));
  EXPECT_EQ(getcurtime(), 1019794921.5);
  EXPECT_EQ(getcurtimestr(), "2002-04-26T04:22:01Z");
  // Switching to compatible strings rebuilds the string from the same time.
  globals().set_all("use_compatible_timestamps", 1);
  // The string is built when the clock is set, not when it is read, so the same time is set again
  // after the setting changes.
  set_current_time(*getcurtime());
  EXPECT_EQ(getcurtimestr(), "2002-04-26T04-22-01Z");
  // The fraction survives in the number although the string drops it: 1019794921.5 minus 10 is
  // 1019794911.5.
  EXPECT_EQ(genstrtotime("10s"), 1019794911.5);
}

// At API 200 the clock lives in per-process values outside the settings, hence the explicit resets
// at both ends. The fraction is cut rather than rounded, so .9 does not reach the next second.
TEST(SessionClockTest, Api200UsesPerProcessValues) {
  ScopedGlobals g;
  ScopedTimeZone zone("UTC");
  reset_session_clock_local();
  ASSERT_EQ(globals().get_api_version(), 200);
  set_current_time(1019794921.9);
  EXPECT_EQ(getcurtime(), 1019794921.0);  // whole seconds
  EXPECT_EQ(getcurtimestr(), "2002-04-26T04:22:01Z");
  EXPECT_FALSE(globals().current_time.has_value());
  setprevtime_compat200(1019794900);
  EXPECT_EQ(getprevtime(), 1019794900);
  EXPECT_EQ(getprevtimestr(), "2002-04-26T04:21:40Z");
  // Both bounds are exclusive: zero is refused, and so is 1019794921, which equals the current
  // time. The current time must be set beforehand for the upper check to have a value.
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{1019794921}, std::int64_t{2000000000}}) {
    try {
      setprevtime_compat200(bad);
      FAIL() << bad;
    } catch (const InternalError& e) {
      EXPECT_EQ(e.what(), "Time " + std::to_string(bad) + " is either negative or in the future");
    }
  }
  reset_session_clock_local();
}

TEST(SessionClockTest, NowIsTakenWhenNoTimeIsGiven) {
  ScopedGlobals g;
  globals().set_api_version(201);
  // Whole seconds never exceed the fractional clock read afterwards, so the comparison holds even
  // within the same second.
  const double before = static_cast<double>(std::time(nullptr));
  set_current_time();
  // Stops the test here when no time was set, because the lines below dereference the optional.
  ASSERT_TRUE(getcurtime().has_value());
  EXPECT_GE(*getcurtime(), before);
  EXPECT_EQ(stringtotime(*getcurtimestr()), static_cast<std::int64_t>(*getcurtime()));
}

}  // namespace
}  // namespace vantrel::engine
