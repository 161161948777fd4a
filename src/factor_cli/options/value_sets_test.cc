/*
 * Tests that every closed value set maps each name to the member at the same position and back,
 * that name matching is exact, that the investigation modes also take their "-" alias without
 * listing it, and that percentile lists and display names come out as written.
 */
#include "factor_cli/options/value_sets.h"

#include <gtest/gtest.h>

namespace tallowmere::options {
namespace {

// For each index i, the i-th name must parse to the member whose numeric value is i and print back
// unchanged, so a name table that is out of step with its enum's declaration order fails here.
template <class E>
void expect_names_round_trip(size_t count) {
  ASSERT_EQ(value_names<E>().size(), count);
  for (size_t i = 0; i < count; ++i) {
    std::string_view n = value_names<E>()[i];
    std::optional<E> v = from_name<E>(n);
    ASSERT_TRUE(v.has_value()) << n;
    EXPECT_EQ(static_cast<size_t>(*v), i) << n;
    EXPECT_EQ(name(*v), n);
  }
}

// The expected counts must change whenever a member is added to a set.
TEST(ValueSets, NamesRoundTripAndMatchExactly) {
  expect_names_round_trip<LlmBackend>(2);
  expect_names_round_trip<TimeGrain>(4);
  expect_names_round_trip<PeriodKind>(3);
  expect_names_round_trip<PostgresSslMode>(3);
  expect_names_round_trip<MetricAggregation>(3);
  expect_names_round_trip<Percentile>(2);
  expect_names_round_trip<InvestigateMode>(4);
  expect_names_round_trip<PlannerKind>(2);
  expect_names_round_trip<DriverPreset>(4);
  expect_names_round_trip<AutoDriverMode>(2);
  expect_names_round_trip<DriverContribView>(3);
  expect_names_round_trip<SampleMode>(2);
  expect_names_round_trip<ProfileFormat>(2);
  expect_names_round_trip<AnalyzeOutputFormat>(4);
  expect_names_round_trip<CompareOutputFormat>(4);
  expect_names_round_trip<SuggestOutputFormat>(3);
  expect_names_round_trip<OutputFormat>(3);
  EXPECT_EQ(name(CompareOutputFormat::Html), "html");
  EXPECT_EQ(name(AnalyzeOutputFormat::Html), "html");
  // Only the analyze and compare output sets have "html"; the plain output set rejects it.
  EXPECT_EQ(from_name<OutputFormat>("html"), std::nullopt);
  EXPECT_EQ(from_name<CompareOutputFormat>("html"), CompareOutputFormat::Html);
  // A leading space, a different case and a prefix all fail: there is no trimming, case folding or
  // partial match.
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
  // Aliases are accepted by the parser but never appear among the listed names.
  for (std::string_view n : value_names<InvestigateMode>()) EXPECT_EQ(n.find('-'), std::string_view::npos);
}

TEST(ValueSets, PercentileListKeepsOrderAndRepeats) {
  // Order and repeats are kept, and an empty list gives an empty list.
  EXPECT_EQ(as_str(std::vector<Percentile>{Percentile::P90, Percentile::P50, Percentile::P90}),
            (std::vector<std::string>{"p90", "p50", "p90"}));
  EXPECT_TRUE(as_str(std::vector<Percentile>{}).empty());
}

TEST(ValueSets, DisplayNamesLowerToNames) {
  EXPECT_EQ(display_name(MetricAggregation::Median), "Median");
  EXPECT_EQ(display_name(TimeGrain::Month), "Month");
  EXPECT_EQ(display_name(PeriodKind::Last), "Last");
  EXPECT_EQ(display_name(DriverContribView::Both), "Both");
}

}  // namespace
}  // namespace tallowmere::options
