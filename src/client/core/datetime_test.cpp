/*
 * Pins down the Datetime contract through its public interface: parsing, conversion from double,
 * the current time, arithmetic, ordering and the two text forms. The tests share no Datetime
 * state. The one thing changed outside a test's own variables is the process's TZ variable, which
 * UtcZone sets while the text forms are checked and then puts back.
 */
#include "client/core/datetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace vantrel::core {
namespace {

using std::chrono::milliseconds;

// Runs the text-form checks in UTC whatever the machine's zone is.
class UtcZone {
 public:
  UtcZone() {
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // after the setenv below.
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    // An unset TZ and an empty one mean different things, so the optional decides between
    // restoring and unsetting.
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(DatetimeTest, ParsesWholeDecimalTextsOnly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"1700000000000", 1700000000000},
      {"0", 0},
      {" 42 ", 42},
      {"+7", 7},
      {"-1500", -1500},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-", std::nullopt},
      {"12.5", std::nullopt},
      {"1e3", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"+-3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = Datetime::parse(c.text);
    if (c.expected) {
      // ASSERT rather than EXPECT: the next lines dereference the optional, so the test has to
      // stop when it is empty.
      ASSERT_TRUE(parsed) << '"' << c.text << '"';
      EXPECT_EQ(parsed->milliseconds(), *c.expected) << '"' << c.text << '"';
      EXPECT_EQ(Datetime::from_text(c.text), *parsed);
    } else {
      EXPECT_FALSE(parsed) << '"' << c.text << '"';
      EXPECT_THROW(Datetime::from_text(c.text), std::invalid_argument) << '"' << c.text << '"';
    }
  }
}

TEST(DatetimeTest, FractionalMillisecondsAreCutOff) {
  EXPECT_EQ(Datetime::from_double(1234.99).milliseconds(), 1234);
  // Cutting goes toward zero, so -1.5 gives -1, where rounding down would give -2.
  EXPECT_EQ(Datetime::from_double(-1.5).milliseconds(), -1);
  EXPECT_THROW(Datetime::from_double(1e19), std::out_of_range);
  EXPECT_THROW(Datetime::from_double(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
}

TEST(DatetimeTest, DefaultIsNow) {
  // Both bounds are cut to whole milliseconds like the value under test; an uncut bound of 5.7 ms
  // would wrongly exceed a Datetime of 5.
  const auto before = std::chrono::duration_cast<milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  const Datetime now;
  const auto after = std::chrono::duration_cast<milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now.milliseconds(), before);
  EXPECT_LE(now.milliseconds(), after);
}

TEST(DatetimeTest, ArithmeticAndOrder) {
  const Datetime a(1000), b(3500);
  EXPECT_EQ(b - a, milliseconds(2500));
  EXPECT_EQ(a - b, milliseconds(-2500));
  EXPECT_EQ(a + milliseconds(2500), b);
  EXPECT_EQ(milliseconds(2500) + a, b);
  EXPECT_EQ(b - milliseconds(2500), a);
  // The hour converts implicitly to 3600000 ms, and 1000 + 3600000 = 3601000.
  EXPECT_EQ(a + std::chrono::hours(1), Datetime(3601000));
  Datetime c = a;
  c += milliseconds(1);
  EXPECT_EQ(c, Datetime(1001));
  c -= milliseconds(2);
  EXPECT_EQ(c, Datetime(999));
  EXPECT_LT(a, b);
  EXPECT_GT(b, a);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, Datetime(1000));
  EXPECT_EQ(static_cast<std::int64_t>(b), 3500);
}

TEST(DatetimeTest, TextAndDebugForms) {
  UtcZone utc;
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00"},
      {999, "Thu, 01 Jan 1970 00:00:00"},
      {-1, "Wed, 31 Dec 1969 23:59:59"},
      {1709647629123, "Tue, 05 Mar 2024 14:07:09"},
  };
  // Negative counts round down to the second: -1 ms shows 23:59:59 of the day before, while 999 ms
  // still shows second 0.
  for (const auto& c : cases) EXPECT_EQ(Datetime(c.ms).text(), c.text) << c.ms;
  EXPECT_EQ(Datetime(42).repr(), "Datetime(42)");
  EXPECT_EQ(Datetime(-7).repr(), "Datetime(-7)");
}

}  // namespace
}  // namespace vantrel::core
