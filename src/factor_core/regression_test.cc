#include "factor_core/regression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/test_files.h"
#include "factor_core/test_support.h"

namespace tallowmere::factor_core {
namespace {

using testing::day;
using testing::price;

using base::testing::kNaN;

// A factors table with one row per day offset; `values(offset)` gives the row.
template <typename Values>
FactorTable table_of(std::vector<std::string> names, const std::vector<int>& offsets, Values values) {
  FactorTable table;
  table.factor_names = std::move(names);
  for (int offset : offsets) {
    table.dates.push_back(day(offset));
    table.rows.insert_or_assign(day(offset), values(offset));
  }
  return table;
}

std::vector<int> range(int first, int last) {
  std::vector<int> out;
  for (int d = first; d <= last; ++d) out.push_back(d);
  return out;
}

// Closes of `ticker` on days 0..n whose log returns on days 1..n are `returns`.
std::vector<PricePoint> closes_with_returns(const std::string& ticker, const std::vector<double>& returns) {
  std::vector<PricePoint> out = {price(ticker, 0, 100.0)};
  double close = 100.0;
  for (size_t t = 0; t < returns.size(); ++t) {
    close *= std::exp(returns[t]);
    out.push_back(price(ticker, static_cast<int>(t) + 1, close));
  }
  return out;
}

std::string align_error(const std::vector<PricePoint>& prices, const std::vector<PortfolioWeight>& weights,
                        const FactorTable& table) {
  return base::testing::error_of([&] { align_regression_inputs(prices, weights, table); });
}

// Rows of an 8 x 8 Hadamard matrix: mutually orthogonal +-1 columns over 8 dates.
double hadamard(size_t column, size_t t) {
  return (__builtin_popcount(static_cast<unsigned>(column & t)) % 2 == 0) ? 1.0 : -1.0;
}

// Portfolio returns built as alpha + b1 f1 + b2 f2 + e, with e orthogonal to the intercept and
// both (correlated) factors: ordinary least squares recovers alpha, the betas and e exactly, up
// to rounding. Two tickers with weights 3 and 1 carry the same returns, so normalisation must
// give weights summing to 1 for the portfolio to match.
TEST(KnownFactorRegression, RecoversAnExactLinearCombination) {
  const double alpha = 0.001, b1 = 0.02, b2 = -0.01;
  std::vector<double> returns, e;
  auto f1 = [](size_t t) { return hadamard(1, t); };
  auto f2 = [](size_t t) { return 0.5 + hadamard(1, t) + hadamard(2, t); };
  for (size_t t = 0; t < 8; ++t) {
    e.push_back(0.003 * hadamard(3, t));
    returns.push_back(alpha + b1 * f1(t) + b2 * f2(t) + e.back());
  }
  std::vector<PricePoint> prices = closes_with_returns("A", returns);
  for (const auto& p : closes_with_returns("B", returns)) prices.push_back(p);
  const FactorTable table = table_of({"f1", "f2"}, range(1, 8), [&](int d) {
    const auto t = static_cast<size_t>(d - 1);
    return std::vector<double>{f1(t), f2(t)};
  });

  const RegressionInputs inputs = align_regression_inputs(prices, {{"A", 3.0}, {"B", 1.0}}, table);
  ASSERT_EQ(inputs.dates.size(), 8u);
  for (size_t t = 0; t < 8; ++t) EXPECT_NEAR(inputs.portfolio_returns[t], returns[t], 1e-15);

  const RegressionFit fit = solve_known_factor_regression(inputs);
  EXPECT_EQ(fit.observations, 8u);
  EXPECT_EQ(fit.factor_names, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(fit.dates, inputs.dates);
  EXPECT_EQ(fit.portfolio_returns, inputs.portfolio_returns);
  EXPECT_NEAR(fit.alpha, alpha, 1e-14);
  ASSERT_EQ(fit.betas.size(), 2u);
  EXPECT_NEAR(fit.betas[0], b1, 1e-14);
  EXPECT_NEAR(fit.betas[1], b2, 1e-14);
  for (size_t t = 0; t < 8; ++t) {
    EXPECT_NEAR(fit.residuals[t], e[t], 1e-14);
    EXPECT_NEAR(fit.fitted_returns[t], returns[t] - e[t], 1e-14);
    EXPECT_EQ(fit.residuals[t], fit.portfolio_returns[t] - fit.fitted_returns[t]);
  }
  // SST = 8 ((b1 + b2)^2 + b2^2 + 0.003^2), SSR = 8 x 0.003^2.
  EXPECT_NEAR(fit.r2, 200.0 / 209.0, 1e-10);
  EXPECT_NEAR(fit.residual_std, std::sqrt(8 * 0.003 * 0.003 / 5.0), 1e-14);
}

// Which weights count, and how a portfolio return is formed.
TEST(KnownFactorRegression, WeightsCountOnlyForPricedTickersAndTheLastEntryWins) {
  // A: returns on days 1..7; B: no price on day 3, so no return on days 3 and 4 (whose return
  // spans days 2 to 4 and is taken on day 4 against day 2).
  std::vector<PricePoint> prices;
  for (int d = 0; d <= 7; ++d) prices.push_back(price("A", d, 10.0 + d));
  for (int d = 0; d <= 7; ++d) {
    if (d != 3) prices.push_back(price("B", d, 50.0 - d));
  }
  prices.push_back(price("C", 1, 5.0));  // priced, unweighted
  const FactorTable table = table_of({"f"}, range(1, 7), [](int d) { return std::vector<double>{d * 0.5}; });

  // NOPRICE is ignored; A's first weight is replaced by its last.
  const RegressionInputs inputs =
      align_regression_inputs(prices, {{"A", 9.0}, {"B", 1.0}, {"NOPRICE", 100.0}, {"A", 3.0}}, table);
  ASSERT_EQ(inputs.dates.size(), 7u);
  for (size_t t = 0; t < 7; ++t) {
    const int d = static_cast<int>(t) + 1;
    const double a = std::log((10.0 + d) / (10.0 + d - 1));
    double expected = 0.75 * a;
    if (d != 3 && d != 4) expected += 0.25 * std::log((50.0 - d) / (50.0 - d + 1));
    if (d == 4) expected += 0.25 * std::log(46.0 / 48.0);
    EXPECT_DOUBLE_EQ(inputs.portfolio_returns[t], expected) << d;
  }
  EXPECT_EQ(inputs.factor_rows[2], std::vector<double>{1.5});
}

// The return rule: the previous close must be above 0 and strictly earlier; equal dates take
// the first record against the last record of the day before; bad current closes stay.
TEST(KnownFactorRegression, ReturnRule) {
  const std::vector<PricePoint> prices = {
      price("A", 5, 10.0), price("A", 0, 10.0), price("A", 1, 0.0),
      price("A", 2, 20.0),                      // 1: -inf, 2: none
      price("A", 3, kNaN), price("A", 4, 5.0),  // 3: NaN, 4: none
      price("A", 6, 40.0), price("A", 6, 80.0), price("A", 7, 160.0),
      price("A", 8, -1.0),  // 6, 7, 8: NaN
      price("A", 9, 2.0),  price("A", 10, 4.0), price("A", 11, 8.0),
  };
  const FactorTable table = table_of({"f"}, range(0, 11), [](int d) { return std::vector<double>{1.0 * d}; });
  const RegressionInputs inputs = align_regression_inputs(prices, {{"A", 1.0}}, table);
  std::vector<base::Date> expected_dates;
  for (int d : {1, 3, 5, 6, 7, 8, 10, 11}) expected_dates.push_back(day(d));
  ASSERT_EQ(inputs.dates, expected_dates);
  const auto& r = inputs.portfolio_returns;
  EXPECT_EQ(r[0], -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(r[1]));
  EXPECT_DOUBLE_EQ(r[2], std::log(2.0));  // day 5 against day 4
  EXPECT_DOUBLE_EQ(r[3], std::log(4.0));  // day 6's first record against day 5
  EXPECT_DOUBLE_EQ(r[4], std::log(2.0));  // day 7 against day 6's last record
  EXPECT_TRUE(std::isnan(r[5]));          // a negative close
  EXPECT_DOUBLE_EQ(r[6], std::log(2.0));  // day 9 had a negative previous close: day 10 only
  EXPECT_DOUBLE_EQ(r[7], std::log(2.0));
}

TEST(KnownFactorRegression, RepeatedFactorDatesAreUsedAsOftenAsTheyOccur) {
  std::vector<PricePoint> prices;
  for (int d = 0; d <= 8; ++d) prices.push_back(price("A", d, 10.0 + d * d));
  FactorTable table = table_of({"f"}, range(1, 8), [](int d) { return std::vector<double>{1.0 * d}; });
  table.dates.insert(table.dates.begin() + 2, day(5));  // 5 occurs twice, with one row
  table.rows.insert_or_assign(day(5), std::vector<double>{-7.0});
  const RegressionInputs inputs = align_regression_inputs(prices, {{"A", 1.0}}, table);
  ASSERT_EQ(inputs.dates.size(), 9u);
  EXPECT_EQ(inputs.dates[2], day(5));
  EXPECT_EQ(inputs.dates[5], day(5));
  EXPECT_EQ(inputs.factor_rows[2], std::vector<double>{-7.0});
  EXPECT_EQ(inputs.factor_rows[5], std::vector<double>{-7.0});
  EXPECT_EQ(inputs.portfolio_returns[2], inputs.portfolio_returns[5]);
}

TEST(KnownFactorRegression, AlignmentFailures) {
  std::vector<PricePoint> prices;
  for (int d = 0; d <= 10; ++d) {
    prices.push_back(price("A", d, 10.0 + d));
    prices.push_back(price("B", d, 30.0 - d));
  }
  auto one_factor = [](int d) { return std::vector<double>{1.0 * d}; };
  auto two_factors = [](int d) { return std::vector<double>{1.0 * d, 1.0 * d * d}; };
  FactorTable without_row = table_of({"f"}, range(1, 8), one_factor);
  without_row.dates.push_back(day(9));

  struct Case {
    const char* name;
    std::vector<PortfolioWeight> weights;
    FactorTable table;
    std::string error;
  };
  const std::string no_overlap = "portfolio weights do not overlap with prices tickers";
  const Case cases[] = {
      {"weights only for unpriced tickers",
       {{"X", 1.0}},
       table_of({"f"}, range(1, 8), one_factor),
       no_overlap},
      {"weights cancelling out",
       {{"A", 0.5}, {"B", -0.5}},
       table_of({"f"}, range(1, 8), one_factor),
       no_overlap},
      {"a sum just below 1e-12", {{"A", 9e-13}}, table_of({"f"}, range(1, 8), one_factor), no_overlap},
      {"a NaN sum passes", {{"A", kNaN}}, table_of({"f"}, range(1, 8), one_factor), "<no error>"},
      {"dates on or before the first price date",
       {{"A", 1.0}},
       table_of({"f"}, range(-30, 0), one_factor),
       "not enough aligned observations for regression (have 0, need more than factors+4)"},
      {"one factor, 5 dates",
       {{"A", 1.0}},
       table_of({"f"}, range(1, 5), one_factor),
       "not enough aligned observations for regression (have 5, need more than factors+4)"},
      {"one factor, 6 dates", {{"A", 1.0}}, table_of({"f"}, range(1, 6), one_factor), "<no error>"},
      {"two factors, 6 dates",
       {{"A", 1.0}},
       table_of({"f", "g"}, range(1, 6), two_factors),
       "not enough aligned observations for regression (have 6, need more than factors+4)"},
      {"two factors, 7 dates", {{"A", 1.0}}, table_of({"f", "g"}, range(1, 7), two_factors), "<no error>"},
      {"a date without a row", {{"A", 1.0}}, without_row, "missing factor row for 2024-01-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(align_error(prices, c.weights, c.table), c.error) << c.name;

  // The error counts the weighted tickers with prices, so that weights that cancel out can be
  // told from weights without prices.
  const std::pair<std::vector<PortfolioWeight>, size_t> counted[] = {
      {{{"X", 1.0}}, 0}, {{{"A", 0.5}, {"B", -0.5}, {"X", 1.0}}, 2}, {{{"A", 9e-13}}, 1}};
  for (const auto& [weights, tickers] : counted) {
    try {
      align_regression_inputs(prices, weights, table_of({"f"}, range(1, 8), one_factor));
      ADD_FAILURE() << tickers;
    } catch (const NetWeightError& e) {
      EXPECT_EQ(e.tickers(), tickers);
      EXPECT_EQ(e.sum(), tickers == 1 ? 9e-13 : 0.0);
    }
  }
}

RegressionInputs inputs_of(std::vector<double> returns, Matrix rows, std::vector<std::string> names) {
  RegressionInputs in;
  for (size_t t = 0; t < returns.size(); ++t) in.dates.push_back(day(static_cast<int>(t)));
  in.portfolio_returns = std::move(returns);
  in.factor_rows = std::move(rows);
  in.factor_names = std::move(names);
  return in;
}

TEST(KnownFactorRegression, SolveEdgeCases) {
  const std::vector<double> y = {0.01, -0.02, 0.03, 0.0, 0.015, -0.005, 0.02};
  const Matrix x1 = {{1}, {2}, {0}, {4}, {3}, {1}, {5}};

  // A factor column that is 0 on every date leaves an exact zero pivot.
  Matrix zero_column;
  for (const auto& row : x1) zero_column.push_back({row[0], 0.0});
  try {
    solve_known_factor_regression(inputs_of(y, zero_column, {"f", "zero"}));
    ADD_FAILURE() << "expected a singular matrix";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "regression solve failed (singular matrix)");
  }

  // A constant portfolio return has no total sum of squares: r2 is 0.
  const RegressionFit flat =
      solve_known_factor_regression(inputs_of(std::vector<double>(7, 0.004), x1, {"f"}));
  EXPECT_EQ(flat.r2, 0.0);
  EXPECT_NEAR(flat.alpha, 0.004, 1e-15);
  EXPECT_NEAR(flat.betas[0], 0.0, 1e-15);

  // residual_std divides by n - factors - 1.
  const RegressionFit fit = solve_known_factor_regression(inputs_of(y, x1, {"f"}));
  double ssr = 0.0;
  for (double r : fit.residuals) ssr += r * r;
  EXPECT_DOUBLE_EQ(fit.residual_std, std::sqrt(ssr / 5.0));

  // Non-finite values are not rejected: they come out in the fit.
  std::vector<double> with_nan = y;
  with_nan[3] = kNaN;
  const RegressionFit nan_fit = solve_known_factor_regression(inputs_of(with_nan, x1, {"f"}));
  EXPECT_TRUE(std::isnan(nan_fit.alpha));
  EXPECT_TRUE(std::isnan(nan_fit.residual_std));
}

}  // namespace
}  // namespace tallowmere::factor_core
