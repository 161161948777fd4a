// How far apart a factor model's dates lie, and the words its texts use for one period.
//
// A model fitted on monthly prices has monthly returns, and its texts must not call them daily:
// the drawdown answer names the worst "day", "week", "month" or "period" and the returns it
// measures in, and the report heads its outlier list by the same word.
//
// Callers may rely on:
//   - the spacing is decided by the median gap between neighbouring dates, in calendar days (the
//     lower of the two middle gaps for an even count), so a few dates left out or a holiday do
//     not change it: at most 4 days is daily (a weekend gives 3, a long weekend 4), 5 to 10
//     weekly (a week moved by a holiday gives 6 or 8), 25 to 35 monthly (month ends fall 28 to 31
//     days apart, business month ends 27 to 35); anything else, and fewer than two dates, is
//     "per period";
//   - daily data keeps the words the texts have always had ("day", "daily return").
#pragma once

#include <span>
#include <string_view>

#include "base/dates.h"

namespace tallowmere::report {

enum class DateSpacing { Daily, Weekly, Monthly, Other };

// The spacing of dates in ascending order.
DateSpacing spacing_of(std::span<const base::Date> dates);

// One period: "day", "week", "month", "period".
std::string_view period_noun(DateSpacing spacing);

// The same with a capital and in the plural, for a heading: "Days", "Weeks", "Months", "Periods".
std::string_view periods_heading(DateSpacing spacing);

// A ticker's return over one period: "daily return", "weekly return", "monthly return", "return
// per period".
std::string_view period_return(DateSpacing spacing);

}  // namespace tallowmere::report
