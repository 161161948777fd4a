/*
 * Tests the three renderings by building a fixed quotient identity (cpc ≈ spend / clicks), a
 * sample split and a one-file argument set, altering a field or two per case, and comparing the
 * summary vector or the text that base::text_of captures from a writer with exact strings or
 * substrings. No test passes left-out groups, so none of the outputs holds the left-out section or
 * key.
 */
#include "factor_cli/drivers/drivers_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tallowmere::drivers {
namespace {

// fit_mape is a fraction: fit_line multiplies it by 100 and keeps two decimals, so 0.012345 reads
// "1.23%".
IdentityCandidate quotient() {
  IdentityCandidate id;
  id.metric = "cpc";
  id.left = "spend";
  id.right = "clicks";
  id.left_index = 0;
  id.right_index = 1;
  id.fit_mape = 0.012345;
  id.fit_rows = 42;
  id.op = IdentityOp::Divide;
  return id;
}

ChangeSplit sample_split() {
  ChangeSplit s;
  s.metric_base = 200.0;
  s.metric_new = 187.5;
  s.change_pct = -6.25;
  s.left_base = 1234567.891;
  s.left_new = -0.5;
  s.right_base = 10.0;
  s.right_new = 12.0;
  s.contrib_left_pct = -0.04;
  s.contrib_right_pct = 7.25;
  s.modeled_pct = -5.4;
  s.residual_pct = -0.85;
  s.residual_amount = -12345.678;
  s.explained_share_pct = 86.4;
  s.weighted = WeightedTerm::Right;
  return s;
}

// A split that left out no row.
const std::vector<LeftOutGroup> kComplete;

// Without input_new the markdown has no "Input new" line and the JSON report writes input_new as
// null.
options::AnalyzeDriversArgs one_file_args() {
  options::AnalyzeDriversArgs a;
  a.input = "data/ads.csv";
  a.metric = "cpc";
  return a;
}

// Two signals add the "Residual segments" block after the closure check; an empty left-out list
// adds no section.
TEST(DriversReport, SummaryLines) {
  ResidualSummary residual{-0.85,
                           -12345.678,
                           {{"region = West", "categorical", 5000.0, "mean residual -2,500.00 (4 rows)"},
                            {"a=b", "numeric", 0.5, "higher values correlate with residual (corr=+0.50)"}}};
  // The residual amount is signed and grouped by ",": -12345.678 reads -12,345.68; the expected
  // lines also show the signal named a=b printed as "a = b".
  std::vector<std::string> want = {
      "cpc change: -6.2%",  // -6.25 is exactly halfway: the even digit stays
      "",
      "Window: 2024-02-01..2024-02-29 vs 2024-01-01..2024-01-31",
      "",
      "Inferred identity",
      "- cpc \u2248 spend / clicks",
      "- fit MAPE: 1.23% across 42 rows",
      "",
      "Driver contributions",
      "- spend: -0.0%",
      "- clicks: +7.2%",
      "",
      "Closure check",
      "- explained: -5.4% (86.4%)",
      "- residual: -0.8% (-12,345.68)",
      "",
      "Residual segments",
      "- region = West: mean residual -2,500.00 (4 rows)",
      "- a = b: higher values correlate with residual (corr=+0.50)",
  };
  EXPECT_EQ(drivers_summary_lines(quotient(), sample_split(), kComplete, residual,
                                  "2024-02-01..2024-02-29 vs 2024-01-01..2024-01-31"),
            want);
}

// Indexes follow the fixed layout of the block: 9 is the left contribution, 13 the explained line,
// 14 the residual line, so a block without left-out rows or signals has 15 lines (0 to 14).
TEST(DriversReport, SharesPrintEveryDigitAndZeroChangeReadsZero) {
  ChangeSplit s = sample_split();
  ResidualSummary none{0.0, 0.0, {}};
  s.explained_share_pct = 100.0;
  EXPECT_EQ(drivers_summary_lines(quotient(), s, kComplete, none, "w")[13], "- explained: -5.4% (100%)");
  s.explained_share_pct = 87.53246753246754;
  EXPECT_EQ(drivers_summary_lines(quotient(), s, kComplete, none, "w")[13],
            "- explained: -5.4% (87.53246753246754%)");
  // 200 / 3 prints the 16 digits that read back to the same double, not a rounded share.
  s.explained_share_pct = 200.0 / 3.0;
  EXPECT_EQ(drivers_summary_lines(quotient(), s, kComplete, none, "w")[13],
            "- explained: -5.4% (66.66666666666667%)");
  s.modeled_pct = 0.0;
  s.explained_share_pct = 0.0;
  auto lines = drivers_summary_lines(quotient(), s, kComplete, none, "w");
  EXPECT_EQ(lines[13], "- explained: +0.0% (0%)");
  EXPECT_EQ(lines.size(), 15u);  // no residual segments without signals
  // Nothing modeled against a change that fell: 0 / -6.25 is a negative zero, which reads 0, as
  // does a share or a residual of negative zero.
  s.explained_share_pct = -0.0;
  // Each negative zero must print "+0.0%" or "0%", never a minus sign on a zero.
  s.contrib_left_pct = -0.0;
  s.residual_pct = -0.0;
  lines = drivers_summary_lines(quotient(), s, kComplete, none, "w");
  EXPECT_EQ(lines[9], "- spend: +0.0%");
  EXPECT_EQ(lines[13], "- explained: +0.0% (0%)");
  // Only the percentage changed: the residual amount still comes from the sample split.
  EXPECT_EQ(lines[14], "- residual: +0.0% (-12,345.68)");
}

// The table says which term is the weighted mean and what weighs it.
TEST(DriversReport, TableNamesTheWeightedTerm) {
  // One identity is reused and only its op changes per case, so each case varies the op and the
  // weighted term alone.
  IdentityCandidate product = quotient();
  product.op = IdentityOp::Multiply;
  product.metric = "clinton_n";
  product.left = "samplesize";
  product.right = "clinton_share";
  struct Case {
    IdentityOp op;
    WeightedTerm weighted;
    const char* left_cell;
    const char* right_cell;
  };
  // Per driver_cell: a product names the other term as weight, a divisor names left / right, and a
  // weighted numerator of a quotient is said to be valued so that the quotient gives the modeled
  // total.
  const Case cases[] = {
      {IdentityOp::Multiply, WeightedTerm::Right, "| samplesize |",
       "| clinton_share (weighted by samplesize) |"},
      {IdentityOp::Multiply, WeightedTerm::Left, "| samplesize (weighted by clinton_share) |",
       "| clinton_share |"},
      {IdentityOp::Divide, WeightedTerm::Right, "| samplesize |",
       "| clinton_share (weighted by samplesize / clinton_share) |"},
      {IdentityOp::Divide, WeightedTerm::Left,
       "| samplesize (valued so that samplesize / clinton_share gives the modeled total) |",
       "| clinton_share |"},
  };
  for (const Case& c : cases) {
    product.op = c.op;
    ChangeSplit s = sample_split();
    s.weighted = c.weighted;
    ResidualSummary none{0.0, 0.0, {}};
    const std::string md =
        base::text_of(write_drivers_markdown, one_file_args(), product, none, "W", s, kComplete, "out/r.md");
    // Starting the search at "\n" anchors the cell at the start of a row, and the base values
    // (1234567.891 left, 10 right) tie each cell to its own row.
    EXPECT_NE(md.find(std::string("\n") + c.left_cell + " 1_234_567.8910 |"), std::string::npos) << md;
    EXPECT_NE(md.find(std::string("\n") + c.right_cell + " 10.0000 |"), std::string::npos) << md;
  }
}

// A term that moved never reads as unchanged: its row keeps 4 decimals, or takes as many more as
// it needs to tell its base from its new value.
TEST(DriversReport, TermValuesThatDifferReadDifferently) {
  struct Case {
    double base_value;
    double new_value;
    const char* row;
  };
  // A NaN side stops term_decimals at 4, so 0.00001 on the other side reads 0.0000 next to "n/a".
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Worked decimals: 0.000201 and 0.0002034 both read 0.0002 at 4 and 0.00020 at 5, and part at 6
  // as 0.000201 and 0.000203; equal values keep 4; 1 and the next double need 16; 1e-20 and 2e-20
  // need 20.
  const Case cases[] = {
      {0.000201, 0.0002034, "| 0.000201 | 0.000203 |"},
      {0.0002, 0.0002, "| 0.0002 | 0.0002 |"},
      {1234567.891, -0.5, "| 1_234_567.8910 | -0.5000 |"},
      {1234567.89101, 1234567.89104, "| 1_234_567.89101 | 1_234_567.89104 |"},
      {1.0, std::nextafter(1.0, 2.0), "| 1.0000000000000000 | 1.0000000000000002 |"},
      {1e-20, 2e-20, "| 0.00000000000000000001 | 0.00000000000000000002 |"},
      {nan, 0.00001, "| n/a | 0.0000 |"},
  };
  for (const Case& c : cases) {
    ChangeSplit s = sample_split();
    s.left_base = c.base_value;
    s.left_new = c.new_value;
    ResidualSummary none{0.0, 0.0, {}};
    const std::string md = base::text_of(write_drivers_markdown, one_file_args(), quotient(), none, "W", s,
                                         kComplete, "out/r.md");
    // Each row must end with the left contribution, -0.04 printed as -0.0%.
    EXPECT_NE(md.find(std::string("\n| spend ") + c.row + " -0.0% |\n"), std::string::npos) << md;
  }
}

// With an ".html" report path the artifacts list that path as given and its JSON sibling
// "out/r.json".
TEST(DriversReport, MarkdownOneFileWithoutSignals) {
  ResidualSummary none{-0.85, -12345.678, {}};
  std::string md = base::text_of(write_drivers_markdown, one_file_args(), quotient(), none, "W",
                                 sample_split(), kComplete, "out/r.html");
  // The window label is a code span, and the residual line alone ends with a period; no left-out
  // or signal section appears since both are empty.
  EXPECT_EQ(md,
            "# Driver Decomposition\n\n"
            "- Input: data/ads.csv\n"
            "## cpc change: -6.2%\n\n"
            "Window: `W`\n\n"
            "## Inferred identity\n\n"
            "- `cpc \u2248 spend / clicks`\n"
            "- fit MAPE: 1.23% across 42 rows\n\n"
            "## Driver contributions\n\n"
            "| Driver | Base | New | Contribution % |\n"
            "|---|---:|---:|---:|\n"
            "| spend | 1_234_567.8910 | -0.5000 | -0.0% |\n"
            "| clicks (weighted by spend / clicks) | 10.0000 | 12.0000 | +7.2% |\n"
            "\n## Closure check\n\n"
            "- explained: -5.4% (86.4%)\n"
            "- residual: -0.8% (-12,345.68).\n"
            "\n## Artifacts written\n\n"
            "- out/r.html\n"
            "- out/r.json\n");
}

// An upper-case ".JSON" path is kept as the JSON entry and the markdown entry becomes "out/r.md".
TEST(DriversReport, MarkdownTwoFilesWithSignals) {
  options::AnalyzeDriversArgs a = one_file_args();
  a.input_new = "data/ads_new.csv";
  ResidualSummary residual{
      1.0, 20000.0, {{"channel = web", "categorical", 3000.0, "mean residual +1,500.00 (4 rows)"}}};
  std::string md =
      base::text_of(write_drivers_markdown, a, quotient(), residual, "base=data/ads.csv new=data/ads_new.csv",
                    sample_split(), kComplete, "out/r.JSON");
  // The second input line comes directly after the first, before the metric heading.
  EXPECT_NE(md.find("- Input: data/ads.csv\n- Input new: data/ads_new.csv\n## cpc change"), std::string::npos)
      << md;
  EXPECT_NE(
      md.find(
          ").\n\n## Residual segments\n\n- channel = web: mean residual +1,500.00 (4 rows)\n\n## Artifacts"),
      std::string::npos)
      << md;
  EXPECT_TRUE(md.ends_with("## Artifacts written\n\n- out/r.md\n- out/r.JSON\n")) << md;
}

// Infinity in a term and NaN in a signal score both become null, and keys are sorted at every
// level; modeled_pct and explained_share_pct do not appear.
TEST(DriversReport, Json) {
  ResidualSummary residual{-0.85,
                           -12345.678,
                           {{"region = West", "categorical", 5000.0, "d1"},
                            {"x", "numeric", std::numeric_limits<double>::quiet_NaN(), "d2"}}};
  ChangeSplit s = sample_split();
  s.right_new = std::numeric_limits<double>::infinity();
  std::string json =
      base::text_of(write_drivers_json, one_file_args(), quotient(), residual, "W", s, kComplete);
  EXPECT_EQ(json,
            "{\n"
            "  \"drivers\": [\n"
            "    {\n"
            "      \"base\": 1234567.891,\n"
            "      \"contrib_pct\": -0.04,\n"
            "      \"name\": \"spend\",\n"
            "      \"new\": -0.5\n"
            "    },\n"
            "    {\n"
            "      \"base\": 10.0,\n"
            "      \"contrib_pct\": 7.25,\n"
            "      \"name\": \"clicks\",\n"
            "      \"new\": null\n"
            "    }\n"
            "  ],\n"
            "  \"identity\": {\n"
            "    \"expression\": \"cpc \u2248 spend / clicks\",\n"
            "    \"fit_mape\": 0.012345,\n"
            "    \"fit_rows\": 42,\n"
            "    \"left\": \"spend\",\n"
            "    \"op\": \"divide\",\n"
            "    \"right\": \"clicks\"\n"
            "  },\n"
            "  \"input\": \"data/ads.csv\",\n"
            "  \"input_new\": null,\n"
            "  \"metric\": \"cpc\",\n"
            "  \"metric_base\": 200.0,\n"
            "  \"metric_change_pct\": -6.25,\n"
            "  \"metric_new\": 187.5,\n"
            "  \"residual\": {\n"
            "    \"residual_amount\": -12345.678,\n"
            "    \"residual_pct\": -0.85,\n"
            "    \"signals\": [\n"
            "      {\n"
            "        \"detail\": \"d1\",\n"
            "        \"name\": \"region = West\",\n"
            "        \"score\": 5000.0,\n"
            "        \"signal_type\": \"categorical\"\n"
            "      },\n"
            "      {\n"
            "        \"detail\": \"d2\",\n"
            "        \"name\": \"x\",\n"
            "        \"score\": null,\n"
            "        \"signal_type\": \"numeric\"\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"window\": \"W\"\n"
            "}");
  // A set input_new is written as a string, and a summary without signals still writes an empty
  // signals array.
  options::AnalyzeDriversArgs two = one_file_args();
  two.input_new = "data/ads_new.csv";
  ResidualSummary none{0.0, 0.0, {}};
  std::string j2 = base::text_of(write_drivers_json, two, quotient(), none, "W", sample_split(), kComplete);
  EXPECT_NE(j2.find("\"input_new\": \"data/ads_new.csv\""), std::string::npos);
  EXPECT_NE(j2.find("\"signals\": []"), std::string::npos);
}

}  // namespace
}  // namespace tallowmere::drivers
