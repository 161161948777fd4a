/*
 * Checks the value rules of the segment analysis against worked cases: label parts, label
 * normalisation, blank segments, word tokens and the top-word list, aggregation, percentiles and
 * the value sort. Small helpers feed whole lists through the same path a segment's tallies use, so
 * each case reads as input and expected output. The sort test compares large random lists, bit for
 * bit, with a stable reference sort from the test files.
 */
#include "factor_cli/analysis/segment_values.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "factor_cli/analysis/segment_rows.h"
#include "factor_cli/analysis/test_files.h"

namespace tallowmere::analysis {
namespace {

using options::MetricAggregation;

// The aggregate of a whole list, as a segment's tallies give it: the sum from negative zero in
// list order, and the median of the sorted list.
double aggregate_values(std::span<const double> values, MetricAggregation agg) {
  SlotStats st{.n = values.size()};
  for (double v : values) st.sum += v;
  // Only aggregations that take a median need the sorted copy; an empty list is left to
  // `aggregate_of`.
  if (aggregate_rule(agg).takes_median && !values.empty()) {
    std::vector<double> sorted(values.begin(), values.end());
    sort_values(sorted);
    st.order.at[kMedianStat] = median_sorted(sorted);
  }
  return aggregate_of(st, agg);
}

// The value at fraction q of a whole list, clamped to [0, 1], interpolating linearly between
// neighbours; 0 for an empty list.
double percentile(std::span<const double> values, double q) {
  std::vector<double> sorted(values.begin(), values.end());
  sort_values(sorted);
  return percentile_sorted(sorted, q);
}

// One-column builder whose column counts as a text label only when its name contains "name", so
// the cases choose normalisation by column name.
std::string part(std::string_view cell, std::string_view column, bool normalize) {
  SegmentKeyBuilder builder(
      {GroupColumn{0, std::string(column), column.find("name") != std::string_view::npos}}, normalize);
  std::string_view record[] = {cell};
  return std::string(builder.build(record));
}

TEST(SegmentLabels, Parts) {
  struct Case {
    std::string cell;
    std::string column;
    bool normalize;
    std::string part;
  };
  // "N/A" stays as written, since `missing_is_blank` defaults to false here. With normalisation on
  // a name column, the slash is dropped, giving "na". "(blank)" typed in a cell holds letters, so
  // it is kept as text rather than blanked.
  const Case cases[] = {
      {"  Acme Corp.  ", "supplier_name", true, "acme corp"},
      {"  Acme Corp.  ", "region", true, "Acme Corp."},
      {"  Acme Corp.  ", "supplier_name", false, "Acme Corp."},
      {"   ", "region", false, "(blank)"},
      {"", "region", false, "(blank)"},
      {"---", "region", false, "(blank)"},
      {"N/A", "supplier_name", false, "N/A"},
      {"N/A", "supplier_name", true, "na"},
      {"0", "region", false, "0"},
      {"(blank)", "region", false, "(blank)"},
      {"(blank)", "supplier_name", true, "blank"},
      {"\u00a0Z\u00fcrich\u3000", "region", false, "Z\u00fcrich"},  // Unicode white space trimmed
      {"\u2013 \u2014", "region", false, "(blank)"},                // dashes are not letters
      {"\u0663", "region", false, "\u0663"},                        // Arabic-Indic digit (Nd)
      {"\u00bd", "region", false, "\u00bd"},                        // vulgar fraction (No)
  };
  for (const Case& c : cases) EXPECT_EQ(part(c.cell, c.column, c.normalize), c.part) << c.cell;
}

TEST(SegmentLabels, JoinsPartsAndReadsMissingFieldsAsBlank) {
  SegmentKeyBuilder builder({GroupColumn{0, "region", false}, GroupColumn{2, "city", false}}, false);
  // The builder reads only fields 0 and 2, so "x" in field 1 never appears in the label.
  std::string_view full[] = {" North ", "x", "Oslo"};
  EXPECT_EQ(builder.build(full), "North | Oslo");
  // Field 2 lies past the end of this one-field record, so it reads as empty text and becomes
  // "(blank)".
  std::string_view short_record[] = {"South"};
  EXPECT_EQ(builder.build(short_record), "South | (blank)");
  EXPECT_EQ(builder.parts(full), (std::vector<std::string>{"North", "Oslo"}));
}

TEST(SegmentLabels, NormalizeLabel) {
  const std::pair<std::string, std::string> cases[] = {
      {"Caf\u00e9 \u2013 Paris", "caf\u00e9 paris"},
      {"\u00c9COLE", "\u00e9cole"},
      {"a_b and a-b", "ab and ab"},
      {"a - b", "a b"},
      {"  Tab\there\n", "tab here"},
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma at the end of the word
      {"", ""},
      {"!!!", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_label(in), out) << in;
}

TEST(SegmentLabels, BlankSegments) {
  EXPECT_TRUE(is_blank_segment("(blank) | (blank)"));
  EXPECT_TRUE(is_blank_segment("(blank)"));
  EXPECT_FALSE(is_blank_segment("(blank) | x"));
  EXPECT_FALSE(is_blank_segment(""));
  EXPECT_FALSE(is_blank_segment("blank"));
  EXPECT_TRUE(has_no_alphanumeric(""));
  EXPECT_TRUE(has_no_alphanumeric(" - "));
  EXPECT_FALSE(has_no_alphanumeric("\u00e9"));
}

TEST(Words, TokensOfOneCell) {
  WordCountMap counts;
  std::string scratch;
  // Normalised, this is "the data for 2024 assumes growth 2x growth". "the", "data", "for" and
  // "assumes" are stop words, "2024" is all ASCII digits and "2x" is under 3 bytes, so only
  // "growth" is kept, twice.
  for_each_word_token("The data for 2024 assumes growth, 2x growth", scratch,
                      [&](std::string_view w) { ++counts[std::string(w)]; });
  EXPECT_EQ(counts, (WordCountMap{{"growth", 2}}));
  EXPECT_TRUE(keep_word_token("\u0663\u0663\u0663"));  // only ASCII digits make a number token
  EXPECT_FALSE(keep_word_token("per"));
  EXPECT_FALSE(keep_word_token("ab"));
  EXPECT_TRUE(keep_word_token("\u00e9t"));  // three bytes
}

TEST(Words, TopWordCounts) {
  WordCountMap counts;
  // Counts cycle 1, 2, 3. The five words with count 3 (word102, 105, 108, 111, 114) come first,
  // then the five with count 2 from word101, then two of count 1 fill the 12.
  for (int i = 0; i < 15; ++i) counts["word" + std::to_string(100 + i)] = static_cast<uint64_t>(i % 3 + 1);
  auto top = top_word_counts(counts);
  ASSERT_EQ(top.size(), 12u);
  EXPECT_EQ(top[0], (WordCount{"word102", 3}));
  EXPECT_EQ(top[4], (WordCount{"word114", 3}));
  EXPECT_EQ(top[5], (WordCount{"word101", 2}));

  // Equal counts fall back to byte order, where "ab" precedes "abc" because it is a prefix.
  WordCountMap ties = {{"alpha", 1}, {"beta", 1}, {"ab", 1}, {"abc", 1}};
  auto ordered = top_word_counts(ties);
  std::vector<std::string> words;
  for (const auto& w : ordered) words.push_back(w.word);
  EXPECT_EQ(words, (std::vector<std::string>{"ab", "abc", "alpha", "beta"}));
}

TEST(Aggregation, Table) {
  EXPECT_EQ(aggregate_values({}, MetricAggregation::Sum), 0);
  EXPECT_EQ(aggregate_values({}, MetricAggregation::Mean), 0);
  EXPECT_EQ(aggregate_values({}, MetricAggregation::Median), 0);
  EXPECT_EQ(aggregate_values(std::vector<double>{1, 2}, MetricAggregation::Mean), 1.5);
  EXPECT_EQ(aggregate_values(std::vector<double>{5}, MetricAggregation::Median), 5);
  EXPECT_EQ(aggregate_values(std::vector<double>{3, 1, 2}, MetricAggregation::Median), 2);
  EXPECT_EQ(aggregate_values(std::vector<double>{1, 3, 2, 10}, MetricAggregation::Median), 2.5);
  // The sum starts from negative zero: a list of negative zeros sums to negative zero.
  EXPECT_TRUE(std::signbit(aggregate_values(std::vector<double>{-0.0, -0.0}, MetricAggregation::Sum)));
  // The expected value adds in list order, as the helper's loop does; another order may round
  // differently.
  EXPECT_EQ(aggregate_values(std::vector<double>{0.1, 0.2, 0.3}, MetricAggregation::Sum), (0.1 + 0.2) + 0.3);
}

TEST(Aggregation, Percentiles) {
  std::vector<double> four = {4, 2, 1, 3};
  // Sorted {1, 2, 3, 4}: at 0.5, p = 3 x 0.5 = 1.5, so 0.5 x 3 + 0.5 x 2 = 2.5. At 0.9, p = 2.7,
  // so 0.7 x 4 + 0.3 x 3.
  EXPECT_EQ(percentile(four, 0.5), 2.5);
  EXPECT_EQ(percentile(four, 0.9), 3.7);
  EXPECT_EQ(percentile(std::vector<double>{0.1, 0.2}, 0.9), 0.19000000000000003);
  EXPECT_EQ(percentile(std::vector<double>{7}, 0.9), 7);
  EXPECT_EQ(percentile({}, 0.5), 0);
  // Fractions outside [0, 1] are clamped, so 2.0 reads the last value and -1.0 the first.
  EXPECT_EQ(percentile(four, 2.0), 4);
  EXPECT_EQ(percentile(four, -1.0), 1);
  EXPECT_EQ(percentile_fraction(options::Percentile::P50), 0.5);
  EXPECT_EQ(percentile_fraction(options::Percentile::P90), 0.9);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<uint64_t>(a[i]) != std::bit_cast<uint64_t>(b[i])) return false;
  }
  return true;
}

// The radix path (large lists) must give, bit for bit, what a stable comparison sort gives:
// negative and positive zero keep their input order, NaN payloads and signs keep theirs.
TEST(SortValues, MatchesStableComparisonSortBitForBit) {
  // A fixed seed keeps the lists the same on every run.
  std::mt19937_64 rng(7);
  const double specials[] = {0.0,
                             -0.0,
                             std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::max()};
  // 2047 and 2048 sit on either side of the size at which `sort_values` switches from comparison
  // sorting to radix sorting.
  for (std::size_t n : {0u, 1u, 2u, 100u, 2047u, 2048u, 5000u, 70000u}) {
    std::vector<double> v(n);
    for (double& x : v) {
      uint64_t pick = rng() % 10;
      if (pick < 3) {
        x = specials[rng() % std::size(specials)];
      } else if (pick < 6) {
        x = static_cast<double>(static_cast<int64_t>(rng() % 21) - 10);  // many equal values
      } else {
        // Random bit patterns reach NaNs with payloads, denormals and both signs.
        x = std::bit_cast<double>(rng());
      }
    }
    std::vector<double> sorted = v;
    sort_values(sorted);
    EXPECT_TRUE(same_bits(sorted, testing::nan_last_sorted(v))) << n;
  }
}

TEST(SortValues, MedianAndPercentileOfSortedLists) {
  std::vector<double> v = {5, 1, 4, 2, 3, 6};
  sort_values(v);
  // Six values: the median is (3 + 4) x 0.5. At 0.9, p = 5 x 0.9 = 4.5, which mixes positions 4
  // and 5 equally.
  EXPECT_EQ(median_sorted(v), 3.5);
  EXPECT_EQ(percentile_sorted(v, 0.9), 0.5 * 6 + 0.5 * 5);
  std::vector<double> one = {-0.0};
  // A single value is returned as it stands, so negative zero keeps its sign.
  EXPECT_TRUE(std::signbit(median_sorted(one)));
}

}  // namespace
}  // namespace tallowmere::analysis
