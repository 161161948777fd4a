/*
 * Checks markdown_report and format_ratio by building ArtifactSummary values with the summary
 * helper and matching whole lines of the rendered text. Each test runs a table of cases, so one
 * threshold or layout rule is pinned from both sides. The tests cover the warnings, the
 * explained-variance sentence, the advice, the outlier and model lines, the ratio layout, and that
 * no ticker text reaches the report.
 */
#include "report/markdown_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tallowmere::report {
namespace {

using factor_core::OutlierDay;
using factor_io::ArtifactSummary;

// Consecutive calendar days counted from 2024-03-01, so day(1) is 2024-03-02. The call to value()
// assumes that from_ymd accepts this fixed date.
base::Date day(int offset) { return base::Date::from_ymd(2024, 3, 1).value().add_days(offset); }

// Tickers are named T0, T1 and so on, and there are always 30 dates, so every report says
// "Observations: 30". Outlier i gets date day(i) and abs_residual equal to fabs(residual).
ArtifactSummary summary(size_t tickers, size_t k, std::vector<double> ratios, std::vector<double> residuals) {
  ArtifactSummary s;
  for (size_t j = 0; j < tickers; ++j) s.model.tickers.push_back("T" + std::to_string(j));
  s.model.k = k;
  s.model.explained_variance_ratio = std::move(ratios);
  for (int d = 0; d < 30; ++d) s.model.dates.push_back(day(d));
  int d = 0;
  for (double r : residuals) s.top_outliers.push_back(OutlierDay{day(d++), r, std::fabs(r)});
  return s;
}

// The line must have a newline on both sides, so a prefix or substring of a longer line never
// matches. The report's first line has no newline before it and cannot be found this way, so the
// title is checked with substr instead.
bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

// The split literals join into exactly the warning text the report writes, because has_line needs
// the whole line.
const std::string kDegenerate =
    "- Warning: factors `k` is equal to or greater than number of assets, so PCA can nearly fully "
    "reconstruct "
    "returns.";
const std::string kNearZero =
    "- Warning: most residual outliers are near zero; try fewer factors (e.g., `--k 1` or `--k 2`) for "
    "useful "
    "residual diagnostics.";

// near_zero_warning is near >= size * 8 / 10 in integer arithmetic. With 15 days the bar is 12, so
// 11 near-zero days give no warning and 12 do. With 5 days the bar is 4. With 0 or 1 day the bar
// is 0, so the warning always shows. With 2 days the bar is 1.
TEST(MarkdownReport, Warnings) {
  std::vector<double> fifteen(15, 0.5);
  auto with_near = [&](size_t near) {
    std::vector<double> r = fifteen;
    // Odd positions get exactly 1e-6, which still counts because the test is <=. Even positions
    // get -1e-7, whose absolute value is below the bound.
    for (size_t i = 0; i < near; ++i) r[i] = i % 2 ? 1e-6 : -1e-7;
    return r;
  };
  struct Case {
    const char* name;
    ArtifactSummary s;
    bool degenerate, near_zero;
  };
  const Case cases[] = {
      {"k equals assets", summary(3, 3, {0.5, 0.3, 0.2}, fifteen), true, false},
      {"k above assets", summary(3, 4, {0.5, 0.3, 0.2}, fifteen), true, false},
      {"k one below assets", summary(3, 2, {0.5, 0.3}, fifteen), false, false},
      {"11 of 15 near zero", summary(5, 2, {0.5, 0.3}, with_near(11)), false, false},
      {"12 of 15 near zero", summary(5, 2, {0.5, 0.3}, with_near(12)), false, true},
      {"NaN is not near zero",
       summary(5, 2, {0.5, 0.3}, {1e-7, 1e-7, 1e-7, std::numeric_limits<double>::quiet_NaN(), 1.0}), false,
       false},
      {"four of five near zero", summary(5, 2, {0.5, 0.3}, {1e-7, 1e-7, 1e-7, 1e-7, 1.0}), false, true},
      {"no outlier days", summary(5, 2, {0.5, 0.3}, {}), false, true},
      {"one outlier day", summary(5, 2, {0.5, 0.3}, {3.0}), false, true},
      {"two large days", summary(5, 2, {0.5, 0.3}, {3.0, 2.0}), false, false},
  };
  for (const auto& c : cases) {
    const std::string text = markdown_report(c.s);
    EXPECT_EQ(has_line(text, kDegenerate), c.degenerate) << c.name;
    EXPECT_EQ(has_line(text, "- Result: residual-based outliers will be near zero and not informative."),
              c.degenerate)
        << c.name;
    EXPECT_EQ(has_line(text, kNearZero), c.near_zero) << c.name;
  }
}

// The text stops at min(k, ratios.size()) factors and at three at most. So k=4 still ends at "top
// 3", and k=2 with three ratios ends at "top 2". The value 1e-9 becomes 1e-7 percent, which prints
// as 0.0.
TEST(MarkdownReport, Percentages) {
  // Only factors the model fitted are named: no "top 3" share of a model of two factors.
  struct Case {
    size_t k;
    std::vector<double> ratios;
    std::string line;
  };
  const Case cases[] = {
      {1, {0.61234}, "- Factor 1 explains 61.2% of variance."},
      {2, {0.5, 0.25}, "- Factor 1 explains 50.0% of variance; top 2 explain 75.0%."},
      {3,
       {0.5, 0.25, 0.125},
       "- Factor 1 explains 50.0% of variance; top 2 explain 75.0%; top 3 explain 87.5%."},
      {4,
       {0.4, 0.3, 0.2, 0.1},
       "- Factor 1 explains 40.0% of variance; top 2 explain 70.0%; top 3 explain 90.0%."},
      {2, {1e-9, 0.0}, "- Factor 1 explains 0.0% of variance; top 2 explain 0.0%."},
      {2, {0.5, 0.25, 0.125}, "- Factor 1 explains 50.0% of variance; top 2 explain 75.0%."},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(has_line(markdown_report(summary(5, c.k, c.ratios, {1.0})), c.line)) << c.line;
  }
}

// Advice only where it applies to the run: fewer factors where k reaches the number of assets,
// real weights where the run had equal ones; the regression always.
TEST(MarkdownReport, AdviceThatAppliesToTheRun) {
  const std::string fewer = "- Re-run with fewer factors than assets (example: `--k 1` or `--k 2`).";
  const std::string weights = "- Use real portfolio weights/holdings instead of equal weights.";
  struct Case {
    const char* name;
    size_t tickers, k;
    factor_io::WeightsSource source;
    bool fewer, weights;
  };
  const Case cases[] = {
      {"k 3 of 6 assets, --portfolio", 6, 3, factor_io::WeightsSource::Portfolio, false, false},
      {"k 3 of 6 assets, --holdings", 6, 3, factor_io::WeightsSource::Holdings, false, false},
      {"k 3 of 6 assets, equal weights", 6, 3, factor_io::WeightsSource::Equal, false, true},
      {"k 3 of 3 assets, --portfolio", 3, 3, factor_io::WeightsSource::Portfolio, true, false},
      {"k 4 of 3 assets, equal weights", 3, 4, factor_io::WeightsSource::Equal, true, true},
  };
  for (const Case& c : cases) {
    // Six tickers with k=3 is not degenerate, three with k=3 is. The ratios only need to exist,
    // one per factor.
    ArtifactSummary s = summary(c.tickers, c.k, std::vector<double>(c.k, 0.1), {1.0});
    s.weights = c.source;
    const std::string text = markdown_report(s);
    EXPECT_EQ(has_line(text, fewer), c.fewer) << c.name;
    EXPECT_EQ(has_line(text, weights), c.weights) << c.name;
    EXPECT_TRUE(has_line(text, "## How To Make This Useful")) << c.name;
    // The regression advice is written on every run and is always the last line.
    EXPECT_TRUE(text.ends_with("`factors.csv` (for example: MKT/SMB/HML).\n")) << c.name;
  }
}

TEST(MarkdownReport, OutlierLinesAndSummary) {
  // The ratio list ignores k: all three ratios are shown even though k=2. The residual -0.0123454
  // prints at six decimals as -0.012345.
  const std::string text = markdown_report(summary(4, 2, {0.5, 0.25, 0.125}, {-0.0123454, 0.5}));
  EXPECT_TRUE(has_line(text, "- 2024-03-01 residual=-0.012345 abs=0.012345")) << text;
  EXPECT_TRUE(has_line(text, "- 2024-03-02 residual=0.500000 abs=0.500000")) << text;
  EXPECT_TRUE(has_line(text, "- Observations: 30"));
  EXPECT_TRUE(has_line(text, "- Assets: 4"));
  EXPECT_TRUE(has_line(text, "- Factors (k): 2"));
  EXPECT_TRUE(has_line(text, "- Top explained variance ratios: [0.5, 0.25, 0.125]"));
  // "# Tallowmere Report" is 19 characters, plus the newline and the blank line make 21.
  EXPECT_EQ(text.substr(0, 21), "# Tallowmere Report\n\n");
  EXPECT_TRUE(text.ends_with("`factors.csv` (for example: MKT/SMB/HML).\n"));
}

TEST(FormatRatio, Layout) {
  struct Case {
    double value;
    const char* text;
  };
  // Values of 1e-4 and below 1e16 use fixed form, so 0.0001 and 9.99e15 stay fixed, and ".0" is
  // added when there is no point. 5e-5 comes out of to_chars as "5e-05" and 1e16 as "1e+16"; the
  // sign and leading zeros are then removed. 0.1 + 0.2 shows the shortest digits that read back to
  // the same value.
  const Case cases[] = {
      {0.5, "0.5"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {0.0001, "0.0001"},
      {5e-5, "5e-5"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {9.99e15, "9990000000000000.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.25, "-0.25"},
      {-2e-5, "-2e-5"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_ratio(c.value), c.text) << c.text;
}

// Tickers (and the factor labels explain reads) are text from the data; the report writes none
// of it, only counts, ratios, dates and residuals, so markdown in a ticker cannot reach it.
TEST(MarkdownReport, WritesNoTextFromTheTickers) {
  // The hostile copy changes only the ticker names and keeps four of them. So an identical report
  // shows that names never reach the output, and only their count does.
  ArtifactSummary plain = summary(4, 2, {0.5, 0.3}, {0.25, -0.125});
  ArtifactSummary hostile = plain;
  hostile.model.tickers = {"[x](https://e.example)", "![i](https://e.example/p.png)", "a|b\n\n# Heading",
                           "<https://e.example> *em* &amp; `"};
  const std::string text = markdown_report(hostile);
  EXPECT_EQ(text, markdown_report(plain));
  for (const std::string& ticker : hostile.model.tickers) EXPECT_EQ(text.find(ticker), std::string::npos);
}

}  // namespace
}  // namespace tallowmere::report
