#include "factor_cli/investigate/comparison.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "factor_cli/investigate/test_support.h"

namespace tallowmere::investigate {
namespace {

using nlohmann::json;
using options::InvestigateMode;
using testing::error_of;
using testing::FakeAnalyzer;
using testing::make_mover;
using testing::make_report;
using testing::settings_with;

ComparisonInputs artifacts(json base, json new_) {
  ComparisonInputs in;
  in.base = "base.json";
  in.new_ = "new.json";
  in.is_csv = false;
  in.base_artifact = testing::contents_of(base);
  in.new_artifact = testing::contents_of(new_);
  return in;
}

TEST(CompareByDimension, CsvSidesJoinedOrderedAndCut) {
  FakeAnalyzer fake;
  fake.add(
      "b.csv", "region", {{"channel", "Web"}},
      make_report(10, 9, "revenue",
                  {{"North", 5, 50, 100}, {"South", 4, 40, 80}, {"East", 1, 10, 5}, {"(blank)", 0, 0, 0}}));
  fake.add(
      "n.csv", "region", {{"channel", "Web"}},
      make_report(20, 0, "revenue", {{"North", 10, 50, 40}, {"South", 6, 30, 140}, {"West", 4, 20, 60}}));
  ComparisonInputs in;
  in.base = "b.csv";
  in.new_ = "n.csv";
  in.analyze = fake.analyzer();
  options::InvestigateArgs s = settings_with("revenue");
  s.top_movers = 2;
  s.max_branches = 3;  // keeps 3 movers

  DimensionComparison c =
      compare_by_dimension(s, in, "region", {{"channel", "Web"}}, InvestigateMode::ChangeDrivers);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"b.csv|region|channel=Web|revenue",
                                                  "n.csv|region|channel=Web|revenue"}));
  EXPECT_EQ(c.depth, 1u);
  EXPECT_EQ(c.dimension, "region");
  EXPECT_EQ(c.primary_metric, "revenue");
  EXPECT_EQ(c.base_records, 10u);
  EXPECT_EQ(c.new_records, 20u);
  EXPECT_EQ(c.segment_count, 5u);                   // the union, before the cut
  EXPECT_EQ(c.top5_concentration_base_pct, 100.0);  // fewer than six segments on each side
  EXPECT_EQ(c.top5_concentration_new_pct, 100.0);
  EXPECT_EQ(c.top5_concentration_delta_pp, 0.0);
  EXPECT_EQ(c.top1_concentration_base_pct, 50.0);
  EXPECT_EQ(c.top1_concentration_new_pct, 50.0);
  // South and West both move by 60: the tie goes to the segment in byte order.
  ASSERT_EQ(c.movers.size(), 3u);
  EXPECT_EQ(c.movers[0].segment, "North");
  EXPECT_EQ(c.movers[1].segment, "South");
  EXPECT_EQ(c.movers[2].segment, "West");
  const SegmentDelta& west = c.movers[2];  // only on the new side
  EXPECT_EQ(west.base_records, 0u);
  EXPECT_EQ(west.base_share_pct, 0.0);
  EXPECT_EQ(west.new_records, 4u);
  EXPECT_EQ(west.delta_share_pp, 20.0);
  EXPECT_EQ(west.delta_primary_metric_value, 60.0);
  // Totals and metric shares count every segment, East and (blank) too, which the cut left out.
  EXPECT_EQ(c.totals.base_metric, 185.0);
  EXPECT_EQ(c.totals.new_metric, 240.0);
  EXPECT_DOUBLE_EQ(c.totals.top1_base_share_pct, 100.0 / 185.0 * 100.0);
  EXPECT_DOUBLE_EQ(c.totals.top1_new_share_pct, 140.0 / 240.0 * 100.0);
  std::vector<std::string> largest;
  for (const SegmentDelta& m : c.totals.largest) largest.push_back(m.segment);
  EXPECT_EQ(largest, (std::vector<std::string>{"South", "West", "North", "(blank)", "East"}));
  EXPECT_DOUBLE_EQ(c.totals.top5_new_share_pct, 100.0);
  EXPECT_DOUBLE_EQ(c.totals.top5_base_share_pct, 100.0);

  // Under concentration_drivers the order follows the share deltas.
  DimensionComparison by_share =
      compare_by_dimension(s, in, "region", {{"channel", "Web"}}, InvestigateMode::ConcentrationDrivers);
  EXPECT_EQ(by_share.movers[0].segment, "West");
  EXPECT_EQ(by_share.movers[1].segment, "East");
  EXPECT_EQ(by_share.movers[2].segment, "South");

  // The analysis's errors pass through; the metric is required.
  EXPECT_EQ(error_of([&] { compare_by_dimension(s, in, "nope", {}, InvestigateMode::ChangeDrivers); }),
            "dimension 'nope' not found");
  EXPECT_EQ(error_of([&] { compare_by_dimension({}, in, "region", {}, InvestigateMode::ChangeDrivers); }),
            "--metric is required when --base/--new point to CSV datasets");
}

// Movers of equal scores come in byte order of their labels whichever sides hold them: both
// segments on one side, both on the other, or one only on each; a score of no value (NaN) comes
// after every number.
TEST(CompareByDimension, EqualScoresInByteOrderWhicheverSidesHoldThem) {
  FakeAnalyzer fake;
  const double none = std::numeric_limits<double>::quiet_NaN();
  fake.add("b.csv", "region", {},
           make_report(6, 6, "revenue",
                       {{"A", 1, 10, 10},
                        {"C", 1, 10, 0},
                        {"E", 1, 10, 5},
                        {"G", 1, 10, 7},
                        {"H", 1, 10, 0},
                        {"M", 1, 10, none}}));
  fake.add(
      "n.csv", "region", {},
      make_report(5, 5, "revenue", {{"B", 1, 10, 10}, {"C", 1, 10, 10}, {"D", 1, 10, 5}, {"G", 1, 10, 7}}));
  ComparisonInputs in;
  in.base = "b.csv";
  in.new_ = "n.csv";
  in.analyze = fake.analyzer();
  options::InvestigateArgs s = settings_with("revenue");
  s.max_branches = 20;

  const DimensionComparison c = compare_by_dimension(s, in, "region", {}, InvestigateMode::ChangeDrivers);
  std::vector<std::string> order;
  for (const SegmentDelta& m : c.movers) order.push_back(m.segment);
  // A, B and C move by 10, D and E by 5, G and H by 0; M has no value on its one side.
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "D", "E", "G", "H", "M"}));
}

// A batch side by side gives what comparing its requests one by one gives: the comparisons in
// request order up to the first that fails, and that one's error, the base side's before the new
// side's, however the side analyses finish.
TEST(CompareBatch, SideBySideAsOneByOne) {
  FakeAnalyzer fake;
  for (const char* dimension : {"region", "channel", "store", "half"}) {
    for (const char* value : {"North", "South"}) {
      fake.add("b.csv", dimension, {{"tier", value}},
               make_report(3, 3, "revenue", {{"A", 2, 66.6, 10}, {std::string(value), 1, 33.3, 4}}));
      fake.add("n.csv", dimension, {{"tier", value}},
               make_report(4, 4, "revenue", {{"A", 1, 25, 7}, {"B", 3, 75, 30}}));
    }
  }
  fake.slow = {"region"};
  // "lost" fails on both sides, the base side slowly; "half" fails on the new side only.
  const SideAnalyzer analyze = [inner = fake.analyzer()](const std::string& path,
                                                         const std::string& dimension,
                                                         const std::string& metric, const Scope& scope) {
    if (dimension == "lost" && path == "b.csv") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (dimension == "lost" || (dimension == "half" && path == "n.csv"))
      throw base::Error(path + " has no " + dimension);
    return inner(path, dimension, metric, scope);
  };
  const options::InvestigateArgs s = settings_with("revenue");
  auto request = [](const char* dimension, const char* tier) {
    return ComparisonRequest{dimension, {{"tier", tier}}};
  };
  struct Case {
    const char* name;
    std::vector<ComparisonRequest> requests;
    size_t done;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"all compared",
       {request("region", "North"), request("channel", "North"), request("store", "South"),
        request("region", "South")},
       4,
       ""},
      {"the slow failure before the quick one",
       {request("channel", "North"), request("region", "South"), request("lost", "North"),
        request("half", "South"), request("store", "North")},
       2,
       "b.csv has no lost"},
      {"the new side's failure",
       {request("region", "North"), request("half", "North"), request("lost", "South")},
       1,
       "n.csv has no half"},
      {"nothing to compare", {}, 0, ""},
  };
  for (const Case& c : cases) {
    ComparisonInputs in;
    in.base = "b.csv";
    in.new_ = "n.csv";
    in.analyze = analyze;
    std::vector<DimensionComparison> one_by_one;
    for (const ComparisonRequest& r : c.requests) {
      const std::string error = error_of([&] {
        one_by_one.push_back(
            compare_by_dimension(s, in, r.dimension, r.scope, InvestigateMode::ChangeDrivers));
      });
      if (error != "<no error>") {
        EXPECT_EQ(error, c.error) << c.name;
        break;
      }
    }
    ASSERT_EQ(one_by_one.size(), c.done) << c.name;
    for (size_t threads : {1, 2, 8}) {
      in.threads = threads;
      ComparisonBatch batch = compare_batch(s, in, c.requests, InvestigateMode::ChangeDrivers);
      EXPECT_EQ(batch.done, one_by_one) << c.name << " on " << threads;
      if (c.error.empty()) {
        EXPECT_FALSE(batch.error) << c.name << " on " << threads;
      } else {
        EXPECT_EQ(error_of([&] { batch.at(c.done); }), c.error) << c.name << " on " << threads;
      }
    }
  }
}

TEST(TotalSegments, MetricSharesOfEverySegment) {
  auto row = [](std::string segment, double base_value, double new_value) {
    SegmentDelta m;
    m.segment = std::move(segment);
    m.base_primary_metric_value = base_value;
    m.new_primary_metric_value = new_value;
    return m;
  };
  // Negative values count as 0 in the shares but not in the totals; each side's top-5 share is
  // taken over its own five largest values, so the base side's largest (f) is among them although
  // the reports list the five largest new values.
  const std::vector<SegmentDelta> rows = {row("a", 10, 30), row("b", 10, 20),  row("c", 10, 20),
                                          row("d", 10, 10), row("e", -10, 10), row("f", 50, -5),
                                          row("g", 10, 5)};
  SegmentTotals t = testing::totals_of(rows);
  EXPECT_EQ(t.base_metric, 90.0);
  EXPECT_EQ(t.new_metric, 90.0);
  EXPECT_EQ(t.positive_base_metric, 100.0);
  EXPECT_EQ(t.positive_new_metric, 95.0);
  EXPECT_EQ(t.top1_base_share_pct, 50.0);
  ASSERT_EQ(t.largest.size(), 5u);
  EXPECT_EQ(t.largest[4].segment, "e");           // d and e tie at 10: byte order
  EXPECT_DOUBLE_EQ(t.top5_base_share_pct, 90.0);  // f, then four of the five at 10
  EXPECT_DOUBLE_EQ(t.top5_new_share_pct, 90.0 / 95.0 * 100.0);

  // A value that is none (NaN: the segment has no value, or its report leaves it out) adds
  // nothing to its side's totals and holds no share of them; it comes after every number among the
  // largest.
  SegmentTotals with_nan = testing::totals_of(std::vector<SegmentDelta>{row("n", 1, NAN), row("m", 1, 2)});
  EXPECT_EQ(with_nan.new_metric, 2.0);
  EXPECT_EQ(with_nan.top1_new_share_pct, 100.0);
  EXPECT_EQ(with_nan.top5_new_share_pct, 100.0);
  EXPECT_EQ(with_nan.top1_base_share_pct, 50.0);
  EXPECT_EQ(with_nan.top5_base_share_pct, 100.0);
  EXPECT_EQ(with_nan.largest[1].segment, "n");
  // A base value that is none among more than five: the five numbers are the base side's largest,
  // and share the total of the six numbers.
  std::vector<SegmentDelta> six_and_nan = {row("x", NAN, 1)};
  for (const char* s : {"p", "q", "r", "s", "t", "u"}) six_and_nan.push_back(row(s, 1, 1));
  EXPECT_DOUBLE_EQ(testing::totals_of(six_and_nan).top5_base_share_pct, 5.0 / 6.0 * 100.0);
  EXPECT_EQ(testing::totals_of({}), SegmentTotals{});
}

TEST(CompareByDimension, ConcentrationOverEachSidesOwnLargest) {
  // Seven regions whose largest differ between the sides: by records a and b lead the base side
  // and c, d and e the new one; by revenue c to g lead the base side and a and b the new one. Each
  // side's top-5 shares are taken over its own five largest, never below its top-1 share; the
  // "top5_count" the reports were written with (records of the five largest by revenue) does not
  // count.
  json base = make_report(50, 20, "revenue",
                          {{"a", 20, 40, 10},
                           {"b", 10, 20, 20},
                           {"c", 5, 10, 100},
                           {"d", 5, 10, 90},
                           {"e", 4, 8, 80},
                           {"f", 3, 6, 70},
                           {"g", 3, 6, 60}});
  json new_ = make_report(50, 40, "revenue",
                          {{"a", 5, 10, 300},
                           {"b", 5, 10, 200},
                           {"c", 10, 20, 1},
                           {"d", 10, 20, 1},
                           {"e", 10, 20, 1},
                           {"f", 5, 10, 1},
                           {"g", 5, 10, 1}});
  options::InvestigateArgs s = settings_with("revenue");
  for (bool csv : {false, true}) {
    ComparisonInputs in = artifacts(base, new_);
    FakeAnalyzer fake;
    if (csv) {
      fake.add("b.csv", "region", {}, base);
      fake.add("n.csv", "region", {}, new_);
      in = ComparisonInputs{};
      in.base = "b.csv";
      in.new_ = "n.csv";
      in.analyze = fake.analyzer();
    }
    DimensionComparison c = compare_by_dimension(s, in, "region", {}, InvestigateMode::ChangeDrivers);
    EXPECT_EQ(c.top1_concentration_base_pct, 40.0) << csv;
    EXPECT_EQ(c.top5_concentration_base_pct, 88.0) << csv;  // 44 of 50 records
    EXPECT_EQ(c.top1_concentration_new_pct, 20.0) << csv;
    EXPECT_EQ(c.top5_concentration_new_pct, 80.0) << csv;  // 40 of 50
    EXPECT_EQ(c.top5_concentration_delta_pp, -8.0) << csv;
    EXPECT_DOUBLE_EQ(c.totals.top1_base_share_pct, 100.0 / 430.0 * 100.0);
    EXPECT_DOUBLE_EQ(c.totals.top5_base_share_pct, 400.0 / 430.0 * 100.0);
    EXPECT_DOUBLE_EQ(c.totals.top1_new_share_pct, 300.0 / 505.0 * 100.0);
    EXPECT_DOUBLE_EQ(c.totals.top5_new_share_pct, 503.0 / 505.0 * 100.0);
    // The reports still list the largest new values: c, d and e tie at 1 and come in byte order.
    std::vector<std::string> largest;
    for (const SegmentDelta& m : c.totals.largest) largest.push_back(m.segment);
    EXPECT_EQ(largest, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  }
}

TEST(CompareByDimension, KeptMoverCount) {
  options::InvestigateArgs s;
  s.top_movers = 2;
  s.max_branches = 5;
  EXPECT_EQ(kept_mover_count(s), 5u);
  s.top_movers = 0;
  s.max_branches = 0;
  EXPECT_EQ(kept_mover_count(s), 1u);

  // A count near the largest, over sides without groups or records.
  FakeAnalyzer fake;
  fake.add("b.csv", "r", {}, make_report(0, 0, "m", {}));
  fake.add("n.csv", "r", {}, make_report(0, 0, "m", {}));
  ComparisonInputs in;
  in.base = "b.csv";
  in.new_ = "n.csv";
  in.analyze = fake.analyzer();
  s = settings_with("m");
  s.top_movers = std::numeric_limits<size_t>::max() / 2;
  DimensionComparison c = compare_by_dimension(s, in, "r", {}, InvestigateMode::ChangeDrivers);
  EXPECT_EQ(c.top1_concentration_base_pct, 0.0);  // no groups
  EXPECT_EQ(c.top5_concentration_base_pct, 0.0);  // no records
  EXPECT_TRUE(c.movers.empty());
}

TEST(CompareByDimension, JsonArtifactsAreReadAsTheyAre) {
  json base = make_report(10, 10, "revenue", {{"North", 6, 60, 100}, {"South", 4, 40, 50}});
  json new_ = make_report(10, 10, "revenue", {{"North", 5, 50, 70}, {"South", 5, 50, 90}});
  ComparisonInputs in = artifacts(base, new_);
  options::InvestigateArgs s;
  DimensionComparison by_region = compare_by_dimension(s, in, "region", {}, InvestigateMode::ChangeDrivers);
  DimensionComparison by_channel =
      compare_by_dimension(s, in, "channel", {{"region", "North"}}, InvestigateMode::ChangeDrivers);
  EXPECT_EQ(by_region.primary_metric, "revenue");
  EXPECT_EQ(by_region.movers, by_channel.movers);
  EXPECT_EQ(by_channel.dimension, "channel");
  EXPECT_EQ(by_channel.depth, 1u);
  EXPECT_EQ(by_region.movers[0].segment, "South");  // +40 beats -30

  // Records count only as a non-negative integer; without them a side's top-5 share is 0.
  json odd = base;
  odd["records"] = 10.0;
  odd["top5_count"] = -1;
  DimensionComparison c =
      compare_by_dimension(s, artifacts(odd, new_), "region", {}, InvestigateMode::ChangeDrivers);
  EXPECT_EQ(c.base_records, 0u);
  EXPECT_EQ(c.top5_concentration_base_pct, 0.0);
}

// Reports of a mean: East has no value in the base (its row leaves the key out), so its base
// value and its change are none, not 0 and +3; it adds nothing to the totals and ranks after
// every mover that has a change.
TEST(CompareByDimension, ValuesAReportLeavesOutAreNone) {
  json base = make_report(10, 10, "x", {{"North", 6, 60, 1.0}, {"East", 4, 40, 0.0}});
  base["groups"][1].erase("x");
  json new_ = make_report(10, 10, "x", {{"North", 5, 50, 2.0}, {"East", 5, 50, 3.0}});
  const DimensionComparison c = compare_by_dimension(options::InvestigateArgs{}, artifacts(base, new_),
                                                     "region", {}, InvestigateMode::ChangeDrivers);
  ASSERT_EQ(c.movers.size(), 2u);
  EXPECT_EQ(c.movers[0].segment, "North");
  EXPECT_EQ(c.movers[0].delta_primary_metric_value, 1.0);
  EXPECT_EQ(c.movers[1].segment, "East");
  EXPECT_TRUE(std::isnan(c.movers[1].base_primary_metric_value));
  EXPECT_EQ(c.movers[1].new_primary_metric_value, 3.0);
  EXPECT_TRUE(std::isnan(c.movers[1].delta_primary_metric_value));
  EXPECT_EQ(c.totals.base_metric, 1.0);
  EXPECT_EQ(c.totals.new_metric, 5.0);
}

TEST(CompareByDimension, ArtifactMetricMessages) {
  json base = make_report(1, 1, "revenue", {{"North", 1, 100, 1}});
  json upper = make_report(1, 1, "Revenue", {{"North", 1, 100, 1}});
  json no_metric = base;
  no_metric.erase("primary_metric");
  json null_metric = base;
  null_metric["primary_metric"] = nullptr;
  json costs = make_report(1, 1, "cost", {{"North", 1, 100, 1}});
  options::InvestigateArgs none;
  auto run = [](const options::InvestigateArgs& s, const ComparisonInputs& in) {
    return error_of([&] { compare_by_dimension(s, in, "region", {}, InvestigateMode::ChangeDrivers); });
  };
  EXPECT_EQ(
      run(none, artifacts(base, upper)),
      "base/new artifacts have different primary_metric values ('revenue' vs 'Revenue'); pass --metric that "
      "exists in both artifacts");
  // With --metric naming it, both reports are checked for it instead.
  EXPECT_EQ(run(settings_with("revenue"), artifacts(base, upper)), "<no error>");
  EXPECT_EQ(run(settings_with("revenue"), artifacts(base, costs)),
            "new artifact does not contain metric 'revenue' in groups/metrics");
  EXPECT_EQ(run(none, artifacts(no_metric, base)),
            "base artifact missing primary_metric; pass --metric explicitly");
  EXPECT_EQ(run(none, artifacts(base, null_metric)),
            "new artifact missing primary_metric; pass --metric explicitly");
  ComparisonInputs missing = artifacts(base, base);
  missing.base_artifact.reset();
  EXPECT_EQ(run(none, missing), "missing base artifact payload");
  missing = artifacts(base, base);
  missing.new_artifact.reset();
  EXPECT_EQ(run(none, missing), "missing new artifact payload");
}

TEST(DrillMovers, WhichMoversMayBeDrilled) {
  const InvestigateMode change = InvestigateMode::ChangeDrivers;
  const InvestigateMode conc = InvestigateMode::ConcentrationDrivers;
  using enum DrillTest;
  struct Case {
    SegmentDelta m;
    InvestigateMode mode;
    double min_delta_abs;
    DrillTest first_failed;
    const char* reason;
  };
  const Case cases[] = {
      {make_mover("North").records(5, 0).deltas(10, 0), change, 0, Passed, ""},
      {make_mover("(blank)").records(50, 50).deltas(100, 0), change, 0, Unnamed, "not a named segment"},
      {make_mover("(unknown)").records(50, 50).deltas(100, 0), change, 0, Unnamed, "not a named segment"},
      {make_mover(" \u00a0").records(50, 50).deltas(100, 0), change, 0, Unnamed, "not a named segment"},
      // Only the exact label is excluded.
      {make_mover(" (blank)").records(50, 50).deltas(100, 0), change, 0, Passed, ""},
      // Below min_slice_rows on both sides, and unnamed too: the first test decides.
      {make_mover("North").records(4, 4).deltas(100, 0), change, 0, SliceRows,
       "too few rows for --min-slice-rows 5 (4 at most on one side)"},
      {make_mover("(blank)").records(4, 4).deltas(1, 0), change, 0, Unnamed, "not a named segment"},
      {make_mover("North").records(0, 5).deltas(100, 0), change, 0, Passed, ""},
      {make_mover("North").records(5, 5).deltas(4.99, 0), change, 0, Contribution,
       "its score is below --min-contribution 5.00"},
      {make_mover("North").records(5, 5).deltas(-5, 0), change, 0, Passed, ""},
      {make_mover("North").records(5, 5).deltas(10, 0), change, 10.5, DeltaAbs,
       "its change is below --min-delta-abs 10.50"},
      {make_mover("North").records(5, 5).deltas(-10, 0), change, 10, Passed, ""},
      // The absolute-delta test never applies under concentration, where the score is the share
      // delta.
      {make_mover("North").records(5, 5).deltas(0.01, 6), conc, 1000, Passed, ""},
      {make_mover("North").records(5, 5).deltas(100, 4), conc, 0, Contribution,
       "its score is below --min-contribution 5.00"},
      {make_mover("North").records(5, 5).deltas(std::nan(""), 0), change, 0, Contribution,
       "its score is below --min-contribution 5.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m.segment);
    options::InvestigateArgs s;
    s.min_contribution = 5.0;
    s.min_slice_rows = 5;
    s.min_delta_abs = c.min_delta_abs;
    EXPECT_EQ(first_failed_drill_test(c.m, c.mode, 5.0, 5, c.min_delta_abs), c.first_failed);
    EXPECT_EQ(is_drillable_mover(c.m, c.mode, 5.0, 5, c.min_delta_abs), c.first_failed == Passed);
    const std::optional<DrillHoldReason> why = undrillable_reason(c.m, c.mode, s);
    EXPECT_EQ(why ? why->reason : "", c.reason);
  }

  std::vector<SegmentDelta> movers = {
      make_mover("b").records(9, 9).deltas(20, 0), make_mover("(blank)").records(9, 9).deltas(99, 0),
      make_mover("a").records(9, 9).deltas(-20, 0), make_mover("c").records(9, 9).deltas(30, 0),
      make_mover("d").records(1, 1).deltas(40, 0)};
  auto names = [](const std::vector<const SegmentDelta*>& picked) {
    std::vector<std::string> out;
    for (const SegmentDelta* m : picked) out.push_back(m->segment);
    return out;
  };
  EXPECT_EQ(names(select_drill_movers(movers, change, 5, 2, 5.0, 0)), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(names(select_drill_movers(movers, change, 5, 0, 5.0, 0)), (std::vector<std::string>{"c"}));
  EXPECT_EQ(names(select_drill_movers(movers, change, 5, 10, 5.0, 25)), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(select_drill_movers(movers, conc, 5, 10, 5.0, 0).empty());
}

// The thresholds an executed step must meet, in the search and under the model planner alike:
// each with the epsilon of slack, absolute delta before score improvement, the absolute delta
// never under concentration_drivers, and the score improvement only over a parent.
TEST(StepThresholds, AbsoluteDeltaThenScoreImprovement) {
  const InvestigateMode change = InvestigateMode::ChangeDrivers;
  const InvestigateMode conc = InvestigateMode::ConcentrationDrivers;
  const double eps = std::numeric_limits<double>::epsilon();
  auto step = [](double delta_metric, double delta_share) {
    return testing::comparison("channel", {},
                               {make_mover("a").records(5, 5).deltas(delta_metric, delta_share)});
  };
  struct Case {
    const char* name;
    double min_delta_abs;
    double min_score_improvement;
    InvestigateMode mode;
    DimensionComparison step;
    std::optional<double> parent_score;
    StepThreshold want;
  };
  const Case cases[] = {
      {"both off", 0, 0, change, step(0, 0), 100.0, StepThreshold::Met},
      {"absolute delta reached", 10, 0, change, step(-10, 0), std::nullopt, StepThreshold::Met},
      {"absolute delta within epsilon", 0.5 + eps, 0, change, step(0.5, 0), std::nullopt, StepThreshold::Met},
      {"absolute delta beyond epsilon", 0.5 + 2 * eps, 0, change, step(0.5, 0), std::nullopt,
       StepThreshold::AbsoluteDelta},
      {"no movers count as 0", 0.1, 0, change, testing::comparison("channel", {}, {}), std::nullopt,
       StepThreshold::AbsoluteDelta},
      {"no absolute delta under concentration", 1000, 0, conc, step(1, 0), std::nullopt, StepThreshold::Met},
      {"absolute delta first", 10.5, 1, change, step(10, 0), 100.0, StepThreshold::AbsoluteDelta},
      {"score improvement reached", 0, 5, change, step(-15, 0), 10.0, StepThreshold::Met},
      {"score improvement missed", 0, 5.5, change, step(15, 0), 10.0, StepThreshold::ScoreImprovement},
      {"no score improvement without a parent", 0, 5.5, change, step(15, 0), std::nullopt,
       StepThreshold::Met},
      {"the share delta is the score under concentration", 0, 1, conc, step(100, 2), 1.5,
       StepThreshold::ScoreImprovement},
  };
  for (const Case& c : cases) {
    options::InvestigateArgs s;
    s.min_delta_abs = c.min_delta_abs;
    s.min_score_improvement = c.min_score_improvement;
    EXPECT_EQ(check_step_thresholds(s, c.mode, c.step, c.parent_score), c.want) << c.name;
  }
}

// Every hold in the words both runs give it: the limits with their option's value (0 branches
// drill one mover), and a missed drill judged by the search's best child or the planner's choice.
TEST(DrillHolds, WordsOfEachHold) {
  options::InvestigateArgs s;
  s.max_depth = 4;
  s.max_branches = 0;
  s.min_delta_abs = 2.5;
  s.min_score_improvement = 1;
  struct Case {
    DrillHoldReason got;
    DrillHold hold;
    const char* reason;
  };
  const Case cases[] = {
      {worded_hold(DrillHold::MaxDepth, s), DrillHold::MaxDepth, "--max-depth 4 reached"},
      {worded_hold(DrillHold::MaxBranches, s), DrillHold::MaxBranches, "--max-branches 1 reached"},
      {worded_hold(DrillHold::NoDimension, s), DrillHold::NoDimension, "no dimension left to drill"},
      {worded_hold(DrillHold::Composite, s), DrillHold::Composite,
       "a group of several dimensions: one dimension per step"},
      {worded_hold(DrillHold::JsonArtifacts, s), DrillHold::JsonArtifacts,
       "drill-down requires CSV datasets"},
      {missed_drill_hold(StepThreshold::Split, DrillChoice::BestChild, "", s), DrillHold::NoDimension,
       "each drill dimension holds one value within it"},
      {missed_drill_hold(StepThreshold::Split, DrillChoice::Planned, "channel", s), DrillHold::NoDimension,
       "the planned comparison (by channel) holds one value within its scope"},
      {missed_drill_hold(StepThreshold::AbsoluteDelta, DrillChoice::BestChild, "channel", s),
       DrillHold::MinDeltaAbs, "its best child comparison (by channel) is below --min-delta-abs 2.50"},
      {missed_drill_hold(StepThreshold::AbsoluteDelta, DrillChoice::Planned, "channel", s),
       DrillHold::MinDeltaAbs, "the planned comparison (by channel) is below --min-delta-abs 2.50"},
      {missed_drill_hold(StepThreshold::ScoreImprovement, DrillChoice::BestChild, "product", s),
       DrillHold::MinScoreImprovement,
       "its best child comparison (by product) is below --min-score-improvement 1.00"},
      {missed_drill_hold(StepThreshold::ScoreImprovement, DrillChoice::Planned, "product", s),
       DrillHold::MinScoreImprovement,
       "the planned comparison (by product) is below --min-score-improvement 1.00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.reason, c.reason);
    EXPECT_EQ(c.got.hold, c.hold) << c.reason;
  }
}

// What kept the first mover of a run's lead step back, as both runs find it: the depth limit lets
// only the mover's own tests speak; before it, the search names the obstacles of the whole step
// (JSON inputs, no dimension left) ahead of the mover's own tests, the planner its own tests
// first; then a composite group, then what the drill into it missed.
TEST(DrillHolds, LeadHoldOfEitherRun) {
  const InvestigateMode change = InvestigateMode::ChangeDrivers;
  options::InvestigateArgs s;
  s.max_depth = 3;
  s.min_contribution = 5;
  const std::vector<SegmentDelta> drillable = {make_mover("North").records(10, 10).deltas(100, 0)};
  const std::vector<SegmentDelta> small = {make_mover("North").records(10, 10).deltas(1, 0)};
  const std::vector<SegmentDelta> no_movers;
  const DrillHoldReason missed =
      missed_drill_hold(StepThreshold::AbsoluteDelta, DrillChoice::Planned, "channel", s);
  // What the run knows of step 1's first mover.
  const auto knows = [&](bool depth_reached, bool csv_inputs, bool dimension_left, bool drill_missed) {
    return LeadDrill{1, depth_reached, csv_inputs, dimension_left,
                     drill_missed ? std::optional(missed) : std::nullopt};
  };
  constexpr auto search = LeadHoldOrder::Search;
  constexpr auto planner = LeadHoldOrder::Planner;
  const std::string json_inputs = "drill-down requires CSV datasets";
  const std::string own = "its score is below --min-contribution 5.00";
  const std::string no_dimension = "no dimension left to drill";
  const std::string composite = "a group of several dimensions: one dimension per step";
  struct Case {
    const char* name;
    LeadHoldOrder order;
    std::vector<SegmentDelta> movers;
    bool composite;
    LeadDrill drill;
    std::string want;  // the reason, or "none"
  };
  const Case cases[] = {
      {"nothing held it", search, drillable, false, knows(false, true, true, false), "none"},
      {"nothing held it", planner, drillable, false, knows(false, true, true, false), "none"},
      {"no movers", search, no_movers, false, knows(false, false, false, true), "none"},
      {"no movers", planner, no_movers, false, knows(true, true, true, false), "none"},
      {"json inputs before own tests", search, small, false, knows(false, false, true, false), json_inputs},
      {"own tests before json inputs", planner, small, false, knows(false, false, true, false), own},
      {"json inputs", planner, drillable, false, knows(false, false, true, false), json_inputs},
      {"no dimension before own tests", search, small, false, knows(false, true, false, false), no_dimension},
      {"own tests before no dimension", planner, small, false, knows(false, true, false, false), own},
      {"no dimension before the drill", planner, drillable, false, knows(false, true, false, true),
       no_dimension},
      {"own tests before composite", search, small, true, knows(false, true, true, true), own},
      {"composite before the drill", search, drillable, true, knows(false, true, true, true), composite},
      {"composite before the drill", planner, drillable, true, knows(false, true, true, true), composite},
      {"the drill missed", search, drillable, false, knows(false, true, true, true), missed.reason},
      {"the drill missed", planner, drillable, false, knows(false, true, true, true), missed.reason},
      {"depth limit", search, drillable, false, knows(true, false, false, true), "--max-depth 3 reached"},
      {"depth limit", planner, drillable, false, knows(true, false, false, true), "none"},
      {"depth limit, own tests", search, small, false, knows(true, false, false, false), own},
      {"depth limit, own tests", planner, small, false, knows(true, false, false, false), own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DimensionComparison> steps = {testing::comparison("region", {}, drillable),
                                              testing::comparison("channel", {{"region", "East"}}, c.movers)};
    if (c.composite) steps[1].grouped_dimensions = 2;
    const std::optional<NotDrilledMover> held = lead_hold(steps, c.drill, c.order, change, s);
    EXPECT_EQ(held ? held->reason : "none", c.want);
    if (!held) continue;
    EXPECT_EQ(held->step_index, 1u);
    EXPECT_EQ(held->segment, "North");
  }
}

TEST(CollectDimensionTopMovers, StrongestNamedMoverPerDimension) {
  FakeAnalyzer fake;
  auto add = [&fake](const std::string& dim, json b, json n) {
    fake.add("b.csv", dim, {}, std::move(b));
    fake.add("n.csv", dim, {}, std::move(n));
  };
  add("region", make_report(2, 2, "m", {{"(blank)", 1, 50, 100}, {"North", 1, 50, 10}}),
      make_report(2, 2, "m", {{"(blank)", 1, 50, 0}, {"North", 1, 50, 40}}));
  add("channel", make_report(2, 2, "m", {{"Web", 2, 100, 0}}), make_report(2, 2, "m", {{"Web", 2, 100, 30}}));
  add("store", make_report(2, 2, "m", {{"(unknown)", 2, 100, 0}}),
      make_report(2, 2, "m", {{"(unknown)", 2, 100, 5}}));
  add("product", make_report(2, 2, "m", {{"A", 2, 100, 0}}), make_report(2, 2, "m", {{"A", 2, 100, 30}}));
  ComparisonInputs in;
  in.base = "b.csv";
  in.new_ = "n.csv";
  in.analyze = fake.analyzer();
  options::InvestigateArgs s = settings_with("m");

  std::vector<DimensionTopMover> top = collect_dimension_top_movers(
      s, in, InvestigateMode::ChangeDrivers, {"region", "Region", "product", "channel", "store"}, 10);
  ASSERT_EQ(top.size(), 3u);
  // North (+30) is the first named mover of region, behind "(blank)" (-100).
  EXPECT_EQ(top[0], (DimensionTopMover{"channel", "Web", "m", 30, 0, 30}));
  EXPECT_EQ(top[1], (DimensionTopMover{"product", "A", "m", 30, 0, 30}));
  EXPECT_EQ(top[2], (DimensionTopMover{"region", "North", "m", 30, 0, 30}));
  // "Region" repeats "region" up to ASCII case and is not compared at all.
  EXPECT_EQ(fake.calls.size(), 8u);

  EXPECT_EQ(
      collect_dimension_top_movers(s, in, InvestigateMode::ChangeDrivers, {"region", "channel"}, 1).size(),
      1u);
  EXPECT_EQ(error_of([&] {
              collect_dimension_top_movers(s, in, InvestigateMode::ChangeDrivers, {"region", "missing"}, 10);
            }),
            "dimension 'missing' not found");
}

}  // namespace
}  // namespace tallowmere::investigate
