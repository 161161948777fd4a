/*
 * Turns a portfolio's ticker weights into one return per model date and into per-factor
 * contributions on a fitted model, then ranks the days by what the factors leave unexplained.
 * portfolio_returns_from_weights and portfolio_factor_contributions both call normalized_weights
 * first. It looks the weights up through weights_by_ticker and divides them by weight_total's
 * signed sum, so the two functions fail alike with NetWeightError. compute_outliers takes both
 * results, one entry per date, and subtracts each day's summed contributions from its return.
 */
#include "factor_core/attribution.h"

#include <algorithm>
#include <cmath>

#include "base/check.h"
#include "base/error.h"
#include "base/sort.h"

namespace tallowmere::factor_core {

// insert_or_assign overwrites an earlier entry, which is what makes the last weight of a repeated
// ticker win.
std::unordered_map<std::string, double> weights_by_ticker(const std::vector<PortfolioWeight>& weights) {
  std::unordered_map<std::string, double> map;
  map.reserve(weights.size());
  for (const auto& w : weights) map.insert_or_assign(w.ticker, w.weight);
  return map;
}

// Example: {1e308, 1e308, -1e308} sums to infinity from left to right, and all three are finite,
// so scale becomes 1e308 and sum becomes 1 + 1 - 1 = 1.
WeightTotal weight_total(std::span<const double> weights) {
  WeightTotal total;
  for (double w : weights) total.sum += w;
  const bool all_finite =
      std::all_of(weights.begin(), weights.end(), [](double w) { return std::isfinite(w); });
  // A NaN or infinite weight skips the rescaling, so its non-finite sum passes on unchanged.
  if (std::isinf(total.sum) && all_finite) {
    total.scale = 0.0;
    for (double w : weights) total.scale = std::max(total.scale, std::fabs(w));
    total.sum = 0.0;
    for (double w : weights) total.sum += w / total.scale;
  }
  return total;
}

std::vector<double> normalized_weights(const FactorModel& model,
                                       const std::vector<PortfolioWeight>& weights) {
  const auto map = weights_by_ticker(weights);
  std::vector<double> w;
  w.reserve(model.tickers.size());
  // Counts the model tickers the portfolio names, for the error; portfolio tickers outside the
  // model never reach the sum.
  size_t named = 0;
  for (const auto& ticker : model.tickers) {
    auto it = map.find(ticker);
    named += it != map.end();
    w.push_back(it == map.end() ? 0.0 : it->second);
  }
  const WeightTotal total = weight_total(w);
  // The threshold applies to the rescaled sum, and the error reports it multiplied back by scale.
  // A NaN sum fails this comparison and so goes through.
  if (std::fabs(total.sum) <= 1e-12) {
    throw NetWeightError("portfolio has no overlap with model tickers", named, total.sum * total.scale);
  }
  // The signed sum: weights of mixed sign are scaled by their net total.
  for (double& v : w) v = v / total.scale / total.sum;
  return w;
}

std::vector<double> portfolio_returns_from_weights(const FactorModel& model,
                                                   const std::vector<PortfolioWeight>& weights) {
  const std::vector<double> w = normalized_weights(model, weights);
  std::vector<double> out;
  out.reserve(model.standardized_returns.size());
  for (const auto& row : model.standardized_returns) {
    // Only the first w.size() entries of a row, one per model ticker, enter the sum.
    TM_CHECK(row.size() >= w.size());
    double sum = 0.0;
    for (size_t j = 0; j < w.size(); ++j) sum += row[j] * w[j];
    out.push_back(sum);
  }
  return out;
}

Matrix portfolio_factor_contributions(const FactorModel& model, const std::vector<PortfolioWeight>& weights) {
  const std::vector<double> w = normalized_weights(model, weights);
  const size_t k = model.k;
  std::vector<double> exposure(k, 0.0);
  // Each factor's exposure is computed once and then multiplied into every date's row.
  for (size_t f = 0; f < k; ++f) {
    double sum = 0.0;
    for (size_t j = 0; j < w.size(); ++j) sum += model.loadings.at(j).at(f) * w[j];
    exposure[f] = sum;
  }
  Matrix out;
  out.reserve(model.factor_returns.size());
  for (const auto& row : model.factor_returns) {
    TM_CHECK(row.size() >= k);
    std::vector<double> c(k);
    // A factor whose sign is flipped flips both its loadings (and so its exposure) and its return,
    // so the product does not change.
    for (size_t f = 0; f < k; ++f) c[f] = exposure[f] * row[f];
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<OutlierDay> compute_outliers(const std::vector<base::Date>& dates,
                                         const std::vector<double>& portfolio_returns,
                                         const Matrix& contributions, size_t count) {
  // Only the first dates.size() returns and contribution rows are read.
  TM_CHECK(portfolio_returns.size() >= dates.size() && contributions.size() >= dates.size());
  std::vector<OutlierDay> days;
  days.reserve(dates.size());
  for (size_t t = 0; t < dates.size(); ++t) {
    double explained = 0.0;
    for (double c : contributions[t]) explained += c;
    const double residual = portfolio_returns[t] - explained;
    days.push_back(OutlierDay{dates[t], residual, std::fabs(residual)});
  }
  // Descending by abs_residual, equal values in date order; a NaN goes after every number.
  base::stable_sort_by_float_key(
      days, [](const OutlierDay& d) { return d.abs_residual; }, base::SortOrder::Descending);
  // A count at or above the number of days keeps them all; 0 keeps none.
  if (days.size() > count) days.resize(count);
  return days;
}

}  // namespace tallowmere::factor_core
