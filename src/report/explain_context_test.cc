/*
 * Checks the pure text helpers of the explain step against exact expected strings, mostly as
 * tables of cases whose loops stream the case name so a failing row names itself. The cases cover
 * factor labels, column keys and display names, choosing and parsing attribution columns, the
 * stable NaN-last sort, the six-line model context and the drawdown answer. summary_with builds
 * one model of fixed size whose numbers shrink as 1/(i+1), so the caps on ratios and outliers and
 * the rounding all show in one text.
 */
#include "report/explain_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tallowmere::report {
namespace {

// Shorthand for date literals; the parse result is dereferenced directly, so every literal passed
// here is a valid date.
base::Date ymd(std::string_view text) { return *base::parse_ymd(text); }

TEST(DefaultFactorLabel, Table) {
  // 'factor__contrib' loses its suffix and leaves an empty number, 'factor_-1' carries a sign the
  // parser refuses, the twenty-digit number is not 1 to 5, and 'Factor_1' and bare '1' lack the
  // exact lower-case prefix, so each gets the Latent label.
  const std::pair<std::string, std::string> cases[] = {
      {"factor_1", "Primary Shared Move"},
      {"  factor_1_contrib \t", "Primary Shared Move"},
      {"factor_+1", "Primary Shared Move"},
      {"factor_2_contrib", "Secondary Shared Move"},
      {"factor_03", "Cross-Asset Spread"},
      {"factor_4", "Higher-Order Pattern"},
      {"factor_5_contrib", "Higher-Order Pattern"},
      {"factor_0", "Latent Statistical Factor"},
      {"factor_6", "Latent Statistical Factor"},
      {"factor_-1", "Latent Statistical Factor"},
      {"factor_", "Latent Statistical Factor"},
      {"factor__contrib", "Latent Statistical Factor"},
      {"factor_99999999999999999999", "Latent Statistical Factor"},
      {"Factor_1", "Latent Statistical Factor"},
      {"momentum", "Latent Statistical Factor"},
      {"1", "Latent Statistical Factor"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(default_factor_label(name), label) << name;
}

TEST(NormalizeFactorContribColumn, Table) {
  // Names are trimmed first (' 4 ' becomes '4'); a name without the exact 'factor_' prefix, even
  // 'Factor_2', is wrapped whole, and bare 'factor_' only gains the suffix.
  const std::pair<std::string, std::string> cases[] = {
      {"factor_4_contrib", "factor_4_contrib"}, {" 4 ", "factor_4_contrib"},
      {"factor_2", "factor_2_contrib"},         {"factor_", "factor__contrib"},
      {"momentum", "factor_momentum_contrib"},  {"Factor_2", "factor_Factor_2_contrib"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(normalize_factor_contrib_column(name), key) << name;
}

// The map is searched by the normalized key, so '1' finds the 'factor_1_contrib' entry; a key
// absent from the map falls back to the default label of the name.
TEST(FactorDisplayName, LabelFromTheMapElseTheDefault) {
  const FactorLabels labels = {{"factor_1_contrib", "Market"}};
  EXPECT_EQ(factor_display_name("factor_1_contrib", labels), "factor_1_contrib (Market)");
  EXPECT_EQ(factor_display_name("1", labels), "factor_1_contrib (Market)");
  EXPECT_EQ(factor_display_name("factor_3_contrib", labels), "factor_3_contrib (Cross-Asset Spread)");
}

// Matching is exact, with no trimming and no case folding; 'total_factor_contrib' fails because it
// does not start with 'factor_'. Focus keys are compared as given, so a focus key such as '1'
// matches no column.
TEST(SelectFactorContribColumn, NameAndFocus) {
  using Selected = std::optional<std::pair<size_t, std::string>>;
  EXPECT_EQ(select_factor_contrib_column(2, "factor_2_contrib", {}), (Selected{{2, "factor_2_contrib"}}));
  EXPECT_EQ(select_factor_contrib_column(0, "total_factor_contrib", {}), std::nullopt);
  EXPECT_EQ(select_factor_contrib_column(0, "date", {}), std::nullopt);
  EXPECT_EQ(select_factor_contrib_column(0, " factor_1_contrib", {}), std::nullopt);  // untrimmed
  EXPECT_EQ(select_factor_contrib_column(0, "factor_1_Contrib", {}), std::nullopt);
  const std::vector<std::string> focus = {"factor_1_contrib", "factor_3_contrib"};
  EXPECT_EQ(select_factor_contrib_column(1, "factor_1_contrib", focus), (Selected{{1, "factor_1_contrib"}}));
  EXPECT_EQ(select_factor_contrib_column(2, "factor_2_contrib", focus), std::nullopt);
}

TEST(ParseContributionCells, UnreadableOrMissingCellsCountAsZero) {
  // Cells are read as written: ' -0.5' with its leading space, the empty cell and 'n/a' count as
  // 0, '1e-3' reads as 0.001, and index 9 lies past the seven cells, so 'missing' is 0 too.
  const std::vector<std::string_view> record = {"2024-01-02", "-0.0125", " -0.5", "", "n/a", "1e-3", "NaN"};
  const std::vector<std::pair<size_t, std::string>> columns = {{1, "a"}, {2, "b"}, {3, "c"},
                                                               {4, "d"}, {5, "e"}, {9, "missing"}};
  const std::vector<NamedValue> expected = {{"a", -0.0125}, {"b", 0.0},   {"c", 0.0},
                                            {"d", 0.0},     {"e", 0.001}, {"missing", 0.0}};
  EXPECT_EQ(parse_contribution_cells(record, columns), expected);
  // 'NaN' parses to a NaN, not 0; it is checked with isnan because a NaN never compares equal and
  // would fail the vector comparison.
  EXPECT_TRUE(std::isnan(parse_contribution_cells(record, {{6, "nan"}}).at(0).second));
}

TEST(SortNamedValues, StableAscendingWithNaNLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<NamedValue> values = {{"a", 2.0}, {"b", nan}, {"c", -1.0}, {"d", 2.0}, {"e", -1.0}};
  sort_named_values(values);
  std::vector<std::string> order;
  for (const auto& v : values) order.push_back(v.first);
  // Ties keep input order: c before e at -1, a before d at 2, and b's NaN goes last.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "e", "a", "d", "b"}));

  // Longer lists (past any small-list shortcut) keep the same stable order.
  std::vector<NamedValue> many;
  // Values cycle 0, 1, 2, so the zeros lead from n0 then n3, and the last of the twos, n38, ends
  // the list.
  for (int i = 0; i < 40; ++i) many.emplace_back("n" + std::to_string(i), static_cast<double>(i % 3));
  sort_named_values(many);
  EXPECT_EQ(many.front().first, "n0");
  EXPECT_EQ(many[1].first, "n3");
  EXPECT_EQ(many.back().first, "n38");
}

// k is 3 with four tickers and two dates; ratio i is 0.5/(i+1), and outlier i falls i days after
// the first date with residual 0.0123456/(i+1), negative for even i, and its absolute value
// alongside.
factor_io::ArtifactSummary summary_with(size_t ratios, size_t outliers) {
  factor_io::ArtifactSummary summary;
  summary.model.k = 3;
  summary.model.tickers = {"AAA", "BBB", "CCC", "DDD"};
  summary.model.dates = {ymd("2024-01-02"), ymd("2024-01-03")};
  for (size_t i = 0; i < ratios; ++i)
    summary.model.explained_variance_ratio.push_back(0.5 / static_cast<double>(i + 1));
  for (size_t i = 0; i < outliers; ++i) {
    double residual = (i % 2 == 0 ? -1.0 : 1.0) * 0.0123456 / static_cast<double>(i + 1);
    summary.top_outliers.push_back(
        {ymd("2024-01-02").add_days(static_cast<int64_t>(i)), residual, std::fabs(residual)});
  }
  return summary;
}

TEST(BuildFactorArtifactContext, WithoutWorstDay) {
  // With nothing to list each key is still written with an empty value, no focus reads 'all', no
  // worst day reads 'unknown', and there is no final line feed.
  EXPECT_EQ(build_factor_artifact_context(summary_with(0, 0), "art", {}, std::nullopt, {}),
            "k=3 | assets=4 | observations=2\n"
            "explained_variance=\n"
            "outliers=\n"
            "focus_factors=all\n"
            "artifacts_dir=art\n"
            "worst_day_total_factor_contrib=unknown");
}

// Eight ratios are cut to five and twelve outliers to ten; 0.0123456 rounds to -0.01235 at five
// decimals and the contribution 0.0000016 to 0.000002 at six.
TEST(BuildFactorArtifactContext, FirstFiveRatiosTenOutliersAndTheWorstDay) {
  const FactorLabels labels = {{"factor_1_contrib", "Market"}};
  WorstAttributionDay day{
      " 2024-01-03", {{"factor_2_contrib", -0.25}, {"factor_1_contrib", 0.0000016}}, -0.25};
  const std::string context =
      build_factor_artifact_context(summary_with(8, 12), "out/art", {"1", "factor_2"}, day, labels);
  EXPECT_EQ(context,
            "k=3 | assets=4 | observations=2\n"
            "explained_variance=factor_1: 0.5000, factor_2: 0.2500, factor_3: 0.1667, factor_4: "
            "0.1250, factor_5: 0.1000\n"
            "outliers=2024-01-02 residual -0.01235; 2024-01-03 residual 0.00617; 2024-01-04 residual "
            "-0.00412; 2024-01-05 residual 0.00309; 2024-01-06 residual -0.00247; 2024-01-07 residual "
            "0.00206; 2024-01-08 residual -0.00176; 2024-01-09 residual 0.00154; 2024-01-10 residual "
            "-0.00137; 2024-01-11 residual 0.00123\n"
            "focus_factors=1,factor_2\n"
            "artifacts_dir=out/art\n"
            "worst_day_total_factor_contrib: date= 2024-01-03 value=-0.250000 breakdown: "
            "factor_2_contrib (Secondary Shared Move)=-0.250000, factor_1_contrib (Market)=0.000002");

  // With no contributions the breakdown is empty, so the text ends in 'breakdown: ' with its
  // trailing space.
  day.contributions.clear();
  EXPECT_TRUE(
      build_factor_artifact_context(summary_with(1, 1), "a", {}, day, labels)
          .ends_with("\nworst_day_total_factor_contrib: date= 2024-01-03 value=-0.250000 breakdown: "));
}

TEST(AnswerDrawdownQuestion, TriggerWords) {
  const WorstAttributionDay day{"2024-01-03", {{"factor_1_contrib", -0.5}}, -0.4};
  // Matching is a plain substring of the lower-cased question: 'dropout' and 'raindrop' trigger on
  // 'drop', while 'draw down' with a space matches nothing.
  const std::pair<std::string, bool> cases[] = {
      {"what drove the drawdown?", true},
      {"Why did we DROP?", true},
      {"why was the portfolio dropped", true},
      {"dropout risk", true},
      {"raindrop", true},
      {"what moved returns?", false},
      {"draw down", false},
  };
  for (const auto& [question, answered] : cases) {
    EXPECT_EQ(answer_drawdown_question(question, day, {}, DateSpacing::Daily).has_value(), answered)
        << question;
  }
  // A trigger word alone is not enough: without a worst day the result is empty and the caller
  // asks a model.
  EXPECT_EQ(answer_drawdown_question("drawdown", std::nullopt, {}, DateSpacing::Daily), std::nullopt);
  // The literal is split so the hex escape cannot take the following C as another hex digit; the
  // non-ASCII lead bytes do not stop 'DRAWDOWN' matching after lowering.
  EXPECT_TRUE(answer_drawdown_question("\xC3\x89"
                                       "CART DRAWDOWN",
                                       day, {}, DateSpacing::Daily)
                  .has_value());
}

TEST(AnswerDrawdownQuestion, Texts) {
  const FactorLabels labels = {{"factor_2_contrib", "Size"}};
  struct Case {
    std::string name;
    WorstAttributionDay day;
    std::string answer;
  };
  // Share is primary over total times 100: -0.3 over -0.4 gives 75.0, over -0.25 gives 120.0 as
  // other factors offset part of the primary, 0.1 over -0.2 gives -50.0, and a zero total gives
  // 0.0; only three contributions after the primary are listed.
  const Case cases[] = {
      {"no contributions",
       {"2024-01-03", {}, -0.4},
       "Unable to isolate factor drivers from attribution.csv."},
      {"one contribution",
       {"2024-01-03", {{"factor_1_contrib", -0.3}}, -0.4},
       "Largest modeled drawdown day is 2024-01-03 with total factor contribution -0.400000 (in standard "
       "deviations of each ticker's daily return, not a percentage). "
       "Primary driver is factor_1_contrib (Primary Shared Move) at -0.300000 (75.0% of total). "
       "Other selected factor contributions: none."},
      {"at most three others",
       {"d",
        {{"factor_1_contrib", -0.3},
         {"factor_2_contrib", -0.1},
         {"factor_3_contrib", 0.0},
         {"factor_4_contrib", 0.05},
         {"factor_5_contrib", 0.1}},
        -0.25},
       "Largest modeled drawdown day is d with total factor contribution -0.250000 (in standard "
       "deviations of each ticker's daily return, not a percentage). Primary driver "
       "is factor_1_contrib (Primary Shared Move) at -0.300000 (120.0% of total). Other selected "
       "factor contributions: factor_2_contrib (Size)=-0.100000, factor_3_contrib (Cross-Asset "
       "Spread)=0.000000, factor_4_contrib (Higher-Order Pattern)=0.050000."},
      {"zero total guards the share",
       {"d", {{"factor_1_contrib", -0.2}, {"factor_2_contrib", 0.2}}, 0.0},
       "Largest modeled drawdown day is d with total factor contribution 0.000000 (in standard "
       "deviations of each ticker's daily return, not a percentage). Primary driver "
       "is factor_1_contrib (Primary Shared Move) at -0.200000 (0.0% of total). Other selected "
       "factor contributions: factor_2_contrib (Size)=0.200000."},
      {"positive contributions keep the share's sign",
       {"d", {{"factor_2_contrib", 0.1}}, -0.2},
       "Largest modeled drawdown day is d with total factor contribution -0.200000 (in standard "
       "deviations of each ticker's daily return, not a percentage). Primary driver "
       "is factor_2_contrib (Size) at 0.100000 (-50.0% of total). Other selected factor "
       "contributions: none."},
  };
  for (const auto& c : cases) {
    // Each case lists contributions already ascending, since the answer takes the first as the
    // primary without sorting.
    EXPECT_EQ(answer_drawdown_question("drawdown?", c.day, labels, DateSpacing::Daily), c.answer) << c.name;
  }
}

// The answer names the worst period and the returns its figures are measured in by the spacing of
// the model's dates: a monthly model has no worst day and no daily returns.
TEST(AnswerDrawdownQuestion, WordsFollowTheSpacingOfTheDates) {
  // One day under four spacings: only the period noun and the name of the return change, and
  // value() throws if no answer is built.
  const WorstAttributionDay day{"2008-10-31", {{"factor_1_contrib", -0.3}}, -0.4};
  const std::pair<DateSpacing, std::string> cases[] = {
      {DateSpacing::Daily,
       "drawdown day is 2008-10-31 with total factor contribution -0.400000 (in standard "
       "deviations of each ticker's daily return, not"},
      {DateSpacing::Weekly,
       "drawdown week is 2008-10-31 with total factor contribution -0.400000 (in standard "
       "deviations of each ticker's weekly return, not"},
      {DateSpacing::Monthly,
       "drawdown month is 2008-10-31 with total factor contribution -0.400000 (in standard "
       "deviations of each ticker's monthly return, not"},
      {DateSpacing::Other,
       "drawdown period is 2008-10-31 with total factor contribution -0.400000 (in standard "
       "deviations of each ticker's return per period, not"},
  };
  for (const auto& [spacing, words] : cases) {
    const std::string answer = answer_drawdown_question("drawdown?", day, {}, spacing).value();
    EXPECT_NE(answer.find("Largest modeled " + words), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace tallowmere::report
