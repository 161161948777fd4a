#include "factor_cli/investigate/search.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"
#include "factor_cli/investigate/test_support.h"

namespace tallowmere::investigate {
namespace {

using options::InvestigateMode;
using testing::error_of;
using testing::make_report;
using testing::Row;

// A stand-in analysis of "b.csv" and "n.csv" with one pair of reports per (dimension, scope).
struct SearchHarness : testing::ReportPairs {
  FinishedSteps run(const std::vector<std::string>& drill,
                    InvestigateMode mode = InvestigateMode::ChangeDrivers) {
    ComparisonInputs in;
    in.base = "b.csv";
    in.new_ = "n.csv";
    in.analyze = fake.analyzer();
    in.threads = threads_;
    in.hierarchy = hierarchy_;
    lines_.clear();
    return run_drill_search(settings_, in, mode, top_, drill,
                            [this](const std::string& line) { lines_.push_back(line); });
  }

  // The standard top level: North falls by 60, South rises by 30, a blank segment moves most.
  void add_top_level() {
    add("region", {},
        {{"North", 10, 8, 100, 40},
         {"South", 10, 12, 50, 80},
         {"(blank)", 6, 6, 0, 200},
         {"Tiny", 1, 1, 0, 90}});
  }

  options::InvestigateArgs settings_ = [] {
    options::InvestigateArgs s;
    s.metric = "revenue";
    return s;
  }();
  std::vector<std::string> lines_;
  size_t threads_ = 1;
  std::string top_ = "region";
  DimensionHierarchy hierarchy_;
};

class SearchTest : public ::testing::Test, public SearchHarness {};

TEST_F(SearchTest, DrillsIntoTheStrongestMoversAndKeepsTheBestChild) {
  add_top_level();
  // Under North the product split gains more than the channel split; under South the channel
  // split and the store split tie on everything, so the smaller name (channel) wins.
  add("channel", {{"region", "North"}}, {{"Web", 5, 4, 80, 30}, {"Shop", 5, 4, 20, 10}});
  add("product", {{"region", "North"}}, {{"A", 5, 4, 90, 10}, {"B", 5, 4, 10, 30}});
  add("store", {{"region", "North"}}, {{"S1", 5, 4, 50, 40}});
  add("channel", {{"region", "South"}}, {{"Web", 5, 6, 20, 60}, {"Shop", 5, 6, 30, 20}});
  add("product", {{"region", "South"}}, {{"A", 5, 6, 10, 15}});
  add("store", {{"region", "South"}}, {{"S1", 5, 6, 20, 60}, {"S2", 5, 6, 30, 20}});

  FinishedSteps out = run({"channel", "product", "store"});
  EXPECT_EQ(out.stopping_reason, "reached max depth 2");
  ASSERT_EQ(out.steps.size(), 3u);
  EXPECT_EQ(out.steps[1].dimension, "product");
  EXPECT_EQ(out.steps[1].scope, (Scope{{"region", "North"}}));
  EXPECT_EQ(out.steps[2].dimension, "channel");
  EXPECT_EQ(out.steps[2].scope, (Scope{{"region", "South"}}));
  ASSERT_EQ(out.trace.size(), 3u);
  EXPECT_EQ(out.trace[0],
            (DecisionTraceEntry{
                0, "top_level_compare", "ran base/new comparison grouped by region", {}, std::nullopt}));
  EXPECT_EQ(out.trace[1].action, "drill_down");
  EXPECT_EQ(out.trace[1].depth, 1u);
  EXPECT_EQ(out.trace[1].scope, (Scope{{"region", "North"}}));
  EXPECT_EQ(out.trace[2].stopping_reason, "reached max depth 2");
  EXPECT_EQ(out.trace[1].stopping_reason, std::nullopt);
  EXPECT_EQ(
      lines_,
      (std::vector<std::string>{
          "[step 0] compared on dimension 'region'",
          "[decision] selected region='North' (delta revenue -60.00, score 60.00) and drilled by product",
          "[step 1] scope=region=North group_by=product",
          "[decision] selected region='South' (delta revenue +30.00, score 30.00) and drilled by channel",
          "[step 1] scope=region=South group_by=channel",
      }));
  // "(blank)" and "Tiny" (one row) are never drilled into.
  for (const std::string& call : fake.calls) {
    EXPECT_EQ(call.find("(blank)"), std::string::npos) << call;
    EXPECT_EQ(call.find("Tiny"), std::string::npos) << call;
  }
}

TEST_F(SearchTest, DeeperLevelsExpandTheWholeFrontierFirst) {
  add_top_level();
  settings_.max_depth = 3;
  settings_.max_branches = 1;
  add("channel", {{"region", "North"}}, {{"Web", 5, 4, 80, 30}, {"Shop", 5, 4, 20, 10}});
  add("product", {{"region", "North"}}, {{"A", 5, 4, 10, 5}});
  add("product", {{"region", "North"}, {"channel", "Web"}}, {{"A", 5, 4, 80, 30}, {"B", 1, 1, 0, 0}});
  FinishedSteps out = run({"channel", "product"});
  ASSERT_EQ(out.steps.size(), 3u);
  EXPECT_EQ(out.steps[2].scope, (Scope{{"region", "North"}, {"channel", "Web"}}));
  EXPECT_EQ(out.steps[2].depth, 2u);
  EXPECT_EQ(lines_.back(), "[step 2] scope=region=North, channel=Web group_by=product");
  EXPECT_EQ(out.stopping_reason, "reached max depth 3");
}

// The comparisons of a depth run side by side, and the search gives what comparing them one by
// one gives: the same steps, trace and lines, the same stop, and at a failure the first error in
// that order with only the lines before it. Two drills at depth 1 and four at depth 2, of which
// the second and the fourth may fail; the first failure's dimension is analysed slowly, so that
// side by side the later failure comes first.
TEST_F(SearchTest, SideBySideAsOneByOne) {
  auto setup = [](SearchHarness& t, bool failing) {
    t.add_top_level();
    t.settings_.max_depth = 3;
    t.fake.slow = {"channel"};
    t.add("channel", {{"region", "North"}}, {{"Web", 5, 4, 80, 30}, {"Shop", 5, 4, 20, 10}});
    t.add("product", {{"region", "North"}}, {{"A", 5, 4, 90, 10}, {"B", 5, 4, 10, 30}});
    t.add("channel", {{"region", "South"}}, {{"Web", 5, 6, 20, 60}, {"Shop", 5, 6, 30, 20}});
    t.add("product", {{"region", "South"}}, {{"A", 5, 6, 10, 15}});
    t.add("channel", {{"region", "North"}, {"product", "A"}}, {{"Web", 5, 4, 70, 5}, {"Shop", 1, 1, 0, 0}});
    t.add("product", {{"region", "South"}, {"channel", "Web"}}, {{"A", 5, 6, 10, 50}, {"B", 1, 1, 0, 0}});
    if (failing) return;
    t.add("channel", {{"region", "North"}, {"product", "B"}}, {{"Web", 5, 4, 5, 25}, {"Shop", 1, 1, 0, 0}});
    t.add("product", {{"region", "South"}, {"channel", "Shop"}}, {{"A", 5, 6, 30, 20}, {"B", 1, 1, 0, 0}});
  };
  struct Case {
    const char* name;
    bool failing;
    double min_score_improvement;
    size_t lines;
    std::string end;  // the stopping reason, or the error
  };
  const Case cases[] = {
      {"every depth accepts", false, 0, 13, "reached max depth 3"},
      {"the last depth accepts nothing", false, 10, 5,
       "no drill candidate met score-improvement threshold (min_score_improvement=10.00)"},
      {"two drills fail", true, 0, 7, "dimension 'channel' not found"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ends, lines;
    std::vector<FinishedSteps> runs;
    for (size_t threads : {1, 8}) {
      SearchHarness t;
      setup(t, c.failing);
      t.settings_.min_score_improvement = c.min_score_improvement;
      t.threads_ = threads;
      FinishedSteps out;
      const std::string error = error_of([&] { out = t.run({"channel", "product"}); });
      ends.push_back(error == "<no error>" ? out.stopping_reason : error);
      runs.push_back(std::move(out));
      EXPECT_EQ(t.lines_.size(), c.lines) << c.name << " on " << threads;
      lines.push_back(base::join(t.lines_, "\n"));
    }
    EXPECT_EQ(ends[0], c.end) << c.name;
    EXPECT_EQ(ends[1], ends[0]) << c.name;
    EXPECT_EQ(lines[1], lines[0]) << c.name;
    EXPECT_EQ(runs[1].steps, runs[0].steps) << c.name;
    EXPECT_EQ(runs[1].trace, runs[0].trace) << c.name;
  }
}

TEST_F(SearchTest, StopReasons) {
  struct Case {
    const char* name;
    std::function<void(SearchHarness&)> setup;
    std::vector<std::string> drill;
    InvestigateMode mode;
    std::string reason;
  };
  auto children = [](SearchHarness& t) {
    t.add("channel", {{"region", "North"}}, {{"Web", 5, 4, 80, 70}, {"Shop", 1, 1, 0, 0}});
    t.add("channel", {{"region", "South"}}, {{"Web", 5, 6, 20, 25}, {"Shop", 1, 1, 0, 0}});
  };
  const Case cases[] = {
      {"max depth 1",
       [](SearchHarness& t) { t.settings_.max_depth = 1; },
       {"channel"},
       InvestigateMode::ChangeDrivers,
       "reached max depth 1"},
      {"only the top dimension",
       [](SearchHarness&) {},
       {"region"},
       InvestigateMode::ChangeDrivers,
       "no remaining drill dimension was available"},
      {"no drill dimension",
       [](SearchHarness&) {},
       {},
       InvestigateMode::ChangeDrivers,
       "no remaining drill dimension was available"},
      {"thresholds",
       [](SearchHarness& t) { t.settings_.min_slice_rows = 50; },
       {"channel"},
       InvestigateMode::ChangeDrivers,
       "no drill candidate met thresholds (min_contribution=5.00, min_slice_rows=50)"},
      {"absolute delta in the selection",
       [](SearchHarness& t) { t.settings_.min_delta_abs = 1000; },
       {"channel"},
       InvestigateMode::ChangeDrivers,
       "no drill candidate met absolute-delta threshold (min_delta_abs=1_000.00)"},
      {"absolute delta of the best child",
       [&](SearchHarness& t) {
         children(t);
         t.settings_.min_delta_abs = 20;
       },
       {"channel"},
       InvestigateMode::ChangeDrivers,
       "no drill candidate met absolute-delta threshold (min_delta_abs=20.00)"},
      {"score improvement",
       [&](SearchHarness& t) {
         children(t);
         t.settings_.min_score_improvement = 0.5;
       },
       {"channel"},
       InvestigateMode::ChangeDrivers,
       "no drill candidate met score-improvement threshold (min_score_improvement=0.50)"},
      {"concentration ignores the absolute delta",
       [](SearchHarness& t) {
         t.settings_.min_delta_abs = 1000;
         t.settings_.min_contribution = 0.5;
       },
       {"channel"},
       InvestigateMode::ConcentrationDrivers,
       "dimension 'channel' not found"},  // it drills (and the stand-in has no such report)
  };
  for (const Case& c : cases) {
    SearchHarness t;
    t.add_top_level();
    c.setup(t);
    std::string got;
    try {
      got = t.run(c.drill, c.mode).stopping_reason;
    } catch (const base::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.reason) << c.name;
  }
}

// A segment of a step grouped by one dimension is one value, whatever it holds: a region written
// "West | Coast" is drilled like any other.
TEST_F(SearchTest, AValueHoldingABarIsOneValue) {
  add("region", {}, {{"West | Coast", 10, 10, 100, 16100}, {"North", 10, 10, 100, 300}});
  add("channel", {{"region", "West | Coast"}}, {{"Web", 5, 5, 50, 15000}, {"Shop", 5, 5, 50, 1100}});
  add("channel", {{"region", "North"}}, {{"Web", 5, 5, 50, 200}, {"Shop", 5, 5, 50, 100}});
  FinishedSteps out = run({"channel"});
  EXPECT_EQ(out.stopping_reason, "reached max depth 2");
  ASSERT_EQ(out.steps.size(), 3u);
  EXPECT_EQ(out.steps[1].scope, (Scope{{"region", "West | Coast"}}));
  EXPECT_TRUE(out.not_drilled.empty() || out.not_drilled.front().segment != "West | Coast");
}

// Where the dimensions nest, the drills go down the hierarchy one level at a time, whatever the
// order of the drill dimensions: within Asia, China alone moves more than Eastern Asia (where
// Japan fell), yet the region comes before the country. A dimension that the path determines
// (the continent within a region) is never compared.
TEST_F(SearchTest, AHierarchyIsDrilledFromTheCoarseToTheFine) {
  top_ = "continent";
  settings_.max_depth = 3;
  settings_.max_branches = 1;
  // country -> region -> continent.
  hierarchy_ = DimensionHierarchy({"continent", "region", "country"},
                                  {{false, false, false}, {true, false, false}, {true, true, false}});
  add("continent", {}, {{"Asia", 10, 10, 100, 500}, {"Europe", 10, 10, 100, 150}});
  add("country", {{"continent", "Asia"}}, {{"China", 5, 5, 10, 400}, {"Japan", 5, 5, 90, 0}});
  add("region", {{"continent", "Asia"}}, {{"Eastern Asia", 8, 8, 90, 400}, {"Southern Asia", 2, 2, 10, 100}});
  add("country", {{"continent", "Asia"}, {"region", "Eastern Asia"}},
      {{"China", 5, 5, 10, 400}, {"Japan", 3, 3, 80, 0}});
  const FinishedSteps out = run({"country", "region", "continent"});
  ASSERT_EQ(out.steps.size(), 3u);
  EXPECT_EQ(out.steps[1].dimension, "region");
  EXPECT_EQ(out.steps[2].dimension, "country");
  EXPECT_EQ(out.steps[2].scope, (Scope{{"continent", "Asia"}, {"region", "Eastern Asia"}}));

  // Without the hierarchy the country, which gains the most, is drilled first.
  hierarchy_ = DimensionHierarchy{};
  settings_.max_depth = 2;
  EXPECT_EQ(run({"country", "region", "continent"}).steps.at(1).dimension, "country");
}

// A dimension that a dimension fixed on the path determines holds one value within the scope: it
// is no candidate, and its comparison is never made.
TEST_F(SearchTest, ADimensionThePathDeterminesIsNoCandidate) {
  hierarchy_ = DimensionHierarchy({"region", "continent"}, {{false, true}, {false, false}});
  add("region", {}, {{"Eastern Asia", 10, 10, 100, 500}, {"Western Europe", 10, 10, 100, 150}});
  FinishedSteps out = run({"continent"});
  EXPECT_EQ(out.stopping_reason, "no remaining drill dimension was available");
  for (const std::string& call : fake.calls) EXPECT_EQ(call.find("|continent|"), std::string::npos) << call;
  ASSERT_FALSE(out.not_drilled.empty());
  EXPECT_EQ(out.not_drilled.front().hold, DrillHold::NoDimension);
}

// A comparison that holds one segment within its scope splits nothing: it is passed over, and a
// drill left with no other is not made.
TEST_F(SearchTest, AScopeIsNeverSplitByADimensionWithOneValue) {
  add_top_level();
  // Within North every record sells through the web: only the product splits it.
  add("channel", {{"region", "North"}}, {{"Web", 10, 8, 100, 40}});
  add("product", {{"region", "North"}}, {{"A", 5, 4, 60, 35}, {"B", 5, 4, 40, 5}});
  add("channel", {{"region", "South"}}, {{"Web", 10, 12, 50, 80}});
  add("product", {{"region", "South"}}, {{"A", 10, 12, 50, 80}});
  FinishedSteps out = run({"channel", "product"});
  EXPECT_EQ(out.stopping_reason, "reached max depth 2");
  ASSERT_EQ(out.steps.size(), 2u);
  EXPECT_EQ(out.steps[1].dimension, "product");
  EXPECT_EQ(out.steps[1].scope, (Scope{{"region", "North"}}));
  const auto south = std::find_if(out.not_drilled.begin(), out.not_drilled.end(),
                                  [](const NotDrilledMover& m) { return m.segment == "South"; });
  ASSERT_NE(south, out.not_drilled.end());
  EXPECT_EQ(south->reason, "each drill dimension holds one value within it");

  // North too splits by nothing: no drill is left at that depth.
  add("product", {{"region", "North"}}, {{"A", 10, 8, 100, 40}});
  out = run({"channel", "product"});
  EXPECT_EQ(out.stopping_reason, "no remaining drill dimension was available");
  EXPECT_EQ(out.steps.size(), 1u);
}

// At the depth limit the recommended next question is about the largest mover the search left
// undrilled: of the steps of its last depth, the one whose first mover moved most, not the last
// one accepted. A search that stops earlier, where nothing more was accepted, keeps its last step.
TEST_F(SearchTest, TheLeadStepHoldsTheLargestMoverLeftUndrilled) {
  add_top_level();
  add("channel", {{"region", "North"}}, {{"Web", 5, 4, 80, 10}, {"Shop", 5, 4, 20, 30}});
  add("channel", {{"region", "South"}}, {{"Web", 5, 6, 20, 45}, {"Shop", 5, 6, 30, 35}});
  FinishedSteps out = run({"channel"});
  ASSERT_EQ(out.steps.size(), 3u);
  EXPECT_EQ(out.lead_step, 1u);  // Web within North moved by 70, Web within South by 25
  ASSERT_TRUE(out.lead_hold);
  EXPECT_EQ(out.lead_hold->segment, "Web");
  EXPECT_EQ(out.lead_hold->step_index, 1u);
  EXPECT_EQ(out.lead_hold->hold, DrillHold::MaxDepth);

  // At the top level alone, the top-level comparison.
  settings_.max_depth = 1;
  EXPECT_EQ(run({"channel"}).lead_step, 0u);

  // A stop before the depth limit (depth 2 has no dimension left) keeps the last step accepted.
  settings_.max_depth = 3;
  out = run({"channel"});
  EXPECT_EQ(out.stopping_reason, "no remaining drill dimension was available");
  ASSERT_EQ(out.steps.size(), 3u);
  EXPECT_EQ(out.lead_step.value_or(out.steps.size() - 1), 2u);
  ASSERT_TRUE(out.lead_hold);
  EXPECT_EQ(out.lead_hold->step_index, 2u);
  EXPECT_EQ(out.lead_hold->hold, DrillHold::NoDimension);
}

TEST_F(SearchTest, JsonArtifactsStopAfterTheTopLevel) {
  ComparisonInputs in;
  in.is_csv = false;
  in.base_artifact = testing::contents_of(make_report(1, 1, "revenue", {{"North", 1, 100, 5}}));
  in.new_artifact = testing::contents_of(make_report(1, 1, "revenue", {{"North", 1, 100, 50}}));
  FinishedSteps out =
      run_drill_search(settings_, in, InvestigateMode::ChangeDrivers, "region", {"channel"}, nullptr);
  EXPECT_EQ(out.stopping_reason,
            "stopped after top-level analysis: drill-down requires CSV datasets, but --base/--new are JSON "
            "artifacts");
  settings_.max_depth = 1;
  out = run_drill_search(settings_, in, InvestigateMode::ChangeDrivers, "region", {"channel"}, nullptr);
  EXPECT_EQ(out.stopping_reason, "reached max depth 1");
  EXPECT_EQ(out.steps.size(), 1u);
}

}  // namespace
}  // namespace tallowmere::investigate
