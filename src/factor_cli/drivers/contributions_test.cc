// Starts threads: the residual's signals are searched on the default thread count.
#include "factor_cli/drivers/contributions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/test_files.h"
#include "factor_cli/drivers/analyze_investigate_test_table.h"
#include "factor_cli/drivers/residual_signals.h"

namespace tallowmere::drivers {
namespace {

using testing::Record;
using testing::TestTable;

using base::testing::date;

std::string day(int month, int dom) {
  std::string s = "2024-0" + std::to_string(month) + "-";
  if (dom < 10) s += "0";
  return s + std::to_string(dom);
}

const inputs::PeriodWindows kJanFeb = {date("2024-02-01"), date("2024-02-29"), date("2024-01-01"),
                                       date("2024-01-31")};

// The window masks from the first column.
DateWindows dates(const inputs::PeriodWindows& w) { return {0, w, inputs::WindowOverlap::Both}; }
DateWindows jan_feb() { return dates(kJanFeb); }

void expect_close(double got, double want, const char* what) {
  EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want))) << what;
}

// revenue = 3 + 2 * units + 5 * unit_price on every record that enters the fit. `previous` and
// `current` records are dated in January and February. Besides those: one record whose units
// cell is "$1,200", one whose units cell is blank (left out of the fit: its revenue of 41 is that
// of 4 units, so a fit that read the blank as 0 would miss the model), one February record
// without a metric (left out too) and one undated record.
struct ExactFixture {
  Header header = {"day", "units", "unit_price", "region", "revenue"};
  std::vector<Record> records;
  double units_prev = 0, units_cur = 0, price_prev = 0, price_cur = 0, total_prev = 0, total_cur = 0;
  size_t fit_prev = 0, fit_cur = 0;

  ExactFixture(int previous, int current) {
    for (int i = 0; i < previous + current; ++i) {
      bool cur = i >= previous;
      int units = i % 5 + 1 + (cur ? 2 : 0);
      int price = (i * 7) % 11 + 2;
      add(day(cur ? 2 : 1, i % 28 + 1), std::to_string(units), units, price, cur);
    }
    add(day(1, 3), "$1,200", 1200, 4, false);
    records.push_back({day(2, 3), "", "6", "East", "41"});
    total_cur += 41;
    records.push_back({day(2, 9), "999", "999", "West", ""});
    records.push_back({"later", "1", "1", "West", "7"});
  }

  void add(const std::string& date, const std::string& units_cell, double units, double price, bool cur) {
    double revenue = 3 + 2 * units + 5 * price;
    records.push_back({date, units_cell, std::to_string(static_cast<int>(price)), cur ? "East" : "West",
                       std::to_string(static_cast<int>(revenue))});
    (cur ? units_cur : units_prev) += units;
    (cur ? price_cur : price_prev) += price;
    (cur ? total_cur : total_prev) += revenue;
    ++(cur ? fit_cur : fit_prev);
  }
};

const std::vector<DriverSpec> kExactSpecs = {
    {1, "units", DriverFunction::Sum},  // a bare column contributes as sum(units)
    {2, "avg(unit_price)", DriverFunction::Avg},
    {3, "count_distinct(region)", DriverFunction::CountDistinct},  // never in the regression
};

DriverDecomposition decompose(const TestTable& t, double current_total, double previous_total,
                              const std::vector<DriverSpec>& specs) {
  return decompose_driver_change(t.rows(), window_membership(t.table()), 4, 0, current_total, previous_total,
                                 specs);
}

TEST(DecomposeDriverChange, ExactLinearModel) {
  ExactFixture f(12, 13);
  TestTable t(f.header, f.records, jan_feb());
  DriverDecomposition dec = decompose(t, f.total_cur, f.total_prev, kExactSpecs);
  ASSERT_EQ(dec.mode, "regression");
  ASSERT_EQ(dec.contributions.size(), 2u);
  EXPECT_EQ(dec.contributions[0].label, "sum(units)");
  EXPECT_EQ(dec.contributions[1].label, "avg(unit_price)");
  double units_amount = 2 * (f.units_cur - f.units_prev);
  double price_amount = 5 * (f.price_cur - f.price_prev);
  expect_close(dec.contributions[0].amount, units_amount, "units amount");
  expect_close(dec.contributions[1].amount, price_amount, "price amount");
  expect_close(dec.contributions[0].contrib_pct, units_amount / f.total_prev * 100, "units pct");
  expect_close(dec.contributions[1].contrib_pct, price_amount / f.total_prev * 100, "price pct");
  // What the drivers leave is the intercept's share of the change (3 per extra current record
  // fitted) and the 41 of revenue the left-out record holds.
  double intercept_change = 3.0 * (static_cast<double>(f.fit_cur) - static_cast<double>(f.fit_prev));
  expect_close(dec.residual_amount, intercept_change + 41, "residual amount");
  expect_close(dec.residual_pct, (intercept_change + 41) / f.total_prev * 100, "residual pct");
  EXPECT_TRUE(dec.signals.empty());

  // Two February records left out, one for its units and one for its revenue; the undated one
  // takes no part.
  EXPECT_EQ(dec.left_out.current, (FitWindow{f.fit_cur + 2, 2, 1, 41.0}));
  EXPECT_EQ(dec.left_out.previous, (FitWindow{f.fit_prev, 0, 0, 0.0}));
  EXPECT_EQ(dec.left_out.columns, (std::vector<LeftOutColumn>{{"revenue", 1, 0}, {"units", 1, 0}}));
}

// The fit's records are the complete ones: a record goes out when the metric or any numeric
// driver has no number there (empty, a missing-value marker, text), counted once per window it is
// dated in and once per column without a number, a column read twice (a driver on the metric's
// column) once. Distinct counts are not read by the fit, so their empty cells keep a record in.
TEST(DecomposeDriverChange, LeftOutRecordsPerWindowAndColumn) {
  Header header = {"day", "a", "b", "tag", "revenue"};
  std::vector<Record> records;
  for (int i = 0; i < 30; ++i) {
    const int month = i < 15 ? 1 : 2;
    const int a = (i * 7) % 13 + 1, b = (i * 5) % 11 + 2;
    records.push_back({day(month, i % 15 + 10), std::to_string(a), std::to_string(b), i % 2 == 0 ? "x" : "",
                       std::to_string(4 * a + 3 * b)});
  }
  records.push_back({day(1, 27), "", "NA", "x", "50"});   // both drivers: in both windows
  records.push_back({day(1, 5), "n/a", "4", "x", "60"});  // a, previous only
  records.push_back({day(2, 20), "3", "5", "", "null"});  // the metric, current only
  records.push_back({day(3, 1), "", "", "", ""});         // outside both windows
  const inputs::PeriodWindows w = {date("2024-01-25"), date("2024-02-29"), date("2024-01-01"),
                                   date("2024-01-31")};
  TestTable t(header, records, dates(w));
  const std::vector<DriverSpec> specs = {{1, "a", DriverFunction::Sum},
                                         {2, "avg(b)", DriverFunction::Avg},
                                         {3, "count_distinct(tag)", DriverFunction::CountDistinct}};
  DriverDecomposition dec = decompose(t, 0.0, 1.0, specs);
  ASSERT_EQ(dec.mode, "regression");
  const FitLeftOut& out = dec.left_out;
  EXPECT_TRUE(out.any());
  EXPECT_EQ(out.current.left_out, 2u);
  EXPECT_EQ(out.previous.left_out, 2u);
  EXPECT_EQ(out.current.left_out_with_metric, 1u);
  EXPECT_EQ(out.current.left_out_metric, 50.0);
  EXPECT_EQ(out.previous.left_out_with_metric, 2u);
  EXPECT_EQ(out.previous.left_out_metric, 110.0);
  EXPECT_EQ(out.columns, (std::vector<LeftOutColumn>{{"revenue", 1, 0}, {"a", 1, 2}, {"b", 1, 1}}));
  // The records of each window: 15 of its own, and two of the dated extras each (January 27 in
  // both).
  EXPECT_EQ(out.previous.records, 17u);
  EXPECT_EQ(out.current.records, 17u);

  DriverDecomposition on_metric = decompose(t, 0.0, 1.0, {{4, "revenue", DriverFunction::Sum}});
  ASSERT_EQ(on_metric.mode, "regression");
  EXPECT_EQ(on_metric.left_out.columns, (std::vector<LeftOutColumn>{{"revenue", 1, 0}}));

  // A decomposition that left nothing out says none.
  records.resize(30);
  TestTable complete(header, records, dates(w));
  DriverDecomposition none = decompose(complete, 0.0, 1.0, specs);
  ASSERT_EQ(none.mode, "regression");
  EXPECT_FALSE(none.left_out.any());
  EXPECT_TRUE(none.left_out.columns.empty());
}

// From a previous total of 0 the split stands on the stand-in base of 100, on which each
// percentage is its amount: the contributions still rank by size and close (the report shows
// them as none); the amounts keep their values.
TEST(DecomposeDriverChange, ZeroPreviousTotalStandsOnTheStandIn) {
  ExactFixture f(12, 13);
  TestTable t(f.header, f.records, jan_feb());
  DriverDecomposition dec = decompose(t, f.total_cur, 0.0, kExactSpecs);
  ASSERT_EQ(dec.mode, "regression");
  expect_close(dec.contributions[0].amount, 2 * (f.units_cur - f.units_prev), "units amount");
  for (const auto& c : dec.contributions) expect_close(c.contrib_pct, c.amount, c.label.c_str());
  // The residual's amount and percentage stand on one change: on the stand-in, one value.
  const double residual = f.total_cur - dec.contributions[0].amount - dec.contributions[1].amount;
  expect_close(dec.residual_amount, residual, "residual amount");
  expect_close(dec.residual_pct, residual, "residual pct");
}

TEST(DecomposeDriverChange, HeuristicFallbacks) {
  struct Case {
    const char* what;
    int previous;
    int current;
    std::vector<DriverSpec> specs;
    const char* mode;
  };
  const std::vector<DriverSpec> zero_column = {{1, "units", DriverFunction::Sum},
                                               {5, "zero", DriverFunction::Sum}};
  const Case cases[] = {
      // The fixture adds one fitted record of its own (its other dated extras are left out), so
      // 8 + 10 gives 19 and 8 + 11 gives 20.
      {"19 rows", 8, 10, kExactSpecs, "heuristic"},
      {"20 rows", 8, 11, kExactSpecs, "regression"},
      {"no numeric driver",
       12,
       13,
       {kExactSpecs[2], {std::nullopt, "count(*)", DriverFunction::Count}},
       "heuristic"},
      {"a driver column of zeros: pivot exactly 0", 12, 13, zero_column, "heuristic"},
  };
  for (const auto& c : cases) {
    ExactFixture f(c.previous, c.current);
    Header header = f.header;
    header.push_back("zero");
    for (auto& r : f.records) r.push_back("0");
    TestTable t(header, f.records, jan_feb());
    DriverDecomposition dec = decompose(t, f.total_cur, f.total_prev, c.specs);
    EXPECT_EQ(dec.mode, c.mode) << c.what;
    if (dec.mode == "heuristic") {
      EXPECT_TRUE(dec.contributions.empty()) << c.what;
      EXPECT_EQ(dec.residual_pct, 0.0) << c.what;
      EXPECT_EQ(dec.residual_amount, 0.0) << c.what;
    }
  }
}

TEST(DecomposeDriverChange, OverlapIsCurrentInTheFitButBothInTheChange) {
  // revenue = 2 * x; the windows share January 25 to 31. A record dated there adds its x to the
  // current sums only, while its revenue counts in both windows' totals: the residual is
  // -2 * (x over the shared days).
  Header header = {"day", "x", "pad", "spare", "revenue"};
  std::vector<Record> records;
  double x_shared = 0, current = 0, previous = 0;
  for (int i = 0; i < 40; ++i) {
    int month = i < 25 ? 1 : 2;
    int dom = month == 1 ? i + 1 : i - 24;
    int x = (i * 13) % 17 + 1;
    if (month == 1 && dom >= 25) x_shared += x;
    if (month == 2 || dom >= 25) current += 2 * x;
    if (month == 1) previous += 2 * x;
    records.push_back({day(month, dom), std::to_string(x), "", "", std::to_string(2 * x)});
  }
  inputs::PeriodWindows w = {date("2024-01-25"), date("2024-02-29"), date("2024-01-01"), date("2024-01-31")};
  TestTable t(header, records, dates(w));
  DriverDecomposition dec = decompose(t, current, previous, {{1, "x", DriverFunction::Sum}});
  ASSERT_EQ(dec.mode, "regression");
  expect_close(dec.residual_amount, -2 * x_shared, "residual amount");
}

TEST(DecomposeDriverChange, LargeResidualFindsSignals) {
  // February's West records carry 5,000 that the drivers do not explain.
  Header header = {"day", "units", "region", "note", "revenue"};
  std::vector<Record> records;
  double prev = 0, cur = 0;
  for (int i = 0; i < 40; ++i) {
    bool feb = i >= 20;
    int units = (i * 7) % 9 + 1;
    bool west = i % 4 == 0;
    double revenue = 10.0 * units + (feb && west ? 5000.0 : 0.0);
    (feb ? cur : prev) += revenue;
    records.push_back({day(feb ? 2 : 1, i % 20 + 1), std::to_string(units), west ? "West" : "East", "n",
                       std::to_string(static_cast<int>(revenue))});
  }
  TestTable t(header, records, jan_feb());
  DriverDecomposition dec = decompose(t, cur, prev, {{1, "units", DriverFunction::Sum}});
  ASSERT_EQ(dec.mode, "regression");
  ASSERT_FALSE(dec.signals.empty());
  EXPECT_EQ(dec.signals[0].name, "region = West");
  EXPECT_EQ(dec.signals[0].signal_type, "categorical");
}

TEST(DecomposeDriverChange, ResidualOfALargeTotalUnderTheNoiseSizeFindsNoSignals) {
  // Sales in the millions, West records 5,000 above the drivers in both months, and ten more
  // records in February: the intercept carries the West surplus and leaves a residual of more than
  // 10,000, yet hardly 0.01% of the total. No column is said to line up with that.
  Header header = {"day", "units", "region", "revenue"};
  std::vector<Record> records;
  double prev = 0, cur = 0;
  for (int i = 0; i < 50; ++i) {
    bool feb = i >= 20;
    int units = (i * 7) % 9 + 1;
    bool west = i % 4 == 0;
    double revenue = 1e6 * units + (west ? 5000.0 : 0.0);
    (feb ? cur : prev) += revenue;
    records.push_back({day(feb ? 2 : 1, i % 28 + 1), std::to_string(units), west ? "West" : "East",
                       std::to_string(static_cast<int64_t>(revenue))});
  }
  TestTable t(header, records, jan_feb());
  DriverDecomposition dec = decompose_driver_change(t.rows(), window_membership(t.table()), 3, 0, cur, prev,
                                                    {{1, "units", DriverFunction::Sum}});
  ASSERT_EQ(dec.mode, "regression");
  EXPECT_GE(std::fabs(dec.residual_amount), 10000.0);
  EXPECT_LT(std::fabs(dec.residual_pct), kResidualNoisePct);
  EXPECT_TRUE(dec.signals.empty());
}

std::vector<DriverWindowValue> window_values(const std::vector<std::pair<double, double>>& prev_cur) {
  std::vector<DriverWindowValue> out;
  int i = 0;
  for (auto [p, c] : prev_cur) out.push_back({"d" + std::to_string(i++), c, p, c - p});
  return out;
}

// Each driver is credited with the sign of its own movement and a part of the size of the
// metric's change in proportion to the size of its log ratio (or change): rising and falling mixes
// with the metric up and down; no share exceeds the change in size.
TEST(HeuristicDriverShares, SharesTakeTheDriversOwnSign) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> values;  // previous, current per driver
    double change_pct;
    std::vector<double> expected;
  };
  const double up = std::log(1.2), down = std::log(0.8), fell = std::log(0.6);
  const Case cases[] = {
      {"one up, one down, metric up",
       {{100, 120}, {100, 80}},
       10.0,
       {10.0 * (up / (up - down)), -10.0 * (-down / (up - down))}},
      {"one up, one down, metric down",
       {{100, 120}, {100, 80}},
       -10.0,
       {10.0 * (up / (up - down)), -10.0 * (-down / (up - down))}},
      {"gdp up 10%: inv 50 -> 30, gov 50 -> 60",
       {{50, 30}, {50, 60}},
       10.0,
       {-10.0 * (-fell / (up - fell)), 10.0 * (up / (up - fell))}},
      {"both up, metric down", {{100, 120}, {100, 120}}, -4.0, {2.0, 2.0}},
      // No usable log ratio: by change, with the sign of the change; every driver has a row.
      {"by change", {{0, 30}, {10, 0}, {7, 7}}, -8.0, {8.0 * (30.0 / 40.0), -8.0 * (10.0 / 40.0), 0.0}},
  };
  for (const Case& c : cases) {
    const std::vector<DriverShare> shares = heuristic_driver_shares(window_values(c.values), c.change_pct);
    ASSERT_EQ(shares.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < shares.size(); ++i) {
      EXPECT_EQ(shares[i].label, "d" + std::to_string(i)) << c.name;
      EXPECT_DOUBLE_EQ(shares[i].contrib_pct, c.expected[i]) << c.name << " d" << i;
      EXPECT_LE(std::fabs(shares[i].contrib_pct), std::fabs(c.change_pct)) << c.name;
      const double own = c.values[i].second - c.values[i].first;
      if (own != 0) {
        EXPECT_EQ(std::signbit(shares[i].contrib_pct), std::signbit(own)) << c.name << " d" << i;
      }
    }
  }

  // A driver that is 0 in a window gets no log entry.
  std::vector<DriverShare> shares =
      heuristic_driver_shares(window_values({{0, 50}, {100, 120}, {100, 110}}), 5.0);
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0].label, "d1");
  EXPECT_EQ(shares[1].label, "d2");

  // Nothing moved: no rows at all.
  EXPECT_TRUE(heuristic_driver_shares(window_values({{5, 5}, {0, 0}}), 3.0).empty());
}

}  // namespace
}  // namespace tallowmere::drivers
