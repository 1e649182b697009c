/*
 * Converts between a millisecond count and its forms as a double, decimal text and local time.
 * Reading text rests on parse(), which reports bad input as nullopt; from_text() turns that into
 * an exception. Both local time forms round down to whole seconds and fall back to repr() when the
 * system cannot convert the time.
 */
#include "client/core/datetime.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

namespace vantrel::core {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text, valid only as long as that text.
std::string_view strip(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Floor division, so that times before the epoch fall in the right second.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // Division in C++ cuts toward zero, so -1 / 1000 gives 0; the remainder with differing signs
  // then lowers it to -1. An exact -2000 / 1000 stays -2.
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Datetime::Datetime()
    : ms_(std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count()) {}

Datetime Datetime::from_double(double milliseconds) {
  // NaN has to go first: it compares false with both bounds below and would reach the cast, which
  // is undefined for it.
  if (std::isnan(milliseconds)) throw std::invalid_argument("Datetime: not a number");
  const double cut = std::trunc(milliseconds);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (cut >= 9223372036854775808.0 || cut < -9223372036854775808.0)
    throw std::out_of_range("Datetime: value out of range");
  return Datetime(static_cast<std::int64_t>(cut));
}

std::optional<Datetime> Datetime::parse(std::string_view text) {
  std::string_view s = strip(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Catches empty or blank text as well as a lone sign.
  if (s.empty()) return std::nullopt;
  // A second sign or a blank after the sign fails here, as in "+-5" or "- 5".
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse as unsigned magnitude so that the most negative value is accepted too.
  std::uint64_t magnitude = 0;
  // Digits beyond the unsigned 64-bit range come back as an error in ec.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive: max + 1 is 2^63, which has no
    // positive int64 to negate, so the minimum is returned directly.
    if (magnitude > max + 1) return std::nullopt;
    return Datetime(magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude));
  }
  if (magnitude > max) return std::nullopt;
  return Datetime(static_cast<std::int64_t>(magnitude));
}

Datetime Datetime::from_text(std::string_view text) {
  if (auto d = parse(text)) return *d;
  throw std::invalid_argument("Datetime: not a whole decimal number: '" + std::string(text) + "'");
}

std::string Datetime::text() const {
  const std::time_t seconds = static_cast<std::time_t>(floor_div(ms_, 1000));
  std::tm local{};
  // localtime_r fails when the year does not fit its field, which extreme counts can cause.
  if (!localtime_r(&seconds, &local)) return repr();
  char buffer[64];
  const size_t n = std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S", &local);
  return std::string(buffer, n);
}

std::string Datetime::iso_text() const {
  const std::time_t seconds = static_cast<std::time_t>(floor_div(ms_, 1000));
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return repr();
  char buffer[64];
  size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string text(buffer, n);
  // strftime gives the offset as +hhmm; ISO 8601's extended form wants +hh:mm.
  if (text.size() >= 5) text.insert(text.size() - 2, ":");
  return text;
}

std::string Datetime::repr() const { return "Datetime(" + std::to_string(ms_) + ")"; }

}  // namespace vantrel::core
