#include "factor_cli/analysis/ranking.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tallowmere::analysis {
namespace {

// A result whose record pass is done: rows in label order, one metric "amount" (or none).
AnalysisResult result_with(std::vector<std::pair<std::string, uint64_t>> segments,
                           std::vector<std::optional<double>> amounts = {}) {
  AnalysisResult r;
  if (!amounts.empty()) {
    r.metrics = {"amount"};
    r.primary_metric = "amount";
  }
  r.layout = ValueLayout(r.metrics, {});
  r.rows = SegmentRows(r.layout.keys().size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& [label, count] = segments[i];
    std::vector<std::optional<double>> values;
    if (!amounts.empty()) values = {amounts[i]};
    r.records += count;
    if (is_blank_segment(label)) r.blank_records += count;
    r.rows.push_back(label, count, values);
  }
  r.total_primary = 0;
  for (const auto& a : amounts) r.total_primary += a.value_or(0);
  return r;
}

std::vector<std::string> labels(const AnalysisResult& r) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) out.emplace_back(row.label);
  return out;
}

TEST(Ranking, OrdersByCountOrByRankMetricStably) {
  AnalysisResult by_count = result_with({{"a", 5}, {"b", 5}, {"c", 9}});
  rank_and_summarize(by_count);
  EXPECT_EQ(labels(by_count), (std::vector<std::string>{"c", "a", "b"}));

  AnalysisResult by_metric = result_with({{"a", 5}, {"b", 5}, {"c", 9}}, {10.0, std::nullopt, 10.0});
  by_metric.rank_metric = "amount";
  rank_and_summarize(by_metric);
  EXPECT_EQ(labels(by_metric), (std::vector<std::string>{"a", "c", "b"}));

  // A NaN key neither crashes the sort nor moves the numbers around it.
  AnalysisResult with_nan = result_with({{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}, {1.0, NAN, 3.0, -1.0});
  with_nan.rank_metric = "amount";
  rank_and_summarize(with_nan);
  EXPECT_EQ(labels(with_nan), (std::vector<std::string>{"c", "a", "d", "b"}));
}

// Places ranked by counting and by sorting give the rows of one stable sort of the places by key:
// keys that repeat (as record counts do) and keys that rarely do, NaN, negative zero beside zero,
// infinities, some places left out (as --min-records leaves small segments out) and all of them;
// at the number of distinct keys where counting gives way to
// sorting, on one thread and on more threads than places.
TEST(Ranking, PlacesRankedByCountingOrSortingAsOneStableSort) {
  std::mt19937_64 rng(7);
  const std::vector<double> specials = {NAN, -0.0, 0.0, INFINITY, -INFINITY, 2.0};
  for (const std::size_t n : {0, 1, 5, 300, 20000}) {
    for (const uint64_t distinct : {1, 7, 5000}) {
      std::vector<double> keys(n);
      std::vector<uint8_t> left_out(n);
      for (std::size_t p = 0; p < n; ++p) {
        keys[p] = rng() % 10 == 0 ? specials[rng() % specials.size()] : static_cast<double>(rng() % distinct);
        left_out[p] = rng() % 5 == 0 ? 1 : 0;
      }
      const std::vector<uint8_t> every(n, 1);
      for (const std::span<const uint8_t> out :
           {std::span<const uint8_t>(), std::span<const uint8_t>(left_out),
            std::span<const uint8_t>(every)}) {
        const bool all_out = !out.empty() && out.data() == every.data();
        std::vector<uint32_t> order;
        for (std::size_t p = 0; p < n; ++p)
          if (out.empty() || out[p] == 0) order.push_back(static_cast<uint32_t>(p));
        std::stable_sort(order.begin(), order.end(),
                         [&](uint32_t a, uint32_t b) { return ranks_before(keys[a], keys[b]); });
        std::vector<uint32_t> want(n, kNoRow);
        for (std::size_t row = 0; row < order.size(); ++row) want[order[row]] = static_cast<uint32_t>(row);
        std::set<uint64_t> seen;
        for (uint32_t p : order)
          seen.insert(std::isnan(keys[p]) ? 1 : std::bit_cast<uint64_t>(keys[p] + 0.0));
        for (const std::size_t buckets_up_to :
             {std::size_t{0}, seen.size() - (seen.empty() ? 0 : 1), seen.size(), std::size_t{1024}}) {
          for (const std::size_t threads : {1, 3, 8}) {
            SCOPED_TRACE(::testing::Message()
                         << n << " places, " << distinct << " distinct"
                         << (out.empty() ? ""
                             : all_out   ? ", all left out"
                                         : ", some left out")
                         << ", counting up to " << buckets_up_to << ", " << threads << " threads");
            std::vector<uint32_t> rows(n, 12345);
            const std::size_t ranked = rank_places(keys, out, rows, threads, buckets_up_to, 64);
            EXPECT_EQ(ranked, order.size());
            ASSERT_EQ(rows, want);
          }
        }
      }
    }
  }
}

TEST(Ranking, LargestSegment) {
  // Equal counts: the row the table lists first, with the number of rows tied (the blank segment,
  // larger, is never the largest and ties with nothing).
  AnalysisResult r = result_with({{"(blank) | (blank)", 12}, {"c | x", 9}, {"d | y", 9}, {"e | z", 3}});
  rank_and_summarize(r);
  ASSERT_TRUE(r.largest);
  EXPECT_EQ(r.rows[*r.largest].label, "c | x");
  EXPECT_EQ(r.largest_tied, 2u);

  // Ranked by a metric, the tied rows come in the metric's order: the first of them is named
  // (here the highest amount), never the last, and a larger row of a lower amount still wins.
  AnalysisResult by_metric =
      result_with({{"a", 2}, {"b", 2}, {"c", 2}, {"d", 1}}, {std::optional(1.5), 12.0, 14.0, 20.0});
  by_metric.rank_metric = "amount";
  rank_and_summarize(by_metric);
  EXPECT_EQ(labels(by_metric), (std::vector<std::string>{"d", "c", "b", "a"}));
  EXPECT_EQ(by_metric.rows[*by_metric.largest].label, "c");
  EXPECT_EQ(by_metric.largest_tied, 3u);

  AnalysisResult alone = result_with({{"a", 2}, {"b", 3}});
  rank_and_summarize(alone);
  EXPECT_EQ(alone.rows[*alone.largest].label, "b");
  EXPECT_EQ(alone.largest_tied, 1u);

  AnalysisResult blank = result_with({{"(blank)", 2}, {"(blank) | (blank)", 3}});
  rank_and_summarize(blank);
  ASSERT_TRUE(blank.largest);
  EXPECT_EQ(*blank.largest, 0u);

  AnalysisResult none = result_with({});
  none.records = 7;  // every segment fell below --min-records
  rank_and_summarize(none);
  EXPECT_FALSE(none.largest);
  EXPECT_EQ(none.top5_count, 0u);
  EXPECT_TRUE(none.top5_names.empty());
  EXPECT_EQ(none.top5_share, 0);
}

TEST(Ranking, Concentration) {
  AnalysisResult r = result_with({{"a", 10}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}, {"f", 1}},
                                 {1.0, 2.0, 3.0, 4.0, 5.0, 6.0});
  r.records = 20;  // 5 more records in segments dropped by --min-records
  rank_and_summarize(r);
  EXPECT_EQ(r.top5_count, 14u);
  EXPECT_EQ(r.top5_share, 14.0 / 20.0 * 100.0);
  EXPECT_EQ(r.top5_names, (std::vector<std::string>{"`a`", "`b`", "`c`", "`d`", "`e`"}));
  EXPECT_EQ(r.top5_primary_sum, 15.0);

  AnalysisResult empty = result_with({}, {});
  empty.metrics = {"amount"};
  empty.primary_metric = "amount";
  empty.layout = ValueLayout(empty.metrics, {});
  rank_and_summarize(empty);
  EXPECT_EQ(empty.top5_primary_sum, 0);
  EXPECT_FALSE(std::signbit(empty.top5_primary_sum));  // no row: 0, never -0.00 in a report
}

TEST(Ranking, ThresholdAlertsAndRules) {
  AnalysisResult r = result_with({{"a", 5}, {"b", 5}, {"c", 5}, {"d", 5}, {"e", 5}, {"f", 10}, {"g", 10}});
  r.settings.alert_top5_share = 50.0;  // the top five hold 35 of 45 records
  r.settings.alert_blank_share = NAN;  // never triggers
  r.settings.alert_rule = {" segments>=3 ", "blank_share=0", "records<45", "top5_share!=0"};
  rank_and_summarize(r);
  EXPECT_EQ(r.alerts,
            (std::vector<std::string>{
                "High concentration: top 5 segments account for 77.8% of records (threshold 50.0%).",
                "Rule triggered: segments>=3 (actual=7.000)",
                "Rule triggered: blank_share=0 (actual=0.000)",
                "Rule triggered: top5_share!=0 (actual=77.778)",
            }));
  ASSERT_EQ(r.rule_results.size(), 4u);
  EXPECT_EQ(r.rule_results[0].rule, "segments>=3");
  EXPECT_EQ(r.rule_results[0].metric, "segments");
  EXPECT_EQ(r.rule_results[0].op, ">=");
  EXPECT_EQ(r.rule_results[0].threshold, 3);
  EXPECT_EQ(r.rule_results[0].actual, 7);
  EXPECT_FALSE(r.rule_results[2].triggered);

  AnalysisResult exact = result_with({{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}, {"f", 5}});
  exact.settings.alert_top5_share = 50.0;  // exactly 50%: raised
  rank_and_summarize(exact);
  ASSERT_EQ(exact.alerts.size(), 1u);

  AnalysisResult bad = result_with({{"a", 1}});
  bad.settings.alert_rule = {"records>1", "rows>5", "nope"};
  EXPECT_THROW(rank_and_summarize(bad), base::Error);
}

TEST(Ranking, AlertOperators) {
  EXPECT_TRUE(alert_triggered("=", 1.0, 1.0 + 1e-10));
  EXPECT_FALSE(alert_triggered("!=", 1.0, 1.0 + 1e-10));
  EXPECT_FALSE(alert_triggered(">", NAN, 0));
  EXPECT_FALSE(alert_triggered("<", 1, NAN));
  EXPECT_FALSE(alert_triggered("!=", 1, NAN));  // |1 - NaN| >= 1e-9 does not hold
  EXPECT_FALSE(alert_triggered("=>", 1, 0));
}

TEST(Insights, WithoutMetric) {
  // Top five hold 35% of the records: both opportunities, naming the first two labels.
  AnalysisResult r = result_with({{"a", 10}, {"b", 8}, {"c", 7}, {"d", 5}, {"e", 5}});
  r.records += 65;  // f fell below --min-records
  r.settings.top_insights = 2;
  rank_and_summarize(r);
  EXPECT_EQ(r.risks, (std::vector<std::string>{"`a` concentration: 10 records (10.0% of total records).",
                                               "`b` concentration: 8 records (8.0% of total records)."}));
  EXPECT_EQ(r.opportunities, (std::vector<std::string>{
                                 "Low concentration tail opportunity: top 5 segments are 35.0% of records.",
                                 "Prioritize the top segments first: `a`, `b`.",
                             }));
}

TEST(Insights, WithPrimaryMetric) {
  AnalysisResult r =
      result_with({{"(blank)", 2}, {"big", 4}, {"one", 1}, {"two", 2}}, {1000.0, 40.0, 500.0, 30.0});
  r.settings.top_insights = 3;
  r.settings.opportunity_min_records = 2;
  rank_and_summarize(r);
  EXPECT_EQ(r.risks[0], "`big` concentration: 4 records (44.4% of total records), 2.5% of total amount.");
  // The blank segment and the one-record segment have the highest value per record but never
  // become opportunities.
  EXPECT_EQ(r.opportunities,
            (std::vector<std::string>{"`two` has high amount per record (15.00) across 2 records.",
                                      "`big` has high amount per record (10.00) across 4 records."}));
}

TEST(Insights, ValuePerRecordOfEachAggregation) {
  // `big` averages 29.67 over 9 records, `small` 40 over 2. A mean or a median is already a value
  // per record: `small` leads and `big` reads 29.67, not 29.67 / 9. A sum is divided by the count.
  struct Case {
    options::MetricAggregation agg;
    std::vector<std::optional<double>> values;  // big, small
    std::vector<std::string> opportunities;
  };
  const std::vector<Case> cases = {
      {options::MetricAggregation::Mean,
       {29.67, 40.0},
       {"`small` has high delay per record (40.00) across 2 records.",
        "`big` has high delay per record (29.67) across 9 records."}},
      {options::MetricAggregation::Median,
       {29.67, 40.0},
       {"`small` has high delay per record (40.00) across 2 records.",
        "`big` has high delay per record (29.67) across 9 records."}},
      {options::MetricAggregation::Sum,
       {267.03, 40.0},
       {"`big` has high delay per record (29.67) across 9 records.",
        "`small` has high delay per record (20.00) across 2 records."}},
  };
  for (const Case& c : cases) {
    AnalysisResult r = result_with({{"big", 9}, {"small", 2}}, c.values);
    r.metrics = {"delay"};
    r.primary_metric = "delay";
    r.layout = ValueLayout(r.metrics, {});
    r.settings.agg = c.agg;
    r.settings.top_insights = 2;
    rank_and_summarize(r);
    EXPECT_EQ(r.opportunities, c.opportunities) << options::name(c.agg);
  }
}

TEST(PeriodLists, SharesAndConcentration) {
  std::vector<PeriodEntry> entries = {{"x", {0, 0, 10, 0}}, {"y", {10, 0, 0, 0}}, {"z", {5, 0, 5, 0}}};
  auto shares = period_share_deltas(entries, 15, 15);
  sort_period_share_deltas(shares);
  EXPECT_EQ(shares[0].label, "x");
  EXPECT_EQ(shares[1].label, "y");
  EXPECT_EQ(shares[2].label, "z");
  EXPECT_EQ(shares[2].delta_share_pp, 0);
  auto [previous, current] = period_top5_concentration(entries, 15, 15);
  EXPECT_EQ(previous, 100);
  EXPECT_EQ(current, 100);
  EXPECT_EQ(count_window_segments(entries), (std::pair<uint64_t, uint64_t>{2, 2}));
}

TEST(PeriodLists, TopFiveConcentrationTakesEachWindowsLargestKeys) {
  // Seven steady large keys and two small keys that swap places: the swap is the largest share
  // movement, but the five largest keys of each window are the steady ones.
  std::vector<PeriodEntry> entries = {{"a", {30, 0, 30, 0}}, {"b", {20, 0, 20, 0}}, {"c", {20, 0, 20, 0}},
                                      {"d", {10, 0, 10, 0}}, {"e", {9, 0, 9, 0}},   {"f", {9, 0, 9, 0}},
                                      {"s", {0, 0, 2, 0}},   {"t", {2, 0, 0, 0}}};
  auto [previous, current] = period_top5_concentration(entries, 100, 100);
  EXPECT_EQ(previous, 89.0);
  EXPECT_EQ(current, 89.0);
  // A window without records has no concentration.
  EXPECT_EQ(period_top5_concentration(entries, 0, 100).first, 0.0);

  struct Case {
    std::vector<uint64_t> counts;
    uint64_t top5;
  };
  for (const Case& c : std::vector<Case>{{{}, 0},
                                         {{3, 1}, 4},
                                         {{1, 2, 3, 4, 5, 6, 7}, 25},
                                         {{4, 4, 4, 4, 4, 4, 9}, 25},
                                         {{0, 0, 0, 0, 0, 0, 0}, 0}}) {
    EXPECT_EQ(top5_record_count(c.counts), c.top5) << ::testing::PrintToString(c.counts);
  }
}

// The movers are the 20 largest changes either way, written in ascending order of their change:
// where the total rose, its largest rises are kept, not the 20 lowest changes. Of equal magnitudes
// at the cut the first labels in byte order are kept, and equal changes are written in that order;
// a change that is not finite counts as 0, as a reader of the JSON sees it (null).
TEST(PeriodLists, MoversAreTheLargestChangesInAscendingOrder) {
  // Previous figure 0, so that the current figure is the change; in byte order of the labels, as
  // the analysis hands them over.
  auto entries_of = [](const std::vector<std::pair<std::string, double>>& changes) {
    std::vector<PeriodEntry> entries;
    for (const auto& [label, change] : changes) entries.push_back(PeriodEntry{label, {1, change, 1, 0.0}});
    return entries;
  };
  auto groups_of = [](const std::vector<PeriodMover>& movers) {
    std::vector<std::string> groups;
    for (const PeriodMover& m : movers) groups.push_back(m.group);
    return groups;
  };
  // Twelve rises (r00 +100 to r11 +1200) and seven falls (d00 -10 to d06 -70) take 19 places; a,
  // b and c (-5, +5, -5) tie for the last one, which goes to a; nan and z (+1) are left out.
  auto rise = [](int i) { return std::string(i < 10 ? "r0" : "r") + std::to_string(i); };
  std::vector<std::pair<std::string, double>> changes = {{"a", -5}, {"b", 5}, {"c", -5}};
  for (int i = 0; i < 7; ++i) changes.emplace_back("d0" + std::to_string(i), -10.0 * (i + 1));
  changes.emplace_back("nan", NAN);
  for (int i = 0; i < 12; ++i) changes.emplace_back(rise(i), 100.0 * (i + 1));
  changes.emplace_back("z", 1);
  std::vector<std::string> want = {"d06", "d05", "d04", "d03", "d02", "d01", "d00", "a"};
  for (int i = 0; i < 12; ++i) want.push_back(rise(i));
  const std::vector<PeriodEntry> many = entries_of(changes);
  EXPECT_EQ(groups_of(period_movers(many)), want);
  // Fewer than 20: every entry, a change that is not finite as 0, equal changes in label order.
  EXPECT_EQ(groups_of(period_movers(entries_of({{"m", -1}, {"nan", NAN}, {"p", 1}, {"q", 0}, {"r", -0.0}}))),
            (std::vector<std::string>{"m", "nan", "q", "r", "p"}));
  EXPECT_TRUE(period_movers({}).empty());

  // The brief's metric deltas keep every entry: ascending, a NaN change last.
  auto deltas = period_metric_deltas(many);
  sort_period_metric_deltas(deltas);
  ASSERT_EQ(deltas.size(), many.size());
  EXPECT_EQ(deltas.front().group, "d06");
  EXPECT_EQ(deltas.back().group, "nan");
}

}  // namespace
}  // namespace tallowmere::analysis
