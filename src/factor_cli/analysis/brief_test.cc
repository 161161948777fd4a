// Starts threads: the analyses run on the default thread count.
// The brief's texts that the end-to-end goldens do not reach: mean aggregation, a falling total
// in a period comparison, a period comparison without a metric, and a grouping value that holds
// " | " itself. Expected texts are worked out by hand from the small file below.
#include "factor_cli/analysis/brief.h"

#include <gtest/gtest.h>

#include <string>

#include "base/dates.h"
#include "factor_cli/analysis/analyze_segments.h"
#include "factor_cli/analysis/test_files.h"

namespace tallowmere::analysis {
namespace {

using testing::ScratchDir;

// North: 600 in January, 400 in February; South: 400 and 400; "a | b" / x: 7 in March.
constexpr std::string_view kOrders =
    "region,channel,amount,d\n"
    "North,Web,600,2024-01-10\n"
    "North,Web,400,2024-02-10\n"
    "South,Web,400,2024-01-11\n"
    "South,Web,400,2024-02-11\n"
    "a | b,x,7,2024-03-01\n";

inputs::PeriodSelection explicit_windows(std::string cs, std::string ce, std::string ps, std::string pe) {
  auto date = [](const std::string& t) { return *base::parse_ymd(t); };
  return inputs::PeriodSelection{.date_column = "d",
                                 .windows = {date(cs), date(ce), date(ps), date(pe)},
                                 .period = std::nullopt,
                                 .time_grain = std::nullopt};
}

// The text between two headings (or to the end), headings included.
std::string section(const std::string& md, std::string_view from, std::string_view to) {
  std::size_t start = md.find(from);
  if (start == std::string::npos) return "(missing " + std::string(from) + ")";
  std::size_t end = to.empty() ? std::string::npos : md.find(to, start);
  return md.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(Brief, MeanAggregationWithAFallingTotal) {
  ScratchDir dir;
  AnalysisSettings s;
  s.input = dir.write("orders.csv", kOrders);
  s.group_by = {"region", "channel"};
  s.metrics = {"amount"};
  s.agg = options::MetricAggregation::Mean;
  s.period = explicit_windows("2024-02-01", "2024-02-29", "2024-01-01", "2024-01-31");
  const std::string md = analyze_segments(s).markdown;

  // Means 500, 400 and 7; North and South tie on 2 records: the largest is the one the table lists
  // first, and the sentences say it ties. The top-5 average is the mean of the five records,
  // 1807 / 5, not the mean of the three means.
  EXPECT_EQ(
      section(md, "## Executive Summary", "## Period Comparison"),
      "## Executive Summary\n\n"
      "- Largest segment is `North | Web`, one of 2 segments tied at 2 records, with 40.0% of records and "
      "500.00 amount (Mean).\n"
      "- Top 5 segments represent 100.0% of records and average 361.40 amount across top 5 segments (Mean).\n"
      "- Top 5 segment names: `North | Web`, `South | Web`, `a | b | x`.\n\n");

  // Each window's figure is the mean of its records, 500 in January and 400 in February (their
  // sums 1000 and 800 fall by the same 20%), and so is each group's. South held, so North is the
  // one decline.
  EXPECT_EQ(section(md, "### Top Concentration Changes", "## Insights"),
            "### Top Concentration Changes\n\n"
            "1. `North | Web`   1 -> 1 records (+0.0 pp)\n"
            "2. `South | Web`   1 -> 1 records (+0.0 pp)\n\n"
            "- amount ↓ 20.0% (500.00 -> 400.00, delta=-100.00).\n"
            "- Group drivers (largest declines) by `region, channel`:\n"
            "  - `North | Web`: 600.00 -> 400.00 (delta=-200.00, -33.3%)\n\n");

  EXPECT_EQ(
      section(md, "## Insights", "## Top Groups"),
      "## Insights\n\n"
      "- Top segment by count: `North | Web`, one of 2 segments tied at 2 records (40.0% of all records).\n"
      "- Top segment mean `amount` is 500.00.\n"
      "- Concentration: top 5 segments account for 5 records (100.0% of all records).\n"
      "- Top 5 segments average `amount` as 361.40 (Mean).\n\n");

  // No share column with mean; the value "a | b" pushes the channel out of the table row.
  EXPECT_EQ(section(md, "## Top Groups", ""),
            "## Top Groups\n\n"
            "| region | channel | Records | Record Share | amount |\n"
            "|---|---|---:|---:|---:|\n"
            "| North | Web | 2 | 40.0% | 500.00 |\n"
            "| South | Web | 2 | 40.0% | 400.00 |\n"
            "| a | b | 1 | 20.0% | 7.00 |\n");
}

TEST(Brief, PeriodComparisonWithoutMetric) {
  ScratchDir dir;
  AnalysisSettings s;
  s.input = dir.write("orders.csv", kOrders);
  s.group_by = {"region", "channel"};
  s.count_only = true;
  s.period = explicit_windows("2024-02-01", "2024-03-31", "2024-01-01", "2024-01-31");
  const std::string md = analyze_segments(s).markdown;

  EXPECT_EQ(section(md, "## Period Comparison", "## Insights"),
            "## Period Comparison\n\n"
            "- Date column: `d`\n"
            "- Current window: 2024-02-01 to 2024-03-31 (records=3)\n"
            "- Previous window: 2024-01-01 to 2024-01-31 (records=2)\n\n"
            "### Executive Delta\n\n"
            "- Top-5 concentration changed from 100.0% to 100.0% (+0.0 pp).\n"
            "- Segment count changed from 2 to 3 (+1).\n\n"
            "### Top Concentration Changes\n\n"
            "1. `a | b | x`   0 -> 1 records (+33.3 pp)\n"
            "2. `North | Web`   1 -> 1 records (-16.7 pp)\n"
            "3. `South | Web`   1 -> 1 records (-16.7 pp)\n\n"
            "- Record delta: +1 (current=3 vs previous=2).\n\n");
}

}  // namespace
}  // namespace tallowmere::analysis
