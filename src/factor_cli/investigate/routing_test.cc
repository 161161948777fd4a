/*
 * Pins down question routing and the question texts: classify_question maps a question's wording
 * to a mode unless a mode is given, recommend_next_question turns a mode, the lead comparison and
 * an optional hold into the next question, and summary_fallback_text writes a three-line summary.
 * The comparison helper takes a dimension, a scope and movers; a mover's deltas take the metric
 * delta, then the share delta.
 */
#include "factor_cli/investigate/routing.h"

#include <gtest/gtest.h>

#include "factor_cli/investigate/test_support.h"

namespace tallowmere::investigate {
namespace {

using options::InvestigateMode;
using testing::comparison;
using testing::make_mover;

// The keyword tests ignore case, as the upper-case rows show, and a question matching no rule, the
// empty one included, routes to ChangeDrivers.
TEST(ClassifyQuestion, RoutingTable) {
  struct Case {
    const char* question;
    InvestigateMode mode;
  };
  const Case cases[] = {
      {"Why is revenue CONCENTRATED in the north?", InvestigateMode::ConcentrationDrivers},
      {"Concentration of sales", InvestigateMode::ConcentrationDrivers},
      {"Compare both and explain the concentration",
       InvestigateMode::ConcentrationDrivers},  // first rule wins
      {"WHAT NEXT?", InvestigateMode::RecommendNext},
      {"what should I inspect", InvestigateMode::RecommendNext},
      {"What should we inspect first", InvestigateMode::RecommendNext},
      {"which area to inspect next", InvestigateMode::RecommendNext},
      {"Please compare the snapshots", InvestigateMode::CompareSnapshots},
      {"where was the biggest shift", InvestigateMode::CompareSnapshots},
      {"the Biggest Change", InvestigateMode::CompareSnapshots},
      {"largest change by region", InvestigateMode::CompareSnapshots},
      {"why did revenue drop?", InvestigateMode::ChangeDrivers},
      {"", InvestigateMode::ChangeDrivers},
      // Full lower-casing: the capital dotted I is not an ASCII letter.
      {"WHAT NEXT İ", InvestigateMode::RecommendNext},
  };
  // A fresh InvestigateArgs per case keeps the mode at its default, so only the question decides;
  // streaming the question names the failing row.
  for (const Case& c : cases) {
    options::InvestigateArgs s;
    s.question = c.question;
    EXPECT_EQ(classify_question(s), c.mode) << c.question;
  }
  // A mode set in the settings wins over the wording, though 'concentration' alone would route to
  // ConcentrationDrivers.
  options::InvestigateArgs given;
  given.question = "concentration";
  given.mode = InvestigateMode::ChangeDrivers;
  EXPECT_EQ(classify_question(given), InvestigateMode::ChangeDrivers);
}

// With no comparison each mode gets its fixed question, and RecommendNext shares the ChangeDrivers
// one.
TEST(RecommendNextQuestion, DrillDeeperOrTheModesFixedQuestion) {
  const std::string change = "Which segment should we test first to reverse the observed change?";
  const std::string concentration =
      "Which segment-level policy or pricing action can reduce top-5 concentration next period?";
  const std::string snapshots = "Which of these movers is expected to remain material in the next snapshot?";

  EXPECT_EQ(recommend_next_question(InvestigateMode::ChangeDrivers, nullptr), change);
  EXPECT_EQ(recommend_next_question(InvestigateMode::RecommendNext, nullptr), change);
  EXPECT_EQ(recommend_next_question(InvestigateMode::ConcentrationDrivers, nullptr), concentration);
  EXPECT_EQ(recommend_next_question(InvestigateMode::CompareSnapshots, nullptr), snapshots);

  // ChangeDrivers words the mover by its metric delta, with underscores grouping thousands
  // (-1234.5 gives -1_234.50); ConcentrationDrivers uses the signed share delta in points (2.0
  // gives +2.00 pp).
  DimensionComparison global = comparison("region", {}, {make_mover("North").deltas(-1234.5, 2.0)});
  EXPECT_EQ(
      recommend_next_question(InvestigateMode::ChangeDrivers, &global),
      "Drill deeper on region='North' to explain delta revenue -1_234.50 and whether it is persistent.");
  EXPECT_EQ(recommend_next_question(InvestigateMode::ConcentrationDrivers, &global),
            "Drill deeper on region='North' to explain delta share +2.00 pp and whether it is persistent.");

  // A scope is listed as bracketed dimension=value pairs with values shown as they are, so 'A|B'
  // stays intact; CompareSnapshots words the mover by its metric delta.
  DimensionComparison scoped = comparison("channel", {{"region", "North"}, {"product", "A|B"}},
                                          {make_mover("(unknown)").deltas(10, 0)});
  EXPECT_EQ(recommend_next_question(InvestigateMode::CompareSnapshots, &scoped),
            "Drill deeper within scope [region=North, product=A|B], on channel='(unknown)' to explain delta "
            "revenue "
            "+10.00 and whether it is persistent.");

  // Only the first mover counts, "(blank)" never, and the delta must exceed 0.005 strictly.
  DimensionComparison blank =
      comparison("region", {}, {make_mover("(blank)").deltas(50, 0), make_mover("South").deltas(40, 0)});
  // The '(blank)' first mover yields the fixed text; the second mover, 'South', does not take its
  // place.
  EXPECT_EQ(recommend_next_question(InvestigateMode::ChangeDrivers, &blank), change);
  DimensionComparison tiny = comparison("region", {}, {make_mover("North").deltas(0.005, 0)});
  EXPECT_EQ(recommend_next_question(InvestigateMode::ChangeDrivers, &tiny), change);
  // A magnitude of 0.0051 passes the strict test and is shown rounded to two places, -0.01.
  tiny.movers[0].delta_primary_metric_value = -0.0051;
  EXPECT_EQ(recommend_next_question(InvestigateMode::ChangeDrivers, &tiny),
            "Drill deeper on region='North' to explain delta revenue -0.01 and whether it is persistent.");
  // The mode's delta decides: a large metric delta with no share move under concentration.
  DimensionComparison no_share = comparison("region", {}, {make_mover("North").deltas(500, 0.0)});
  EXPECT_EQ(recommend_next_question(InvestigateMode::ConcentrationDrivers, &no_share), concentration);
  DimensionComparison none = comparison("region", {}, {});
  EXPECT_EQ(recommend_next_question(InvestigateMode::CompareSnapshots, &none), snapshots);
}

// The question follows what kept the mover back: never a drill into a mover the run just said it
// would not drill, but the way past the hold; the depth limit alone leaves "Drill deeper" standing.
TEST(RecommendNextQuestion, FollowsWhyTheMoverWasNotDrilled) {
  // Every case passes a NotDrilledMover for this comparison's first mover 'A' as the third
  // argument, under ConcentrationDrivers.
  const DimensionComparison scoped =
      comparison("grade", {{"addr_state", "FL"}}, {make_mover("A").deltas(300, -2.5)});
  const std::string mover =
      "The largest remaining mover within scope [addr_state=FL], grade='A' (delta share -2.50 pp) ";
  // Each row holds the hold, its reason text and the full expected question: most append the
  // reason and the setting to change, while NotNamed returns the fixed concentration question.
  const struct {
    DrillHold hold;
    std::string reason;
    std::string question;
  } cases[] = {
      {DrillHold::MinContribution, "its score is below --min-contribution 5.00",
       mover +
           "was not drilled: its score is below --min-contribution 5.00; lower --min-contribution to drill "
           "deeper on it."},
      {DrillHold::MinSliceRows, "too few rows",
       mover + "was not drilled: too few rows; lower --min-slice-rows to drill deeper on it."},
      {DrillHold::MinDeltaAbs, "below",
       mover + "was not drilled: below; lower --min-delta-abs to drill deeper on it."},
      {DrillHold::MinScoreImprovement, "below",
       mover + "was not drilled: below; lower --min-score-improvement to drill deeper on it."},
      {DrillHold::MaxBranches, "cut",
       mover + "was not drilled: cut; raise --max-branches to drill deeper on it."},
      {DrillHold::NoDimension, "no dimension left to drill",
       mover +
           "was not drilled: no dimension left to drill; add a dimension to --dimensions or --drill-fields "
           "to drill deeper on it."},
      {DrillHold::Composite, "a group",
       mover + "was not drilled: a group; group by one of its dimensions at a time to drill deeper on it."},
      {DrillHold::JsonArtifacts, "drill-down requires CSV datasets",
       mover +
           "was not drilled: drill-down requires CSV datasets; run on the CSV datasets behind the reports to "
           "drill deeper on it."},
      {DrillHold::MaxDepth, "--max-depth 2 reached",
       "Drill deeper within scope [addr_state=FL], on grade='A' to explain delta share -2.50 pp and whether "
       "it "
       "is persistent."},
      {DrillHold::NotNamed, "not a named segment",
       "Which segment-level policy or pricing action can reduce top-5 concentration next period?"},
  };
  for (const auto& c : cases) {
    // Two cases share the reason 'below', so the trace alone may not tell them apart; the expected
    // text still differs by setting.
    SCOPED_TRACE(c.reason);
    const NotDrilledMover held{1, "A", c.reason, c.hold};
    EXPECT_EQ(recommend_next_question(InvestigateMode::ConcentrationDrivers, &scoped, &held), c.question);
  }
  // A hold about another mover, or a mover too small to recommend, changes nothing.
  const NotDrilledMover other{1, "B", "its score is below --min-contribution 5.00",
                              DrillHold::MinContribution};
  // A hold naming 'B' does not match the first mover 'A', so the result equals the two-argument
  // call.
  EXPECT_EQ(recommend_next_question(InvestigateMode::ConcentrationDrivers, &scoped, &other),
            recommend_next_question(InvestigateMode::ConcentrationDrivers, &scoped));
  // Deltas of 0.001 stay under the 0.005 threshold, so the hold on 'A' is ignored and the fixed
  // ChangeDrivers question returns.
  const DimensionComparison tiny = comparison("grade", {}, {make_mover("A").deltas(0.001, 0.001)});
  const NotDrilledMover held{0, "A", "its score is below --min-contribution 5.00",
                             DrillHold::MinContribution};
  EXPECT_EQ(recommend_next_question(InvestigateMode::ChangeDrivers, &tiny, &held),
            "Which segment should we test first to reverse the observed change?");
}

// Only the first comparison counts: its first mover's label and both deltas, then the stop reason
// with a period added, then the next question.
TEST(SummaryFallbackText, FromTheTopLevelComparison) {
  std::vector<DimensionComparison> steps = {
      comparison("region", {}, {make_mover("North").deltas(1234.567, -0.5)})};
  // Here the metric delta has no thousands grouping (1234.567 gives +1234.57), unlike the
  // drill-deeper question.
  EXPECT_EQ(
      summary_fallback_text(steps, std::string("reached max depth 2"), "Next?"),
      "Largest shift is 'North' (+1234.57 delta metric, -0.50 pp share).\nStop reason: reached max depth 2.\n"
      "Next: Next?");
  // Deeper comparisons do not count when the top-level one has no movers.
  std::vector<DimensionComparison> empty_top = {
      comparison("region", {}, {}), comparison("channel", {{"region", "N"}}, {make_mover("a").deltas(1, 1)})};
  // Without a stop reason the line reads 'stopped'.
  EXPECT_EQ(summary_fallback_text(empty_top, std::nullopt, "Q"),
            "No significant mover was identified.\nStop reason: stopped.\nNext: Q");
  EXPECT_EQ(summary_fallback_text({}, std::nullopt, "Q"),
            "No significant mover was identified.\nStop reason: stopped.\nNext: Q");
  // A label, reason or question holding line breaks stays on its line: the summary is three lines.
  std::vector<DimensionComparison> broken = {
      comparison("region", {}, {make_mover("two\nlines").deltas(1, 1)})};
  // Each line break, a CR LF pair included, becomes one space ('stop\r\nnow' gives 'stop now') in
  // the label, the reason and the question alike.
  EXPECT_EQ(summary_fallback_text(broken, std::string("stop\r\nnow"), "Why 'two\nlines'?"),
            "Largest shift is 'two lines' (+1.00 delta metric, +1.00 pp share).\nStop reason: stop now.\n"
            "Next: Why 'two lines'?");
}

}  // namespace
}  // namespace tallowmere::investigate
