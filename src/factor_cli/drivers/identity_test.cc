// Starts threads: the fits run on several threads, in stretches of a few blocks.
#include "factor_cli/drivers/identity.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "factor_cli/drivers/snapshots_test_table.h"

namespace tallowmere::drivers {
namespace {

using testing::Record;

// A small two-snapshot table: the new records follow the base records.
using Table = testing::Snapshots;
using testing::add;

IdentityCandidate accepted(const DriverRows& rows, size_t metric) {
  auto candidates = search_identity_candidates(rows, metric);
  sort_identity_candidates(candidates);
  auto best = first_acceptable_identity(candidates);
  EXPECT_TRUE(best.has_value());
  return best.value_or(IdentityCandidate{});
}

// Each name of the first table holds one marker word only, so that a marker missing from the
// rule fails its own name. The names of the last two tables are no ratio: counts, and words that
// hold a marker's letters; the last has such a name for every marker, so that matching any one
// marker as a substring fails a name of its own.
TEST(RatioLikeName, Markers) {
  struct Case {
    std::string_view name;
    std::string_view marker;
  };
  const Case one_marker[] = {
      {"churn_rate", "rate"},
      {"cost_ratio", "ratio"},
      {"pct_off", "pct"},
      {"discount_percent", "percent"},
      {"win_percentage", "percentage"},
      {"visit_conversion", "conversion"},
      {"Unit_Price", "price"},
      {"ARPU", "arpu"},
      {"cpc", "cpc"},
      {"campaign_cpm", "cpm"},
      {"gross_margin", "margin"},
      {"crop_yield", "yield"},
      {"clinton_share", "share"},
      {"avg_ticket", "avg"},
      {"averageTicket", "average"},
      {"mean_temp", "mean"},
      {"pages_per_session", "per"},
      {"gdpPercapita", "percapita"},
      {"interest_rates", "a plural"},
      {"avg_count", "avg beside a count"},
  };
  for (const Case& c : one_marker) EXPECT_TRUE(is_ratio_like_name(c.name)) << c.name << ": " << c.marker;
  for (std::string_view yes : {"gdp_per_capita", "GDPPerCapita", "pricePerUnit", "conversion_rate", "AVG_x",
                               "x_avg_", "Share", "market_share_pct", "shares_share", "unit_prices"}) {
    EXPECT_TRUE(is_ratio_like_name(yes)) << yes;
  }
  for (std::string_view no :
       {"duration_hours", "separate_fee", "generated_at", "share_count", "ShareCount", "conversion_count",
        "shares", "num_shares", "conversions", "operator", "orders", "revenue", "clicks", "samplesize",
        "population", "paper_count", "super_users", ""}) {
    EXPECT_FALSE(is_ratio_like_name(no)) << no;
  }
  // For each marker, a name with the marker inside a longer word.
  const Case inside_a_word[] = {
      {"savgol_window", "avg"},
      {"unaveraged_total", "average"},
      {"demeanor_score", "mean"},
      {"newspapers", "per"},
      {"supercapitalized", "percapita"},
      {"pirated_copies", "rate"},
      {"celebrations", "ratio"},
      {"pctfe_kg", "pct"},
      {"supercentenarians", "percent"},
      {"nonpercentage_rent", "percentage"},
      {"nonconversion_visits", "conversion"},
      {"unpriced_items", "price"},
      {"carpus_length", "arpu"},
      {"tcpclients", "cpc"},
      {"tcpmsgs", "cpm"},
      {"marginalized_voters", "margin"},
      {"bushels_yielded", "yield"},
      {"shareholders", "share"},
  };
  for (const Case& c : inside_a_word) EXPECT_FALSE(is_ratio_like_name(c.name)) << c.name << ": " << c.marker;
}

// revenue = orders * avg_order_value on every row: the product fits exactly, the modeled change
// is the real change, nothing is left over, and the contributions add up to the change.
TEST(Identity, ExactProduct) {
  Table t{{"region", "orders", "avg_order_value", "revenue"}, {}, {}, {}};
  add(t.base, 20, {"North", "2", "50", "100"});
  add(t.new_, 20, {"North", "3", "40", "120"});
  DriverRows rows = t.rows();
  auto candidates = search_identity_candidates(rows, 3);
  ASSERT_EQ(candidates.size(), 2u);  // the pair's product, then its quotient
  EXPECT_EQ(candidates[0].op, IdentityOp::Multiply);
  EXPECT_EQ(candidates[1].op, IdentityOp::Divide);

  IdentityCandidate id = accepted(rows, 3);
  EXPECT_EQ(id.op, IdentityOp::Multiply);
  EXPECT_EQ(id.left, "orders");
  EXPECT_EQ(id.right, "avg_order_value");
  EXPECT_EQ(id.left_index, 1u);
  EXPECT_EQ(id.right_index, 2u);
  EXPECT_EQ(id.fit_mape, 0.0);
  EXPECT_EQ(id.fit_rows, 40u);
  EXPECT_FALSE(id.left_is_ratio);
  EXPECT_TRUE(id.right_is_ratio);

  ChangeSplit s = split_identity_change(rows, 3, id);
  EXPECT_EQ(s.metric_base, 2000.0);
  EXPECT_EQ(s.metric_new, 2400.0);
  EXPECT_EQ(s.change_pct, 20.0);
  EXPECT_EQ(s.left_base, 40.0);  // summed
  EXPECT_EQ(s.left_new, 60.0);
  EXPECT_EQ(s.right_base, 50.0);  // averaged: the name is ratio-like
  EXPECT_EQ(s.right_new, 40.0);
  EXPECT_EQ(s.left_log, std::log(60.0 / 40.0));
  EXPECT_EQ(s.right_log, std::log(40.0 / 50.0));
  EXPECT_EQ(s.modeled_base, 2000.0);
  EXPECT_EQ(s.modeled_new, 2400.0);
  EXPECT_EQ(s.modeled_pct, s.change_pct);
  EXPECT_EQ(s.residual_pct, 0.0);
  EXPECT_EQ(s.residual_amount, 0.0);
  EXPECT_EQ(s.explained_share_pct, 100.0);
  EXPECT_NEAR(s.contrib_left_pct + s.contrib_right_pct, s.modeled_pct, 1e-12);
  EXPECT_GT(s.contrib_left_pct, 0.0);
  EXPECT_LT(s.contrib_right_pct, 0.0);
  double sum_logs = std::log(60.0 / 40.0) + std::log(40.0 / 50.0);
  EXPECT_EQ(s.contrib_left_pct, std::log(60.0 / 40.0) / sum_logs * 20.0);
}

// cpc = spend / clicks: the quotient is chosen, and the divisor's growth counts against the
// metric (its log ratio is negated).
TEST(Identity, ExactQuotient) {
  Table t{{"spend", "clicks", "cpc"}, {}, {}, {}};
  add(t.base, 20, {"100", "50", "2"});
  add(t.new_, 20, {"150", "40", "3.75"});
  DriverRows rows = t.rows();
  IdentityCandidate id = accepted(rows, 2);
  EXPECT_EQ(id.op, IdentityOp::Divide);
  EXPECT_EQ(id.fit_mape, 0.0);
  ChangeSplit s = split_identity_change(rows, 2, id);
  EXPECT_EQ(s.change_pct, 87.5);
  EXPECT_EQ(s.modeled_pct, 87.5);
  EXPECT_EQ(s.residual_amount, 0.0);
  EXPECT_EQ(s.residual_pct, 0.0);
  EXPECT_EQ(s.explained_share_pct, 100.0);
  EXPECT_EQ(s.right_log, -std::log(800.0 / 1000.0));
  EXPECT_GT(s.contrib_right_pct, 0.0);  // fewer clicks raise the cost per click
  EXPECT_NEAR(s.contrib_left_pct + s.contrib_right_pct, 87.5, 1e-12);
}

// unemployed = labour_force * rate except on two base rows that report 40 where the identity
// gives 50: the metric goes 480 -> 600 (+120, +25%) while the identity goes 500 -> 600 (+100).
// Every percentage is taken on the metric's base of 480, so the modeled change reads
// 100 / 480 = +20.83%, the residual 20 / 480 = +4.17%, the two add up to the change, and the
// explained share is 100 / 120 = 83.33% (on the identity's base of 500 they would read +20%,
// +5% and 80%).
TEST(Identity, ApproximateIdentityClosesOnTheMetricBase) {
  Table t{{"labour_force", "rate", "unemployed"}, {}, {}, {}};
  add(t.base, 8, {"400", "0.125", "50"});
  add(t.base, 2, {"400", "0.125", "40"});
  add(t.new_, 10, {"384", "0.15625", "60"});
  DriverRows rows = t.rows();
  IdentityCandidate id = accepted(rows, 2);
  EXPECT_EQ(id.fit_mape, 0.025);
  ChangeSplit s = split_identity_change(rows, 2, id);
  EXPECT_EQ(s.metric_base, 480.0);
  EXPECT_EQ(s.metric_new, 600.0);
  EXPECT_EQ(s.change_pct, 25.0);
  EXPECT_EQ(s.modeled_base, 500.0);
  EXPECT_EQ(s.modeled_new, 600.0);
  EXPECT_EQ(s.modeled_pct, 100.0 / 480.0 * 100.0);
  EXPECT_EQ(s.residual_amount, 20.0);
  EXPECT_NEAR(s.residual_pct, 20.0 / 480.0 * 100.0, 1e-12);
  EXPECT_NEAR(s.modeled_pct + s.residual_pct, s.change_pct, 1e-12);
  EXPECT_NEAR(s.explained_share_pct, 100.0 / 120.0 * 100.0, 1e-12);
  EXPECT_NEAR(s.contrib_left_pct + s.contrib_right_pct, s.modeled_pct, 1e-12);
  double sum_logs = std::log(3840.0 / 4000.0) + std::log(1.25);
  EXPECT_NEAR(s.contrib_left_pct, std::log(3840.0 / 4000.0) / sum_logs * (100.0 / 480.0 * 100.0), 1e-12);
}

TEST(Identity, ProductAndQuotientWithEqualErrorsKeepGenerationOrder) {
  // b is 1 on every row, so a*b and a/b both reproduce y exactly.
  Table t{{"a", "b", "y"}, {}, {}, {}};
  add(t.base, 10, {"5", "1", "5"});
  add(t.new_, 10, {"7", "1", "7"});
  DriverRows rows = t.rows();
  IdentityCandidate id = accepted(rows, 2);
  EXPECT_EQ(id.op, IdentityOp::Multiply);
}

// Three rows of twenty predict twice the metric (error 1.0 each): 3/20 = 0.15 is accepted; a
// little more error on one further row is not.
TEST(Identity, FitErrorBoundaryIsInclusive) {
  Table t{{"a", "b", "y"}, {}, {}, {}};
  add(t.base, 17, {"10", "10", "100"});
  add(t.new_, 3, {"20", "10", "100"});
  {
    DriverRows rows = t.rows();
    auto candidates = search_identity_candidates(rows, 2);
    sort_identity_candidates(candidates);
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates[0].fit_mape, 0.15);
    EXPECT_TRUE(first_acceptable_identity(candidates).has_value());
  }
  t.base[0] = {"10", "10.00002", "100"};  // adds an error of 0.000002: mape 0.1500001
  {
    DriverRows rows = t.rows();
    auto candidates = search_identity_candidates(rows, 2);
    sort_identity_candidates(candidates);
    ASSERT_FALSE(candidates.empty());
    EXPECT_GT(candidates[0].fit_mape, 0.15);
    EXPECT_FALSE(first_acceptable_identity(candidates).has_value());
  }
}

TEST(Identity, TwentyUsableRowsAreNeeded) {
  for (size_t n : {19u, 20u}) {
    Table t{{"a", "b", "y"}, {}, {}, {}};
    add(t.base, n / 2, {"2", "3", "6"});
    add(t.new_, n - n / 2, {"2", "4", "8"});
    // Rows without a number in one column and rows with a zero metric never count.
    add(t.new_, 5, {"2", "x", "8"});
    add(t.new_, 5, {"2", "4", "0"});
    DriverRows rows = t.rows();
    auto candidates = search_identity_candidates(rows, 2);
    EXPECT_EQ(candidates.empty(), n == 19) << n;
  }
}

TEST(Identity, CandidateColumnsNeedTwentyNumbersInTheHead) {
  Table t{{"a", "b", "y"}, {}, {}, {}};
  add(t.base, 20, {"2", "", "6"});
  add(t.new_, 20, {"2", "3", "6"});
  DriverRows rows = t.rows();
  EXPECT_TRUE(is_numeric_candidate_column(0, "a", rows, 2).has_value());
  EXPECT_TRUE(is_numeric_candidate_column(1, "b", rows, 2).has_value());   // 20 numbers, all new
  EXPECT_FALSE(is_numeric_candidate_column(2, "y", rows, 2).has_value());  // the metric itself
}

TEST(Identity, NotANumberCellDropsTheCandidate) {
  Table t{{"a", "b", "y"}, {}, {}, {}};
  add(t.base, 20, {"2", "3", "6"});
  add(t.new_, 1, {"nan", "3", "6"});
  DriverRows rows = t.rows();
  EXPECT_TRUE(search_identity_candidates(rows, 2).empty());
}

// Without an acceptable identity the error says what one is, then what came closest.
TEST(Identity, NoIdentityMessage) {
  const std::string what =
      "no stable 2-term identity found for 'y': an identity is two columns, each with at least 20 numbers "
      "in the first 5000 rows, whose row-by-row product or quotient is within 15% of 'y' on average over "
      "at least 20 rows; ";
  auto message = [](Table& t) {
    DriverRows rows = t.rows();
    auto candidates = search_identity_candidates(rows, 2);
    sort_identity_candidates(candidates);
    EXPECT_FALSE(first_acceptable_identity(candidates).has_value());
    return no_identity_message(rows, 2, candidates);
  };
  {
    // y = 2a while b is 1: a * b is off by half on every row, a / b too.
    Table t{{"a", "b", "y"}, {}, {}, {}};
    add(t.base, 20, {"3", "1", "6"});
    EXPECT_EQ(message(t), what + "the closest, 'a' * 'b', is off by 50.0% on average over 20 rows");
  }
  {
    // Two term columns, but the metric is 0 or missing wherever both are numbers.
    Table t{{"a", "b", "y"}, {}, {}, {}};
    add(t.base, 20, {"2", "3", "0"});
    add(t.new_, 20, {"2", "3", ""});
    EXPECT_EQ(message(t), what +
                              "no pair of the 2 such columns has a finite error over 20 rows where 'y' is a "
                              "number other than 0 and both terms are numbers");
  }
  {
    Table t{{"a", "b", "y"}, {}, {}, {}};
    add(t.base, 20, {"2", "x", "6"});
    EXPECT_EQ(message(t), what + "of the columns besides 'y', only 'a' holds that many numbers");
  }
  {
    Table t{{"a", "b", "y"}, {}, {}, {}};
    add(t.base, 20, {"x", "x", "6"});
    EXPECT_EQ(message(t), what + "no column besides 'y' holds that many numbers");
  }
}

// A base metric of zero: the change, the modeled change and the shares of it have no
// percentage, and the weighted price has no base value (no units to weigh it by); the modeled
// change is still the whole change, and the residual of 0 from a base of 0 stays 0.
TEST(Identity, ZeroBase) {
  Table t{{"units", "price", "revenue"}, {}, {}, {}};
  add(t.base, 5, {"0", "5", "0"});
  add(t.new_, 20, {"2", "5", "10"});
  DriverRows rows = t.rows();
  IdentityCandidate id = accepted(rows, 2);
  ChangeSplit s = split_identity_change(rows, 2, id);
  EXPECT_EQ(s.metric_base, 0.0);
  EXPECT_TRUE(std::isnan(s.change_pct));
  EXPECT_TRUE(std::isnan(s.modeled_pct));
  EXPECT_EQ(s.left_base, 0.0);
  EXPECT_TRUE(std::isnan(s.right_base));
  EXPECT_EQ(s.right_new, 5.0);
  EXPECT_TRUE(std::isnan(s.contrib_left_pct));
  EXPECT_TRUE(std::isnan(s.contrib_right_pct));
  EXPECT_EQ(s.explained_share_pct, 100.0);
  EXPECT_EQ(s.residual_amount, 0.0);
  EXPECT_EQ(s.residual_pct, 0.0);
}

// The terms are valued so that they give the modeled total in each frame (one summed, the other
// weighted), so their log ratios add up to the modeled total's: the two shares add up to the
// modeled change and each has the sign of its term's movement (a divisor's growth counts
// against the metric). Price, a mean, drops to 7 in the new rows of the first case while the
// units-weighted price rises to 2620 / 220: summing and averaging per frame credited price with
// +42.3% and qty with -11.3%.
TEST(Identity, SplitTermsGiveTheModeledTotal) {
  struct Case {
    const char* what;
    Header header;
    std::vector<std::pair<size_t, Record>> base;
    std::vector<std::pair<size_t, Record>> new_;
    IdentityOp op;
    double left_base, left_new, right_base, right_new;
  };
  const Case cases[] = {
      {"a ratio-like left term is weighted",
       {"price", "qty", "revenue"},
       {{20, {"10", "10", "100"}}},
       {{10, {"1", "2", "2"}}, {10, {"13", "20", "260"}}},
       IdentityOp::Multiply,
       10.0,
       2620.0 / 220.0,
       200.0,
       220.0},
      {"a product of plain names weighs its left term; the terms move opposite ways",
       {"close", "volume", "dollar_volume"},
       {{10, {"10", "100", "1000"}}, {10, {"20", "50", "1000"}}},
       {{10, {"12", "40", "480"}}, {10, {"22", "120", "2640"}}},
       IdentityOp::Multiply,
       2000.0 / 150.0,
       3120.0 / 160.0,
       1500.0,
       1600.0},
      {"a quotient of plain names weighs its divisor",
       {"spend", "clicks", "cpc"},
       {{10, {"100", "50", "2"}}, {10, {"300", "50", "6"}}},
       {{10, {"100", "25", "4"}}, {10, {"100", "100", "1"}}},
       IdentityOp::Divide,
       4000.0,
       2000.0,
       4000.0 / 80.0,
       2000.0 / 50.0},
      {"a ratio-like numerator is weighted",
       {"conversion_rate", "inv_sessions", "orders"},
       {{20, {"0.02", "0.001", "20"}}},
       {{10, {"0.03", "0.001", "30"}}, {10, {"0.01", "0.0005", "20"}}},
       IdentityOp::Divide,
       400.0 * 0.02,
       500.0 * 0.015,
       0.02,
       0.015},
  };
  for (const auto& c : cases) {
    Table t{c.header, {}, {}, {}};
    for (const auto& [n, r] : c.base) add(t.base, n, r);
    for (const auto& [n, r] : c.new_) add(t.new_, n, r);
    DriverRows rows = t.rows();
    IdentityCandidate id = accepted(rows, 2);
    ASSERT_EQ(id.op, c.op) << c.what;
    ChangeSplit s = split_identity_change(rows, 2, id);
    EXPECT_DOUBLE_EQ(s.left_base, c.left_base) << c.what;
    EXPECT_DOUBLE_EQ(s.left_new, c.left_new) << c.what;
    EXPECT_DOUBLE_EQ(s.right_base, c.right_base) << c.what;
    EXPECT_DOUBLE_EQ(s.right_new, c.right_new) << c.what;
    const bool product = c.op == IdentityOp::Multiply;
    EXPECT_DOUBLE_EQ(product ? s.left_base * s.right_base : s.left_base / s.right_base, s.modeled_base)
        << c.what;
    EXPECT_DOUBLE_EQ(product ? s.left_new * s.right_new : s.left_new / s.right_new, s.modeled_new) << c.what;
    EXPECT_NEAR(s.contrib_left_pct + s.contrib_right_pct, s.modeled_pct, 1e-12) << c.what;
    EXPECT_GT(s.contrib_left_pct * (s.left_new - s.left_base), 0.0) << c.what;
    EXPECT_GT(s.contrib_right_pct * (s.right_new - s.right_base) * (product ? 1.0 : -1.0), 0.0) << c.what;
  }
}

// Where the names do not decide which term of a product is a mean, the data does. Polls: a
// share whose values lie between 0 and 1 is weighted by the sample sizes (the issue of a sum of
// shares, 8.3 -> 8.6, standing for the share); countries: the income per head, which moves less
// from row to row than the population that carries gdp's size, is weighted by the population.
// Either way round in the header; a quotient's divisor and, where nothing decides, a product's
// left term, as before.
TEST(Identity, WeightedTermWhereTheNamesDoNotDecide) {
  struct Case {
    const char* what;
    Header header;
    std::vector<std::pair<size_t, Record>> base;
    std::vector<std::pair<size_t, Record>> new_;
    WeightedTerm weighted;
  };
  const std::vector<std::pair<size_t, Record>> polls_base = {{10, {"1000", "0.4", "400"}},
                                                             {10, {"500", "0.43", "215"}}};
  const std::vector<std::pair<size_t, Record>> polls_new = {{10, {"2000", "0.44", "880"}},
                                                            {10, {"1000", "0.42", "420"}}};
  auto swapped = [](std::vector<std::pair<size_t, Record>> rows) {
    for (auto& [n, r] : rows) std::swap(r[0], r[1]);
    return rows;
  };
  const std::vector<std::pair<size_t, Record>> countries_base = {{5, {"1000000", "20000", "20000000000"}},
                                                                 {5, {"5000000", "30000", "150000000000"}},
                                                                 {5, {"20000000", "40000", "800000000000"}},
                                                                 {5, {"80000000", "35000", "2800000000000"}}};
  const std::vector<std::pair<size_t, Record>> countries_new = {{5, {"1100000", "21000", "23100000000"}},
                                                                {5, {"5200000", "29000", "150800000000"}},
                                                                {5, {"21000000", "41000", "861000000000"}},
                                                                {5, {"85000000", "36000", "3060000000000"}}};
  const Case cases[] = {
      {"a share (all values within [0, 1]) on the right",
       {"samplesize", "clinton", "clinton_n"},
       polls_base,
       polls_new,
       WeightedTerm::Right},
      {"a share on the left",
       {"clinton", "samplesize", "clinton_n"},
       swapped(polls_base),
       swapped(polls_new),
       WeightedTerm::Left},
      {"the term that tracks the metric less, on the right",
       {"population", "income", "gdp"},
       countries_base,
       countries_new,
       WeightedTerm::Right},
      {"the term that tracks the metric less, on the left",
       {"income", "population", "gdp"},
       swapped(countries_base),
       swapped(countries_new),
       WeightedTerm::Left},
      {"both names ratio-like: the data",
       {"samplesize_avg", "clinton_share", "clinton_n"},
       polls_base,
       polls_new,
       WeightedTerm::Right},
      {"nothing decides (no row above 0 to correlate): the left term",
       {"a", "b", "y"},
       {{20, {"-2", "3", "-6"}}},
       {{20, {"-4", "3", "-12"}}},
       WeightedTerm::Left},
  };
  for (const Case& c : cases) {
    Table t{c.header, {}, {}, {}};
    for (const auto& [n, r] : c.base) add(t.base, n, r);
    for (const auto& [n, r] : c.new_) add(t.new_, n, r);
    DriverRows rows = t.rows();
    IdentityCandidate id = accepted(rows, 2);
    ASSERT_EQ(id.op, IdentityOp::Multiply) << c.what;
    ChangeSplit s = split_identity_change(rows, 2, id);
    EXPECT_EQ(s.weighted, c.weighted) << c.what;
  }

  // The polls' share is the sample-weighted one, 6150 / 15000 = 0.41 -> 13000 / 30000, and the
  // sample sizes keep their sum.
  Table polls{{"samplesize", "clinton", "clinton_n"}, {}, {}, {}};
  for (const auto& [n, r] : polls_base) add(polls.base, n, r);
  for (const auto& [n, r] : polls_new) add(polls.new_, n, r);
  DriverRows rows = polls.rows();
  ChangeSplit s = split_identity_change(rows, 2, accepted(rows, 2));
  EXPECT_EQ(s.left_base, 15000.0);
  EXPECT_EQ(s.left_new, 30000.0);
  EXPECT_DOUBLE_EQ(s.right_base, 0.41);
  EXPECT_DOUBLE_EQ(s.right_new, 13000.0 / 30000.0);
  EXPECT_GT(s.contrib_right_pct, 0.0);

  // A quotient of plain names weighs its divisor whatever its values.
  Table quotient{{"spend", "cpc", "clicks"}, {}, {}, {}};
  add(quotient.base, 20, {"100", "0.5", "200"});
  add(quotient.new_, 20, {"300", "0.6", "500"});
  rows = quotient.rows();
  IdentityCandidate id = accepted(rows, 2);
  ASSERT_EQ(id.op, IdentityOp::Divide);
  EXPECT_EQ(split_identity_change(rows, 2, id).weighted, WeightedTerm::Right);
}

// Terms that cancel: orders double while the order value halves, so the modeled change is 0 and
// the logarithmic-mean split gives each term its log ratio times the modeled total (its limit):
// +69.3% and -69.3% of the base, not 0 and 0. A nudge of the order value (the modeled change no
// longer 0) gives about the same shares: the split has no jump at 0.
TEST(Identity, TermsThatCancelShareEqualAndOpposite) {
  auto split = [](const char* new_value, const char* new_revenue) {
    Table t{{"orders", "avg_order_value", "revenue"}, {}, {}, {}};
    add(t.base, 20, {"10", "50", "500"});
    add(t.new_, 20, {"20", new_value, new_revenue});
    DriverRows rows = t.rows();
    return split_identity_change(rows, 2, accepted(rows, 2));
  };
  const ChangeSplit cancel = split("25", "500");
  EXPECT_EQ(cancel.modeled_pct, 0.0);
  EXPECT_DOUBLE_EQ(cancel.contrib_left_pct, std::log(2.0) * 100.0);
  EXPECT_DOUBLE_EQ(cancel.contrib_right_pct, -std::log(2.0) * 100.0);

  const ChangeSplit nudged = split("25.01", "500.2");
  EXPECT_GT(nudged.modeled_pct, 0.0);
  EXPECT_NEAR(nudged.contrib_left_pct, cancel.contrib_left_pct, 0.05);
  EXPECT_NEAR(nudged.contrib_right_pct, cancel.contrib_right_pct, 0.1);
  EXPECT_NEAR(nudged.contrib_left_pct + nudged.contrib_right_pct, nudged.modeled_pct, 1e-9);

  // Near 0, where the quotient of two tiny differences has lost its digits, the limit is taken:
  // the shares still add up to the modeled change.
  const ChangeSplit tiny = split("25.0000000001", "500.000000002");
  EXPECT_NEAR(tiny.contrib_left_pct, cancel.contrib_left_pct, 1e-6);
  EXPECT_NEAR(tiny.contrib_left_pct + tiny.contrib_right_pct, tiny.modeled_pct, 1e-9);
}

// Without a log ratio for each term (a term not above 0 in a frame) a change has no log shares:
// they are none, unless the modeled change is 0.
TEST(Identity, NoLogSharesWithoutPositiveTerms) {
  Table t{{"margin", "units", "profit"}, {}, {}, {}};
  add(t.base, 20, {"-2", "10", "-20"});
  add(t.new_, 20, {"3", "10", "30"});
  DriverRows rows = t.rows();
  IdentityCandidate id = accepted(rows, 2);
  ChangeSplit s = split_identity_change(rows, 2, id);
  EXPECT_EQ(s.modeled_pct, 250.0);
  EXPECT_TRUE(std::isnan(s.contrib_left_pct));
  EXPECT_TRUE(std::isnan(s.contrib_right_pct));
  EXPECT_EQ(s.explained_share_pct, 100.0);

  t.new_.clear();
  add(t.new_, 20, {"-2", "10", "-20"});
  rows = t.rows();
  s = split_identity_change(rows, 2, accepted(rows, 2));
  EXPECT_EQ(s.contrib_left_pct, 0.0);
  EXPECT_EQ(s.contrib_right_pct, 0.0);
}

TEST(Identity, TotalsAndResidualsSkipWhatTheFitSkips) {
  Table t{{"a", "b", "y"}, {}, {}, {}};
  t.base = {{"2", "4", "0"}, {"2", "0", "1"}, {"x", "4", "9"}, {"3", "2", ""}};
  DriverRows rows = t.rows();
  IdentityCandidate mul{"y", "a", "b", 0, 1, 0.0, 20, IdentityOp::Multiply, false, false};
  IdentityCandidate div = mul;
  div.op = IdentityOp::Divide;
  // A zero metric still counts in the total; the metric cell plays no part.
  EXPECT_EQ(identity_total(rows, rows.base(), mul), 8.0 + 0.0 + 6.0);
  EXPECT_EQ(identity_total(rows, rows.base(), div), 0.5 + 1.5);  // b = 0 skipped
  EXPECT_EQ(row_identity_residual(rows, 0, 2, mul), -8.0);
  EXPECT_FALSE(row_identity_residual(rows, 1, 2, div).has_value());
  EXPECT_FALSE(row_identity_residual(rows, 2, 2, mul).has_value());
  EXPECT_FALSE(row_identity_residual(rows, 3, 2, mul).has_value());
  EXPECT_EQ(aggregate_column(rows, rows.base(), 0, TermAggregation::Avg), 7.0 / 3.0);
}

// The fits are the same bits on any number of threads and in stretches of any size (a block, two,
// every row at once), over rows of several blocks with a last one cut short: each pair's errors
// are added in row order whatever decodes them.
TEST(Identity, FitsAreTheSameForAnyThreadsAndStretches) {
  Table t{{"units", "price", "cost", "region", "visits", "revenue"}, {}, {}, {}};
  const size_t rows_per_side = 2 * kBlockRows + 700;
  for (size_t i = 0; i < 2 * rows_per_side; ++i) {
    const double units = static_cast<double>(1 + i % 17);
    const double price = 3.25 + static_cast<double>(i % 101) / 8.0;
    // Cells without a number now and then, a metric of 0, a divisor of 0.
    const std::string revenue =
        i % 97 == 0 ? "0" : std::to_string(units * price * (1.0 + 0.01 * static_cast<double>(i % 7)));
    Record r = {i % 53 == 0 ? "" : std::to_string(static_cast<int>(units)),
                std::to_string(price),
                i % 31 == 0 ? "n/a" : std::to_string(price * 0.6),
                i % 2 == 0 ? "North" : "South",
                std::to_string(i % 13),
                revenue};
    (i < rows_per_side ? t.base : t.new_).push_back(std::move(r));
  }
  const DriverRows rows = t.rows();
  const std::vector<IdentityCandidate> one = search_identity_candidates(rows, 5, FitSettings{1, SIZE_MAX});
  ASSERT_EQ(one.size(), 12u);
  constexpr size_t kBlockBytes = sizeof(NumberBlock) * 5;  // a block of the metric and four terms
  for (const FitSettings fitting :
       {FitSettings{8, kBlockBytes}, FitSettings{3, 2 * kBlockBytes}, FitSettings{2, 0}}) {
    const std::vector<IdentityCandidate> many = search_identity_candidates(rows, 5, fitting);
    ASSERT_EQ(many.size(), one.size());
    for (size_t c = 0; c < one.size(); ++c) {
      EXPECT_EQ(std::bit_cast<uint64_t>(many[c].fit_mape), std::bit_cast<uint64_t>(one[c].fit_mape))
          << one[c].left << " " << identity_op_name(one[c].op) << " " << one[c].right << ", "
          << fitting.threads << " threads";
      EXPECT_EQ(many[c].fit_rows, one[c].fit_rows);
    }
  }
}

// A wide table: `columns` number columns x0, x1, ... and the metric y last, over 20 base and 20 new
// rows of numbers spread over three orders of magnitude, y being x[left] op x[right] on every row
// up to a relative error of 1% (its sign alternating); or, without `op`, numbers of its own.
Table wide_table(size_t columns, size_t left, size_t right, std::optional<IdentityOp> op) {
  Table t;
  for (size_t c = 0; c < columns; ++c) t.header.push_back("x" + std::to_string(c));
  t.header.push_back("y");
  std::mt19937_64 rng(columns * 131 + left);
  auto number = [&] { return std::pow(10.0, static_cast<double>(rng() % 3000) / 1000.0); };
  for (size_t r = 0; r < 40; ++r) {
    std::vector<double> x(columns);
    for (double& v : x) v = number();
    const double exact = !op                           ? number()
                         : *op == IdentityOp::Multiply ? x[left] * x[right]
                                                       : x[left] / x[right];
    Record record;
    for (double v : x) record.push_back(std::to_string(v));
    record.push_back(std::to_string(exact * (r % 2 == 0 ? 1.01 : 0.99)));
    (r < 20 ? t.base : t.new_).push_back(std::move(record));
  }
  return t;
}

// A wide file (more candidate columns than are paired over every row) gets the identity a search
// of every pair gets, with its error to the last bit: every pair is screened over its rows, or,
// with the screening's work lowered, the pairs of the anchors, which hold both terms. The pairs
// fitted are those of at most 64 columns, the same on any number of threads.
TEST(Identity, WideFileFindsTheIdentityOfEveryPair) {
  for (const IdentityOp op : {IdentityOp::Multiply, IdentityOp::Divide}) {
    Table wide = wide_table(150, 37, 112, op);
    const DriverRows rows = wide.rows();
    // The same rows with the two terms alone.
    Table narrow{{"x37", "x112", "y"}, {}, {}, {}};
    for (const auto& [from, to] :
         {std::pair{&wide.base, &narrow.base}, std::pair{&wide.new_, &narrow.new_}}) {
      for (const Record& r : *from) to->push_back({r[37], r[112], r[150]});
    }
    const DriverRows narrow_rows = narrow.rows();
    std::vector<IdentityCandidate> alone = search_identity_candidates(narrow_rows, 2);
    sort_identity_candidates(alone);
    ASSERT_FALSE(alone.empty());
    ASSERT_EQ(alone[0].op, op);

    std::vector<IdentityCandidate> first;
    for (const FitSettings fitting :
         {FitSettings{1, 0, 0}, FitSettings{8, 0, 0}, FitSettings{1, 0, 1}, FitSettings{8, 0, 1}}) {
      const std::string what = std::to_string(fitting.threads) + " threads" +
                               (fitting.screen_work > 0 ? ", screened by anchors" : "");
      std::vector<IdentityCandidate> candidates = search_identity_candidates(rows, 150, fitting);
      std::set<size_t> paired;
      for (const IdentityCandidate& c : candidates) paired.insert({c.left_index, c.right_index});
      EXPECT_LE(paired.size(), kMaxPairedColumns) << what;
      if (fitting.threads == 1) first = candidates;
      ASSERT_EQ(candidates.size(), first.size()) << what;
      sort_identity_candidates(candidates);
      const std::optional<IdentityCandidate> best = first_acceptable_identity(candidates);
      ASSERT_TRUE(best.has_value()) << what;
      EXPECT_EQ(best->left, "x37") << what;
      EXPECT_EQ(best->right, "x112") << what;
      EXPECT_EQ(best->op, op) << what;
      EXPECT_EQ(std::bit_cast<uint64_t>(best->fit_mape), std::bit_cast<uint64_t>(alone[0].fit_mape)) << what;
      EXPECT_EQ(best->fit_rows, 40u) << what;
    }
  }
}

// A wide file without an identity says that the search paired the likeliest terms only.
TEST(Identity, WideFileWithoutIdentitySaysWhatWasPaired) {
  Table wide = wide_table(100, 0, 0, std::nullopt);
  const DriverRows rows = wide.rows();
  std::vector<IdentityCandidate> candidates = search_identity_candidates(rows, 100);
  sort_identity_candidates(candidates);
  ASSERT_FALSE(first_acceptable_identity(candidates).has_value());
  EXPECT_TRUE(no_identity_message(rows, 100, candidates)
                  .ends_with(" (of the 100 columns with that many numbers, the search pairs the 64 likeliest "
                             "terms)"))
      << no_identity_message(rows, 100, candidates);
}

}  // namespace
}  // namespace tallowmere::drivers
