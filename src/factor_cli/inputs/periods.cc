#include "factor_cli/inputs/periods.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/check.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "factor_cli/inputs/csv_frame.h"

namespace tallowmere::inputs {

namespace {

using base::Date;
using base::Error;
using options::PeriodArgs;
using options::PeriodKind;
using options::TimeGrain;

constexpr std::string_view kEitherOr =
    "use either explicit windows (--current-start/--current-end/--previous-start/--previous-end) OR "
    "derived windows (--time-grain/--period/--anchor-date), not both";

// The last date an option can name: its form is YYYY-MM-DD, four digits of year.
const Date kLastOptionDate = Date::from_ymd(9999, 12, 31).value();

// A date option is exactly YYYY-MM-DD, as the help and the README say: the calendar reader also
// takes signed years of five digits and short fields ("+10000-01-01", "2024-1-5"), which an
// option would then accept without ever having promised to.
Date parse_option_date(const std::string& text) {
  const bool plain =
      text.size() == 10 && text[4] == '-' && text[7] == '-' &&
      std::all_of(text.begin(), text.end(), [](char c) { return c == '-' || base::is_digit(c); });
  std::optional<Date> d = plain ? base::parse_ymd(text) : std::nullopt;
  if (!d) throw Error(base::fmt("invalid date '{}'; expected YYYY-MM-DD", text));
  return *d;
}

// An explicit window date: `missing` when the option is absent.
Date required_date(const std::optional<std::string>& text, std::string_view missing) {
  if (!text) throw Error(std::string(missing));
  return parse_option_date(*text);
}

// The anchor of derived windows: --anchor-date when given, else today.
Date anchor_or_today(const std::optional<std::string>& anchor, Date today) {
  return anchor ? parse_option_date(*anchor) : today;
}

// The date of --previous-end for explicit analyze windows: absent is "--previous-end is required
// for period comparison", unreadable is "invalid date '{}'; expected YYYY-MM-DD".
Date parse_previous_end(const std::optional<std::string>& text) {
  return required_date(text, "--previous-end is required for period comparison");
}

// The analyze messages end in " for period comparison"; the driver messages have no suffix.
PeriodWindows explicit_windows(const PeriodArgs& o, std::string_view suffix) {
  // The four dates in this order; the first failure is the one reported.
  PeriodWindows w;
  w.current_start = required_date(o.current_start, std::string("--current-start is required") += suffix);
  w.current_end = required_date(o.current_end, std::string("--current-end is required") += suffix);
  w.previous_start = required_date(o.previous_start, std::string("--previous-start is required") += suffix);
  w.previous_end = suffix.empty() ? required_date(o.previous_end, "--previous-end is required")
                                  : parse_previous_end(o.previous_end);
  return w;
}

// The complete grain period that ends the day before `date`, or nothing when it would start
// before the first day of the calendar.
std::optional<std::pair<Date, Date>> previous_complete_period(Date date, TimeGrain grain) {
  std::optional<Date> end = date.checked_add_days(-1);
  if (!end) return std::nullopt;
  switch (grain) {
    case TimeGrain::Day:
      return std::make_pair(*end, *end);
    case TimeGrain::Week:
      if (std::optional<Date> start = end->checked_add_days(-6)) return std::make_pair(*start, *end);
      return std::nullopt;
    case TimeGrain::Month:
      return std::make_pair(end->first_of_month(), *end);
    case TimeGrain::Year:
      return std::make_pair(end->first_of_year(), *end);
  }
  TM_CHECK_MSG(false, "unknown time grain");
}

// The windows of derive_period_windows, or nothing when one of them leaves the calendar's range.
std::optional<PeriodWindows> checked_period_windows(Date anchor, TimeGrain grain, PeriodKind period) {
  std::optional<Date> start;
  std::optional<Date> end;
  switch (grain) {
    case TimeGrain::Day:
      start = end = anchor;
      break;
    case TimeGrain::Week:
      start = anchor.checked_add_days(-static_cast<int64_t>(anchor.days_since_monday()));
      if (start) end = start->checked_add_days(6);
      break;
    case TimeGrain::Month:
      start = anchor.first_of_month();
      end = anchor.last_of_month();
      break;
    case TimeGrain::Year:
      start = anchor.first_of_year();
      end = anchor.last_of_year();
      break;
  }
  if (!start || !end) return std::nullopt;
  if (period == PeriodKind::Previous || period == PeriodKind::Last) {
    auto current = previous_complete_period(*start, grain);
    if (!current) return std::nullopt;
    std::tie(start, end) = *current;
  }
  auto previous = previous_complete_period(*start, grain);
  if (!previous) return std::nullopt;
  return PeriodWindows{*start, *end, previous->first, previous->second};
}

}  // namespace

PeriodWindows derive_period_windows(Date anchor, TimeGrain grain, PeriodKind period) {
  if (auto windows = checked_period_windows(anchor, grain, period)) return *windows;
  // The anchor comes from --anchor-date: a date the calendar holds but whose windows it cannot is
  // the user's to change, so it is an ordinary error. Every grain and period fits for anchors from
  // the third year of the calendar to its second-to-last year.
  const Date first = Date::from_ymd(Date::kMinYear + 2, 1, 1).value();
  const Date last = Date::from_ymd(Date::kMaxYear - 1, 12, 31).value();
  throw Error(
      base::fmt("anchor date '{}' is too close to the calendar's limits for {} windows; expected a "
                "date from {} to {}",
                anchor.to_string(), options::name(grain), first.to_string(), last.to_string()));
}

std::optional<PeriodSelection> resolve_analyze_period(const PeriodArgs& o, Date today) {
  const bool grain = o.time_grain.has_value();
  const bool period = o.period.has_value();
  const bool anchor = o.anchor_date.has_value();
  const bool previous_end = o.previous_end.has_value();
  const bool any_explicit_start = o.current_start || o.current_end || o.previous_start;

  if (!o.date_column && !grain && !period && !anchor && !any_explicit_start && !previous_end) {
    return std::nullopt;
  }
  if (!o.date_column) throw Error("--date-column is required when using period comparison flags");

  PeriodSelection selection;
  if (!any_explicit_start) {
    if (!grain && !period) {
      if (anchor && previous_end) throw Error(std::string(kEitherOr));
      if (previous_end) throw Error("--current-start is required for period comparison");
      throw Error("--time-grain is required when using derived period comparison");
    }
    if (previous_end) throw Error(std::string(kEitherOr));
    if (!grain) throw Error("--time-grain is required when using derived period comparison");
    Date anchor_date = anchor_or_today(o.anchor_date, today);
    PeriodKind kind = o.period.value_or(PeriodKind::Current);
    selection.windows = derive_period_windows(anchor_date, *o.time_grain, kind);
    selection.period = kind;
    selection.time_grain = *o.time_grain;
  } else {
    if (anchor || grain || period) throw Error(std::string(kEitherOr));
    selection.windows = explicit_windows(o, " for period comparison");
  }

  // Each window must run forwards; the two windows may overlap or come in either order.
  if (selection.windows.current_start > selection.windows.current_end) {
    throw Error("current period start must be <= end");
  }
  if (selection.windows.previous_start > selection.windows.previous_end) {
    throw Error("previous period start must be <= end");
  }
  selection.date_column = *o.date_column;
  return selection;
}

PeriodSelection resolve_period_windows(const PeriodArgs& o, std::string date_column, Date today) {
  const bool grain = o.time_grain.has_value();
  const bool period = o.period.has_value();
  const bool anchor = o.anchor_date.has_value();
  const bool previous_end = o.previous_end.has_value();

  PeriodSelection selection;
  if (!o.current_start && !o.current_end && !o.previous_start) {
    if (previous_end && (anchor || grain || period)) throw Error(std::string(kEitherOr));
    if (previous_end) throw Error("--current-start is required");
    Date anchor_date = anchor_or_today(o.anchor_date, today);
    TimeGrain g = o.time_grain.value_or(TimeGrain::Month);
    PeriodKind kind = o.period.value_or(PeriodKind::Last);
    selection.windows = derive_period_windows(anchor_date, g, kind);
    selection.period = kind;
    selection.time_grain = g;
  } else {
    if (grain || period || anchor) throw Error(std::string(kEitherOr));
    // No order check: these windows are taken exactly as typed.
    selection.windows = explicit_windows(o, "");
  }
  selection.date_column = std::move(date_column);
  return selection;
}

std::optional<base::Date> DateColumnCheck::read(std::string_view cell) {
  std::optional<base::Date> date = parse_date_cell(cell);
  if (date) {
    has_date_ = true;
  } else if (!has_date_ && !first_) {
    std::string_view trimmed = trim_cell(cell);
    if (!trimmed.empty()) first_ = base::cut_with_ellipsis(trimmed, 80);
  }
  return date;
}

void DateColumnCheck::add_later(const DateColumnCheck& later) {
  if (has_date_) return;
  has_date_ = later.has_date_;
  if (!first_) first_ = later.first_;
}

void DateColumnCheck::require_dates() const {
  if (has_date_ || !first_) return;
  throw Error(base::fmt(
      "no value of date column '{}' is a date (first: '{}'); dates are written YYYY-MM-DD, optionally "
      "followed by a time",
      column_, *first_));
}

void DateSpan::add(const DateSpan& other) {
  if (!other.first) return;
  if (!first || *other.first < *first) first = other.first;
  if (!last || *last < *other.last) last = other.last;
  if (!other.bits_.empty()) {
    if (bits_.empty()) bits_.assign(kBitDays / 64, 0);
    for (std::size_t i = 0; i < bits_.size(); ++i) bits_[i] |= other.bits_[i];
  }
  others_.insert(other.others_.begin(), other.others_.end());
}

void DateSpan::clear() {
  first.reset();
  last.reset();
  std::fill(bits_.begin(), bits_.end(), 0);
  others_.clear();
}

bool DateSpan::any_in(Date from, Date to) const {
  if (!first || to < *first || *last < from || to < from) return false;
  const int64_t begin = from.days_since_epoch();
  const int64_t end = to.days_since_epoch();
  // The set holds the days beyond the bits only.
  if (auto it = others_.lower_bound(begin); it != others_.end() && *it <= end) return true;
  if (bits_.empty()) return false;
  for (int64_t offset = std::max<int64_t>(begin - kFirstBitDay, 0);
       offset <= std::min<int64_t>(end - kFirstBitDay, kBitDays - 1); ++offset) {
    if ((bits_[static_cast<std::size_t>(offset) / 64] >> (offset % 64) & 1) != 0) return true;
  }
  return false;
}

std::vector<Date> DateSpan::days_latest_first() const {
  std::vector<Date> days;
  for (auto it = others_.rbegin(); it != others_.rend() && *it >= kFirstBitDay + kBitDays; ++it)
    days.push_back(*Date::from_days_since_epoch(*it));
  for (int64_t offset = bits_.empty() ? -1 : kBitDays - 1; offset >= 0; --offset) {
    if ((bits_[static_cast<std::size_t>(offset) / 64] >> (offset % 64) & 1) != 0)
      days.push_back(*Date::from_days_since_epoch(offset + kFirstBitDay));
  }
  for (auto it = others_.rbegin(); it != others_.rend(); ++it) {
    if (*it < kFirstBitDay) days.push_back(*Date::from_days_since_epoch(*it));
  }
  return days;
}

namespace {

// The last day of the grain's period that holds `day`.
std::optional<Date> period_end(Date day, TimeGrain grain) {
  switch (grain) {
    case TimeGrain::Day:
      return day;
    case TimeGrain::Week:
      return day.checked_add_days(6 - static_cast<int64_t>(day.days_since_monday()));
    case TimeGrain::Month:
      return day.last_of_month();
    case TimeGrain::Year:
      return day.last_of_year();
  }
  return std::nullopt;
}

// The latest anchor whose windows, for the grain and period of `selection`, both hold a date of
// `dates`: the current window is the period of some record date and the previous window the
// period before it. With --period current the anchor is that record date; with previous or last
// (whose current window is the period before the anchor's) the first day after its period.
// `beyond_options` is set when windows with records in both exist but only an anchor after the
// last date an option can name would give them.
std::optional<Date> anchor_with_records(const PeriodSelection& selection, const DateSpan& dates,
                                        bool& beyond_options) {
  const TimeGrain grain = *selection.time_grain;
  const PeriodKind kind = *selection.period;
  std::optional<Date> tried_end;
  beyond_options = false;
  for (const Date day : dates.days_latest_first()) {
    const std::optional<Date> end = period_end(day, grain);
    if (!end || end == tried_end) continue;  // one try per period
    tried_end = end;
    const std::optional<Date> anchor =
        kind == PeriodKind::Current ? std::optional(day) : end->checked_add_days(1);
    if (!anchor) continue;
    const std::optional<PeriodWindows> w = checked_period_windows(*anchor, grain, kind);
    if (w && dates.any_in(w->current_start, w->current_end) &&
        dates.any_in(w->previous_start, w->previous_end)) {
      if (*anchor <= kLastOptionDate) return anchor;
      beyond_options = true;
    }
  }
  return std::nullopt;
}

constexpr std::string_view kTypedWindows =
    "--current-start, --current-end, --previous-start and --previous-end dates";

}  // namespace

std::string windows_hint(const PeriodSelection& selection, const DateSpan& dates) {
  if (!dates.first) {
    return base::fmt("no record has a date in column '{}'; fill that column or name another --date-column",
                     selection.date_column);
  }
  const std::string span =
      base::fmt("the records' dates in column '{}' run from {} to {}", selection.date_column,
                dates.first->to_string(), dates.last->to_string());
  // Typed windows move only by typing other dates; derived ones with their anchor, when some
  // anchor gives both windows records.
  if (!selection.time_grain || !selection.period) {
    return base::fmt("{}; give {} in that range", span, kTypedWindows);
  }
  bool beyond_options = false;
  if (const std::optional<Date> anchor = anchor_with_records(selection, dates, beyond_options)) {
    return base::fmt("{}; pass --anchor-date {}, whose current and previous windows both hold records", span,
                     anchor->to_string());
  }
  if (beyond_options) {
    return base::fmt(
        "{}; only an --anchor-date after {} would give both windows records, and no later date can be given: "
        "give {}",
        span, kLastOptionDate.to_string(), kTypedWindows);
  }
  return base::fmt(
      "{}; no two {}s in a row hold records, so no --anchor-date gives both windows records: choose a longer "
      "--time-grain, or give {}",
      span, options::name(*selection.time_grain), kTypedWindows);
}

std::string empty_windows_warning(const PeriodSelection& selection, const DateSpan& dates) {
  const PeriodWindows& w = selection.windows;
  return base::fmt("no record falls in the current window {}..{} or the previous window {}..{}: {}",
                   w.current_start.to_string(), w.current_end.to_string(), w.previous_start.to_string(),
                   w.previous_end.to_string(), windows_hint(selection, dates));
}

std::string windows_and_dates(const PeriodSelection& selection, uint64_t current, uint64_t previous,
                              const DateSpan& dates) {
  const PeriodWindows& w = selection.windows;
  return base::fmt("the current window {}..{} holds {} records and the previous window {}..{} holds {}; {}",
                   w.current_start.to_string(), w.current_end.to_string(), current,
                   w.previous_start.to_string(), w.previous_end.to_string(), previous,
                   windows_hint(selection, dates));
}

}  // namespace tallowmere::inputs
