// Period windows: the current and the previous date window of a period comparison.
//
// The user either types the four window dates or lets the tool derive them from a time grain, a
// period choice and an anchor date. Two resolvers turn the options into a `PeriodSelection`:
//   - `resolve_analyze_period` (analyze, analyze-period, analyze-validate): a comparison is
//     optional; deriving needs --time-grain; the period defaults to current; both windows must
//     run forwards;
//   - `resolve_period_windows` (analyze-investigate, analyze-drivers with one input, and the
//     investigation's PostgreSQL input): a selection is always produced; deriving needs no
//     option (grain month, period last, anchor today); explicit windows are taken as given.
//
// Callers may rely on:
//   - window bounds are inclusive; derived windows always have start <= end;
//   - `period` and `time_grain` of a selection are both set (to the values used after defaults)
//     when the windows were derived, and both empty when they were typed;
//   - dates in options are read as typed, without trimming, with the layout "%Y-%m-%d";
//   - "today" is a parameter: commands pass `base::today_utc()`, tests pass a fixed date;
//   - failures throw `base::Error` with one message and no cause, checked in a fixed order (see
//     periods.cc); derived windows that would leave the calendar's range are such an error
//     ("anchor date '{}' is too close to the calendar's limits ..."), not a broken invariant.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/dates.h"
#include "factor_cli/options/options.h"
#include "factor_cli/options/value_sets.h"

namespace tallowmere::inputs {

struct PeriodWindows {
  base::Date current_start;
  base::Date current_end;
  base::Date previous_start;
  base::Date previous_end;

  bool operator==(const PeriodWindows&) const = default;
};

struct PeriodSelection {
  std::string date_column;
  PeriodWindows windows;
  std::optional<options::PeriodKind> period;
  std::optional<options::TimeGrain> time_grain;

  bool operator==(const PeriodSelection&) const = default;
};

// The complete grain period that ends the day before `date`: (start, end). A period before the
// calendar's first day is a broken invariant (derive_period_windows checks first).
std::pair<base::Date, base::Date> previous_complete_period(base::Date date, options::TimeGrain grain);

// The windows around an anchor: the grain period holding the anchor (or, for previous and last,
// the complete period before it) as current, and the complete period before that as previous.
// Windows that would leave the calendar's range fail with "anchor date '{}' is too close to the
// calendar's limits for {grain} windows; expected a date from -262142-01-01 to +262142-12-31".
PeriodWindows derive_period_windows(base::Date anchor, options::TimeGrain grain, options::PeriodKind period);

// The date of --previous-end for explicit analyze windows: absent is "--previous-end is required
// for period comparison", unreadable is "invalid date '{}'; expected YYYY-MM-DD".
base::Date parse_previous_end(const std::optional<std::string>& text);

// The analyze rules: no selection when no period option is given at all.
std::optional<PeriodSelection> resolve_analyze_period(const options::PeriodArgs& args, base::Date today);

// The driver rules; `date_column` is already resolved by the caller and copied into the result
// (the --date-column of `args` is not read).
PeriodSelection resolve_period_windows(const options::PeriodArgs& args, std::string date_column,
                                       base::Date today);

}  // namespace tallowmere::inputs
