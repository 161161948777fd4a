/*
 * Tests the three writers of an investigate report: `investigate_summary_lines` for the console,
 * `write_investigate_drivers_markdown` and `write_investigate_drivers_json`. Each test copies
 * `sample_result`, edits the fields under test, and compares either whole texts or marker
 * substrings. The tests pin down how each contribution view renders driver rows and what the
 * residual-segment note says for each search outcome. They also check the unit suffix of an
 * amount, and that no figure rounds to a printed negative zero.
 */
#include "factor_cli/drivers/analyze_investigate_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/test_files.h"

namespace tallowmere::drivers {
namespace {

using base::testing::date;

// A regression run with two drivers and a residual of -1.25% (-12,345.678), shared by every test
// as its starting point.
InvestigateDriversResult sample_result() {
  InvestigateDriversResult r;
  r.input = "data/sales.csv";
  r.metric = "Revenue";
  r.date_column = "order_date";
  // Order is current start, current end, previous start, previous end, as the rendered window line
  // shows.
  r.windows = {date("2024-02-01"), date("2024-02-29"), date("2024-01-01"), date("2024-01-31")};
  r.current_total = 1100.0;
  r.previous_total = 1000.0;
  r.metric_change_pct = 10.0;
  r.decomposition.mode = "regression";
  r.decomposition.residual_pct = -1.25;
  r.decomposition.residual_amount = -12345.678;
  // Each driver is a name, a contribution percent and a delta; with no unit given, the delta reads
  // as in the metric ("in Revenue").
  r.drivers = {{"sum(units)", 12.3456, -3.2}, {"avg(price)", -2.0, 0.0}};
  // 10.3456 renders as +10.3% in the summary's one decimal and as +10.35% in the markdown's two.
  r.explained_pct = 12.3456 + -2.0;
  r.explained_share_pct = 100.0;
  return r;
}

// The heading and closure lines are the same in every view, so each case adds only its two driver
// rows. Percent rows take one decimal, and Amount rows take two decimals and the metric's name.
// Both joins the two with " | ". A delta of 0.0 still prints a plus sign.
TEST(InvestigateSummary, ContributionViews) {
  InvestigateDriversResult r = sample_result();
  std::vector<std::string> head = {"Revenue change: +10.0%",
                                   "",
                                   "Window: 2024-02-01..2024-02-29 vs 2024-01-01..2024-01-31",
                                   "",
                                   "Decomposition mode: regression",
                                   "",
                                   "Driver contributions"};
  // The share 100.0 prints with no decimals. The residual -1.25 prints as -1.2%, and its amount
  // gets thousands separators and two decimals.
  std::vector<std::string> tail = {"", "Closure check", "- explained: +10.3% (100%)",
                                   "- residual: -1.2% (-12,345.68)"};
  struct Case {
    options::DriverContribView view;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {options::DriverContribView::Percent, {"- sum(units): +12.3%", "- avg(price): -2.0%"}},
      {options::DriverContribView::Amount,
       {"- sum(units): delta=-3.20 in Revenue", "- avg(price): delta=+0.00 in Revenue"}},
      {options::DriverContribView::Both,
       {"- sum(units): +12.3% | delta=-3.20 in Revenue", "- avg(price): -2.0% | delta=+0.00 in Revenue"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected = head;
    expected.insert(expected.end(), c.rows.begin(), c.rows.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(investigate_summary_lines(r, c.view), expected);
  }
}

// With no drivers, the "Driver contributions" heading is followed directly by a blank line. A
// share of 200/3 prints at full precision, 66.66666666666667%. Each signal is a label, a kind, a
// score and a description. The summary lists only the first three of the four signals and shows
// the label "a=b" as "a = b".
TEST(InvestigateSummary, SharesNoDriversAndSignals) {
  InvestigateDriversResult r = sample_result();
  r.drivers.clear();
  r.explained_pct = 0.0;
  r.explained_share_pct = 200.0 / 3.0;
  r.decomposition.signals = {{"region = West", "categorical", 9000, "mean residual +2,500.00 (12 rows)"},
                             {"a=b", "categorical", 8000, "d2"},
                             {"coupons", "numeric", 0.9, "d3"},
                             {"fourth", "numeric", 0.5, "d4"}};
  auto lines = investigate_summary_lines(r, options::DriverContribView::Percent);
  std::vector<std::string> expected_tail = {"Driver contributions",
                                            "",
                                            "Closure check",
                                            "- explained: +0.0% (66.66666666666667%)",
                                            "- residual: -1.2% (-12,345.68)",
                                            "",
                                            "Residual segments",
                                            "- region = West: mean residual +2,500.00 (12 rows)",
                                            "- a = b: d2",
                                            "- coupons: d3"};
  // Guards the iterator arithmetic below, which would step before `begin` if the summary were
  // shorter than the expected tail.
  ASSERT_GE(lines.size(), expected_tail.size());
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(expected_tail.size()), lines.end()),
      expected_tail);

  std::string md = base::text_of(write_investigate_drivers_markdown, r);
  // The markdown keeps the table header even with no rows and lists every signal, unlike the
  // summary.
  EXPECT_NE(md.find("|---|---:|---:|\n\n## Closure check\n"), std::string::npos) << md;
  EXPECT_NE(md.find("- coupons: d3\n- fourth: d4\n"), std::string::npos) << md;  // all of them
}

// A residual large enough to search that lists no segment says why, in the summary, the markdown
// and the JSON report; one too small to search, or a search that found segments, adds nothing.
TEST(InvestigateSummary, WhyNoResidualSegments) {
  // `searched` absent models a heuristic run; `note` absent means no "Residual segments" section
  // and no `residual_note` key should appear.
  struct Case {
    std::string mode;
    std::optional<ResidualSearch> searched;
    double residual_amount;
    double residual_pct;
    std::optional<std::string> note;
  };
  // In `ResidualSearch{a, b}`, `a` counts numeric columns searched and `b` categorical ones. With
  // {2, 0} the note names only the missing categorical column plus the numeric clause, and {0, 3}
  // gives only the categorical clause. {1, 3} joins both with ", and ", and {0, 0} says nothing is
  // left to search.
  const std::string numeric = "no numeric column correlates with the residual (|r| of 0.3 or more)";
  const std::string categorical =
      "no value of a categorical column carries a mean residual of 1,000 or more over 3 records or more";
  const Case cases[] = {
      {"heuristic", std::nullopt, -60875.94, -30.5,
       "none searched: the split is heuristic, which leaves no record a residual of its own"},
      {"heuristic", std::nullopt, -500.0, -0.4, std::nullopt},  // below both thresholds
      {"regression", ResidualSearch{0, 0}, -60875.94, -30.5,
       "none: no column is left to search besides the metric, the date and the drivers"},
      {"regression", ResidualSearch{2, 0}, -60875.94, -30.5,
       "none: no categorical column to search, and " + numeric},
      {"regression", ResidualSearch{0, 3}, -60875.94, -30.5, "none lines up: " + categorical},
      {"regression", ResidualSearch{1, 3}, 20000.0, 2.0,
       "none lines up: " + categorical + ", and " + numeric},
  };
  for (const Case& c : cases) {
    InvestigateDriversResult r = sample_result();
    r.decomposition.mode = c.mode;
    r.decomposition.searched = c.searched;
    r.decomposition.residual_amount = c.residual_amount;
    r.decomposition.residual_pct = c.residual_pct;
    const std::vector<std::string> lines = investigate_summary_lines(r, options::DriverContribView::Percent);
    const std::string md = base::text_of(write_investigate_drivers_markdown, r);
    const std::string json =
        base::text_of(write_investigate_drivers_json, r, options::DriverContribView::Both);
    if (!c.note) {
      EXPECT_EQ(std::find(lines.begin(), lines.end(), "Residual segments"), lines.end()) << c.mode;
      EXPECT_EQ(md.find("## Residual segments"), std::string::npos) << md;
      EXPECT_EQ(json.find("residual_note"), std::string::npos) << json;
      continue;
    }
    auto at = std::find(lines.begin(), lines.end(), "Residual segments");
    ASSERT_NE(at, lines.end()) << *c.note;
    ASSERT_NE(at + 1, lines.end());
    EXPECT_EQ(*(at + 1), "- " + *c.note);
    EXPECT_NE(md.find("\n## Residual segments\n\n- " + *c.note + "\n"), std::string::npos) << md;
    // The JSON note is a top-level key placed between the closing of the `residual` object and
    // `window`.
    EXPECT_NE(json.find("  },\n  \"residual_note\": \"" + *c.note + "\",\n  \"window\""), std::string::npos)
        << json;
  }
  // Found segments are listed, with no note.
  InvestigateDriversResult r = sample_result();
  // A search that found a segment lists it and writes no note, even with a residual large enough
  // to search.
  r.decomposition.searched = ResidualSearch{0, 1};
  r.decomposition.signals = {{"region = West", "categorical", 9000, "mean residual +2,500.00 (12 rows)"}};
  EXPECT_EQ(base::text_of(write_investigate_drivers_json, r, options::DriverContribView::Both)
                .find("residual_note"),
            std::string::npos);
}

// An amount says what it counts: a regression's is in the metric's units, the heuristic's is the
// driver's own change, in records, distinct values or its column's units.
TEST(InvestigateSummary, AmountsSayTheirUnit) {
  // Each case gives the summary line and the markdown table row for a delta of -2 under one unit
  // kind.
  struct Case {
    DeltaUnit unit;
    const char* line;
    const char* row;
  };
  const Case cases[] = {
      {{DeltaUnit::Kind::Metric, ""}, "- d: delta=-2.00 in Revenue", "| d | +12.00% | -2.0000 in Revenue |"},
      {{DeltaUnit::Kind::Records, ""}, "- d: delta=-2.00 records", "| d | +12.00% | -2.0000 records |"},
      {{DeltaUnit::Kind::DistinctValues, ""},
       "- d: delta=-2.00 distinct values",
       "| d | +12.00% | -2.0000 distinct values |"},
      {{DeltaUnit::Kind::Column, "unit|price"},
       "- d: delta=-2.00 in unit|price",
       "| d | +12.00% | -2.0000 in unit\\|price |"},
  };
  for (const Case& c : cases) {
    InvestigateDriversResult r = sample_result();
    r.drivers = {{"d", 12.0, -2.0, c.unit}};
    // Index 7 is the first driver row, after the seven heading lines of the summary.
    EXPECT_EQ(investigate_summary_lines(r, options::DriverContribView::Amount)[7], c.line);
    // The markdown escapes a `|` inside a column unit as `\|` so the table keeps its columns,
    // while the summary prints it raw. Markdown deltas take four decimals.
    const std::string md = base::text_of(write_investigate_drivers_markdown, r);
    EXPECT_NE(md.find(std::string("\n") + c.row + "\n"), std::string::npos) << md;
  }
}

// A figure that rounds to 0 reads as 0 does, whatever the sign of the noise under it: a change
// of -1e-14 % (the sums of two windows that hold the same values in another order), a residual
// of a fraction of a cent; one that shows a digit keeps its sign.
TEST(InvestigateSummary, NoFigureReadsAsNegativeZero) {
  // Each value sits just below zero, so how it renders depends on the precision of its format.
  InvestigateDriversResult r = sample_result();
  r.metric_change_pct = -1e-14;
  r.current_total = r.previous_total - 1e-13;
  // At one decimal, -0.04 and the delta -0.004 round to zero and print as +0.0% and +0.00. The
  // markdown's two- and four-decimal formats still show -0.04% and -0.0040, keeping the sign.
  // sum(plants)' -0.00001 stays +0.0000 there.
  r.drivers = {{"sum(conc)", -0.04, -0.004}, {"sum(plants)", -0.0, -0.00001}};
  r.explained_pct = -0.04;
  // A share of -0.0 prints as (0%).
  r.explained_share_pct = -0.0;
  r.decomposition.residual_pct = -0.004;
  r.decomposition.residual_amount = -0.004;
  EXPECT_EQ(
      investigate_summary_lines(r, options::DriverContribView::Both),
      (std::vector<std::string>{
          "Revenue change: +0.0%", "", "Window: 2024-02-01..2024-02-29 vs 2024-01-01..2024-01-31", "",
          "Decomposition mode: regression", "", "Driver contributions",
          "- sum(conc): +0.0% | delta=+0.00 in Revenue", "- sum(plants): +0.0% | delta=+0.00 in Revenue", "",
          "Closure check", "- explained: +0.0% (0%)", "- residual: +0.0% (+0.00)"}));
  const std::string md = base::text_of(write_investigate_drivers_markdown, r);
  for (const char* line : {"## Revenue change: +0.00%\n", "| sum(conc) | -0.04% | -0.0040 in Revenue |\n",
                           "| sum(plants) | +0.00% | +0.0000 in Revenue |\n", "- explained: -0.04% (0%)\n",
                           "- residual: +0.00% (+0.00).\n"}) {
    EXPECT_NE(md.find(line), std::string::npos) << line << md;
  }
}

// There is no blank line between the input bullet and the change heading, and the residual line
// ends with a period.
TEST(InvestigateMarkdown, WholeText) {
  EXPECT_EQ(base::text_of(write_investigate_drivers_markdown, sample_result()),
            "# Investigate Report\n"
            "\n"
            "- Input: data/sales.csv\n"
            "## Revenue change: +10.00%\n"
            "\n"
            "Window: `2024-02-01..2024-02-29 vs 2024-01-01..2024-01-31`\n"
            "\n"
            "Decomposition mode: `regression`\n"
            "\n"
            "## Driver contributions\n"
            "\n"
            "| Driver | Contribution % | Delta |\n"
            "|---|---:|---:|\n"
            "| sum(units) | +12.35% | -3.2000 in Revenue |\n"
            "| avg(price) | -2.00% | +0.0000 in Revenue |\n"
            "\n"
            "## Closure check\n"
            "\n"
            "- explained: +10.35% (100%)\n"
            "- residual: -1.25% (-12,345.68).\n");
}

// A default `DriverDecomposition` reads as the heuristic mode with a zero residual and no signals,
// so no note is written. JSON keys come out in alphabetical order at each level, and whole numbers
// keep ".0".
TEST(InvestigateJson, HeuristicRunWithoutDrivers) {
  InvestigateDriversResult r = sample_result();
  r.decomposition = DriverDecomposition{};
  r.drivers = {{"count(*)", 10.0, 5.0}};
  EXPECT_EQ(base::text_of(write_investigate_drivers_json, r, options::DriverContribView::Both),
            "{\n"
            "  \"contribution_view\": \"both\",\n"
            "  \"current_metric\": 1100.0,\n"
            "  \"date_column\": \"order_date\",\n"
            "  \"decomposition_mode\": \"heuristic\",\n"
            "  \"drivers\": [\n"
            "    {\n"
            "      \"contrib_pct\": 10.0,\n"
            "      \"delta\": 5.0,\n"
            "      \"name\": \"count(*)\"\n"
            "    }\n"
            "  ],\n"
            "  \"input\": \"data/sales.csv\",\n"
            "  \"metric\": \"Revenue\",\n"
            "  \"metric_change_pct\": 10.0,\n"
            "  \"previous_metric\": 1000.0,\n"
            "  \"residual\": {\n"
            "    \"residual_amount\": 0.0,\n"
            "    \"residual_pct\": 0.0,\n"
            "    \"signals\": []\n"
            "  },\n"
            "  \"window\": {\n"
            "    \"current_end\": \"2024-02-29\",\n"
            "    \"current_start\": \"2024-02-01\",\n"
            "    \"previous_end\": \"2024-01-31\",\n"
            "    \"previous_start\": \"2024-01-01\"\n"
            "  }\n"
            "}");
  auto lines = investigate_summary_lines(r, options::DriverContribView::Percent);
  EXPECT_EQ(lines.back(), "- residual: +0.0% (+0.00)");
}

}  // namespace
}  // namespace tallowmere::drivers
