// Starts threads: fit_pca sums the correlation tiles on the default thread count.
#include "factor_core/model.h"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "base/error.h"
#include "base/test_files.h"
#include "factor_core/test_support.h"

namespace tallowmere::factor_core {
namespace {

using testing::day;
using testing::price;
using testing::random_prices;

std::string fit_error(const std::vector<PricePoint>& prices, size_t k = 5) {
  return base::testing::error_of([&] { fit_pca(prices, k); });
}

TEST(FitPca, Failures) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<PricePoint> one_ticker = random_prices({"AAA"}, 60);
  std::vector<PricePoint> twenty_days = random_prices({"AAA", "BBB"}, 20);
  std::vector<PricePoint> all_nan = random_prices({"AAA", "BBB"}, 30);
  for (auto& p : all_nan) p.close = nan;
  // A close of 0 on a shared date gives -inf, which turns the whole decomposition into NaN.
  std::vector<PricePoint> zero_close = random_prices({"AAA", "BBB"}, 30);
  zero_close[21].close = 0.0;
  struct Case {
    const char* name;
    std::vector<PricePoint> prices;
    std::string message;
  };
  const Case cases[] = {
      {"empty", {}, "no prices"},
      {"one ticker", one_ticker, "need at least 2 tickers"},
      {"19 return dates", twenty_days, "not enough overlapping return rows (need >= 20)"},
      {"only NaN closes", all_nan, "non-positive total variance"},
      {"a zero close", zero_close, "non-positive total variance"},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_error(c.prices), c.message) << c.name;
}

TEST(FitPca, TwentySharedDatesFit) {
  FactorModel model = fit_pca(random_prices({"AAA", "BBB"}, 21), 5);
  EXPECT_EQ(model.dates.size(), 20u);
  EXPECT_EQ(model.dates.front(), day(1));  // the earliest price date never has a return
  EXPECT_EQ(model.tickers, (std::vector<std::string>{"AAA", "BBB"}));
  EXPECT_EQ(model.k, 2u);
}

// Two tickers have the correlation matrix [[1, r], [r, 1]]: eigenvalues 1 + r and 1 - r with
// eigenvectors (1, 1) and (1, -1) over sqrt(2), whatever the data.
TEST(FitPca, TwoTickersMatchTheClosedForm) {
  FactorModel model = fit_pca(random_prices({"BBB", "AAA"}, 80, 11), 2);
  const auto& z = model.standardized_returns;
  const size_t n = z.size();
  double r = 0.0;
  for (size_t t = 0; t < n; ++t) r += z[t][0] * z[t][1];
  r /= static_cast<double>(n - 1);
  ASSERT_GT(r, 0.0);
  const double h = 1.0 / std::sqrt(2.0);
  EXPECT_NEAR(model.explained_variance_ratio[0], (1.0 + r) / 2.0, 1e-12);
  EXPECT_NEAR(model.explained_variance_ratio[1], (1.0 - r) / 2.0, 1e-12);
  // Sign rule: the largest entry is positive; on the tie of (1, -1) the first one.
  EXPECT_NEAR(model.loadings[0][0], h, 1e-12);
  EXPECT_NEAR(model.loadings[1][0], h, 1e-12);
  EXPECT_NEAR(model.loadings[0][1], h, 1e-12);
  EXPECT_NEAR(model.loadings[1][1], -h, 1e-12);
  for (size_t t = 0; t < n; ++t) {
    for (size_t f = 0; f < 2; ++f) {
      EXPECT_EQ(model.factor_returns[t][f], z[t][0] * model.loadings[0][f] + z[t][1] * model.loadings[1][f]);
    }
  }
}

TEST(FitPca, ModelShapeAndInvariants) {
  std::vector<std::string> tickers = {"E", "D", "C", "B", "A", "F"};
  FactorModel model = fit_pca(random_prices(tickers, 120, 3), 6);
  const size_t n = model.dates.size(), m = model.tickers.size(), k = model.k;
  ASSERT_EQ(m, 6u);
  ASSERT_EQ(k, 6u);
  EXPECT_TRUE(std::is_sorted(model.tickers.begin(), model.tickers.end()));
  EXPECT_TRUE(std::is_sorted(model.dates.begin(), model.dates.end()));
  EXPECT_EQ(model.factor_returns.size(), n);
  EXPECT_EQ(model.standardized_returns.size(), n);
  EXPECT_EQ(model.loadings.size(), m);
  double ratio_sum = 0.0;
  for (size_t f = 0; f < k; ++f) {
    ratio_sum += model.explained_variance_ratio[f];
    if (f > 0) {
      EXPECT_GE(model.explained_variance_ratio[f - 1], model.explained_variance_ratio[f]);
    }
    // Unit length, orthogonal, and the largest-magnitude entry positive.
    double norm = 0.0, largest = 0.0;
    for (size_t j = 0; j < m; ++j) {
      norm += model.loadings[j][f] * model.loadings[j][f];
      if (std::fabs(model.loadings[j][f]) > std::fabs(largest)) largest = model.loadings[j][f];
    }
    EXPECT_NEAR(norm, 1.0, 1e-12);
    EXPECT_GT(largest, 0.0);
    for (size_t g = f + 1; g < k; ++g) {
      double dot = 0.0;
      for (size_t j = 0; j < m; ++j) dot += model.loadings[j][f] * model.loadings[j][g];
      EXPECT_NEAR(dot, 0.0, 1e-12);
    }
  }
  EXPECT_NEAR(ratio_sum, 1.0, 1e-12);
  // Standardised columns have mean 0 and sample deviation 1.
  for (size_t j = 0; j < m; ++j) {
    double mean = 0.0, ss = 0.0;
    for (size_t t = 0; t < n; ++t) mean += model.standardized_returns[t][j];
    mean /= static_cast<double>(n);
    for (size_t t = 0; t < n; ++t) ss += std::pow(model.standardized_returns[t][j] - mean, 2);
    EXPECT_NEAR(mean, 0.0, 1e-12);
    EXPECT_NEAR(ss / static_cast<double>(n - 1), 1.0, 1e-12);
  }
}

TEST(FitPca, EffectiveK) {
  const auto prices = random_prices({"A", "B", "C"}, 40);
  struct Case {
    size_t requested, effective;
  };
  for (Case c : {Case{5, 3}, Case{0, 1}, Case{2, 2}, Case{3, 3}}) {
    FactorModel model = fit_pca(prices, c.requested);
    EXPECT_EQ(model.k, c.effective) << c.requested;
    EXPECT_EQ(model.explained_variance_ratio.size(), c.effective);
    EXPECT_EQ(model.factor_returns.front().size(), c.effective);
    EXPECT_EQ(model.loadings.front().size(), c.effective);
  }
}

TEST(FitPca, RowOrderDoesNotMatter) {
  auto prices = random_prices({"A", "B", "C", "D"}, 50);
  FactorModel expected = fit_pca(prices, 3);
  std::mt19937 rng(5);
  std::shuffle(prices.begin(), prices.end(), rng);
  EXPECT_EQ(fit_pca(prices, 3), expected);
}

// Removes the rows of one ticker on one day.
std::vector<PricePoint> without(std::vector<PricePoint> prices, const std::string& ticker, int offset) {
  std::erase_if(prices, [&](const PricePoint& p) { return p.ticker == ticker && p.date == day(offset); });
  return prices;
}

double close_of(const std::vector<PricePoint>& prices, const std::string& ticker, int offset) {
  for (const auto& p : prices) {
    if (p.ticker == ticker && p.date == day(offset)) return p.close;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// The z-scores of one ticker's returns as the model defines them, worked out on their own:
// (value - mean) / sample deviation, summed in date order, a deviation of at most 1e-12 counting
// as 1.0.
std::vector<double> z_scores(const std::vector<double>& values) {
  const size_t n = values.size();
  double mean = 0.0;
  for (double v : values) mean += v;
  mean /= static_cast<double>(n);
  double squares = 0.0;
  for (double v : values) squares += (v - mean) * (v - mean);
  double deviation = std::sqrt(squares / static_cast<double>(n - 1));
  if (deviation <= 1e-12) deviation = 1.0;
  std::vector<double> z;
  for (double v : values) z.push_back((v - mean) / deviation);
  return z;
}

TEST(FitPca, MissingPriceDropsTheDateForEveryTickerAndTheNextReturnSpansTwoDays) {
  const auto full = random_prices({"A", "B"}, 40);
  const auto gap = without(full, "A", 10);
  FactorModel model = fit_pca(gap, 2);
  EXPECT_EQ(model.dates.size(), 38u);
  EXPECT_EQ(std::count(model.dates.begin(), model.dates.end(), day(10)), 0);
  EXPECT_EQ(std::count(model.dates.begin(), model.dates.end(), day(11)), 1);

  // Rebuild A's raw returns on the model dates; the one on day 11 runs from day 9.
  std::vector<double> raw;
  for (const auto& d : model.dates) {
    int offset = 0;
    while (day(offset) != d) ++offset;
    int prev = offset == 11 ? 9 : offset - 1;
    raw.push_back(std::log(close_of(gap, "A", offset) / close_of(gap, "A", prev)));
  }
  const std::vector<double> z = z_scores(raw);
  for (size_t t = 0; t < z.size(); ++t) EXPECT_EQ(model.standardized_returns[t][0], z[t]);
}

// The coverage counts the dates on which any ticker has a return and what each ticker lacks of
// them: a gap of the first ticker (whose dates the shared rows start from), a late start and a
// gap of another; the same in file order and shuffled. It is filled before a fit that then has
// too few shared dates fails.
TEST(FitPca, CoverageCountsTheDatesTheGapsLeaveOut) {
  auto panel = without(without(random_prices({"A", "B", "C"}, 30), "A", 5), "C", 12);
  std::erase_if(panel, [](const PricePoint& p) { return p.ticker == "B" && p.date < day(3); });
  const ReturnCoverage expected{29, 24, {{"A", 1}, {"B", 3}, {"C", 1}}};
  std::vector<PricePoint> shuffled = panel;
  std::mt19937 rng(5);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  for (const auto* prices : {&panel, &shuffled}) {
    ReturnCoverage coverage;
    const FactorModel model = fit_pca(*prices, 2, &coverage);
    EXPECT_EQ(coverage, expected);
    EXPECT_EQ(model.dates.size(), expected.complete);
  }

  auto short_panel = panel;
  std::erase_if(short_panel, [](const PricePoint& p) { return p.ticker == "C" && p.date > day(20); });
  ReturnCoverage coverage;
  EXPECT_EQ(base::testing::error_of([&] { fit_pca(short_panel, 2, &coverage); }),
            "not enough overlapping return rows (need >= 20)");
  EXPECT_EQ(coverage, (ReturnCoverage{29, 15, {{"A", 1}, {"B", 3}, {"C", 10}}}));
}

TEST(FitPca, RepeatedDateUsesFirstRecordForItsReturnAndLastForTheNext) {
  // A second record of A on day 5 after the first: right behind it (every ticker's dates still
  // ascend in file order) and at the end of the file (the records must be sorted first).
  auto in_order = random_prices({"A", "B"}, 40);
  auto it = std::find_if(in_order.begin(), in_order.end(),
                         [](const PricePoint& p) { return p.ticker == "A" && p.date == day(5); });
  in_order.insert(it + 1, price("A", 5, 1000.0));
  auto at_end = random_prices({"A", "B"}, 40);
  at_end.push_back(price("A", 5, 1000.0));
  for (const auto& prices : {in_order, at_end}) {
    FactorModel model = fit_pca(prices, 2);
    ASSERT_EQ(model.dates.size(), 39u);
    std::vector<double> raw;
    for (int offset = 1; offset < 40; ++offset) {
      double prev = offset == 6 ? 1000.0 : close_of(prices, "A", offset - 1);
      raw.push_back(std::log(close_of(prices, "A", offset) / prev));
    }
    const std::vector<double> z = z_scores(raw);
    for (size_t t = 0; t < z.size(); ++t) EXPECT_EQ(model.standardized_returns[t][0], z[t]);
  }
}

TEST(FitPca, ZeroPreviousCloseDropsTheNextDate) {
  // B closes at 0 on day 20, where A has no price, so day 20 is not shared; day 21 has no
  // return for B at all.
  auto prices = without(random_prices({"A", "B"}, 40), "A", 20);
  for (auto& p : prices) {
    if (p.ticker == "B" && p.date == day(20)) p.close = 0.0;
  }
  FactorModel model = fit_pca(prices, 2);
  EXPECT_EQ(std::count(model.dates.begin(), model.dates.end(), day(20)), 0);
  EXPECT_EQ(std::count(model.dates.begin(), model.dates.end(), day(21)), 0);
  EXPECT_EQ(model.dates.size(), 37u);
  EXPECT_TRUE(std::isfinite(model.standardized_returns[0][1]));
}

TEST(FitPca, ConstantTickerHasZeroScoresAndAZeroEigenvalue) {
  auto prices = random_prices({"A", "B", "C"}, 40);
  for (auto& p : prices) {
    if (p.ticker == "C") p.close = 42.0;
  }
  FactorModel model = fit_pca(prices, 3);
  for (const auto& row : model.standardized_returns) EXPECT_EQ(row[2], 0.0);
  EXPECT_EQ(model.explained_variance_ratio[2], 0.0);
  EXPECT_NEAR(model.explained_variance_ratio[0] + model.explained_variance_ratio[1], 1.0, 1e-12);
}

// Prices of `tickers` tickers over `days` days moved by five factors of distinct strength and by
// noise of each ticker's own, as a market moves: a few leading eigenvalues well apart, then a
// bulk of close ones.
std::vector<PricePoint> factor_prices(size_t tickers, int days, uint64_t seed) {
  testing::Lcg rng(seed);
  const double strength[] = {0.02, 0.012, 0.008, 0.005, 0.003};
  std::vector<std::array<double, 5>> exposure(tickers);
  for (auto& e : exposure) {
    for (double& x : e) x = rng.next();
  }
  std::vector<double> close(tickers, 100.0);
  std::vector<PricePoint> out;
  for (int d = 0; d < days; ++d) {
    std::array<double, 5> shock;
    for (size_t f = 0; f < 5; ++f) shock[f] = strength[f] * rng.next();
    for (size_t j = 0; j < tickers; ++j) {
      double move = 0.004 * rng.next();
      for (size_t f = 0; f < 5; ++f) move += exposure[j][f] * shock[f];
      if (d > 0) close[j] *= std::exp(move);
      out.push_back(price("T" + std::to_string(1000 + j), d, close[j]));
    }
  }
  return out;
}

// The leading factors as the full decomposition of C gives them: every eigenpair, sorted by
// decreasing eigenvalue, each eigenvector with the sign rule of the model.
struct FullDecomposition {
  std::vector<double> ratios;
  Matrix loadings;  // m rows of k
};

FullDecomposition full_decomposition(const FactorModel& model, size_t k) {
  const auto& z = model.standardized_returns;
  const auto m = static_cast<Eigen::Index>(model.tickers.size());
  Eigen::MatrixXd c(m, m);
  for (Eigen::Index i = 0; i < m; ++i) {
    for (Eigen::Index j = i; j < m; ++j) {
      double sum = 0.0;
      for (const auto& row : z) sum += row[static_cast<size_t>(i)] * row[static_cast<size_t>(j)];
      c(i, j) = c(j, i) = sum / static_cast<double>(z.size() - 1);
    }
  }
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(c);
  std::vector<Eigen::Index> order(static_cast<size_t>(m));
  std::iota(order.begin(), order.end(), Eigen::Index{0});
  std::stable_sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) {
    return solver.eigenvalues()[a] > solver.eigenvalues()[b];
  });
  double total = 0.0;
  for (Eigen::Index p = 0; p < m; ++p) total += std::max(solver.eigenvalues()[p], 0.0);
  FullDecomposition out;
  out.loadings.assign(static_cast<size_t>(m), std::vector<double>(k));
  for (size_t f = 0; f < k; ++f) {
    out.ratios.push_back(std::max(solver.eigenvalues()[order[f]], 0.0) / total);
    Eigen::VectorXd v = solver.eigenvectors().col(order[f]);
    const double largest = v.cwiseAbs().maxCoeff();
    Eigen::Index first = 0;
    while (std::fabs(v[first]) < largest * (1.0 - 1e-9)) ++first;
    if (v[first] < 0.0) v = -v;
    for (Eigen::Index j = 0; j < m; ++j) out.loadings[static_cast<size_t>(j)][f] = v[j];
  }
  return out;
}

// The model computes only the k eigenvectors it reports; they must stay those of the full
// decomposition: the explained variance within 1e-12, every loading within 1e-9. k 8 reaches
// into the bulk of close eigenvalues.
TEST(FitPca, LeadingFactorsOfManyTickersMatchTheFullDecomposition) {
  for (size_t k : {size_t{5}, size_t{8}}) {
    const FactorModel model = fit_pca(factor_prices(240, 301, 17), k);
    ASSERT_EQ(model.tickers.size(), 240u);
    ASSERT_EQ(model.k, k);
    const FullDecomposition want = full_decomposition(model, k);
    for (size_t f = 0; f < k; ++f) {
      EXPECT_NEAR(model.explained_variance_ratio[f], want.ratios[f], 1e-12) << "factor " << f;
      for (size_t j = 0; j < model.tickers.size(); ++j) {
        ASSERT_NEAR(model.loadings[j][f], want.loadings[j][f], 1e-9) << "ticker " << j << ", factor " << f;
      }
    }
  }
}

// More factors asked for than C has positive eigenvalues: 24 tickers of which 4 never move (a
// zero row and column each, so 0 is an eigenvalue four times over), k 24. The loadings stay
// orthonormal, the still tickers load only on the factors of eigenvalue 0, and those explain
// nothing.
TEST(FitPca, RepeatedZeroEigenvaluesOfStillTickersGetOrthonormalFactors) {
  auto prices = factor_prices(24, 60, 4);
  for (auto& p : prices) {
    if (p.ticker >= "T1020") p.close = 7.0;
  }
  const FactorModel model = fit_pca(prices, 24);
  ASSERT_EQ(model.k, 24u);
  for (size_t f = 0; f < 24; ++f) {
    for (size_t g = f; g < 24; ++g) {
      double dot = 0.0;
      for (const auto& row : model.loadings) dot += row[f] * row[g];
      EXPECT_NEAR(dot, f == g ? 1.0 : 0.0, 1e-12) << f << ", " << g;
    }
  }
  double sum = 0.0;
  for (size_t f = 0; f < 24; ++f) {
    sum += model.explained_variance_ratio[f];
    if (f >= 20) {
      EXPECT_NEAR(model.explained_variance_ratio[f], 0.0, 1e-15) << f;
    }
  }
  EXPECT_NEAR(sum, 1.0, 1e-12);
  for (size_t j = 20; j < 24; ++j) {
    for (size_t f = 0; f < 20; ++f) EXPECT_NEAR(model.loadings[j][f], 0.0, 1e-12) << j << ", " << f;
  }
}

}  // namespace
}  // namespace tallowmere::factor_core
