#include "factor_cli/investigate/llm_run.h"

#include <gtest/gtest.h>

#include "base/test_files.h"
#include "factor_cli/investigate/test_support.h"
#include "llm/fake_client.h"

namespace tallowmere::investigate {
namespace {

using llm::FakeLlmClient;
using options::InvestigateMode;
using testing::make_report;
using testing::Row;

// Planner turns over a stand-in analysis of "b.csv" and "n.csv" (one pair of reports per
// dimension and scope), dimensions region, channel and product.
struct Harness : testing::ReportPairs {
  // North falls by 60, South rises by 30 (in metric units), "Tiny" has too few rows to drill.
  Harness& standard() {
    add("region", {}, {{"North", 10, 8, 100, 40}, {"South", 10, 12, 50, 80}, {"Tiny", 1, 1, 0, 5}});
    add("channel", {{"region", "North"}}, {{"Web", 6, 4, 80, 30}, {"Shop", 4, 4, 20, 10}});
    add("product", {{"region", "North"}, {"channel", "Web"}}, {{"A", 3, 2, 50, 10}, {"B", 3, 2, 30, 20}});
    add("product", {{"region", "North"}}, {{"A", 5, 4, 70, 20}, {"B", 5, 4, 30, 20}});
    return *this;
  }

  FinishedSteps run(InvestigateMode mode = InvestigateMode::ChangeDrivers) {
    ComparisonInputs in;
    in.base = "b.csv";
    in.new_ = "n.csv";
    in.is_csv = is_csv;
    if (!is_csv) {
      in.base_artifact = testing::contents_of(base_artifact);
      in.new_artifact = testing::contents_of(new_artifact);
    }
    in.analyze = fake.analyzer();
    in.hierarchy = hierarchy;
    lines.clear();
    PlannerTurns turns = run_planner_loop(
        settings, in, mode, "region", {"channel", "product"}, {"region", "channel", "product"}, primary,
        with_fallback ? &fallback : nullptr, [this](const std::string& line) { lines.push_back(line); });
    warning = std::move(turns.warning);
    return std::move(turns.finished);
  }

  options::InvestigateArgs settings = [] {
    options::InvestigateArgs s;
    s.question = "Why did revenue fall?";
    s.metric = "revenue";
    s.max_depth = 3;
    return s;
  }();
  FakeLlmClient primary;
  FakeLlmClient fallback;
  bool with_fallback = false;
  bool is_csv = true;
  DimensionHierarchy hierarchy;
  nlohmann::json base_artifact;
  nlohmann::json new_artifact;
  std::vector<std::string> lines;
  std::optional<std::string> warning;  // of the last run
};

std::string describe(const FinishedSteps& out) {
  std::string text;
  for (const DecisionTraceEntry& e : out.trace) {
    text += std::to_string(e.depth) + " " + e.action + " [" + scope_label(e.scope) + "] " + e.decision;
    if (e.stopping_reason) text += " => " + *e.stopping_reason;
    text += "\n";
  }
  for (const DimensionComparison& s : out.steps)
    text += "step " + s.dimension + " [" + scope_label(s.scope) + "]\n";
  return text + "stop: " + out.stopping_reason;
}

class LlmRunTest : public ::testing::Test, public Harness {};

TEST_F(LlmRunTest, ModelActionsAreExecutedInTurn) {
  standard();
  primary
      .reply(
          R"({"action": "analyze_compare", "reason": "start with regions", "params": {"group_by": ["region"]}})")
      .reply(
          R"(I pick {"action": "drill_down", "reason": "North fell hardest", "params": {"filters": {"region": "North"}, "group_by": ["channel"]}})")
      .reply(
          R"({"action": "drill_down", "reason": "the web channel explains it", "params": {"filters": {"channel": "Web"}, "group_by": ["product"]}})");
  const FinishedSteps out = run();
  EXPECT_EQ(describe(out),
            "0 analyze_compare [global] start with regions\n"
            "1 drill_down [region=North] North fell hardest\n"
            "2 drill_down [region=North, channel=Web] the web channel explains it => reached max depth 3\n"
            "step region [global]\nstep channel [region=North]\nstep product [region=North, channel=Web]\n"
            "stop: reached max depth 3");
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "[planner] analyze_compare depth=0 group_by=region scope=global reason=start with regions",
          "[planner] drill_down depth=1 group_by=channel scope=region=North reason=North fell hardest",
          "[planner] drill_down depth=2 group_by=product scope=region=North, channel=Web reason=the web "
          "channel explains it"}));
  // Every turn saw the steps recorded before it.
  ASSERT_EQ(primary.calls().size(), 3u);
  EXPECT_NE(primary.calls()[2].user.find("\"current_depth\": 2"), std::string::npos);
  EXPECT_NE(primary.calls()[2].user.find("\"value\": \"Web\""), std::string::npos);
}

TEST_F(LlmRunTest, EveryModelCallFailingOnCsvDatasets) {
  standard();
  for (int i = 0; i < 3; ++i) primary.fail("load_backend: CPU\nerror: unable to load model 'm.gguf'\n");
  const FinishedSteps out = run();
  const std::string why = " (fallback: error: unable to load model 'm.gguf')";
  EXPECT_EQ(describe(out), "0 analyze_compare [global] fallback to top-level compare" + why + "\n" +
                               "1 drill_down [region=North] fallback drill on region='North'" + why + "\n" +
                               "2 drill_down [region=North, channel=Web] fallback drill on channel='Web'" +
                               why +
                               " => reached max depth 3\n"
                               "step region [global]\nstep channel [region=North]\n"
                               "step product [region=North, channel=Web]\nstop: reached max depth 3");
  EXPECT_EQ(lines.front(),
            "[planner] fallback due to invalid LLM action: error: unable to load model 'm.gguf'");
  EXPECT_EQ(lines.size(), 6u);
  // Without --verbose the trace alone would show it: a warning says so.
  EXPECT_EQ(warning,
            "Warning: the planner model could not be run (error: unable to load model 'm.gguf'); the "
            "deterministic planner took every step");
}

// The warning counts the turns at which no model could be run at all; a reply the planner turned
// down, or a cloud failure the local model stood in for, is no such turn.
TEST_F(LlmRunTest, WarningOfAModelThatCouldNotBeRun) {
  standard();
  primary.fail("error: out of memory\n")
      .reply(
          R"({"action": "drill_down", "reason": "North fell", "params": {"filters": {"region": "North"}, "group_by": ["channel"]}})")
      .fail("error: out of memory\n");
  run();
  EXPECT_EQ(warning,
            "Warning: the planner model could not be run at 2 of 3 steps (error: out of memory); the "
            "deterministic planner took those");

  primary.reply("no json here").reply("{}").reply("still none");
  run();
  EXPECT_EQ(warning, std::nullopt);

  with_fallback = true;
  settings.max_depth = 2;
  // Turn 0: the local model stands in. Turn 1: the local model's reply is turned down.
  primary.fail("bedrock converse failed: throttled").fail("bedrock converse failed: throttled");
  fallback.reply(R"({"action": "analyze_compare", "reason": "regions first"})").reply("no json here");
  run();
  EXPECT_EQ(warning, std::nullopt);

  primary.fail("bedrock converse failed: throttled").fail("bedrock converse failed: throttled");
  fallback.fail("error: no model").fail("error: no model");
  run();
  EXPECT_EQ(warning,
            "Warning: the planner model could not be run (primary planner failed: bedrock converse failed: "
            "throttled; local fallback failed: error: no model); the deterministic planner took every step");
}

// The fallback drills into the strongest drillable mover alone (South would do too); a region
// value that holds " | " is one value of the region, drilled into as any other.
TEST_F(LlmRunTest, TheFallbackDrillTakesOnlyTheStrongestMover) {
  settings.max_depth = 2;
  add("region", {}, {{"North | Web", 10, 8, 100, 20}, {"South", 10, 12, 50, 80}});
  add("channel", {{"region", "North | Web"}}, {{"Web", 6, 4, 80, 10}, {"Shop", 4, 4, 20, 10}});
  primary.fail("boom").fail("boom");
  const FinishedSteps out = run();
  EXPECT_EQ(describe(out),
            "0 analyze_compare [global] fallback to top-level compare (fallback: boom)\n"
            "1 drill_down [region=North | Web] fallback drill on region='North | Web' (fallback: boom) => "
            "reached max depth 2\n"
            "step region [global]\nstep channel [region=North | Web]\nstop: reached max depth 2");
}

TEST_F(LlmRunTest, JsonArtifactsStopAfterTheTopLevel) {
  is_csv = false;
  base_artifact = make_report(20, 20, "revenue", {{"North", 10, 50, 100}, {"South", 10, 50, 50}});
  new_artifact = make_report(20, 20, "revenue", {{"North", 8, 40, 40}, {"South", 12, 60, 80}});
  primary.fail("bedrock converse failed: denied").fail("bedrock converse failed: denied");
  EXPECT_EQ(
      describe(run()),
      "0 analyze_compare [global] fallback to top-level compare (fallback: bedrock converse failed: denied)\n"
      "1 stop [global] fallback stop: JSON artifact mode cannot drill down (fallback: bedrock converse "
      "failed: "
      "denied) => fallback stop: JSON artifact mode cannot drill down (fallback: bedrock converse failed: "
      "denied)\n"
      "step region [global]\n"
      "stop: fallback stop: JSON artifact mode cannot drill down (fallback: bedrock converse failed: "
      "denied)");
}

TEST_F(LlmRunTest, LocalFallbackClient) {
  standard();
  settings.max_depth = 2;
  with_fallback = true;
  // Turn 0: the cloud model fails, the local one answers. Turn 1: both fail.
  primary.fail("bedrock converse failed: throttled").fail("bedrock converse failed: throttled");
  fallback.reply(R"({"action": "analyze_compare", "reason": "regions first please"})").reply("no json here");
  const FinishedSteps out = run();
  EXPECT_EQ(describe(out),
            "0 analyze_compare [global] regions first please\n"
            "1 drill_down [region=North] fallback drill on region='North' (fallback: primary planner failed: "
            "bedrock "
            "converse failed: throttled; local fallback failed: llm output missing parseable JSON object) => "
            "reached "
            "max depth 2\n"
            "step region [global]\nstep channel [region=North]\nstop: reached max depth 2");
  EXPECT_EQ(lines.front(), "[planner] primary backend failed at depth=0, local fallback produced action");
}

TEST_F(LlmRunTest, ThresholdsEndTheLoop) {
  // The top-level comparison's first mover changes by 10 at most.
  add("region", {}, {{"North", 10, 8, 100, 90}, {"South", 10, 12, 50, 55}});
  settings.min_delta_abs = 1000;
  primary.reply(R"({"action": "analyze_compare"})");
  FinishedSteps out = run();
  EXPECT_EQ(
      describe(out),
      "0 stop [global] planned analyze_compare did not meet absolute delta threshold (current_abs=10.00, "
      "required=1_000.00) => no planned step met absolute-delta threshold (min_delta_abs=1_000.00)\n"
      "stop: no planned step met absolute-delta threshold (min_delta_abs=1_000.00)");

  // Under concentration_drivers the absolute-delta test never applies.
  settings.max_depth = 1;
  primary.reply(R"({"action": "analyze_compare"})");
  EXPECT_EQ(describe(run(InvestigateMode::ConcentrationDrivers)),
            "0 analyze_compare [global] llm planner decision => reached max depth 1\nstep region [global]\n"
            "stop: reached max depth 1");
}

TEST_F(LlmRunTest, ScoreImprovementThreshold) {
  standard();
  settings.min_score_improvement = 1;
  // North's top mover changes by 60; the drill's top mover (Web) by 50: no improvement.
  primary.reply(R"({"action": "analyze_compare"})").reply(R"({"action": "drill_down"})");
  EXPECT_EQ(
      describe(run()),
      "0 analyze_compare [global] llm planner decision\n"
      "1 stop [region=North] planned drill_down did not improve score enough (prev=60.00, current=50.00, "
      "required +1.00) => no planned step met score-improvement threshold (min_score_improvement=1.00)\n"
      "step region [global]\nstop: no planned step met score-improvement threshold "
      "(min_score_improvement=1.00)");
}

// What kept the last step's first mover from being drilled, as the recommended next question
// reads it: the stop the run made, not a drill into that mover as if nothing stood in the way.
TEST_F(LlmRunTest, TheLeadHoldFollowsTheStop) {
  auto hold_of = [](const FinishedSteps& out) {
    return out.lead_hold ? out.lead_hold->segment + ": " + out.lead_hold->reason : std::string("none");
  };
  standard();
  // The planned drill into North misses the score-improvement threshold.
  settings.min_score_improvement = 1;
  primary.reply(R"({"action": "analyze_compare"})").reply(R"({"action": "drill_down"})");
  EXPECT_EQ(hold_of(run()),
            "North: the planned comparison (by channel) is below --min-score-improvement 1.00");
  settings.min_score_improvement = 0;
  // The fallback finds no eligible candidate: North is below --min-contribution.
  settings.min_contribution = 100;
  primary.fail("boom").fail("boom");
  EXPECT_EQ(hold_of(run()), "North: its score is below --min-contribution 100.00");
  settings.min_contribution = 5;
  // The depth limit: the fallback drilled to the product of the North web channel, where A has too
  // few rows; with fewer rows allowed nothing holds it back but the depth.
  for (int i = 0; i < 3; ++i) primary.fail("boom");
  EXPECT_EQ(hold_of(run()), "A: too few rows for --min-slice-rows 5 (3 at most on one side)");
  settings.min_slice_rows = 1;
  for (int i = 0; i < 3; ++i) primary.fail("boom");
  EXPECT_EQ(hold_of(run()), "none");
  // One turn more, and the fallback finds every dimension fixed on that path.
  settings.max_depth = 4;
  for (int i = 0; i < 4; ++i) primary.fail("boom");
  const FinishedSteps out = run();
  EXPECT_EQ(out.stopping_reason, "fallback stop: no remaining drill dimension (fallback: boom)");
  EXPECT_EQ(hold_of(out), "A: no dimension left to drill");
}

// Where the data nest, the planner is held to what splits a scope: a dimension that the scope
// determines is replaced by the next one, and a planned comparison whose records hold one value
// within its scope ends the run rather than enter the steps.
TEST_F(LlmRunTest, AScopeIsNeverSplitByADimensionWithOneValue) {
  standard();
  // Each region sells through one channel (not so in these stand-in reports, which the
  // hierarchy alone speaks for here): asked for channel within North, the planner takes product.
  hierarchy = DimensionHierarchy({"region", "channel", "product"},
                                 {{false, true, false}, {false, false, false}, {false, false, false}});
  settings.max_depth = 2;
  primary.reply(R"({"action": "analyze_compare"})")
      .reply(
          R"({"action": "drill_down", "params": {"filters": {"region": "North"}, "group_by": ["channel"]}})");
  EXPECT_EQ(describe(run()),
            "0 analyze_compare [global] llm planner decision\n"
            "1 drill_down [region=North] llm planner decision => reached max depth 2\n"
            "step region [global]\nstep product [region=North]\nstop: reached max depth 2");

  // Without a link the records speak: channel holds one segment within North.
  hierarchy = DimensionHierarchy{};
  add("channel", {{"region", "North"}}, {{"Web", 6, 4, 80, 30}});
  primary.reply(R"({"action": "analyze_compare"})")
      .reply(
          R"({"action": "drill_down", "params": {"filters": {"region": "North"}, "group_by": ["channel"]}})");
  const FinishedSteps out = run();
  EXPECT_EQ(
      describe(out),
      "0 analyze_compare [global] llm planner decision\n"
      "1 stop [region=North] planned drill_down split nothing: channel holds one value within its scope "
      "=> no planned step split its scope (channel holds one value within scope [region=North])\n"
      "step region [global]\n"
      "stop: no planned step split its scope (channel holds one value within scope [region=North])");
  ASSERT_TRUE(out.lead_hold);
  EXPECT_EQ(out.lead_hold->reason, "the planned comparison (by channel) holds one value within its scope");
}

TEST_F(LlmRunTest, AComparisonErrorEndsTheRun) {
  add("region", {}, {{"North", 10, 8, 100, 40}});
  primary.reply(R"({"action": "analyze_compare"})").reply(R"({"action": "drill_down"})");
  try {
    run();
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "dimension 'channel' not found");
  }
}

TEST(LlmRun, FinalSummaryFromTheModelsOrTheFallbackText) {
  DimensionComparison top;
  top.dimension = "region";
  SegmentDelta north;
  north.segment = "North";
  north.base_primary_metric_value = 100;
  north.new_primary_metric_value = 40;
  north.delta_primary_metric_value = -60;
  north.delta_share_pp = -5;
  top.movers = {north};
  const std::vector<DimensionComparison> steps{top};

  const std::string deterministic =
      "Largest shift is 'North' (-60.00 delta metric, -5.00 pp share).\nStop reason: reached max depth "
      "1.\nNext: Next?";
  const std::string good = "North revenue went from 100 to 40 overall.";
  const std::string not_found = "numbers not found among the investigation's figures: ";
  // A reply of nothing is a failed call; without a fallback client there is no second reply.
  const std::optional<std::string> fails;
  const struct {
    const char* name;
    std::optional<std::string> primary;
    std::optional<std::optional<std::string>> fallback;
    std::string text;
    std::optional<std::string> warning;
  } cases[] = {
      {"the cloud call fails and the local model answers: no reply was replaced", fails, good, good,
       std::nullopt},
      {"the cloud model answers itself", "North revenue went from 100 to 40, the largest drop.", std::nullopt,
       "North revenue went from 100 to 40, the largest drop.", std::nullopt},
      {"the cloud reply is turned down and the local one stands in", "North revenue fell by 61.5 overall.",
       good, good,
       "Warning: the model's final summary was replaced by the local fallback model's: " + not_found +
           "61.5"},
      {"both replies turned down (nothing left, a figure that is not the run's): one line names both", "{}",
       "North revenue fell by 61.5 overall.", deterministic,
       "Warning: the model's final summary was replaced by the deterministic summary: no line of it "
       "survived cleaning; so was the local fallback model's: " +
           not_found + "61.5"},
      {"the cloud call fails and the local reply is turned down", fails,
       "North revenue fell by 61.5 and 62 overall.", deterministic,
       "Warning: the local fallback model's final summary was replaced by the deterministic summary: " +
           not_found + "61.5, 62"},
  };
  for (const auto& c : cases) {
    FakeLlmClient primary, fallback;
    const auto queue = [](FakeLlmClient& client, const std::optional<std::string>& outcome) {
      if (outcome) {
        client.reply(*outcome);
      } else {
        client.fail("bedrock converse failed: denied");
      }
    };
    queue(primary, c.primary);
    if (c.fallback) queue(fallback, *c.fallback);
    const FinalSummary s = final_summary_text(primary, c.fallback ? &fallback : nullptr, "q", steps, {}, {},
                                              "reached max depth 1", "Next?");
    EXPECT_EQ(s.text, c.text) << c.name;
    EXPECT_EQ(s.warning, c.warning) << c.name;
  }

  FakeLlmClient failing;
  failing.fail("x");
  const FinalSummary none = final_summary_text(failing, nullptr, "q", {}, {}, {}, "stopped early", "Next?");
  EXPECT_EQ(none.text, "No significant mover was identified.\nStop reason: stopped early.\nNext: Next?");
  EXPECT_FALSE(none.warning);

  EXPECT_EQ(final_summary_markdown("First line here.\r\n\n  Second line.  \n"),
            "\n## Final summary\n\n- First line here.\n- Second line.\n");
}

TEST(LlmRun, PlannerModelFromTheEnvironment) {
  const char* kPlanner = "TALLOWMERE_PLANNER_LOCAL_MODEL";
  const char* kLocal = "TALLOWMERE_LOCAL_MODEL";
  const struct {
    const char* planner;  // nullptr: unset
    const char* local;
    std::optional<std::string> expected;
  } cases[] = {
      {nullptr, nullptr, std::nullopt},
      {"  ", " /models/local.gguf ", "/models/local.gguf"},
      {" /models/planner.gguf", "/models/local.gguf", "/models/planner.gguf"},
      {"\xff", "", std::nullopt},
  };
  base::testing::ScopedEnv env;
  for (const auto& c : cases) {
    if (c.planner) {
      env.set(kPlanner, c.planner);
    } else {
      env.unset(kPlanner);
    }
    if (c.local) {
      env.set(kLocal, c.local);
    } else {
      env.unset(kLocal);
    }
    EXPECT_EQ(planner_local_model_from_env(), c.expected);
  }
}

// A segment of a step grouped by one column is one value, whatever it holds; those of a step
// grouped by several columns are groups of several dimensions, never drilled into.
TEST(LlmRun, FirstPlainSegment) {
  SegmentDelta blank, bar, plain;
  blank.segment = "(blank)";
  bar.segment = "North | Web";
  plain.segment = "North|Web";
  DimensionComparison step;
  EXPECT_EQ(first_plain_segment(step, {&blank, &bar, &plain}), &bar);
  EXPECT_EQ(first_plain_segment(step, {&blank}), nullptr);
  step.grouped_dimensions = 2;
  EXPECT_EQ(first_plain_segment(step, {&blank, &bar, &plain}), nullptr);
}

}  // namespace
}  // namespace tallowmere::investigate
