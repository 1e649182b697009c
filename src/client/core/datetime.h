#pragma once
// A point in time as a signed count of milliseconds since the Unix epoch (UTC): the time
// values of the settings and status files, stored there as that count in decimal.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantrel::core {

class Datetime {
 public:
  // The difference of two Datetime values.
  using Duration = std::chrono::milliseconds;

  // The current time.
  Datetime();
  explicit Datetime(std::int64_t milliseconds) : ms_(milliseconds) {}
  // A count with a fraction of a millisecond: the fraction is cut off (toward zero).
  // Throws std::invalid_argument for NaN and std::out_of_range beyond the int64 range.
  static Datetime from_double(double milliseconds);
  // A decimal count: optional blanks, an optional sign, digits, optional blanks.
  // Throws std::invalid_argument (naming the text) for anything else or out of range.
  static Datetime from_text(std::string_view text);
  // As from_text, but nullopt instead of an exception.
  static std::optional<Datetime> parse(std::string_view text);

  std::int64_t milliseconds() const { return ms_; }
  explicit operator std::int64_t() const { return ms_; }

  // Local time as "%a, %d %b %Y %H:%M:%S", e.g. "Tue, 05 Mar 2024 14:07:09".
  std::string text() const;
  // "Datetime(<milliseconds>)".
  std::string repr() const;
  // Local time in ISO 8601 with its offset, e.g. "2024-03-05T14:07:09+01:00".
  std::string iso_text() const;

  friend bool operator==(const Datetime&, const Datetime&) = default;
  friend std::strong_ordering operator<=>(const Datetime&, const Datetime&) = default;

  friend Duration operator-(const Datetime& a, const Datetime& b) { return Duration(a.ms_ - b.ms_); }
  friend Datetime operator+(const Datetime& a, Duration d) { return Datetime(a.ms_ + d.count()); }
  friend Datetime operator+(Duration d, const Datetime& a) { return a + d; }
  friend Datetime operator-(const Datetime& a, Duration d) { return Datetime(a.ms_ - d.count()); }
  Datetime& operator+=(Duration d) {
    ms_ += d.count();
    return *this;
  }
  Datetime& operator-=(Duration d) {
    ms_ -= d.count();
    return *this;
  }

 private:
  std::int64_t ms_;
};

}  // namespace vantrel::core
