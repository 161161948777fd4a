// Both investigation reports from hand-made records, pinned by golden files, and the markdown
// report's conditional blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/files.h"
#include "factor_cli/investigate/comparison.h"
#include "factor_cli/investigate/coverage.h"
#include "factor_cli/investigate/markdown.h"
#include "factor_cli/investigate/report_json.h"
#include "factor_cli/investigate/routing.h"
#include "factor_cli/investigate/test_support.h"

namespace tallowmere::investigate {
namespace {

namespace fs = std::filesystem;
using options::InvestigateMode;
using testing::make_mover;

// `unlisted`: the segments the comparison cut from its movers, which count in its totals.
DimensionComparison comparison(std::string dimension, Scope scope, size_t segment_count,
                               std::vector<SegmentDelta> movers, std::vector<SegmentDelta> unlisted = {}) {
  DimensionComparison c;
  c.dimension = std::move(dimension);
  // Depth is read before the move on the next line, since a moved-from scope no longer gives its
  // size. Depth equals the number of scope pairs: 0 at top level, 2 for
  // {{"region","North"},{"channel","Web"}}.
  c.depth = scope.size();
  c.scope = std::move(scope);
  c.primary_metric = "revenue";
  c.base_records = 40;
  c.new_records = 50;
  c.segment_count = segment_count;
  c.top5_concentration_base_pct = 90;
  c.top5_concentration_new_pct = 84.5;
  c.top5_concentration_delta_pp = -5.5;
  c.top1_concentration_base_pct = 40;
  c.top1_concentration_new_pct = 36;
  c.top1_concentration_delta_pp = -4;
  c.movers = std::move(movers);
  // Totals cover listed and cut segments alike. For example, the top-level step of
  // hand_made_records sums 7 movers plus Zeta and Zulu, which matches segment_count 9.
  std::vector<SegmentDelta> all = c.movers;
  all.insert(all.end(), unlisted.begin(), unlisted.end());
  c.totals = testing::totals_of(all);
  return c;
}

// A finished run: a top-level comparison with 7 movers out of 9 segments (the two cut ones hold
// the largest values but did not move), two drills under North (one deeper), one under South, a
// step without movers and a mover whose delta overflowed.
InvestigationRecords hand_made_records() {
  InvestigationRecords r;
  // The leading spaces stay in the question, so the golden files show how both reports write them.
  r.settings.question = "  Why did revenue fall?";
  r.settings.metric = "revenue";
  r.settings.dimensions = {"region", "channel"};
  r.settings.drill_fields = {};
  r.settings.max_depth = 3;
  r.settings.min_delta_abs = 1.5;
  r.mode = InvestigateMode::ChangeDrivers;
  r.is_csv = true;
  r.base_label = "data/base.csv";
  r.new_label = "data/new.csv";
  // The "Overflow" mover's base and new values of -big and big are the pair the comment above
  // calls overflowed, because their difference exceeds the double range.
  const double big = std::numeric_limits<double>::max();
  // Steps are in execution order: the top level, then the North and South drills, an empty
  // North/Web step (segment_count 0), and the deeper North/Shop step. The segment names carry a
  // quote, a pipe, "(blank)" and a line break, so the goldens pin how each report escapes them.
  r.steps = {
      comparison("region", {}, 9,
                 {make_mover("North").records(10, 8).shares(25, 16).values(1200, 300),
                  make_mover("South \"S\"").records(10, 12).shares(25, 24).values(500, 900),
                  make_mover("A|B").records(5, 10).shares(12.5, 20).values(100, 400),
                  make_mover("(blank)").records(6, 6).shares(15, 12).values(0, 250),
                  make_mover("East").records(4, 6).shares(10, 12).values(300, 120),
                  make_mover("West").records(3, 5).shares(7.5, 10).values(-50, -10),
                  make_mover("Line\nBreak").records(2, 3).shares(5, 6).values(40, 40)},
                 {make_mover("Zeta").records(2, 2).shares(5, 4).values(3000, 3000),
                  make_mover("Zulu").records(1, 1).shares(2.5, 2).values(10, 10)}),
      comparison("channel", {{"region", "North"}}, 2,
                 {make_mover("Web").records(6, 4).shares(60, 50).values(1000, 100),
                  make_mover("Shop").records(4, 4).shares(40, 50).values(200, 200)}),
      comparison("product", {{"region", "South \"S\""}}, 1,
                 {make_mover("Gadget").records(10, 12).shares(100, 100).values(500, 900)}),
      comparison("product", {{"region", "North"}, {"channel", "Web"}}, 0, {}),
      comparison("store", {{"region", "North"}, {"channel", "Shop"}}, 2,
                 {make_mover("Overflow").records(1, 1).shares(50, 50).values(-big, big),
                  make_mover("Calm").records(1, 1).shares(50, 50).values(1, 1)}),
  };
  // Aggregate initialisation follows the field order of DimensionTopMover's declaration, not the
  // key order of its JSON object.
  r.major_global_changes = {
      DimensionTopMover{"region", "North", "revenue", -900, -9, 900},
      DimensionTopMover{"channel", "Web|App", "revenue", 450.25, 3.5, 450.25},
  };
  // Coverage and graph are derived from the steps, as in a real run, so they agree with the steps.
  // The graph also depends on the mode.
  r.coverage = build_coverage(r.steps);
  r.graph = build_branch_graph(r.steps, r.mode);
  // Only the last entry carries a stopping reason, and it matches r.stopping_reason. In the JSON
  // the other entries show null there.
  r.trace = {
      {0, "top_level_compare", "ran base/new comparison grouped by region", {}, std::nullopt},
      {1,
       "drill_down",
       "selected region='North' (delta revenue -900.00, score 900.00) and drilled by channel",
       {{"region", "North"}},
       std::nullopt},
      {1,
       "drill_down",
       "selected region='South \"S\"' (delta revenue +400.00, score 400.00) and drilled by product",
       {{"region", "South \"S\""}},
       std::nullopt},
      {2,
       "drill_down",
       "selected channel='Web' (delta revenue -900.00, score 900.00) and drilled by product",
       {{"region", "North"}, {"channel", "Web"}},
       std::nullopt},
      {2,
       "drill_down",
       "selected channel='Shop' (delta revenue +0.00, score 0.00) and drilled by store",
       {{"region", "North"}, {"channel", "Shop"}},
       std::string("reached max depth 3")},
  };
  r.stopping_reason = "reached max depth 3";
  // The real function is called with the last step as the lead step and no hold. The golden file
  // pins whatever it returns, so a change to its wording shows up as a golden diff.
  r.recommended_next_question = recommend_next_question(r.mode, &r.steps.back());
  return r;
}

// Compares with a golden file; TM_UPDATE_GOLDEN=1 rewrites it.
void expect_golden(const std::string& text, const std::string& name) {
  // TM_SOURCE_DIR must be defined at build time. The goldens are read from the source tree, not
  // from the build directory.
  fs::path path = fs::path(TM_SOURCE_DIR) / "tests/cli/golden/investigate" / name;
  const char* update = std::getenv("TM_UPDATE_GOLDEN");
  // Only the exact value "1" rewrites the file. After a rewrite, the comparison below reads back
  // the text just written, so it passes.
  if (update != nullptr && std::string(update) == "1") {
    fs::create_directories(path.parent_path());
    base::write_file(path, text);
  }
  EXPECT_EQ(text, base::read_file(path)) << "golden file " << path;
}

// One set of records drives both reports, so a change to the records shifts both goldens together.
TEST(InvestigationReports, GoldenFromHandMadeRecords) {
  InvestigationRecords r = hand_made_records();
  expect_golden(base::text_of(write_investigate_json, r), "hand_made_records.json");
  expect_golden(base::text_of(write_investigate_markdown, r), "hand_made_records.md");
}

// Default records stand for a run without a metric, lists, steps or a stopping reason. Every
// optional text must come out as null and each list as [].
TEST(InvestigationJson, NullsAndDetectedDimensions) {
  InvestigationRecords r;
  r.settings.question = "q";
  r.is_csv = false;
  std::string text = base::text_of(write_investigate_json, r);
  // No line break at the end; keys sorted; a run without metric writes null.
  EXPECT_EQ(text.back(), '}');
  // The four-space indent checks that "config" sits one level inside the top-level object under
  // the two-space pretty style.
  EXPECT_NE(text.find("\"dimensions\": [],\n    \"drill_fields\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"metric\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"kind\": \"artifacts_json\","), std::string::npos);
  EXPECT_NE(text.find("\"stopping_reason\": null,"), std::string::npos);
  // Position 0 proves that nothing precedes the object and that "branch_graph" is the first key.
  EXPECT_EQ(text.find("{\n  \"branch_graph\""), 0u);
}

// getline splits on '\n' and drops the separator. A trailing line break adds no empty final line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Only whole lines match, so a bullet that merely contains the expected text elsewhere does not
// pass.
bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& l : lines_of(text)) {
    if (l == line) return true;
  }
  return false;
}

// The exact whole report for records with no steps. With no stopping reason, "Why it stopped"
// shows "stopped", and the coverage block has no rows.
TEST(InvestigationMarkdown, NoSteps) {
  InvestigationRecords r;
  r.settings.question = "q";
  r.recommended_next_question = "Next?";
  EXPECT_EQ(
      base::text_of(write_investigate_markdown, r),
      "# Investigation Report\n\n- Question: q\n- Mode: change_drivers\n- Base input: \n- New input: \n\n"
      "## Follow-up findings\n\n- No follow-up step executed.\n\n"
      "## Coverage\n\n- Total delta (`primary_metric`) = +0.00 (abs 0.00).\n"
      "## Why it stopped\n\n- stopped\n\n## Recommended next question\n\n- Next?\n\n## Decision trace\n\n");
}

// A top-level step with no movers and segment_count 0. The totals of an empty list are 0, so the
// totals line and both concentrations read 0.00.
TEST(InvestigationMarkdown, TopLevelWithoutMovers) {
  InvestigationRecords r;
  r.steps = {comparison("region", {}, 0, {})};
  r.coverage = build_coverage(r.steps);
  r.graph = build_branch_graph(r.steps, r.mode);
  std::string md = base::text_of(write_investigate_markdown, r);
  EXPECT_TRUE(
      has_line(md, "- Between compared periods, total `revenue` changed from 0.00 to 0.00 (delta = +0.00)."));
  EXPECT_TRUE(has_line(md, "- No movers were available at top level."));
  EXPECT_TRUE(has_line(md, "| Top-1 concentration (metric-share) | 0.00% | 0.00% | +0.00 pp |"));
  EXPECT_TRUE(has_line(md, "| Top-5 concentration (metric-share) | 0.00% | 0.00% | +0.00 pp |"));
  EXPECT_EQ(md.find("### Top-level movers"), std::string::npos);
  EXPECT_EQ(md.find("### Segments behind"), std::string::npos);
  // No coverage rows: the graph follows the coverage bullets directly; a graph of the top-level
  // step alone is said in one line.
  EXPECT_NE(
      md.find("(abs 0.00).\n## Drill-down graph\n\n- No step was drilled into (see Why it stopped).\n\n"),
      std::string::npos);
}

// Five segments, each going from 1 to 2, give totals of 5 to 10. With only five segments, top-5
// share is 100% in both periods, which the report calls saturated.
TEST(InvestigationMarkdown, SaturatedConcentrationAndNotes) {
  std::vector<SegmentDelta> five;
  for (const char* s : {"a", "b", "c", "d", "e"})
    five.push_back(make_mover(s).records(1, 1).shares(20, 20).values(1, 2));
  InvestigationRecords r;
  r.steps = {comparison("region", {}, 5, five)};
  std::string md = base::text_of(write_investigate_markdown, r);
  EXPECT_TRUE(
      has_line(md,
               "- Top-5 record-share concentration is saturated at 100.00% because only 5 segments exist; "
               "top-1 record-share concentration moved from 40.00% to 36.00% (-4.00 pp)."));
  EXPECT_TRUE(has_line(
      md, "- Between compared periods, total `revenue` changed from 5.00 to 10.00 (delta = +5.00)."));
  EXPECT_EQ(md.find("_Note:"), std::string::npos);

  // 25 more segments that did not move, cut from the movers: the subtotal names the movers it
  // adds up, while metric shares and their concentration count all 30 segments (the five movers
  // hold 5 of 55 base and 10 of 60 new; the base side's own five largest, u10 to u14, hold 10 of
  // 55), and only the movers table notes the cut.
  std::vector<SegmentDelta> still;
  for (int i = 0; i < 25; ++i)
    still.push_back(make_mover("u" + std::to_string(10 + i)).records(1, 1).shares(2, 2).values(2, 2));
  // Base total 5 + 25×2 = 55, new total 10 + 50 = 60. Top-5 base is five u segments, 10/55 =
  // 18.18%. Top-5 new is 10/60 = 16.67%, a change of -1.52 pp. Top-1 is 2/55 = 3.64% against 2/60
  // = 3.33%. Row a is 1/55 = 1.82% against 2/60 = 3.33%.
  r.steps = {comparison("region", {}, 30, five, still)};
  md = base::text_of(write_investigate_markdown, r);
  EXPECT_TRUE(
      has_line(md,
               "- Across reported movers only (5 of 30 segments), subtotal `revenue` changed from 5.00 to "
               "10.00 (delta = +5.00); increase `--top-movers` for full-period total."));
  EXPECT_TRUE(has_line(md, "- Top-5 metric-share concentration moved from 18.18% to 16.67% (-1.52 pp)."));
  EXPECT_TRUE(has_line(md, "| Top-1 concentration (metric-share) | 3.64% | 3.33% | -0.30 pp |"));
  EXPECT_TRUE(has_line(md, "| 1 | a | 1.82% | 3.33% | +1.52 pp | 20.00% |"));
  EXPECT_EQ(md.find("_Note: concentration table"), std::string::npos);
  EXPECT_TRUE(has_line(
      md, "_Note: showing 5 movers (30 total segments in this scope; tune `--top-movers` to expand)._"));
}

// Base total is 15, so each segment's base share is 5/15 = 33.33%. New values are negative, and
// the comment below gives every new share as 0.
TEST(InvestigationMarkdown, NegativeNewValuesAndTies) {
  InvestigationRecords r;
  r.steps = {comparison("region", {}, 3,
                        {make_mover("a").records(1, 1).shares(10, 10).values(5, -1),
                         make_mover("B").records(1, 1).shares(10, 10).values(5, -1),
                         make_mover("c").records(1, 1).shares(10, 10).values(5, -3)})};
  std::string md = base::text_of(write_investigate_markdown, r);
  // Equal new values by segment in byte order ("B" before "a"); every new share is 0.
  EXPECT_TRUE(
      has_line(md,
               "- Largest new-period segments by metric share: B (0.00% metric share), a (0.00% metric "
               "share), c (0.00% metric share)."));
  // Row 1 is "B", because byte 0x42 sorts before "a" at 0x61.
  EXPECT_TRUE(has_line(md, "| 1 | B | 33.33% | 0.00% | -33.33 pp | 10.00% |"));
}

TEST(InvestigationMarkdown, TopBranches) {
  InvestigationRecords r;
  // Each mover has a base value of 0, so its delta equals `delta`. Root scores therefore come out
  // as 50, 40, 30, 20 and 10, with R2's -40 scoring 40.
  auto m = [](const char* s, double delta) {
    return make_mover(s).records(5, 5).shares(10, 10).values(0, delta);
  };
  r.steps = {
      comparison("region", {}, 5, {m("R1", 50), m("R2", -40), m("R3", 30), m("R4", 20), m("R5", 10)}),
      comparison("channel", {{"region", "R1"}}, 1, {m("x", 5)}),
      comparison("channel", {{"region", "R1"}}, 1, {m("y", 6)}),  // equal depth, larger step score: replaces
      comparison("channel", {{"region", "R2"}}, 1, {m("z", 9)}),
      comparison("product", {{"region", "R2"}, {"channel", "z"}}, 1, {m("deep", 1)}),  // deeper: replaces
      comparison("channel", {{"region", "R3"}}, 1, {m("w", 1)}),
      comparison("channel", {{"region", "R4"}}, 1, {m("v", 1)}),   // fourth root: cut
      comparison("channel", {{"region", "R1"}}, 1, {m("y2", 6)}),  // not larger beyond EPS: stays
  };
  r.graph = build_branch_graph(r.steps, r.mode);
  std::string md = base::text_of(write_investigate_markdown, r);
  // Three branches are listed, in root-score order. The deepest step of R1 is "y", and that of R2
  // is the depth-2 "deep".
  EXPECT_NE(md.find("| Branch | Root scope | Root score | Deepest step | Deepest strongest mover | Deepest "
                    "delta metric |\n"
                    "|---:|---|---:|---|---|---:|\n"
                    "| 1 | region=R1 | 50.00 | depth 1 / channel | y | +6.00 |\n"
                    "| 2 | region=R2 | 40.00 | depth 2 / product | deep | +1.00 |\n"
                    "| 3 | region=R3 | 30.00 | depth 1 / channel | w | +1.00 |\n\n"),
            std::string::npos)
      << md;
}

// A node label is read by the graph's renderer, which draws it as HTML after decoding "#name;"
// codes: labels from data show as written, neither as markup nor as a code, nor steering a
// terminal that shows the report.
TEST(InvestigationMarkdown, GraphLabelsAndEdges) {
  struct Case {
    std::string dimension;
    std::string segment;
    std::string label;
  };
  const Case cases[] = {
      {"re\"gion", "N\"x", "d0 | re'gion | scope: global | strongest: N'x"},
      {"region\u202e", "\x1b[31mRED\x1b[0m\a",
       "d0 | region\\u202e | scope: global | strongest: \\x1b[31mRED\\x1b[0m\\x07"},
      {"<b>bold</b>", "a&amp;b & c",
       "d0 | #lt;b#gt;bold#lt;/b#gt; | scope: global | strongest: a#amp;amp;b #amp; c"},
      {"#quot;", "Store #5, #5; #_x; # ;",
       "d0 | #35;quot; | scope: global | strongest: Store #5, #35;5; #35;_x; # ;"},
      {"two\nlines", "tab\there", "d0 | two lines | scope: global | strongest: tab\there"},
  };
  for (const Case& c : cases) {
    InvestigationRecords r;
    r.steps = {
        comparison(c.dimension, {}, 1, {make_mover(c.segment).records(5, 5).shares(10, 10).values(0, 10)})};
    r.graph = build_branch_graph(r.steps, r.mode);
    // This edge's parent is no node id, and the test expects no "-->" in the output, so the report
    // draws no edge to or from an unknown node.
    r.graph.edges.push_back(BranchEdge{"nowhere", r.graph.nodes[0].id, 1.0});
    const std::string md = base::text_of(write_investigate_markdown, r);
    EXPECT_NE(md.find("```mermaid\ngraph TD\n  N0[\"" + c.label + "\"]\n```\n"), std::string::npos) << md;
    EXPECT_EQ(md.find("-->"), std::string::npos);
  }
}

// A scope shown in brackets that starts with "^" (a dimension named so) would read as a footnote
// reference, which shows its escapes: the opening bracket is escaped.
TEST(InvestigationMarkdown, ScopeInBracketsMakesNoFootnoteReference) {
  InvestigationRecords r;
  // The dimension "^a*b" starts with a caret and contains a markdown emphasis character, so both
  // the step line and the trace line must escape it.
  const Scope scope = {{"^a*b", "c"}};
  r.steps = {comparison("^a*b", {}, 1, {make_mover("c").records(5, 5).shares(10, 10).values(0, 10)}),
             comparison("d", scope, 1, {make_mover("e").records(5, 5).shares(10, 10).values(0, 10)})};
  // The trace entry reuses the same scope, so the trace line's rendering of the scope is checked
  // as well.
  r.trace = {{1, "drill_down", "drilled", scope, std::nullopt}};
  const std::string md = base::text_of(write_investigate_markdown, r);
  // Both the opening bracket and the "*" are backslash-escaped. The closing bracket is left as it
  // is.
  EXPECT_NE(md.find("- Depth 1 scope \\[^a\\*b=c] grouped by"), std::string::npos) << md;
  EXPECT_NE(md.find("- depth=1 action=drill_down scope=\\[^a\\*b=c] decision=drilled\n"), std::string::npos)
      << md;
}

}  // namespace
}  // namespace tallowmere::investigate
