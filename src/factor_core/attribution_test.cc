/*
 * Tests weight normalisation, portfolio returns, factor contributions and outlier ranking. Most
 * run on one PCA model fitted per suite from random prices for tickers A, B and C. The failure
 * helper runs both the returns and the contributions with the same weights and requires the same
 * error text, so each no-overlap case covers both entry points. The WeightTotal and
 * compute_outliers tests build their inputs by hand.
 */
#include "factor_core/attribution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/test_files.h"
#include "factor_core/test_support.h"

namespace tallowmere::factor_core {
namespace {

using testing::day;
using testing::random_prices;

class Attribution : public ::testing::Test {
 protected:
  // The model is fitted once for the whole suite and freed in TearDownTestSuite; tests only read
  // it through model().
  static void SetUpTestSuite() { model_ = new FactorModel(fit_pca(random_prices({"A", "B", "C"}, 60), 2)); }
  static void TearDownTestSuite() { delete model_; }
  static const FactorModel& model() { return *model_; }

  // Gives the error message, or "<no error>" when nothing is thrown; a mismatch between the two
  // calls is a separate failure.
  static std::string failure(const std::vector<PortfolioWeight>& weights) {
    const std::string returns =
        base::testing::error_of([&] { portfolio_returns_from_weights(model(), weights); });
    const std::string contributions =
        base::testing::error_of([&] { portfolio_factor_contributions(model(), weights); });
    EXPECT_EQ(returns, contributions);
    return returns;
  }

 private:
  static FactorModel* model_;
};
FactorModel* Attribution::model_ = nullptr;

TEST_F(Attribution, NoOverlapFails) {
  const std::string message = "portfolio has no overlap with model tickers";
  EXPECT_EQ(failure({{"X", 1.0}, {"Y", 2.0}}), message);
  EXPECT_EQ(failure({{"A", 0.5}, {"B", -0.5}}), message);
  EXPECT_EQ(failure({}), message);
  EXPECT_EQ(failure({{"A", 1e-13}}), message);
  EXPECT_EQ(failure({{"A", 1.0}}), "<no error>");
  // A NaN sum passes the overlap test.
  EXPECT_EQ(failure({{"A", std::numeric_limits<double>::quiet_NaN()}}), "<no error>");
}

// The error tells weights that name no model ticker from weights that cancel out, so that the
// command can word the two apart.
TEST_F(Attribution, NetWeightErrorCountsTheModelTickersNamed) {
  struct Case {
    std::vector<PortfolioWeight> weights;
    size_t tickers;
    double sum;
  };
  // Only model tickers are counted (X is not), and sum is their net weight. 0.1 + 0.2 - 0.3 is not
  // exactly 0 in doubles but is still within 1e-12.
  const Case cases[] = {
      {{{"X", 1.0}, {"Y", 2.0}}, 0, 0.0},
      {{{"A", 0.5}, {"B", -0.5}, {"X", 3.0}}, 2, 0.0},
      {{{"A", 1e-13}}, 1, 1e-13},
      {{{"A", 0.1}, {"B", 0.2}, {"C", -0.3}}, 3, 0.1 + 0.2 - 0.3},
  };
  for (const auto& c : cases) {
    try {
      portfolio_returns_from_weights(model(), c.weights);
      // Reached only when nothing was thrown, which fails the case.
      ADD_FAILURE() << c.tickers;
    } catch (const NetWeightError& e) {
      EXPECT_EQ(e.tickers(), c.tickers);
      EXPECT_EQ(e.sum(), c.sum) << c.tickers;
    }
  }
}

TEST_F(Attribution, WeightsAreNormalisedOverModelTickers) {
  const auto expected = portfolio_returns_from_weights(model(), {{"A", 0.5}, {"B", 0.5}});
  // Dividing by the sum makes {A: 2, B: 2} equal to {A: 0.5, B: 0.5}; ZZZ is not a model ticker
  // and is dropped.
  EXPECT_EQ(portfolio_returns_from_weights(model(), {{"A", 2.0}, {"B", 2.0}, {"ZZZ", 9.0}}), expected);
  // The last entry of a repeated ticker wins.
  EXPECT_EQ(portfolio_returns_from_weights(model(), {{"A", 0.1}, {"B", 1.0}, {"A", 1.0}}), expected);
  EXPECT_EQ(portfolio_factor_contributions(model(), {{"A", 0.1}, {"B", 1.0}, {"A", 1.0}}),
            portfolio_factor_contributions(model(), {{"A", 0.5}, {"B", 0.5}}));
  const auto w = normalized_weights(model(), {{"C", -1.0}, {"A", 3.0}});
  // The net sum is 2, so A gets 3/2 and C gets -1/2, while B is absent and gets 0, in the model's
  // A, B, C order.
  EXPECT_EQ(w, (std::vector<double>{1.5, 0.0, -0.5}));
}

TEST_F(Attribution, EqualWeightsGiveTheMeanZScore) {
  const double third = 1.0 / 3.0;
  const auto returns = portfolio_returns_from_weights(model(), {{"A", third}, {"B", third}, {"C", third}});
  ASSERT_EQ(returns.size(), model().dates.size());
  for (size_t t = 0; t < returns.size(); ++t) {
    const auto& z = model().standardized_returns[t];
    EXPECT_NEAR(returns[t], (z[0] + z[1] + z[2]) / 3.0, 1e-14);
  }
}

TEST_F(Attribution, ContributionsAreExposureTimesFactorReturn) {
  const std::vector<PortfolioWeight> weights = {{"A", 0.2}, {"B", 0.3}, {"C", 0.5}};
  const Matrix c = portfolio_factor_contributions(model(), weights);
  ASSERT_EQ(c.size(), model().dates.size());
  for (size_t f = 0; f < model().k; ++f) {
    double exposure = 0.0;
    // These weights sum to 1, so dividing by the sum leaves them as given and the raw weights give
    // the expected exposure exactly.
    for (size_t j = 0; j < 3; ++j) exposure += model().loadings[j][f] * weights[j].weight;
    for (size_t t = 0; t < c.size(); ++t) EXPECT_EQ(c[t][f], exposure * model().factor_returns[t][f]);
  }
  // Flipping a factor's sign leaves the contributions alone.
  FactorModel flipped = model();
  for (auto& row : flipped.loadings) row[0] = -row[0];
  for (auto& row : flipped.factor_returns) row[0] = -row[0];
  EXPECT_EQ(portfolio_factor_contributions(flipped, weights), c);
}

// Weights are divided by their sum; finite weights whose sum overflows are scaled by the largest
// magnitude first, so the shares survive instead of all becoming 0. Ordinary sums are untouched,
// and a non-finite weight keeps the plain sum for the commands to report.
TEST(WeightTotal, ScalesOnlyWhenFiniteWeightsOverflow) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> weights;
    double sum;
    double scale;
  };
  // One ordinary sum; three equal overflows that scale to 3 with 1e308; an overflow that nets to
  // 1; a negative overflow that scales to -2; and an infinite weight, which keeps the plain sum
  // and scale 1.
  const Case cases[] = {
      {{1.0, 2.0, 3.0}, 6.0, 1.0},
      {{1e308, 1e308, 1e308}, 3.0, 1e308},
      {{1e308, 1e308, -1e308}, 1.0, 1e308},
      {{-1e308, -1e308}, -2.0, 1e308},
      {{1e308, inf}, inf, 1.0},
  };
  for (const Case& c : cases) {
    const WeightTotal t = weight_total(c.weights);
    EXPECT_EQ(t.sum, c.sum) << c.weights.front();
    EXPECT_EQ(t.scale, c.scale) << c.weights.front();
  }
}

TEST(ComputeOutliers, OrderAndCount) {
  std::vector<base::Date> dates;
  std::vector<double> returns;
  Matrix contributions;
  // 25 days; residuals 0.2, -0.3, 0.2, then small values; the equal 0.2s stay in date order.
  const double residuals[] = {0.2, -0.3, 0.2};
  // Contributions sum to -0.25 and each return is r - 0.25, so each day's residual is r. Days 3 to
  // 24 get 0.003 to 0.024, which puts day 24 fourth.
  for (int t = 0; t < 25; ++t) {
    dates.push_back(day(t));
    double r = t < 3 ? residuals[t] : 0.001 * t;
    contributions.push_back({0.25, -0.5});
    returns.push_back(r + (0.25 + -0.5));
  }
  auto top = compute_outliers(dates, returns, contributions, 15);
  ASSERT_EQ(top.size(), 15u);
  EXPECT_EQ(top[0].date, day(1));
  EXPECT_DOUBLE_EQ(top[0].residual, -0.3);
  EXPECT_DOUBLE_EQ(top[0].abs_residual, 0.3);
  EXPECT_EQ(top[1].date, day(0));
  EXPECT_EQ(top[2].date, day(2));
  EXPECT_EQ(top[3].date, day(24));
  for (size_t i = 1; i < top.size(); ++i) EXPECT_GE(top[i - 1].abs_residual, top[i].abs_residual);
  // A count above the 25 days keeps all of them; a count of 0 keeps none.
  EXPECT_EQ(compute_outliers(dates, returns, contributions, 40).size(), 25u);
  EXPECT_TRUE(compute_outliers(dates, returns, contributions, 0).empty());
}

TEST(ComputeOutliers, NanResidualGoesLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<base::Date> dates = {day(0), day(1), day(2), day(3)};
  // With zero contributions the residuals are the returns, ranked by magnitude as 0.3, -0.2 and
  // 0.1, then the NaN.
  std::vector<double> returns = {0.1, nan, 0.3, -0.2};
  Matrix contributions(4, std::vector<double>{0.0});
  auto top = compute_outliers(dates, returns, contributions, 10);
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0].date, day(2));
  EXPECT_EQ(top[1].date, day(3));
  EXPECT_EQ(top[2].date, day(0));
  EXPECT_TRUE(std::isnan(top[3].residual));
}

TEST(ComputeOutliers, FullRankModelLeavesOnlyRoundingResiduals) {
  // With three factors for three tickers, the summed contributions match the returns up to
  // rounding, so every residual stays below 1e-12.
  FactorModel model = fit_pca(random_prices({"A", "B", "C"}, 40), 3);
  const std::vector<PortfolioWeight> weights = {{"A", 0.2}, {"B", 0.5}, {"C", 0.3}};
  auto top = compute_outliers(model.dates, portfolio_returns_from_weights(model, weights),
                              portfolio_factor_contributions(model, weights), 15);
  for (const auto& d : top) EXPECT_LT(d.abs_residual, 1e-12);
}

}  // namespace
}  // namespace tallowmere::factor_core
