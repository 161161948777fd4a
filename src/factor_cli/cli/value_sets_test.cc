/*
 * Checks the CLI's value-set name tables: each listed name of a set parses back to a value whose
 * name is that same string, and parsing matches exactly. Sets differ in what they accept,
 * investigate mode takes a dash alias that it never lists, percentile lists convert in order with
 * repeats kept, and display names come out capitalized.
 */
#include "factor_cli/cli/value_sets.h"

#include <gtest/gtest.h>

namespace tallowmere::cli {
namespace {

TEST(ValueSets, NamesRoundTripAndMatchExactly) {
  for (std::string_view n : value_names<AnalyzeOutputFormat>()) {
    auto v = from_name<AnalyzeOutputFormat>(n);
    ASSERT_TRUE(v.has_value()) << n;
    EXPECT_EQ(name(*v), n);
  }
  // "html" parses as a compare output format but not as a plain output format.
  EXPECT_EQ(from_name<OutputFormat>("html"), std::nullopt);
  EXPECT_EQ(from_name<CompareOutputFormat>("html"), CompareOutputFormat::Html);
  // A leading space, a different case or a prefix each fail to parse.
  EXPECT_EQ(from_name<MetricAggregation>(" sum"), std::nullopt);
  EXPECT_EQ(from_name<MetricAggregation>("Sum"), std::nullopt);
  EXPECT_EQ(from_name<MetricAggregation>("su"), std::nullopt);
  EXPECT_EQ(from_name<AutoDriverMode>("numeric-corr"), AutoDriverMode::NumericCorr);
}

TEST(ValueSets, InvestigateModeAcceptsDashAliasButListsUnderscoreNames) {
  EXPECT_EQ(from_name<InvestigateMode>("compare-snapshots"), InvestigateMode::CompareSnapshots);
  EXPECT_EQ(from_name<InvestigateMode>("compare_snapshots"), InvestigateMode::CompareSnapshots);
  EXPECT_EQ(from_name<InvestigateMode>("Change_Drivers"), std::nullopt);
  EXPECT_EQ(name(InvestigateMode::RecommendNext), "recommend_next");
  // The dash spelling is accepted on input only; no listed name contains a dash.
  for (std::string_view n : value_names<InvestigateMode>()) EXPECT_EQ(n.find('-'), std::string_view::npos);
}

TEST(ValueSets, PercentileListKeepsOrderAndRepeats) {
  EXPECT_EQ(as_str(std::vector<Percentile>{Percentile::P90, Percentile::P50, Percentile::P90}),
            (std::vector<std::string>{"p90", "p50", "p90"}));
  // An empty percentile list converts to an empty list of strings.
  EXPECT_TRUE(as_str(std::vector<Percentile>{}).empty());
}

TEST(ValueSets, DisplayNamesLowerToNames) {
  EXPECT_EQ(display_name(MetricAggregation::Median), "Median");
  EXPECT_EQ(display_name(TimeGrain::Month), "Month");
  EXPECT_EQ(display_name(PeriodKind::Last), "Last");
  EXPECT_EQ(display_name(DriverContribView::Both), "Both");
}

}  // namespace
}  // namespace tallowmere::cli
