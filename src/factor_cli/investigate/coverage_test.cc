/*
 * Checks the coverage summary, the branch graph and the text helpers against small hand-built
 * comparisons, with the expected numbers worked out from each mover's base and new values. The
 * comparison and make_mover helpers build steps whose depth follows the scope length and whose
 * metric is named revenue. Deltas are new minus base, so values(60, 48) is a fall of 12. Each test
 * sets its numbers so that one rule shows: the denominator, the residual floor, cancelling totals,
 * how parents are matched, or how the text is formatted.
 */
#include "factor_cli/investigate/coverage.h"

#include <gtest/gtest.h>

#include <cmath>

#include "factor_cli/investigate/comparison.h"
#include "factor_cli/investigate/test_support.h"

namespace tallowmere::investigate {
namespace {

using options::InvestigateMode;
using testing::comparison;
using testing::make_mover;

// North falls 12 and South 18, so the total change is -30; North's 12 of it is 40%.
TEST(BuildCoverage, ExplainedShareAndResidual) {
  // Base values sum to 100 and new values to 70: a signed total of -30.
  std::vector<DimensionComparison> steps = {
      comparison("region", {}, {make_mover("North").values(60, 48), make_mover("South").values(40, 22)}),
      comparison("channel", {{"region", "North"}}, {}),  // no movers: no row, but it keeps its index
      comparison("product", {{"region", "North"}}, {make_mover("A").values(10, 55)}),
  };
  // The step without movers sits between two steps with movers, which shows that a row keeps its
  // step index instead of its position.
  CoverageSummary c = build_coverage(steps);
  EXPECT_EQ(c.top_level_total_delta, -30.0);
  EXPECT_EQ(c.total_delta_abs, 30.0);
  EXPECT_EQ(c.top_level_strongest_segment, "North");
  EXPECT_EQ(c.top_level_strongest_delta_abs, 12.0);
  EXPECT_DOUBLE_EQ(c.top_level_strongest_explained_pct, 40.0);
  ASSERT_EQ(c.step_coverage.size(), 2u);
  EXPECT_EQ(c.step_coverage[0].step_index, 0u);
  EXPECT_DOUBLE_EQ(c.step_coverage[0].strongest_explained_pct_of_total_delta, 40.0);
  // The residual is 30 - 12 = 18.
  EXPECT_EQ(c.step_coverage[0].residual_delta_abs_after_step, 18.0);
  EXPECT_EQ(c.step_coverage[0].strongest_delta_primary_metric_value, -12.0);
  const StepCoverage& later = c.step_coverage[1];
  EXPECT_EQ(later.step_index, 2u);
  EXPECT_EQ(later.depth, 1u);
  EXPECT_EQ(later.scope, (Scope{{"region", "North"}}));
  EXPECT_EQ(later.dimension, "product");
  EXPECT_EQ(later.strongest_segment, "A");
  // A rose 45 while the total is 30, so it explains 150%; the share is not capped.
  EXPECT_DOUBLE_EQ(later.strongest_explained_pct_of_total_delta, 150.0);
  // 30 - 45 would be negative, and the residual floors it at 0.
  EXPECT_EQ(later.residual_delta_abs_after_step, 0.0);  // the mover is larger than the total

  // North fell with the total and explains its 40%; A rose by 45 in a fall of 30, so it offsets
  // 150% of it, shown as -150% (the residual stays by absolute delta).
  EXPECT_FALSE(offsets_total_delta(-12.0, c));
  EXPECT_DOUBLE_EQ(signed_explained_pct(c.step_coverage[0], c), 40.0);
  EXPECT_TRUE(offsets_total_delta(45.0, c));
  EXPECT_DOUBLE_EQ(signed_explained_pct(later, c), -150.0);
  EXPECT_FALSE(offsets_total_delta(0.0, c));
}

// The first comparison's totals, not its movers, set the denominator.
TEST(BuildCoverage, TotalsCountTheSegmentsCutFromTheMovers) {
  // East moved least and was cut from the movers, but its +15 belongs to the total change.
  std::vector<DimensionComparison> steps = {
      comparison("region", {}, {make_mover("North").values(60, 48), make_mover("South").values(40, 22)}),
      comparison("channel", {{"region", "North"}}, {make_mover("Web").values(30, 21)}),
  };
  const std::vector<SegmentDelta> every = {make_mover("North").values(60, 48),
                                           make_mover("South").values(40, 22),
                                           make_mover("East").values(5, 20)};
  steps[0].segment_count = 3;
  // With East included the base total is 105 and the new total 90, a change of -15, while the two
  // movers alone sum to -30.
  steps[0].totals = testing::totals_of(every);
  CoverageSummary c = build_coverage(steps);
  EXPECT_EQ(c.top_level_base_total, 105.0);
  EXPECT_EQ(c.top_level_new_total, 90.0);
  EXPECT_EQ(c.top_level_total_delta, -15.0);
  EXPECT_EQ(c.total_delta_abs, 15.0);
  // North's 12 out of 15 gives 80%, not the 40% it would be out of the movers' 30.
  EXPECT_DOUBLE_EQ(c.top_level_strongest_explained_pct, 80.0);
  ASSERT_EQ(c.step_coverage.size(), 2u);
  // 15 - 12 = 3.
  EXPECT_EQ(c.step_coverage[0].residual_delta_abs_after_step, 3.0);
  // Web falls from 30 to 21, so 9 of 15 gives 60% and leaves 6 of the residual.
  EXPECT_DOUBLE_EQ(c.step_coverage[1].strongest_explained_pct_of_total_delta, 60.0);
  EXPECT_EQ(c.step_coverage[1].residual_delta_abs_after_step, 6.0);
}

// North's +10 and South's -10 cancel, so the total change is 0.
TEST(BuildCoverage, CancellingTotalsAndMissingMovers) {
  std::vector<DimensionComparison> cancel = {
      comparison("region", {}, {make_mover("North").values(10, 20), make_mover("South").values(20, 10)})};
  // Explained shares use a zero total as 0 rather than dividing by it, and the residual 0 > 10
  // fails, so it is 0.
  CoverageSummary c = build_coverage(cancel);
  EXPECT_EQ(c.total_delta_abs, 0.0);
  EXPECT_EQ(c.top_level_strongest_explained_pct, 0.0);
  EXPECT_EQ(c.top_level_strongest_segment, "North");
  ASSERT_EQ(c.step_coverage.size(), 1u);
  EXPECT_EQ(c.step_coverage[0].strongest_explained_pct_of_total_delta, 0.0);
  EXPECT_EQ(c.step_coverage[0].residual_delta_abs_after_step, 0.0);
  // No change to offset: the share stays 0, never -0.00%.
  EXPECT_FALSE(offsets_total_delta(-10.0, c));
  // Since a zero total never offsets, the 0 is not negated; the test checks the sign bit because
  // -0.0 == 0.0 would pass an equality check.
  EXPECT_FALSE(std::signbit(signed_explained_pct(c.step_coverage[0], c)));

  // A top-level comparison without movers: zero totals and no segment, but later rows exist.
  std::vector<DimensionComparison> empty_top = {
      comparison("region", {}, {}), comparison("channel", {{"region", "N"}}, {make_mover("a").values(0, 5)})};
  // The top comparison has no movers, so the totals stay 0 and the +5 row below it explains 0%.
  c = build_coverage(empty_top);
  EXPECT_EQ(c.top_level_strongest_segment, std::nullopt);
  EXPECT_EQ(c.total_delta_abs, 0.0);
  ASSERT_EQ(c.step_coverage.size(), 1u);
  EXPECT_EQ(c.step_coverage[0].step_index, 1u);
  EXPECT_EQ(c.step_coverage[0].strongest_explained_pct_of_total_delta, 0.0);
  // With no steps at all the summary equals a default-built one.
  EXPECT_EQ(build_coverage({}), CoverageSummary{});
}

// Both children of the top comparison get edges. A child is matched to its parent by depth, by
// scope prefix and by the dimension of its last scope pair.
TEST(BuildBranchGraph, NodesAndEdges) {
  std::vector<DimensionComparison> steps = {
      comparison("region", {},
                 {make_mover("North").values(100, 40).delta_share(3.0),
                  make_mover("South").values(0, 30).delta_share(-2.0)}),
      comparison("channel", {{"region", "North"}}, {make_mover("Web").values(50, 10).delta_share(-8.0)}),
      comparison("product", {{"region", "South"}}, {make_mover("A").values(0, 25).delta_share(1.5)}),
      comparison("product", {{"region", "North"}, {"channel", "Web"}}, {}),
      // Its parent would be grouped by "channel" with scope [region=West]: none exists.
      comparison("product", {{"region", "West"}, {"channel", "Web"}},
                 {make_mover("B").values(1, 2).delta_share(0)}),
  };
  BranchGraph g = build_branch_graph(steps, InvestigateMode::ChangeDrivers);
  ASSERT_EQ(g.nodes.size(), 5u);
  EXPECT_EQ(g.nodes[0].id, "d0:region:global");
  EXPECT_EQ(g.nodes[1].id, "d1:channel:region=North");
  EXPECT_EQ(g.nodes[3].id, "d2:product:region=North,channel=Web");
  // Under change drivers North's 100 to 40 scores 60, the absolute metric delta.
  EXPECT_EQ(g.nodes[0].score, 60.0);
  EXPECT_EQ(g.nodes[0].strongest_segment, "North");
  EXPECT_EQ(g.nodes[0].strongest_delta_primary_metric_value, -60.0);
  EXPECT_EQ(g.nodes[0].strongest_delta_share_pp, 3.0);
  EXPECT_EQ(g.nodes[3].strongest_segment, std::nullopt);
  // The node without movers keeps a score of 0, which makes its incoming edge 0 - 40.
  EXPECT_EQ(g.nodes[3].score, 0.0);
  EXPECT_EQ(g.nodes[4].step_index, 4u);
  EXPECT_EQ(g.nodes[2].primary_metric, "revenue");

  // Two children of the same parent both get edges; the orphan gets none.
  ASSERT_EQ(g.edges.size(), 3u);
  // Web falls from 50 to 10 and scores 40, so the edge improves 40 - 60 = -20.
  EXPECT_EQ(g.edges[0], (BranchEdge{"d0:region:global", "d1:channel:region=North", 40.0 - 60.0}));
  // A rises from 0 to 25 under region=South; the parent matches by region even though North was
  // the top mover.
  EXPECT_EQ(g.edges[1], (BranchEdge{"d0:region:global", "d1:product:region=South", 25.0 - 60.0}));
  EXPECT_EQ(g.edges[2],
            (BranchEdge{"d1:channel:region=North", "d2:product:region=North,channel=Web", 0.0 - 40.0}));

  // Under concentration_drivers the score is the absolute share delta.
  BranchGraph shares = build_branch_graph(steps, InvestigateMode::ConcentrationDrivers);
  // Under concentration drivers North's share delta of 3.0 becomes the score.
  EXPECT_EQ(shares.nodes[0].score, 3.0);
  // Web's share delta of -8 scores 8, so its edge improves 8 - 3.
  EXPECT_EQ(shares.edges[0].score_improvement, 8.0 - 3.0);
}

// values(1500, 0) gives a delta of -1500, and the share delta -2.345 rounds to two decimals.
TEST(DecisionAndScopeTexts, Formats) {
  DimensionComparison parent = comparison("region", {}, {});
  SegmentDelta m = make_mover("North").values(1500, 0).delta_share(-2.345);
  EXPECT_EQ(drill_decision_text(parent, m, InvestigateMode::ChangeDrivers, "channel"),
            "selected region='North' (delta revenue -1_500.00, score 1_500.00) and drilled by channel");
  EXPECT_EQ(drill_decision_text(parent, m, InvestigateMode::ConcentrationDrivers, "channel"),
            "selected region='North' (delta share -2.35 pp, score 2.35) and drilled by channel");

  EXPECT_EQ(scope_label({}), "global");
  // A value that contains "=" is joined as it stands, without escaping.
  EXPECT_EQ(scope_label({{"region", "North"}, {"channel", "a=b"}}), "region=North, channel=a=b");

  DimensionComparison path =
      comparison("region", {{"region", "North"}, {"channel", "Web"}, {"channel", "App"}}, {});
  // The duplicate channel pair is kept once, and the own dimension region is already present, so
  // nothing is added.
  EXPECT_EQ(scope_dimensions_with(path), (std::vector<std::string>{"region", "channel"}));
  path.dimension = "product";
  EXPECT_EQ(scope_dimensions_with(path), (std::vector<std::string>{"region", "channel", "product"}));
  path.dimension = "Region";  // byte equality only
  // Only byte equality is checked, so "Region" counts as a dimension separate from "region".
  EXPECT_EQ(scope_dimensions_with(path), (std::vector<std::string>{"region", "channel", "Region"}));

  EXPECT_EQ(default_investigate_report_path(options::OutputFormat::Json),
            "artifacts/investigate_workflow.json");
  EXPECT_EQ(default_investigate_report_path(options::OutputFormat::Md), "artifacts/investigate_workflow.md");
  // The combined format falls back to the markdown path.
  EXPECT_EQ(default_investigate_report_path(options::OutputFormat::Both),
            "artifacts/investigate_workflow.md");
}

TEST(FormatMetricShareItems, SharesOfTheTotal) {
  std::vector<SegmentDelta> movers = {make_mover("A").values(0, 30), make_mover("B").values(0, -5),
                                      make_mover("C").values(0, 10)};
  // A's 30 of 40 gives 75.00%; B's new value of -5 counts as 0.
  EXPECT_EQ(format_metric_share_items(movers, 2, 40),
            (std::vector<std::string>{"A (75.00% metric share)", "B (0.00% metric share)"}));
  // A count of 10 is cut down to the 3 movers given.
  EXPECT_EQ(format_metric_share_items(movers, 10, 0).size(), 3u);
  // A total that is not above 0 gives every item 0.00%.
  EXPECT_EQ(format_metric_share_items(movers, 1, -1), (std::vector<std::string>{"A (0.00% metric share)"}));
  // A NaN total also gives 0.00% instead of NaN.
  EXPECT_EQ(format_metric_share_items(movers, 1, std::nan("")),
            (std::vector<std::string>{"A (0.00% metric share)"}));
}

}  // namespace
}  // namespace tallowmere::investigate
