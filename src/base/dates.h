// Calendar dates (proleptic Gregorian, no time and no zone) and their text forms.
//
// Callers may rely on:
//   - `Date` is a small value type, ordered by time, default-constructed to 1970-01-01; it spans
//     the years -262144 to 262143, and every operation that could leave that range is checked
//     (`checked_add_days` returns nothing, `add_days` treats it as a broken invariant);
//   - `to_string` writes "YYYY-MM-DD" ("%Y-%m-%d"): a four-digit year for 0 to 9999, otherwise a
//     signed year of at least four digits ("+10000-01-01", "-0001-12-31");
//   - `parse_ymd` reads the whole text with the layout "%Y-%m-%d" and reports a failure with one
//     of the six texts below (first failing item wins, then trailing text, then the calendar);
//   - `parse_date_with_layout` reads strftime-style layouts made of %Y %m %d %H %M %S %.f %z %:z,
//     spaces and literal text, and returns the calendar date as written in the text (an offset
//     is validated but never applied);
//   - numeric fields may have fewer digits than their usual width ("2024-1-5" is 5 January 2024),
//     may be preceded by white space, and a year may carry an explicit sign;
//   - `today_utc` is the current date in UTC.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallowmere::base {

// Failure texts of the date parsers.
inline constexpr std::string_view kDateInvalid = "input contains invalid characters";
inline constexpr std::string_view kDateTooShort = "premature end of input";
inline constexpr std::string_view kDateTooLong = "trailing input";
inline constexpr std::string_view kDateOutOfRange = "input is out of range";
inline constexpr std::string_view kDateImpossible = "no possible date and time matching input";
inline constexpr std::string_view kDateNotEnough = "input is not enough for unique date and time";

enum class Weekday { Monday, Tuesday, Wednesday, Thursday, Friday, Saturday, Sunday };

class Date {
 public:
  static constexpr int32_t kMinYear = -262144;
  static constexpr int32_t kMaxYear = 262143;

  constexpr Date() = default;

  // Nothing when the triple names no day (2024-02-30) or the year is out of range.
  static std::optional<Date> from_ymd(int64_t year, int64_t month, int64_t day);
  // Nothing when the day lies outside the supported range.
  static std::optional<Date> from_days_since_epoch(int64_t days);
  static Date min();
  static Date max();

  int32_t year() const;
  unsigned month() const;  // 1 to 12
  unsigned day() const;    // 1 to 31
  int64_t days_since_epoch() const { return days_; }

  Weekday weekday() const;
  // 0 for a Monday, 6 for a Sunday.
  unsigned days_since_monday() const { return static_cast<unsigned>(weekday()); }
  bool is_weekend() const { return weekday() >= Weekday::Saturday; }

  std::optional<Date> checked_add_days(int64_t days) const;
  // Like checked_add_days; leaving the calendar's range is a broken invariant (exit 101).
  Date add_days(int64_t days) const;

  Date first_of_month() const;
  Date last_of_month() const;
  Date first_of_year() const;
  Date last_of_year() const;

  // "%Y-%m-%d".
  std::string to_string() const;

  friend constexpr auto operator<=>(const Date&, const Date&) = default;

 private:
  explicit constexpr Date(int32_t days) : days_(days) {}
  int32_t days_ = 0;  // days since 1970-01-01
};

// "%Y-%m-%d" over the whole text. On failure `*reason` (when given) is one of the texts above.
std::optional<Date> parse_ymd(std::string_view text, std::string_view* reason = nullptr);

// The whole text read with a strftime-style layout (see above); the date as written.
std::optional<Date> parse_date_with_layout(std::string_view text, std::string_view layout,
                                           std::string_view* reason = nullptr);

// An RFC 3339 date and time ("2024-03-15T08:00:00Z", "2024-03-15t08:00:00.5+05:30", a space
// allowed for the "T"); the date as written.
std::optional<Date> parse_rfc3339_date(std::string_view text, std::string_view* reason = nullptr);

Date today_utc();

}  // namespace tallowmere::base

template <>
struct std::hash<tallowmere::base::Date> {
  size_t operator()(const tallowmere::base::Date& d) const noexcept {
    return std::hash<int64_t>()(d.days_since_epoch());
  }
};
