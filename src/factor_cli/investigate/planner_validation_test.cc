/*
 * Checks validate_planner_action and its scope helpers. Each case's reply text is first read by
 * read_planner_action, then validated against a history of executed steps built from the top_level
 * and two_steps fixtures. A case either expects a described step, with the reason included, or an
 * exact rejection message. Separate tests cover reason normalisation, the accepted spellings of
 * the metric, dimensions that nest through a DimensionHierarchy, and the pure helpers.
 */
#include "factor_cli/investigate/planner_validation.h"

#include <gtest/gtest.h>

#include "factor_cli/investigate/planner_exchange.h"
#include "factor_cli/investigate/test_support.h"

namespace tallowmere::investigate {
namespace {

using testing::comparison;
using testing::make_mover;
using testing::settings_with;

// The order matters: an inferred dimension is the first one not used on the path, so a global
// comparison with no group_by comes out as "region".
const std::vector<std::string> kDims{"region", "channel", "product"};

// The top-level comparison by region; blank and unknown segments move most but cannot be drilled.
std::vector<DimensionComparison> top_level() {
  // next_drill_scope skips "(blank)", the blank " " segment and "(unknown)" even though they move
  // more, so a drill from this history goes into region=North.
  return {comparison("region", {},
                     {make_mover("(blank)").deltas(90, 0), make_mover(" ").deltas(80, 0),
                      make_mover("(unknown)").deltas(70, 0), make_mover("North").deltas(-50, 0)})};
}

// The top level, then the drill into region=North by channel.
std::vector<DimensionComparison> two_steps() {
  std::vector<DimensionComparison> steps = top_level();
  // With this second step, the next drill scope is region=North followed by channel=Web, because
  // Web is the first mover of the channel step.
  steps.push_back(comparison("channel", {{"region", "North"}},
                             {make_mover("Web").deltas(-30, 0), make_mover("Store").deltas(-20, 0)}));
  return steps;
}

// A case expects a step when `expected` is set; otherwise `error` must equal the rejection message
// exactly.
struct Case {
  const char* name;
  std::string reply;  // the action as the model wrote it
  std::vector<DimensionComparison> steps;
  bool is_csv = true;
  std::optional<PlannedStep> expected;
  std::string error;  // when no step is expected
};

// Steps are compared as this text, so a failure prints the whole step, the reason included, rather
// than only saying the steps differ.
std::string describe_step(const PlannedStep& s) {
  std::string text = std::string(planned_action_name(s.action)) + " by '" + s.group_by + "' in [";
  for (const ScopePair& p : s.scope) text += p.dimension + "=" + p.value + ";";
  return text + "] reason '" + s.reason + "'";
}

void run_cases(const std::vector<Case>& cases, const options::InvestigateArgs& settings,
               const std::vector<std::string>& dims = kDims,
               const DimensionHierarchy& hierarchy = DimensionHierarchy{}) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is read outside the try block, so only the messages thrown by validation are
    // compared with `error`; a reply that cannot be read fails the test.
    const LlmPlannerAction action = read_planner_action(c.reply);
    try {
      const PlannedStep got = validate_planner_action(action, settings, dims, c.steps, c.is_csv, hierarchy);
      // An unexpected acceptance fails an ASSERT, which returns from run_cases and skips the cases
      // after it.
      ASSERT_TRUE(c.expected.has_value()) << "accepted: " << describe_step(got);
      EXPECT_EQ(describe_step(got), describe_step(*c.expected));
    } catch (const base::Error& e) {
      EXPECT_FALSE(c.expected.has_value()) << "rejected: " << e.message();
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

using enum PlannedAction;

// Every case here starts with an empty history. That is why filters on a comparison are dropped:
// requested_scope returns the global scope when there are no steps. With no reason given, the
// default "llm planner decision" is at least 8 characters long and not generic, so it is kept.
TEST(PlannerValidation, FirstStep) {
  run_cases(
      {
          {"drill_down with capitals and blanks is still a drill-down, and cannot come first",
           R"({"action": " Drill_Down ", "params": {"filters": {"region": "North"}}})",
           {},
           true,
           std::nullopt,
           "first llm action must be analyze_compare"},
          {"stop cannot come first",
           R"({"action": "stop"})",
           {},
           true,
           std::nullopt,
           "first llm action cannot be stop"},
          {"an unknown action is named as written",
           R"({"action": " Explore "})",
           {},
           true,
           std::nullopt,
           "invalid llm action ' Explore '"},
          {"filters of the first comparison are dropped; no group_by means the first dimension",
           R"({"action": "analyze_compare", "params": {"filters": {"channel": "Web"}}})",
           {},
           true,
           PlannedStep{AnalyzeCompare, "region", {}, "llm planner decision"},
           ""},
          {"group_by matches ignoring case and is spelled as available",
           R"({"action": "analyze_compare", "reason": "Channel mix moved", "params": {"group_by": ["CHANNEL", "x"]}})",
           {},
           true,
           PlannedStep{AnalyzeCompare, "channel", {}, "Channel mix moved"},
           ""},
          {"an unknown group_by",
           R"({"action": "analyze_compare", "params": {"group_by": ["customer"]}})",
           {},
           true,
           std::nullopt,
           "llm requested unknown dimension 'customer'"},
          {"group_by is not trimmed",
           R"({"action": "analyze_compare", "params": {"group_by": [" region"]}})",
           {},
           true,
           std::nullopt,
           "llm requested unknown dimension ' region'"},
          {"a blank group_by is inferred",
           R"({"action": "analyze_compare", "params": {"group_by": ["  "]}})",
           {},
           true,
           PlannedStep{AnalyzeCompare, "region", {}, "llm planner decision"},
           ""},
          {"a filter on an unknown dimension",
           R"({"action": "analyze_compare", "params": {"filters": {"region": "North", "zone": "A"}}})",
           {},
           true,
           std::nullopt,
           "llm filter uses unknown dimension 'zone'"},
          {"a blank filter value names the dimension as available",
           R"({"action": "analyze_compare", "params": {"filters": {"REGION": "   "}}})",
           {},
           true,
           std::nullopt,
           "llm filter for 'region' is blank"},
      },
      settings_with("revenue"));

  // Without any dimension nothing can be inferred.
  run_cases({{"no dimensions",
              R"({"action": "analyze_compare"})",
              {},
              true,
              std::nullopt,
              "llm action requires params.group_by[0]"}},
            settings_with("revenue"), {});
}

// Examples: "ok" is shorter than 8 characters; "Previous_Results" becomes "previous results",
// which starts with "previous result"; "the first result is weak so compare" contains "result is
// weak". Each of these gets the canned reason for analyze_compare.
TEST(PlannerValidation, ReasonsAreNormalisedAndGenericOnesReplaced) {
  const struct {
    const char* reason;
    const char* expected;
  } cases[] = {
      {"ok", "planner selected top-level comparison"},
      {"Previous_Results", "planner selected top-level comparison"},
      {"previousresult", "planner selected top-level comparison"},
      {"Strongest valid driver", "planner selected top-level comparison"},
      {"the first result is weak so compare", "planner selected top-level comparison"},
      {"   ", "planner selected top-level comparison"},
      {"  North__drives \t  most  ", "North drives most"},
  };
  for (const auto& c : cases) {
    LlmPlannerAction a{"analyze_compare", c.reason, std::nullopt};
    EXPECT_EQ(validate_planner_action(a, settings_with("revenue"), kDims, {}, true).reason, c.expected)
        << c.reason;
  }
  // A stop's canned reason.
  LlmPlannerAction stop{"stop", "too shallow", std::nullopt};
  // A max depth of 1 keeps planned_stop from following the drill. "too shallow" is generic, so the
  // stop's canned reason replaces it.
  EXPECT_EQ(validate_planner_action(stop, settings_with("revenue", 1), kDims, top_level(), true).reason,
            "planner selected stop");
}

// For "revenue_usd" the accepted forms are "revenueusd", "revenue" (the _usd suffix removed) and
// "revenue" (the part before the first "_"). "Revenue USD" normalises to "revenueusd". "$-_"
// normalises to nothing, so it is let through unchecked.
TEST(PlannerValidation, MetricSpellings) {
  const auto check = [](std::optional<std::string> run_metric, const std::string& asked) -> std::string {
    LlmPlannerAction a{"analyze_compare", std::nullopt, LlmPlannerParams{asked, std::nullopt, std::nullopt}};
    try {
      validate_planner_action(a, settings_with(run_metric), kDims, {}, true);
      return "accepted";
    } catch (const base::Error& e) {
      return e.message();
    }
  };
  for (const char* asked : {"revenue_usd", "Revenue USD", "revenue", "revenueusd", "$-_"}) {
    EXPECT_EQ(check("revenue_usd", asked), "accepted") << asked;
  }
  EXPECT_EQ(check("revenue_usd", "revenue_eur"),
            "llm requested metric 'revenue_eur' but metric override is not supported in v1");
  EXPECT_EQ(check("margin_rate", "margin"), "accepted");
  // "gross_margin_ratio" yields "grossmarginratio", "grossmargin" and "gross"; "margin" is not
  // among them, so the next check is rejected.
  EXPECT_EQ(check("gross_margin_ratio", "gross"), "accepted");
  EXPECT_EQ(check("gross_margin_ratio", "margin"),
            "llm requested metric 'margin' but metric override is not supported in v1");
  // With no run metric, any metric requested is refused, before any normalising.
  EXPECT_EQ(check(std::nullopt, "revenue"),
            "llm requested metric 'revenue' but metric override is not supported in v1");
}

// Trace of the first case: no group_by and no filters give "region" and the global scope. Because
// that is a comparison after the first step, it is replaced by a drill into region=North. There
// the used dimensions are region twice, so "channel" is the first unused one. only_blank has no
// usable mover, so there is no drill scope.
TEST(PlannerValidation, AfterTheTopLevelComparison) {
  std::vector<DimensionComparison> only_blank = {
      comparison("region", {}, {make_mover("(blank)").deltas(9, 0), make_mover("(unknown)").deltas(8, 0)})};
  run_cases(
      {
          {"a comparison without filters becomes a drill into the first usable mover",
           R"({"action": "analyze_compare", "reason": "look closer at regions"})", top_level(), true,
           PlannedStep{DrillDown, "channel", {{"region", "North"}}, "look closer at regions"}, ""},
          {"... unless no mover can be drilled", R"({"action": "analyze_compare"})", only_blank, true,
           std::nullopt, "analyze_compare after first step requires a drillable prior result"},
          {"a drill without filters takes the strongest usable mover",
           R"({"action": "drill_down", "params": {"group_by": ["product"]}})", top_level(), true,
           PlannedStep{DrillDown, "product", {{"region", "North"}}, "llm planner decision"}, ""},
          {"... and fails without one", R"({"action": "drill_down"})", only_blank, true, std::nullopt,
           "drill_down requires non-empty params.filters"},
          {"a drill grouped by the dimension it fixes moves to the first unused dimension",
           R"({"action": "drill_down", "params": {"group_by": ["Region"], "filters": {"region": "South"}}})",
           top_level(), true,
           PlannedStep{DrillDown, "channel", {{"region", "South"}}, "llm planner decision"}, ""},
          {"a stop is followed by the drill that remains",
           R"({"action": "stop", "reason": "enough evidence here"})", top_level(), true,
           PlannedStep{
               DrillDown, "channel", {{"region", "North"}}, "auto-follow drill-down from prior top mover"},
           ""},
          {"a stop with nothing left to drill stays", R"({"action": "stop"})", only_blank, true,
           PlannedStep{Stop, "", {}, "llm planner decision"}, ""},
          {"JSON artifacts cannot drill",
           R"({"action": "drill_down", "params": {"filters": {"region": "North"}}})", top_level(), false,
           std::nullopt, "drill_down is unsupported for JSON artifact mode"},
          {"JSON artifacts: a stop stays a stop", R"({"action": "stop", "reason": "enough evidence here"})",
           top_level(), false, PlannedStep{Stop, "", {}, "enough evidence here"}, ""},
          {"JSON artifacts: a new dimension is compared globally",
           R"({"action": "analyze_compare", "params": {"group_by": ["channel"]}})", top_level(), false,
           PlannedStep{AnalyzeCompare, "channel", {}, "llm planner decision"}, ""},
          {"JSON artifacts: the same comparison again is a repeat",
           R"({"action": "analyze_compare", "params": {"group_by": ["REGION"]}})", top_level(), false,
           std::nullopt, "llm repeated a previously executed path (dimension='region' scope=global)"},
      },
      settings_with("revenue"));

  // With a single depth a stop is honoured.
  run_cases({{"max depth 1", R"({"action": "stop"})", top_level(), true,
              PlannedStep{Stop, "", {}, "llm planner decision"}, ""}},
            settings_with("revenue", 1));
}

// In the first case, filter_pairs orders the pairs by the dimension list and trims " North ".
// Those pairs already hold the prior scope region=North, so they are kept as given, and "product"
// is the only dimension not used. In the second case the pairs lack region=North, so
// merge_scope_pairs puts the prior pair first.
TEST(PlannerValidation, ScopesAgreeWithThePathSoFar) {
  run_cases(
      {
          {"filters that repeat the prior scope and add a pair come in dimension-list order",
           R"({"action": "drill_down", "params": {"filters": {"channel": "Web", "Region": " North "}}})",
           two_steps(), true,
           PlannedStep{
               DrillDown, "product", {{"region", "North"}, {"channel", "Web"}}, "llm planner decision"},
           ""},
          {"filters that omit a prior pair get the prior scope first",
           R"({"action": "drill_down", "params": {"filters": {"channel": "Store"}}})", two_steps(), true,
           PlannedStep{
               DrillDown, "product", {{"region", "North"}, {"channel", "Store"}}, "llm planner decision"},
           ""},
          {"a filter that changes a fixed value conflicts",
           R"({"action": "drill_down", "params": {"filters": {"region": "South", "channel": "Web"}}})",
           two_steps(), true, std::nullopt,
           "llm scope conflicts with prior scope on region ('North' vs 'South')"},
          {"a repeated comparison becomes the drill that follows it",
           R"({"action": "analyze_compare", "params": {"group_by": ["channel"], "filters": {"region": "North"}}})",
           two_steps(), true,
           PlannedStep{
               DrillDown, "product", {{"region", "North"}, {"channel", "Web"}}, "llm planner decision"},
           ""},
          {"a repeated drill with no other dimension left to take its place would split nothing",
           R"({"action": "drill_down", "params": {"group_by": ["product"], "filters": {"region": "North", "channel": "Web"}}})",
           {top_level()[0], comparison("channel", {{"region", "North"}}, {make_mover("Web").deltas(-30, 0)}),
            comparison("product", {{"region", "North"}, {"channel", "Web"}},
                       {make_mover("A").deltas(-3, 0)})},
           true,
           std::nullopt,
           "llm requested dimension 'region', which holds one value within scope region=North, channel=Web"},
          {"a replacement dimension that was already compared in that scope is a repeat",
           R"({"action": "drill_down", "params": {"group_by": ["region"], "filters": {"region": "North"}}})",
           {top_level()[0], comparison("channel", {{"region", "North"}}, {make_mover("Web").deltas(-30, 0)}),
            comparison("region", {{"region", "North"}}, {make_mover("North").deltas(-30, 0)})},
           true,
           std::nullopt,
           "llm repeated a previously executed path (dimension='channel' scope=region=North)"},
      },
      settings_with("revenue"));
}

// Where the dimensions nest (each country in one region, each region in one continent), a
// dimension that the scope determines splits nothing: it is replaced as a fixed one is; with no
// dimension left to take its place the action is refused, and a stop is not turned into such a
// drill.
TEST(PlannerValidation, DimensionsTheScopeDetermines) {
  // The test's comment above gives how these rows nest: each country lies in one region and each
  // region in one continent.
  const std::vector<std::string> dims{"continent", "region", "country"};
  const DimensionHierarchy nest(dims, {{false, false, false}, {true, false, false}, {true, true, false}});
  const DimensionComparison top = comparison("continent", {}, {make_mover("Asia").deltas(90, 0)});
  const DimensionComparison region =
      comparison("region", {{"continent", "Asia"}}, {make_mover("Eastern Asia").deltas(60, 0)});
  const DimensionComparison country = comparison(
      "country", {{"continent", "Asia"}, {"region", "Eastern Asia"}}, {make_mover("China").deltas(50, 0)});
  run_cases(
      {
          {"the continent within a region: the country takes its place",
           R"({"action": "drill_down", "params": {"group_by": ["continent"], "filters": {"region": "Eastern Asia"}}})",
           {top},
           true,
           PlannedStep{DrillDown, "country", {{"region", "Eastern Asia"}}, "llm planner decision"},
           ""},
          {"within a country every other dimension holds one value",
           R"({"action": "analyze_compare", "params": {"group_by": ["region"], "filters": {"country": "China"}}})",
           {top},
           true,
           std::nullopt,
           "llm requested dimension 'continent', which holds one value within scope country=China"},
          {"a stop follows the drill down the hierarchy",
           R"({"action": "stop"})",
           {top, region},
           true,
           PlannedStep{DrillDown,
                       "country",
                       {{"continent", "Asia"}, {"region", "Eastern Asia"}},
                       "auto-follow drill-down from prior top mover"},
           ""},
          {"a stop at the finest level stays a stop",
           R"({"action": "stop", "reason": "China explains the rise"})",
           {top, region, country},
           true,
           PlannedStep{Stop, "", {}, "China explains the rise"},
           ""},
      },
      settings_with("revenue"), dims, nest);
}

TEST(PlannerValidation, ScopeHelpers) {
  const std::vector<DimensionComparison> steps = two_steps();
  // Every dimension used on the path: the first one comes back.
  EXPECT_EQ(next_drill_dimension("drill_down", steps, {"region", "channel"}, {{"region", "North"}}),
            "region");
  EXPECT_EQ(next_drill_dimension("drill_down", steps, {"Region", "CHANNEL", "product"}, {{"REGION", "x"}}),
            "product");
  // An empty scope with the action "drill_down" still marks the last step's "channel" as used, so
  // "Region" is returned as the available list spells it.
  EXPECT_EQ(next_drill_dimension("drill_down", steps, {"Region", "CHANNEL", "product"}, {}), "Region");
  EXPECT_EQ(next_drill_dimension("analyze_compare", steps, kDims, {}), "region");
  EXPECT_EQ(next_drill_dimension("drill_down", {}, kDims, {}), "region");
  EXPECT_EQ(next_drill_dimension("drill_down", steps, {}, {}), std::nullopt);

  EXPECT_EQ(next_drill_scope(steps), (Scope{{"region", "North"}, {"channel", "Web"}}));
  EXPECT_EQ(next_drill_scope({}), std::nullopt);

  // Dimensions compare ignoring case, values byte for byte, scopes as a whole and in order.
  EXPECT_TRUE(is_repeated_path(steps, "CHANNEL", {{"region", "North"}}));
  EXPECT_FALSE(is_repeated_path(steps, "channel", {{"region", "north"}}));
  EXPECT_FALSE(is_repeated_path(steps, "channel", {}));
  EXPECT_TRUE(is_repeated_path(steps, "Region", {}));

  // An empty `a` never includes anything, not even an empty `b`.
  EXPECT_FALSE(scope_includes({}, {}));
  EXPECT_TRUE(scope_includes({{"a", "1"}}, {}));
  EXPECT_TRUE(scope_includes({{"b", "2"}, {"A", "1"}}, {{"a", "1"}}));
  // Only the first pair for "a" is checked, and its value "1" differs, even though a later pair
  // matches.
  EXPECT_FALSE(scope_includes({{"a", "1"}, {"a", "2"}}, {{"a", "2"}}));

  // "A" is skipped because "a" is already present; "B" is skipped because "b" was added before it.
  EXPECT_EQ(merge_scope_pairs({{"a", "1"}}, {{"A", "9"}, {"b", "2"}, {"B", "3"}}),
            (Scope{{"a", "1"}, {"b", "2"}}));
  // The bytes of "é" are not ASCII letters, so they are dropped along with "-", "_" and the space.
  EXPECT_EQ(keep_ascii_alphanumeric("Rev-é_9 x"), "Rev9x");
}

}  // namespace
}  // namespace tallowmere::investigate
