/*
 * Unit tests fix the behaviour of the driver helpers used by analyze-investigate. They cover
 * sorting shares by magnitude, picking the drivers to report and closing the split over cut rows,
 * giving each driver its reason for not being shown, closing the heuristic residual, and refusing
 * sum or average drivers that hold no number. Each test builds specs, window values and a
 * DriverDecomposition by hand, calls one function and compares whole vectors or fields with
 * EXPECT_EQ. Order and exact floating-point values are therefore part of every expectation.
 * Table-driven cases stream a name or label so a failure shows which case broke.
 */
#include "factor_cli/drivers/analyze_investigate_command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"

namespace tallowmere::drivers {
namespace {

// Reduces the reported rows to their names in order, so a test checks selection and order without
// restating contributions and deltas.
std::vector<std::string> reported_names(const std::vector<DriverContribution>& drivers) {
  std::vector<std::string> out;
  for (const auto& d : drivers) out.push_back(d.name);
  return out;
}

// Builds a count_distinct spec for the column at the given header index; its label is the exact
// text the window values and shares use to match it.
DriverSpec distinct(const std::string& column, size_t index) {
  return {index, "count_distinct(" + column + ")", DriverFunction::CountDistinct};
}

TEST(SortContributionsByMagnitude, StableDescendingNanLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The magnitude ignores the sign, so -3 comes first; a, d and e all have magnitude 1 and must
  // keep their input order; the NaN goes after every number.
  std::vector<DriverShare> rows = {{"a", 1.0}, {"b", nan}, {"c", -3.0}, {"d", 1.0}, {"e", -1.0}, {"f", 2.5}};
  sort_contributions_by_magnitude(rows);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.label);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "f", "a", "d", "e", "b"}));
}

TEST(SelectReportedDrivers, DistinctCountsThatHardlyMoved) {
  const std::vector<DriverSpec> specs = {distinct("a", 0), distinct("b", 1), distinct("c", 2)};
  // Left with its default mode, unlike the tests below that set the mode to "regression".
  DriverDecomposition heuristic;
  struct Case {
    std::vector<DriverWindowValue> values;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // Changes of 1, 0 and 5: only the third is worth reporting.
      {{{"count_distinct(a)", 11, 10, 1}, {"count_distinct(b)", 4, 4, 0}, {"count_distinct(c)", 15, 10, 5}},
       {"count_distinct(c)"}},
      // A change of -2 is enough, and a NaN change passes.
      {{{"count_distinct(a)", 8, 10, -2}, {"count_distinct(b)", 4, 4, 0}, {"count_distinct(c)", 0, 0, NAN}},
       {"count_distinct(a)", "count_distinct(c)"}},
      // When every row hardly moved, they all stay.
      {{{"count_distinct(a)", 11, 10, 1}, {"count_distinct(b)", 9, 10, -1}, {"count_distinct(c)", 3, 2, 1}},
       {"count_distinct(a)", "count_distinct(b)", "count_distinct(c)"}},
  };
  // The shares are the same in every case, so only the window changes decide which distinct counts
  // drop out: a change of magnitude below 2 is dropped unless every row is below it.
  for (const auto& c : cases) {
    std::vector<DriverShare> shares = {
        {"count_distinct(a)", 3.0}, {"count_distinct(b)", 2.0}, {"count_distinct(c)", 1.0}};
    // A limit of 10 cuts none of the three rows, so only the distinct-count rule can remove one.
    ReportedDrivers r = select_reported_drivers(shares, specs, c.values, heuristic, 10, 6.0);
    EXPECT_EQ(reported_names(r.drivers), c.expected);
  }
}

TEST(SelectReportedDrivers, TopCutDeltasAndClosure) {
  const std::vector<DriverSpec> specs = {{0, "units", DriverFunction::Sum},
                                         {1, "avg(price)", DriverFunction::Avg},
                                         distinct("customer_id", 2),
                                         {std::nullopt, "count(*)", DriverFunction::Count}};
  const std::vector<DriverWindowValue> values = {{"units", 120, 100, 20},
                                                 {"avg(price)", 9, 10, -1},
                                                 {"count_distinct(customer_id)", 40, 30, 10},
                                                 {"count(*)", 50, 45, 5}};
  DriverDecomposition regression;
  regression.mode = "regression";
  regression.contributions = {{"sum(units)", 12.5, 125.0}, {"avg(price)", -4.0, -40.0}};

  // Regression labels: sum(units) names no driver as typed and takes its amount from the
  // contributions; a label known only to the window values takes its change; others 0.
  std::vector<DriverShare> shares = {
      {"avg(price)", -4.0}, {"sum(units)", 12.5}, {"count(*)", 1.5}, {"other", 0.5}};
  // With a limit of 10 every row is shown, reordered by magnitude: 12.5, -4.0, 1.5, 0.5, whatever
  // order the shares came in.
  ReportedDrivers all = select_reported_drivers(shares, specs, values, regression, 10, 20.0);
  EXPECT_EQ(all.drivers, (std::vector<DriverContribution>{{"sum(units)", 12.5, 125.0},
                                                          {"avg(price)", -4.0, -40.0},
                                                          {"count(*)", 1.5, 5.0},
                                                          {"other", 0.5, 0.0}}));
  // Explained is the plain sum of the shares, 12.5 - 4.0 + 1.5 + 0.5 = 10.5 points, and 10.5 /
  // 20.0 * 100 gives an explained share of 52.5.
  EXPECT_EQ(all.explained_pct, 12.5 + -4.0 + 1.5 + 0.5);
  EXPECT_EQ(all.explained_share_pct, (12.5 + -4.0 + 1.5 + 0.5) / 20.0 * 100.0);

  // The rows cut by --top-drivers are summed on a line of their own and still explain their part:
  // the closure holds every row.
  ReportedDrivers top2 = select_reported_drivers(shares, specs, values, regression, 2, 20.0);
  EXPECT_EQ(reported_names(top2.drivers), (std::vector<std::string>{"sum(units)", "avg(price)"}));
  // Cutting to 2 keeps explained_pct at 10.5: the two cut rows move into others (count 2, 1.5 +
  // 0.5 = 2.0 points), and each gets a not_shown reason that names the limit.
  EXPECT_EQ(top2.explained_pct, 12.5 + -4.0 + (1.5 + 0.5));
  EXPECT_EQ(top2.others.count, 2u);
  EXPECT_EQ(top2.others.contrib_pct, 1.5 + 0.5);
  EXPECT_EQ(top2.not_shown,
            (std::vector<std::pair<std::string, std::string>>{{"count(*)", "cut by --top-drivers 2"},
                                                              {"other", "cut by --top-drivers 2"}}));

  // A change of (almost) zero gives an explained share of 0.
  EXPECT_EQ(select_reported_drivers(shares, specs, values, regression, 2, 1e-13).explained_share_pct, 0.0);
  // An empty share list reports no driver, whatever the limit.
  EXPECT_TRUE(select_reported_drivers({}, specs, values, regression, 3, 20.0).drivers.empty());
}

// Every driver is listed once with why it is not shown: a regression's rows by their regression
// label (a bare column under sum()), counts that no regression fits, heuristic drivers without a
// log ratio, and nothing at all when no driver moved.
TEST(DriverUses, EveryDriverWithWhyItIsNotShown) {
  const Header header = {"day", "units", "price", "customer_id"};
  const std::vector<DriverSpec> specs = {{1, "units", DriverFunction::Sum},
                                         {2, "avg(price)", DriverFunction::Avg},
                                         distinct("customer_id", 3),
                                         {std::nullopt, "count(*)", DriverFunction::Count}};
  const std::vector<DriverWindowValue> values = {{"units", 120, 100, 20},
                                                 {"avg(price)", 9, 10, -1},
                                                 {"count_distinct(customer_id)", 31, 30, 1},
                                                 {"count(*)", 50, 45, 5}};
  DriverDecomposition regression;
  regression.mode = "regression";
  regression.contributions = {{"sum(units)", 12.5, 125.0}, {"avg(price)", -4.0, -40.0}};
  // With a limit of 1, sum(units) is shown and avg(price) is cut; driver_uses has to map the
  // regression label sum(units) back to the spec labelled units.
  const ReportedDrivers top1 = select_reported_drivers({{"sum(units)", 12.5}, {"avg(price)", -4.0}}, specs,
                                                       values, regression, 1, 20.0);
  const std::string not_fitted = "not in the regression, which fits sum() and avg() drivers only";
  // One DriverUse per spec in spec order; an empty reason means shown, and both count specs get
  // the same not-fitted reason.
  EXPECT_EQ(driver_uses(specs, header, regression, top1, true),
            (std::vector<DriverUse>{{"units", ""},
                                    {"avg(price)", "cut by --top-drivers 1"},
                                    {"count_distinct(customer_id)", not_fitted},
                                    {"count(*)", not_fitted}}));

  // Heuristic: the distinct count moved by 1 and is set aside; a driver without a log ratio has no
  // row; with no row at all, nothing moved.
  DriverDecomposition heuristic;
  const ReportedDrivers shown =
      select_reported_drivers({{"units", 6.0}, {"count_distinct(customer_id)", 1.0}, {"count(*)", 3.0}},
                              specs, values, heuristic, 3, 10.0);
  // The distinct count moved from 30 to 31, a change of 1, so it is set aside with its reason even
  // though it had a share of 1.0.
  EXPECT_EQ(driver_uses(specs, header, heuristic, shown, true),
            (std::vector<DriverUse>{{"units", ""},
                                    {"avg(price)", "no log ratio: it is not above 0 in both windows"},
                                    {"count_distinct(customer_id)",
                                     "its distinct count moved by less than 2 between the windows"},
                                    {"count(*)", ""}}));
  // explained_pct still includes the set-aside distinct count: 6 + 3 + 1 = 10.
  EXPECT_EQ(shown.explained_pct, 6.0 + 3.0 + 1.0);
  const ReportedDrivers none = select_reported_drivers({}, specs, values, heuristic, 3, 10.0);
  // With no shares and the last argument false, every spec reads the same no-change reason; the
  // name is streamed to tell which one failed.
  for (const DriverUse& use : driver_uses(specs, header, heuristic, none, false))
    EXPECT_EQ(use.reason, "no change between the windows") << use.name;
}

TEST(CloseHeuristicResidual, WhatTheListedRowsLeaveOfTheChange) {
  struct Case {
    const char* name;
    double change_pct, explained_pct, current_total, previous_total;
    double residual_pct, residual_amount;
  };
  const Case cases[] = {
      {"rows add up", 10.0, 10.0, 110.0, 100.0, 0.0, 0.0},
      {"no rows", 33.33333333333333, 0.0, 40.0, 30.0, 33.33333333333333, 10.0},
      {"rows explain part", 10.0, 4.0, 110.0, 100.0, 6.0, 6.0},
      {"negative change, rows overshoot", -20.0, -25.0, 80.0, 100.0, 5.0, 5.0},
      {"previous total 0", 0.0, 0.0, 50.0, 0.0, 0.0, 50.0},
      // The split of a change from 0 on the stand-in base of 100, where 50 units are 50 points.
      {"previous total 0, on the stand-in", 50.0, 40.0, 50.0, 0.0, 10.0, 10.0},
  };
  // In each case residual_pct is change_pct minus explained_pct (10 - 4 = 6, -20 - -25 = 5). The
  // amount is the matching part of the totals' difference: 6 of 110 - 100 = 10, 10 of 50 - 0 = 50
  // at a change of 50, and all 50 when the change percentage is 0.
  for (const Case& c : cases) {
    DriverDecomposition heuristic;
    close_heuristic_residual(heuristic, c.change_pct, c.explained_pct, c.current_total, c.previous_total);
    EXPECT_EQ(heuristic.residual_pct, c.residual_pct) << c.name;
    EXPECT_EQ(heuristic.residual_amount, c.residual_amount) << c.name;
    // Closing the residual adds no residual signal in any case.
    EXPECT_TRUE(heuristic.signals.empty()) << c.name;
  }

  // A regression keeps the residual of its fit.
  DriverDecomposition regression;
  regression.mode = "regression";
  regression.contributions = {{"sum(units)", 8.0, 80.0}};
  regression.residual_pct = 1.5;
  regression.residual_amount = 15.0;
  // The regression's residual stays as set, 1.5 and 15.0, although 10 - 8 would give 2.
  close_heuristic_residual(regression, 10.0, 8.0, 110.0, 100.0);
  EXPECT_EQ(regression.residual_pct, 1.5);
  EXPECT_EQ(regression.residual_amount, 15.0);
}

TEST(RefuseDriversWithoutNumbers, TypedSumsAndAveragesNeedANumber) {
  const Header header = {"day", "Origin", "distance"};
  struct Case {
    DriverSpec spec;
    size_t previous_numbers, current_numbers;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {{1, "Origin", DriverFunction::Sum},
       0,
       0,
       "driver 'Origin' holds no number in either window; pass --drivers 'count_distinct(Origin)' to count "
       "its distinct values"},
      {{1, "avg(Origin)", DriverFunction::Avg},
       0,
       0,
       "driver 'avg(Origin)' holds no number in either window; pass --drivers 'count_distinct(Origin)' to "
       "count its distinct values"},
      {{2, "distance", DriverFunction::Sum}, 0, 1, ""},  // one number is enough
      {{2, "avg(distance)", DriverFunction::Avg}, 3, 0, ""},
      {{1, "count(Origin)", DriverFunction::Count}, 0, 0, ""},  // counts read no number
      {distinct("Origin", 1), 0, 0, ""},
      {{std::nullopt, "count(*)", DriverFunction::Count}, 0, 0, ""},
  };
  for (const Case& c : cases) {
    // Only the two number counts are set; the rest of the state keeps its defaults.
    DriverWindowState state;
    state.previous_count = c.previous_numbers;
    state.current_count = c.current_numbers;
    std::string error;
    try {
      // Only sum and average specs with no number in both windows throw, and the message suggests
      // count_distinct of the same header column; one number in either window, or any count spec,
      // passes.
      refuse_drivers_without_numbers({c.spec}, {state}, header);
    } catch (const base::Error& e) {
      error = e.message();
    }
    EXPECT_EQ(error, c.error) << c.spec.label;
  }
}

}  // namespace
}  // namespace tallowmere::drivers
