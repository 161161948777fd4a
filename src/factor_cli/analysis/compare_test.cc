#include "factor_cli/analysis/compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>

#include "base/text_sink.h"

namespace tallowmere::analysis {
namespace {

using nlohmann::json;

// A report whose "groups" array holds `rows` (the text of its elements).
ReportContents report_with_groups(std::string_view rows) {
  return report_contents_of(std::string(R"({"groups": [)") + std::string(rows) + "]}");
}

// A metric value that a report does not hold (none).
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// Whether two figures are the same: equal, or both none.
bool same_figure(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(GroupMetricKey, ExactKeyFirstThenFirstCaseInsensitiveMatchInByteOrder) {
  struct Case {
    const char* value;
    const char* key;
    const char* want;  // dump of the found value, or nullptr for nothing
  };
  const Case cases[] = {
      {R"({"revenue": 1, "Revenue": 2})", "Revenue", "2"},
      {R"({"revenue": 1, "Revenue": 2})", "revenue", "1"},
      // No exact key: "REVENUE" < "Revenue" < "rEVENUE" in byte order, whatever the file order.
      {R"({"rEVENUE": 3, "Revenue": 2, "REVENUE": 1})", "revenue", "1"},
      {R"({"Net Sales": 4})", "NET SALES", "4"},
      {R"({"revenue": null})", "revenue", "null"},
      // Only ASCII letters fold: "É" and "é" are different keys.
      {R"({"CAFÉ": 1})", "café", nullptr},
      {R"({"revenue_total": 1})", "revenue", nullptr},
      {R"({"": 5})", "", "5"},
      {R"([{"revenue": 1}])", "revenue", nullptr},
      {R"("revenue")", "revenue", nullptr},
      {"null", "revenue", nullptr},
  };
  for (const Case& c : cases) {
    // The value as a group row: the member found, and the metric value read from it (a value
    // that is no number, or no member at all, is none).
    const ReportContents report = report_with_groups(c.value);
    EXPECT_EQ(report.first_group_has_key(c.key), c.want != nullptr) << c.value << " / " << c.key;
    const json want = c.want == nullptr ? json() : json::parse(c.want);
    const ReportGroups groups = report.groups(c.key);
    ASSERT_EQ(groups.size(), 1u) << c.value;
    EXPECT_TRUE(
        same_figure(groups.begin()->second.metric_value, want.is_number() ? want.get<double>() : kNone))
        << c.value << " / " << c.key;
  }
}

TEST(ReadReportGroups, ReadsEveryFieldTolerantly) {
  struct Case {
    const char* row;
    const char* label;
    uint64_t count;
    double share;
    double value;
  };
  const Case cases[] = {
      {R"({"group": "North", "count": 7, "count_share_pct": 12.5, "revenue": 3.25})", "North", 7, 12.5, 3.25},
      // Integers are numbers for the share and the metric.
      {R"({"group": "A", "count": 0, "count_share_pct": 40, "revenue": -2})", "A", 0, 40, -2},
      // The metric key ignores ASCII case; the fixed keys do not.
      {R"({"group": "B", "Count": 3, "COUNT_SHARE_PCT": 1.0, "REVENUE": 9.5})", "B", 0, 0, 9.5},
      // A count must be a non-negative JSON integer: floats, negatives, text and integers beyond
      // 64 bits (read as floats) count 0. A row without the metric has no value of it: none,
      // not 0 (a segment of a mean without values leaves the key out).
      {R"({"group": "C", "count": 5.0})", "C", 0, 0, kNone},
      {R"({"group": "C", "count": -1})", "C", 0, 0, kNone},
      {R"({"group": "C", "count": "5"})", "C", 0, 0, kNone},
      {R"({"group": "C", "count": 18446744073709551616})", "C", 0, 0, kNone},
      {R"({"group": "C", "count": 18446744073709551615})", "C", 18446744073709551615u, 0, kNone},
      // A share that is no number reads 0; a metric value that is none (null) or no number is none.
      {R"({"group": "D", "count_share_pct": "12.5", "revenue": "1,234"})", "D", 0, 0, kNone},
      {R"({"group": "D", "count_share_pct": null, "revenue": true})", "D", 0, 0, kNone},
      {R"({"group": "D", "count_share_pct": 5, "revenue": null})", "D", 0, 5, kNone},
      {R"({"group": "D", "revenue": {"sum": 1}})", "D", 0, 0, kNone},
      // Without a string "group" the row is the segment "(unknown)".
      {R"({"group": 42, "count": 1})", "(unknown)", 1, 0, kNone},
      {R"({"count": 2})", "(unknown)", 2, 0, kNone},
      {R"("North")", "(unknown)", 0, 0, kNone},
      {R"(null)", "(unknown)", 0, 0, kNone},
  };
  for (const Case& c : cases) {
    ReportGroups groups = report_with_groups(c.row).groups("revenue");
    ASSERT_EQ(groups.size(), 1u) << c.row;
    ASSERT_TRUE(groups.contains(c.label)) << c.row;
    const ReportGroupStats& s = groups.at(c.label);
    EXPECT_EQ(s.count, c.count) << c.row;
    EXPECT_EQ(s.count_share_pct, c.share) << c.row;
    EXPECT_TRUE(same_figure(s.metric_value, c.value)) << c.row << ": " << s.metric_value;
  }
}

TEST(ReadReportGroups, LaterRowWithTheSameLabelReplacesTheEarlierOne) {
  ReportGroups groups = report_contents_of(R"({"groups": [
      {"group": 1, "count": 3, "revenue": 5},
      {"group": "South", "count": 5, "revenue": 1},
      "not a row",
      {"group": "South", "count": 9, "count_share_pct": 9.5}]})")
                            .groups("revenue");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups.at("South").count, 9u);
  EXPECT_TRUE(std::isnan(groups.at("South").metric_value));  // the later row has no value: none, not 1
  EXPECT_EQ(groups.at("(unknown)").count, 0u);               // "not a row" replaced the first row
}

TEST(ReadReportGroups, ReportsWithoutAGroupArrayHaveNoGroups) {
  for (const char* text : {R"({})", R"({"groups": {"North": {}}})", R"({"groups": null})",
                           R"([{"group": "North"}])", R"("groups")", "3"}) {
    EXPECT_TRUE(report_contents_of(text).groups("revenue").empty()) << text;
  }
}

TEST(JoinReportGroups, UnionOfLabelsWithMissingSidesAsZero) {
  ReportGroups base({{"West", {20, 20.0, 1800.25}}, {"North", {40, 40.0, 4000.5}}});
  ReportGroups next({{"North", {50, 41.5, 5200.75}}, {"East", {45, 37.5, 4100.0}}});
  std::vector<SegmentDelta> rows = join_report_groups(base, next);
  std::vector<SegmentDelta> want = {
      {"East", 0, 45, 0.0, 37.5, 37.5, 0.0, 4100.0, 4100.0},
      {"North", 40, 50, 40.0, 41.5, 1.5, 4000.5, 5200.75, 1200.25},
      {"West", 20, 0, 20.0, 0.0, -20.0, 1800.25, 0.0, -1800.25},
  };
  EXPECT_EQ(rows, want);
  EXPECT_TRUE(join_report_groups({}, {}).empty());
}

// Many labels in no order, partly shared, with long common beginnings, a zero byte and non-ASCII
// text, against a join through one ordered map.
TEST(JoinReportGroups, ManyLabelsJoinAsThroughAnOrderedMap) {
  std::mt19937_64 rng(7);
  auto label = [](uint64_t n) {
    switch (n % 4) {
      case 0:
        return "segment-with-a-long-shared-beginning-" + std::to_string(n);
      case 1:
        return "\u00c9cole " + std::to_string(n);
      case 2:
        return std::string("a\0", 2) + std::to_string(n);
      default:
        return std::to_string(n);
    }
  };
  std::vector<ReportGroups::Entry> base_rows, next_rows;
  for (uint64_t n = 0; n < 30000; ++n) {
    const ReportGroupStats stats{rng() % 1000, static_cast<double>(rng() % 100) / 8,
                                 static_cast<double>(rng() % 9)};
    const uint64_t side = rng() % 3;  // base only, new only, both
    if (side != 1) base_rows.emplace_back(label(n), stats);
    if (side != 0)
      next_rows.emplace_back(label(n), ReportGroupStats{stats.count + 1, stats.count_share_pct, 1.5});
  }
  base_rows.emplace_back("", ReportGroupStats{1, 1.0, 1.0});
  const ReportGroups base(base_rows), next(next_rows);

  std::map<std::string, std::pair<ReportGroupStats, ReportGroupStats>> both;
  for (const auto& [l, stats] : base) both[l].first = stats;
  for (const auto& [l, stats] : next) both[l].second = stats;
  const std::vector<SegmentDelta> rows = join_report_groups(base, next);
  ASSERT_EQ(rows.size(), both.size());
  std::size_t i = 0;
  for (const auto& [l, sides] : both) {
    const SegmentDelta& row = rows[i++];
    ASSERT_EQ(row.segment, l);
    EXPECT_EQ(row.base_records, sides.first.count);
    EXPECT_EQ(row.new_records, sides.second.count);
    EXPECT_EQ(row.delta_share_pp, sides.second.count_share_pct - sides.first.count_share_pct);
    EXPECT_EQ(row.delta_primary_metric_value, sides.second.metric_value - sides.first.metric_value);
  }
}

// Largest share move first; movers of equal share move (on a panel, every one) by the size of
// their metric's change, then by label; a NaN size after every number.
TEST(OrderMovers, LargestShareMoveThenMetricChangeThenLabelNanLast) {
  auto row = [](const char* segment, double share, double metric = 0) {
    SegmentDelta d;
    d.segment = segment;
    d.delta_share_pp = share;
    d.delta_primary_metric_value = metric;
    return d;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<SegmentDelta> rows = {
      row("d", 5),       row("n1", nan),       row("c", -5),       row("z", 0.5),
      row("b", 5),       row("i", -inf),       row("n0", nan),     row("a", -5),
      row("y", -0.0),    row("x", 0.0),        row("p1", 0, 2564), row("p2", 0, -3000),
      row("p3", 0, nan), row("p4", -0.0, 100), row("p0", 0, 100),  row("q", 5, -1e-9)};
  const std::vector<std::string> want = {"i",  "q",  "a",  "b", "c", "d",  "z",  "p2",
                                         "p1", "p0", "p4", "x", "y", "p3", "n0", "n1"};
  // Keeping fewer rows keeps the first of the whole order, in that order.
  for (size_t keep :
       {size_t{0}, size_t{1}, size_t{4}, size_t{8}, size_t{9}, size_t{15}, size_t{16}, SIZE_MAX}) {
    std::vector<SegmentDelta> kept = rows;
    order_movers(kept, keep);
    std::vector<std::string> got;
    for (const SegmentDelta& d : kept) got.push_back(d.segment);
    EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.begin() + std::min(keep, want.size())))
        << keep;
  }
}

TEST(ReportSummary, CountsAndTopFiveShare) {
  struct Case {
    const char* report;
    uint64_t records;
    uint64_t segments;
    double top5_share;
  };
  const Case cases[] = {
      {R"({"records": 120, "segments": 4, "top5_count": 90})", 120, 4, 75.0},
      {R"({"records": 3, "segments": 3, "top5_count": 1})", 3, 3, 1.0 / 3.0 * 100.0},
      {R"({"records": 0, "segments": 0, "top5_count": 5})", 0, 0, 0.0},
      {R"({"segments": 2, "top5_count": 5})", 0, 2, 0.0},
      {R"({"records": "120", "segments": 4.0, "top5_count": -4})", 0, 0, 0.0},
      {R"({"records": 10, "top5_count": 2.5})", 10, 0, 0.0},
      {R"([1, 2])", 0, 0, 0.0},
  };
  for (const Case& c : cases) {
    ReportSummary s = report_contents_of(c.report).summary();
    EXPECT_EQ(s.records, c.records) << c.report;
    EXPECT_EQ(s.segments, c.segments) << c.report;
    EXPECT_EQ(s.top5_share_pct(), c.top5_share) << c.report;
  }
}

TEST(ComparisonPrimaryMetric, NewWinsThenBaseThenTheLiteralName) {
  struct Case {
    const char* base;
    const char* next;
    const char* want;
  };
  const Case cases[] = {
      {R"({"primary_metric": "revenue"})", R"({"primary_metric": "Revenue"})", "Revenue"},
      {R"({"primary_metric": "revenue"})", R"({"primary_metric": null})", "revenue"},
      {R"({"primary_metric": "revenue"})", R"({})", "revenue"},
      {R"({"primary_metric": "revenue"})", R"([])", "revenue"},
      {R"({"primary_metric": 7})", R"({"primary_metric": ["units"]})", "primary_metric"},
      {R"({})", R"({"primary_metric": ""})", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(comparison_primary_metric(report_contents_of(c.base), report_contents_of(c.next)), c.want)
        << c.base << " / " << c.next;
  }
}

// Two reports of different analyses still compare; the warning names what differs, and names
// that differ only in ASCII letter case (which the metric lookup takes for the same) are no
// difference.
TEST(ComparisonMismatchWarning, NamesWhatDiffers) {
  struct Case {
    const char* base;
    const char* next;
    const char* differences;  // nullptr: no warning
  };
  const Case cases[] = {
      {R"({"group_by": ["state"], "primary_metric": "Cost"})",
       R"({"group_by": ["origin"], "primary_metric": "Horsepower"})",
       "grouped by 'state' against 'origin'; primary metric 'Cost' against 'Horsepower'"},
      {R"({"group_by": ["region", "plan"], "primary_metric": "revenue"})",
       R"({"group_by": ["plan", "region"], "primary_metric": "revenue"})",
       "grouped by 'region', 'plan' against 'plan', 'region'"},
      {R"({"group_by": ["region"], "primary_metric": null})",
       R"({"group_by": ["region"], "primary_metric": "units"})", "primary metric none against 'units'"},
      {R"({"group_by": [], "primary_metric": "units"})",
       R"({"group_by": ["region"], "primary_metric": "units"})", "grouped by none against 'region'"},
      {R"({"group_by": ["Region"], "primary_metric": "revenue"})",
       R"({"group_by": ["region"], "primary_metric": "Revenue"})", nullptr},
      {R"({"groups": []})", R"({"group_by": 7, "primary_metric": 7})", nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> got = comparison_mismatch_warning(
        report_contents_of(c.base), report_contents_of(c.next), "b.json", "n.json");
    if (c.differences == nullptr) {
      EXPECT_EQ(got, std::nullopt) << c.base << " / " << c.next;
    } else {
      EXPECT_EQ(
          got, "--base 'b.json' and --new 'n.json' are not the same analysis (" + std::string(c.differences) +
                   "): segments that one report lacks compare as 0 records and values it lacks as none; "
                   "compare two reports made with the same --group-by and --metrics")
          << c.base << " / " << c.next;
    }
  }
}

TEST(CompareReports, BaseRowsAreReadUnderTheNewReportsMetricAndMoversAreCut) {
  ReportContents base = report_contents_of(R"({"primary_metric": "revenue", "records": 10, "groups": [
      {"group": "A", "count": 5, "count_share_pct": 50.0, "revenue": 1, "Revenue": 2},
      {"group": "B", "count": 5, "count_share_pct": 50.0, "revenue": 3}]})");
  ReportContents next = report_contents_of(R"({"primary_metric": "Revenue", "records": 10, "groups": [
      {"group": "A", "count": 9, "count_share_pct": 90.0, "Revenue": 4},
      {"group": "C", "count": 1, "count_share_pct": 10.0}]})");
  AnalysisComparison c = compare_reports(base, next, "b.json", "n.json", 2);
  EXPECT_EQ(c.primary_metric, "Revenue");
  ASSERT_EQ(c.movers.size(), 2u);
  EXPECT_EQ(c.movers[0].segment, "B");                    // -50 pp
  EXPECT_EQ(c.movers[0].base_primary_metric_value, 3.0);  // "revenue" found ignoring case
  EXPECT_EQ(c.movers[1].segment, "A");                    // +40 pp; C (+10 pp) is cut
  EXPECT_EQ(c.movers[1].base_primary_metric_value, 2.0);  // the exact key "Revenue" wins

  EXPECT_TRUE(compare_reports(base, next, "b", "n", 0).movers.empty());
  EXPECT_EQ(compare_reports(base, next, "b", "n", 99).movers.size(), 3u);
}

// Two reports of `--agg mean`: segment A has no value of x in the base (its row leaves the key
// out), and C none in the new report (null). Their values are none, and so are their deltas, in
// the markdown ("none") and in the JSON (null), never 0 and a delta of the other side's value.
TEST(CompareReports, MetricValuesAReportLeavesOutAreNone) {
  ReportContents base = report_contents_of(R"({"primary_metric": "x", "records": 6, "groups": [
      {"group": "A", "count": 2, "count_share_pct": 40.0},
      {"group": "B", "count": 2, "count_share_pct": 40.0, "x": 1.5},
      {"group": "C", "count": 1, "count_share_pct": 20.0, "x": 2.0}]})");
  ReportContents next = report_contents_of(R"({"primary_metric": "x", "records": 6, "groups": [
      {"group": "A", "count": 3, "count_share_pct": 50.0, "x": 3.0},
      {"group": "B", "count": 2, "count_share_pct": 33.3, "x": 2.5},
      {"group": "C", "count": 1, "count_share_pct": 16.7, "x": null}]})");
  const AnalysisComparison c = compare_reports(base, next, "b.json", "n.json", 10);
  const std::string md = base::text_of(write_comparison_markdown, c);
  EXPECT_NE(md.find("| A | 2 | 3 | 40.0% | 50.0% | +10.0 | none | 3.00 | none |\n"), std::string::npos) << md;
  EXPECT_NE(md.find("| B | 2 | 2 | 40.0% | 33.3% | -6.7 | 1.50 | 2.50 | 1.00 |\n"), std::string::npos) << md;
  EXPECT_NE(md.find("| C | 1 | 1 | 20.0% | 16.7% | -3.3 | 2.00 | none | none |\n"), std::string::npos) << md;
  const json report = json::parse(base::text_of(write_comparison_json, c));
  ASSERT_EQ(report["movers"].size(), 3u);
  EXPECT_EQ(report["movers"][0]["segment"], "A");
  EXPECT_TRUE(report["movers"][0]["base_primary_metric_value"].is_null());
  EXPECT_EQ(report["movers"][0]["new_primary_metric_value"], 3.0);
  EXPECT_TRUE(report["movers"][0]["delta_primary_metric_value"].is_null());
  EXPECT_TRUE(report["movers"][2]["new_primary_metric_value"].is_null());
  EXPECT_TRUE(report["movers"][2]["delta_primary_metric_value"].is_null());
}

TEST(RenderComparisonMarkdown, SignsOfTheExecutiveDeltaAndEscapedLabels) {
  AnalysisComparison c;
  c.base_path = "a.json";
  c.new_path = "b.json";
  c.base = {18446744073709551615u, 18446744073709551615u, 0};
  c.new_side = {0, 0, 0};
  c.primary_metric = "net|sales";
  SegmentDelta d{"North | Online\nEU", 1, 2, 50.0, 25.0, -25.0, 0.0, -0.004, -0.004};
  c.movers = {d};
  std::string md = base::text_of(write_comparison_markdown, c);
  EXPECT_NE(md.find("- Segment count changed from 18446744073709551615 to 0 "
                    "(-18446744073709551615).\n"),
            std::string::npos)
      << md;
  EXPECT_NE(md.find("- Top-5 concentration changed from 0.0% to 0.0% (+0.0 pp).\n"), std::string::npos);
  // The metric name and the labels are shown as written: each "|" escaped so that the table keeps
  // its columns, a line break as one space so that the row stays one line.
  EXPECT_NE(md.find("| Base net\\|sales | New net\\|sales | Delta net\\|sales |\n"), std::string::npos) << md;
  EXPECT_NE(md.find("| North \\| Online EU | 1 | 2 | 50.0% | 25.0% | -25.0 | 0.00 | -0.00 | -0.00 |\n"),
            std::string::npos)
      << md;
}

}  // namespace
}  // namespace tallowmere::analysis
