// Starts threads: the windows are added up on the default thread count.
#include "factor_cli/drivers/analyze_investigate_windows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_files.h"
#include "factor_cli/drivers/analyze_investigate_test_table.h"

namespace tallowmere::drivers {
namespace {

using testing::Record;
using testing::TestTable;

using base::testing::date;

// January is the previous window, February 1 to 20 the current one, and the two overlap on
// January 25 to 31.
const inputs::PeriodWindows kOverlappingWindows = {date("2024-01-25"), date("2024-02-20"), date("2024-01-01"),
                                                   date("2024-01-31")};

const Header kWindowsHeader = {"day", "revenue", "price", "region", "coupon"};

const DateWindows kDates{0, kOverlappingWindows, inputs::WindowOverlap::Both};

std::vector<uint8_t> membership_of(const TestTable& t) {
  std::span<const uint8_t> masks = window_membership(t.table());
  return std::vector<uint8_t>(masks.begin(), masks.end());
}

TEST(WindowMembership, IndependentTestsAndUndatedRecords) {
  TestTable t(kWindowsHeader,
              {{"2024-01-05", "1", "", "", ""},
               {"2024-01-28 10:00:00", "1", "", "", ""},  // in both windows
               {"2024-02-10", "1", "", "", ""},
               {"2024-02-21", "1", "", "", ""},  // after both
               {"soon", "1", "", "", ""},
               {" 2024-01-31 ", "1", "", "", ""}},
              kDates);
  EXPECT_EQ(membership_of(t), (std::vector<uint8_t>{kInPrevious, kInCurrent | kInPrevious, kInCurrent, 0, 0,
                                                    kInCurrent | kInPrevious}));
}

TEST(WindowMembership, ColumnWithoutAnyDateIsRefused) {
  TestTable t(kWindowsHeader,
              {{"", "1", "", "", ""}, {" soon ", "1", "", "", ""}, {"later", "1", "", "", ""}}, kDates);
  EXPECT_EQ(
      base::testing::error_of([&] { window_membership(t.table()); }),
      "no value of date column 'day' is a date (first: 'soon'); dates are written YYYY-MM-DD, optionally "
      "followed by a time");
}

TEST(AccumulateWindows, TotalsAndEveryDriverFunction) {
  TestTable t(kWindowsHeader,
              {
                  {"2024-01-05", "100", "10", "West", "A"},
                  {"2024-01-06", "", "", " West", ""},  // blank metric: counts, adds 0
                  {"2024-01-07", "$1,200", "n/a", "west", "B"},
                  {"2024-01-28", "50", "30", "East", "C"},  // both windows
                  {"2024-02-03", "7", "", "East", ""},
                  {"2024-02-04", "3", "", "", "D"},
                  {"2024-03-01", "999", "999", "North", "E"},  // in neither window
                  {"undated", "999", "999", "North", "E"},
              },
              kDates);
  const std::vector<uint8_t> membership = membership_of(t);
  const std::vector<DriverSpec> specs = {
      {2, "sum(price)", DriverFunction::Sum},
      {2, "avg(price)", DriverFunction::Avg},
      {4, "count(coupon)", DriverFunction::Count},
      {std::nullopt, "count(*)", DriverFunction::Count},
      {3, "count_distinct(region)", DriverFunction::CountDistinct},
      {1, "revenue", DriverFunction::Sum},
      {3, "region", DriverFunction::Sum},  // a text column: no number, sums to 0
  };
  WindowTotals totals = accumulate_windows(t.rows(), membership, 1, specs);
  EXPECT_EQ(totals.previous_total, 1350.0);
  EXPECT_EQ(totals.current_total, 60.0);
  EXPECT_EQ(totals.previous_records, 4u);
  EXPECT_EQ(totals.current_records, 3u);

  std::vector<DriverWindowValue> values = driver_window_values(specs, totals.states);
  struct Expected {
    const char* label;
    double previous;
    double current;
  };
  const Expected expected[] = {
      {"sum(price)", 40, 30},
      {"avg(price)", 20, 30},
      {"count(coupon)", 3, 2},           // non-empty cells only
      {"count(*)", 4, 3},                // every dated record of the window
      {"count_distinct(region)", 3, 1},  // "West" and " West" are one value, "west" another
      {"revenue", 1350, 60},
      {"region", 0, 0},
  };
  ASSERT_EQ(values.size(), std::size(expected));
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].label, expected[i].label);
    EXPECT_EQ(values[i].previous, expected[i].previous) << expected[i].label;
    EXPECT_EQ(values[i].current, expected[i].current) << expected[i].label;
    EXPECT_EQ(values[i].change, expected[i].current - expected[i].previous) << expected[i].label;
  }
  // Sums and averages also count the cells that read as numbers in each window (March's 999 is
  // in neither), which tells a text column from a column of zeros.
  for (size_t s : {0, 1}) {
    EXPECT_EQ(totals.states[s].previous_count, 2u) << specs[s].label;
    EXPECT_EQ(totals.states[s].current_count, 1u) << specs[s].label;
  }
  EXPECT_EQ(totals.states[6].previous_count + totals.states[6].current_count, 0u);
}

TEST(AccumulateWindows, AverageWithoutNumbersInAWindowIsZero) {
  TestTable t(kWindowsHeader, {{"2024-01-05", "1", "", "", ""}, {"2024-02-05", "1", "8", "", ""}}, kDates);
  const std::vector<DriverSpec> specs = {{2, "avg(price)", DriverFunction::Avg}};
  WindowTotals totals = accumulate_windows(t.rows(), window_membership(t.table()), 1, specs);
  auto values = driver_window_values(specs, totals.states);
  EXPECT_EQ(values[0].previous, 0.0);
  EXPECT_EQ(values[0].current, 8.0);
}

}  // namespace
}  // namespace tallowmere::drivers
