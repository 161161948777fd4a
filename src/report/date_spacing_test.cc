#include "report/date_spacing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowmere::report {
namespace {

// `count` dates from 2000-01-03, each `gaps[i % size]` days after the one before.
std::vector<base::Date> dates_with_gaps(size_t count, const std::vector<int>& gaps) {
  std::vector<base::Date> dates = {base::Date::from_ymd(2000, 1, 3).value()};
  for (size_t i = 1; i < count; ++i) dates.push_back(dates.back().add_days(gaps[(i - 1) % gaps.size()]));
  return dates;
}

// The median gap decides, so weekends, holidays and a few dates left out do not move a model
// from one spacing to the next.
TEST(SpacingOf, MedianGapInCalendarDays) {
  struct Case {
    std::string name;
    std::vector<base::Date> dates;
    DateSpacing spacing;
  };
  std::vector<base::Date> month_ends;
  for (int m = 0; m < 24; ++m)
    month_ends.push_back(base::Date::from_ymd(2015 + m / 12, m % 12 + 1, 1)->last_of_month());
  std::vector<base::Date> months_with_gaps = month_ends;
  months_with_gaps.erase(months_with_gaps.begin() + 3, months_with_gaps.begin() + 9);  // six months missing
  const Case cases[] = {
      {"weekdays", dates_with_gaps(30, {1, 1, 1, 1, 3}), DateSpacing::Daily},
      {"weekdays with a long weekend", dates_with_gaps(30, {1, 1, 1, 4}), DateSpacing::Daily},
      {"calendar days", dates_with_gaps(30, {1}), DateSpacing::Daily},
      {"two days", dates_with_gaps(2, {1}), DateSpacing::Daily},
      {"weeks moved by holidays", dates_with_gaps(30, {7, 6, 8, 7}), DateSpacing::Weekly},
      {"every other week", dates_with_gaps(30, {14}), DateSpacing::Other},
      {"month ends", month_ends, DateSpacing::Monthly},
      {"month ends with gaps", months_with_gaps, DateSpacing::Monthly},
      {"quarters", dates_with_gaps(12, {91}), DateSpacing::Other},
      {"one date", dates_with_gaps(1, {1}), DateSpacing::Other},
      {"no date", {}, DateSpacing::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(spacing_of(c.dates), c.spacing) << c.name;
}

}  // namespace
}  // namespace tallowmere::report
