/*
 * Keeps a date as a signed count of days since 1970-01-01 and converts to and from year, month and
 * day with 400-year-era integer arithmetic, so each accessor recomputes the civil date from that
 * count. Text is read in two stages: read_layout walks a strftime-style layout left to right,
 * filling an optional slot per field and stopping at the first failing item; then resolve checks
 * the collected fields against the calendar. parse_ymd tries a direct path for plain ten-character
 * dates before using the layout reader, and parse_rfc3339_date reads its fixed shape by hand but
 * shares the scanners and resolve. The reported failure text comes from whichever step fails
 * first, so the order of checks decides the reason a caller sees.
 */
#include "base/dates.h"

#include <ctime>
#include <limits>

#include "base/check.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace tallowmere::base {

namespace {

// Also right for negative years, because a zero remainder is the same under truncating %: -4 and
// -400 are leap years, -100 is not.
bool is_leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A month outside 1 to 12 stops the program through the check rather than returning a value.
unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  TM_CHECK(month >= 1 && month <= 12);
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

// Rounds toward negative infinity, unlike plain /: floor_div(-1, 400) is -1 where -1 / 400 is 0.
// One is subtracted only when there is a remainder and the operands' signs differ.
constexpr int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (valid month and day assumed).
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the previous year and 29 February
  // falls on the last day of the shifted year; 2024-02-15 is computed in year 2023.
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  // Months are indexed from March = 0, and (153 * index + 2) / 5 gives the days before that month
  // in the repeating 31/30 pattern: March 0, April 31, May 61.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  // For 1970-01-01, era 4, yoe 369, doy 306 and doe 135080 give 4 * 146097 + 135080 = 719468, so
  // this subtraction makes the epoch day 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil. The day count is shifted by the same constant, split into
// 400-year eras of 146097 days, and the year of the era is found by removing the leap days at the
// 4-, 100- and 400-year boundaries.
Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // Adds one year back for January and February, undoing the March-based year.
  return {yoe + era * 400 + (m <= 2), m, d};
}

// These bounds are computed at compile time and are inclusive; from_days_since_epoch and
// checked_add_days test against them.
constexpr int64_t kMinDays = days_from_civil(Date::kMinYear, 1, 1);
constexpr int64_t kMaxDays = days_from_civil(Date::kMaxYear, 12, 31);

// ---- Layout reading -------------------------------------------------------------------------
//
// A small strftime-style reader. Items are read left to right; the first failing item decides
// the failure text; text left over after the last item is "trailing input"; only then are the
// fields checked against the calendar.

struct Fields {
  // Each slot stays empty until its layout item is read. The offset is in seconds east of UTC, and
  // the nanosecond is scaled to nine digits.
  std::optional<int64_t> year, month, day, hour, minute, second, nanosecond, offset;
};

struct Failure {
  std::string_view reason;
};

// What a reading step gives: nothing when it read, else the reason it did not.
using MaybeFailure = std::optional<Failure>;

// Reads between min_digits and max_digits ASCII digits.
MaybeFailure scan_number(std::string_view& s, size_t min_digits, size_t max_digits, int64_t& value) {
  // An input shorter than the minimum is "premature end" before any character is examined. A
  // non-digit that comes before min_digits is "invalid characters".
  if (s.size() < min_digits) return Failure{kDateTooShort};
  int64_t n = 0;
  size_t i = 0;
  for (; i < s.size() && i < max_digits; ++i) {
    if (!is_digit(s[i])) {
      if (i < min_digits) return Failure{kDateInvalid};
      break;
    }
    // Rejects a digit that would push n * 10 + digit past the int64 maximum, so
    // "+99999999999999999999" reads as out of range instead of wrapping.
    if (n > (std::numeric_limits<int64_t>::max() - (s[i] - '0')) / 10) return Failure{kDateOutOfRange};
    n = n * 10 + (s[i] - '0');
  }
  // Only the digits read are consumed. With a width of 2, "123" leaves "3" behind, which is how
  // "2024-01-123" ends as trailing input.
  s.remove_prefix(i);
  value = n;
  return std::nullopt;
}

// The range is checked first. A field the layout names twice must get the same value both times,
// or the failure is "no possible date".
MaybeFailure set_field(std::optional<int64_t>& field, int64_t value, int64_t lo, int64_t hi) {
  if (value < lo || value > hi) return Failure{kDateOutOfRange};
  if (field && *field != value) return Failure{kDateImpossible};
  field = value;
  return std::nullopt;
}

// At least one digit is required. Digits past the ninth are dropped after the value is scaled.
MaybeFailure scan_nanosecond(std::string_view& s, int64_t& nanos) {
  size_t before = s.size();
  int64_t v = 0;
  if (auto f = scan_number(s, 1, 9, v)) return f;
  size_t consumed = before - s.size();
  static constexpr int64_t kScale[10] = {0, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};
  // Scaling by the number of digits read turns ".5" into 5 * 100000000 = 500000000 and ".123" into
  // 123 * 1000000. kScale[0] is never used, because at least one digit is read.
  nanos = v * kScale[consumed];
  while (!s.empty() && is_digit(s.front())) s.remove_prefix(1);  // digits past the ninth
  return std::nullopt;
}

// "+hh:mm", "+hhmm" (a colon or white space may separate the two); "−" (U+2212) as minus.
MaybeFailure scan_offset(std::string_view& s, bool colon_only, bool allow_zulu, int64_t& seconds) {
  // "Z" or "z" is accepted only when the caller allows it; the RFC 3339 reader does, the layout
  // reader does not.
  if (allow_zulu && !s.empty() && (s.front() == 'Z' || s.front() == 'z')) {
    s.remove_prefix(1);
    seconds = 0;
    return std::nullopt;
  }
  bool negative;
  if (s.empty()) return Failure{kDateTooShort};
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  } else if (s.starts_with("\xE2\x88\x92")) {
    negative = true;
    s.remove_prefix(3);
  } else {
    return Failure{kDateInvalid};
  }
  // The hours take exactly two digits and are not range-checked here; the caller's bounds limit
  // them.
  if (s.size() < 2) return Failure{kDateTooShort};
  if (!is_digit(s[0]) || !is_digit(s[1])) return Failure{kDateInvalid};
  int64_t hours = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  // In colon_only mode exactly one colon must follow the hours. Otherwise any mix of colons and
  // white space, including none, is skipped, so "+0530", "+05:30" and "+05 30" all read.
  if (colon_only) {
    if (s.empty()) return Failure{kDateTooShort};
    if (s.front() != ':') return Failure{kDateInvalid};
    s.remove_prefix(1);
  } else {
    while (!s.empty()) {
      if (s.front() == ':') {
        s.remove_prefix(1);
        continue;
      }
      size_t ws = s.size() - trim_start(s).size();
      if (ws == 0) break;
      s.remove_prefix(ws);
    }
  }
  if (s.size() < 2) return Failure{kDateTooShort};
  if (!is_digit(s[0]) || !is_digit(s[1])) return Failure{kDateInvalid};
  // A tens digit above 5 makes the minutes out of range, which is how "+05:60" fails.
  if (s[0] > '5') return Failure{kDateOutOfRange};
  int64_t minutes = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  // "+05:30" gives 5 * 3600 + 30 * 60 = 19800 seconds.
  seconds = hours * 3600 + minutes * 60;
  if (negative) seconds = -seconds;
  return std::nullopt;
}

// A signed or unsigned numeric field after optional leading white space.
MaybeFailure scan_field(std::string_view& s, size_t width, bool is_signed, int64_t& value) {
  // A signed field has no digit limit after its sign, so "+12345" is read in full. Unsigned fields
  // stop at their width: an unsigned "20240102" read as %Y yields 2024 and leaves "0102".
  s = trim_start(s);
  if (is_signed && !s.empty() && (s.front() == '-' || s.front() == '+')) {
    bool negative = s.front() == '-';
    s.remove_prefix(1);
    if (auto f = scan_number(s, 1, std::numeric_limits<size_t>::max(), value)) return f;
    if (negative) value = -value;
    return std::nullopt;
  }
  return scan_number(s, 1, width, value);
}

// The text is consumed item by item. Neither text nor layout is backtracked, so an item cannot
// re-read what an earlier item consumed.
MaybeFailure read_layout(std::string_view s, std::string_view layout, Fields& f) {
  while (!layout.empty()) {
    char c = layout.front();
    if (c == '%') {
      std::string_view spec;
      // The three-character items are matched before the two-character ones, so "%.f" is not taken
      // as "%." followed by "f".
      if (layout.starts_with("%.f") || layout.starts_with("%:z")) {
        spec = layout.substr(0, 3);
      } else {
        // A lone '%' at the end of the layout is a fault in the layout, not in the text, so it
        // stops the program instead of returning a failure.
        TM_CHECK_MSG(layout.size() >= 2, "date layout ends in '%'");
        spec = layout.substr(0, 2);
      }
      layout.remove_prefix(spec.size());
      int64_t v = 0;
      MaybeFailure failure;
      if (spec == "%Y") {
        if (!(failure = scan_field(s, 4, true, v))) {
          // Years beyond the int32 range fail here, for example "+99999999999". Years such as
          // "+300000" pass here and fail later in from_ymd, with the same reason text.
          if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
            failure = Failure{kDateOutOfRange};
          else
            failure = set_field(f.year, v, std::numeric_limits<int64_t>::min(),
                                std::numeric_limits<int64_t>::max());
        }
      } else if (spec == "%m") {
        if (!(failure = scan_field(s, 2, false, v))) failure = set_field(f.month, v, 1, 12);
      } else if (spec == "%d") {
        if (!(failure = scan_field(s, 2, false, v))) failure = set_field(f.day, v, 1, 31);
      } else if (spec == "%H") {
        if (!(failure = scan_field(s, 2, false, v))) failure = set_field(f.hour, v, 0, 23);
      } else if (spec == "%M") {
        if (!(failure = scan_field(s, 2, false, v))) failure = set_field(f.minute, v, 0, 59);
      } else if (spec == "%S") {
        // 60 is accepted so that a leap second can be written.
        if (!(failure = scan_field(s, 2, false, v))) failure = set_field(f.second, v, 0, 60);
      } else if (spec == "%.f") {
        // The fraction is optional: with no '.' the item reads nothing and nothing fails. A '.'
        // with no digits after it is "premature end".
        if (s.starts_with('.')) {
          s.remove_prefix(1);
          if (!(failure = scan_nanosecond(s, v))) failure = set_field(f.nanosecond, v, 0, 999'999'999);
        }
      } else if (spec == "%z" || spec == "%:z") {
        // %z and %:z read alike, both with or without the colon. These bounds are loose; resolve
        // narrows the offset to less than one day.
        s = trim_start(s);
        if (!(failure = scan_offset(s, false, false, v)))
          failure = set_field(f.offset, v, -86399 * 2, 86399 * 2);
      } else {
        invariant_failed("unsupported date layout item");
      }
      if (failure) return failure;
      continue;
    }
    if (c == ' ') {
      // A space in the layout matches exactly one space.
      layout.remove_prefix(1);
      if (s.empty()) return Failure{kDateTooShort};
      if (s.front() != ' ') return Failure{kDateInvalid};
      s.remove_prefix(1);
      continue;
    }
    // A run of literal text.
    size_t n = 0;
    while (n < layout.size() && layout[n] != '%' && layout[n] != ' ') ++n;
    std::string_view literal = layout.substr(0, n);
    layout.remove_prefix(n);
    if (s.size() < literal.size()) return Failure{kDateTooShort};
    if (!s.starts_with(literal)) return Failure{kDateInvalid};
    s.remove_prefix(literal.size());
  }
  // Leftover text is reported only after every item has been read, so a failing item wins over
  // trailing input.
  if (!s.empty()) return Failure{kDateTooLong};
  return std::nullopt;
}

// The calendar checks that follow a successful read.
std::optional<Date> resolve(const Fields& f, std::string_view* reason) {
  // The checks run in a fixed order, and each check gives the reason for its own failure: missing
  // date fields, then an invalid date, then an incomplete time, then a bad offset.
  auto fail = [&](std::string_view why) -> std::optional<Date> {
    if (reason) *reason = why;
    return std::nullopt;
  };
  if (!f.year || !f.month || !f.day) return fail(kDateNotEnough);
  // Rejects both a day that the month lacks (2024-02-30) and a year outside the range, each as
  // "out of range".
  auto date = Date::from_ymd(*f.year, *f.month, *f.day);
  if (!date) return fail(kDateOutOfRange);
  bool has_time = f.hour || f.minute || f.second || f.nanosecond;
  // Seconds and nanoseconds are optional, but any time needs both hour and minute.
  if (has_time && (!f.hour || !f.minute)) return fail(kDateNotEnough);
  if (f.offset) {
    if (*f.offset <= -86400 || *f.offset >= 86400) return fail(kDateOutOfRange);
    if (!has_time) return fail(kDateNotEnough);
    // The moment in UTC must lie within the calendar as well.
    int64_t secs = *f.hour * 3600 + *f.minute * 60 + std::min<int64_t>(f.second.value_or(0), 59);
    int64_t utc = secs - *f.offset;
    // The offset is not applied. It matters only at the ends of the range: Date::max() at 23:30
    // with offset -01:00 gives 84600 + 3600 = 88200, which is past the last day.
    if ((*date == Date::min() && utc < 0) || (*date == Date::max() && utc >= 86400))
      return fail(kDateOutOfRange);
  }
  return date;
}

}  // namespace

std::optional<Date> Date::from_ymd(int64_t year, int64_t month, int64_t day) {
  // The month is checked before days_in_month is called, because that function stops the program
  // on an invalid month.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1) return std::nullopt;
  if (day > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;
  return Date(
      static_cast<int32_t>(days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day))));
}

std::optional<Date> Date::from_days_since_epoch(int64_t days) {
  if (days < kMinDays || days > kMaxDays) return std::nullopt;
  return Date(static_cast<int32_t>(days));
}

Date Date::min() { return Date(static_cast<int32_t>(kMinDays)); }
Date Date::max() { return Date(static_cast<int32_t>(kMaxDays)); }

// Each accessor runs the full conversion again, so reading year, month and day separately converts
// three times.
int32_t Date::year() const { return static_cast<int32_t>(civil_from_days(days_).year); }
unsigned Date::month() const { return civil_from_days(days_).month; }
unsigned Date::day() const { return civil_from_days(days_).day; }

Weekday Date::weekday() const {
  // 1970-01-01 was a Thursday.
  int64_t w = (static_cast<int64_t>(days_) + 3) % 7;
  // C++ % can be negative: day -4 gives -1, which becomes 6 (Sunday, 1969-12-28).
  if (w < 0) w += 7;
  return static_cast<Weekday>(w);
}

std::optional<Date> Date::checked_add_days(int64_t days) const {
  // No shift wider than the range can land inside it, and rejecting such shifts first keeps the
  // addition below from overflowing int64 on inputs such as INT64_MAX.
  if (days > kMaxDays - kMinDays || days < kMinDays - kMaxDays) return std::nullopt;
  return from_days_since_epoch(static_cast<int64_t>(days_) + days);
}

Date Date::add_days(int64_t days) const {
  auto d = checked_add_days(days);
  TM_CHECK_MSG(d.has_value(), "date arithmetic left the calendar's range");
  return *d;
}

Date Date::first_of_month() const {
  Civil c = civil_from_days(days_);
  return Date(static_cast<int32_t>(days_from_civil(c.year, c.month, 1)));
}

Date Date::last_of_month() const {
  Civil c = civil_from_days(days_);
  return Date(static_cast<int32_t>(days_from_civil(c.year, c.month, days_in_month(c.year, c.month))));
}

Date Date::first_of_year() const { return Date(static_cast<int32_t>(days_from_civil(year(), 1, 1))); }
Date Date::last_of_year() const { return Date(static_cast<int32_t>(days_from_civil(year(), 12, 31))); }

std::string Date::to_string() const {
  Civil c = civil_from_days(days_);
  std::string out;
  out.reserve(12);
  // Years 0 to 9999 get zero-padding and no sign. Other years get a sign and at least four digits:
  // -1 becomes "-0001" and 10000 becomes "+10000".
  if (c.year >= 0 && c.year <= 9999) {
    std::string y = std::to_string(c.year);
    out.append(4 - y.size(), '0').append(y);
  } else {
    std::string y = std::to_string(c.year < 0 ? -c.year : c.year);
    out.push_back(c.year < 0 ? '-' : '+');
    if (y.size() < 4) out.append(4 - y.size(), '0');
    out.append(y);
  }
  out.push_back('-');
  out.push_back(static_cast<char>('0' + c.month / 10));
  out.push_back(static_cast<char>('0' + c.month % 10));
  out.push_back('-');
  out.push_back(static_cast<char>('0' + c.day / 10));
  out.push_back(static_cast<char>('0' + c.day % 10));
  return out;
}

std::optional<Date> parse_date_with_layout(std::string_view text, std::string_view layout,
                                           std::string_view* reason) {
  Fields f;
  // The reason is written only on failure, and resolve runs only after the whole text has been
  // read.
  if (MaybeFailure failure = read_layout(text, layout, f)) {
    if (reason) *reason = failure->reason;
    return std::nullopt;
  }
  return resolve(f, reason);
}

std::optional<Date> parse_ymd(std::string_view text, std::string_view* reason) {
  // The common "YYYY-MM-DD" form is read directly; everything else (and every failure, for its
  // reason) goes through the layout reader.
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    const char* t = text.data();
    bool digits = true;
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) digits = digits && is_digit(t[i]);
    if (digits) {
      int64_t y = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
      int64_t m = (t[5] - '0') * 10 + (t[6] - '0');
      int64_t d = (t[8] - '0') * 10 + (t[9] - '0');
      if (auto date = Date::from_ymd(y, m, d)) return date;
    }
  }
  return parse_date_with_layout(text, "%Y-%m-%d", reason);
}

std::optional<Date> parse_rfc3339_date(std::string_view s, std::string_view* reason) {
  Fields f;
  auto fail = [&](MaybeFailure failure) -> std::optional<Date> {
    if (reason) *reason = failure->reason;
    return std::nullopt;
  };
  auto number = [&](size_t digits, std::optional<int64_t>& field, int64_t lo, int64_t hi) -> MaybeFailure {
    int64_t v = 0;
    if (auto failure = scan_number(s, digits, digits, v)) return failure;
    return set_field(field, v, lo, hi);
  };
  auto sep = [&](char c) -> MaybeFailure {
    if (s.empty()) return Failure{kDateTooShort};
    if (s.front() != c) return Failure{kDateInvalid};
    s.remove_prefix(1);
    return std::nullopt;
  };
  constexpr int64_t kAny = std::numeric_limits<int64_t>::max();
  // Equal minimum and maximum widths make every field fixed-width, so "2024-3-15" fails at the
  // month's separator.
  if (MaybeFailure failure = number(4, f.year, -kAny, kAny)) return fail(failure);
  if (MaybeFailure failure = sep('-')) return fail(failure);
  if (MaybeFailure failure = number(2, f.month, 1, 12)) return fail(failure);
  if (MaybeFailure failure = sep('-')) return fail(failure);
  if (MaybeFailure failure = number(2, f.day, 1, 31)) return fail(failure);
  if (s.empty()) return fail(Failure{kDateTooShort});
  // 'T', 't' or a space may separate the date from the time.
  if (s.front() != 'T' && s.front() != 't' && s.front() != ' ') return fail(Failure{kDateInvalid});
  s.remove_prefix(1);
  if (MaybeFailure failure = number(2, f.hour, 0, 23)) return fail(failure);
  if (MaybeFailure failure = sep(':')) return fail(failure);
  if (MaybeFailure failure = number(2, f.minute, 0, 59)) return fail(failure);
  if (MaybeFailure failure = sep(':')) return fail(failure);
  if (MaybeFailure failure = number(2, f.second, 0, 60)) return fail(failure);
  if (s.starts_with('.')) {
    s.remove_prefix(1);
    int64_t nanos = 0;
    if (MaybeFailure failure = scan_nanosecond(s, nanos)) return fail(failure);
    f.nanosecond = nanos;
  }
  int64_t offset = 0;
  // A zone is required here, "Z" is accepted, and a numeric offset must have a colon.
  if (MaybeFailure failure = scan_offset(s, true, true, offset)) return fail(failure);
  // Offsets are limited to 23:59 either way before resolve runs.
  if (offset < -(23 * 3600 + 59 * 60) || offset > 23 * 3600 + 59 * 60) return fail(Failure{kDateOutOfRange});
  f.offset = offset;
  if (!s.empty()) return fail(Failure{kDateTooLong});
  return resolve(f, reason);
}

Date today_utc() {
  std::time_t now = std::time(nullptr);
  // floor_div keeps a clock before 1970 on the earlier day, instead of truncating toward the
  // epoch.
  return Date::from_days_since_epoch(floor_div(static_cast<int64_t>(now), 86400)).value();
}

}  // namespace tallowmere::base
