// Portfolio attribution on a fitted factor model, and the residual outlier days.
//
// Weights are normalised over the model's tickers: each model ticker takes its weight from the
// portfolio (the last entry of a repeated ticker wins, an absent ticker counts 0; portfolio
// tickers the model lacks are ignored), and the weights are divided by their signed sum.
//
// Callers may rely on:
//   - portfolio returns are in the units of the standardised returns (z-scores), one per model
//     date; contributions are one row per model date with one value per factor;
//   - contributions do not depend on the signs of the factors;
//   - `compute_outliers` keeps the days of largest |residual| first, equal ones in date order,
//     and a NaN residual after every numeric one; it never fails.
#pragma once

#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/dates.h"
#include "base/error.h"
#include "factor_core/model.h"
#include "factor_core/records.h"

namespace tallowmere::factor_core {

struct OutlierDay {
  base::Date date;
  double residual = 0.0;      // portfolio return minus the sum of the factor contributions
  double abs_residual = 0.0;  // |residual|

  bool operator==(const OutlierDay&) const = default;
};

// The number of outlier days that factors fit keeps.
inline constexpr size_t kOutlierDays = 15;

// What weights are divided by to normalise them: their plain sum, and 1 as `scale`. When finite
// weights sum beyond the range of a double, dividing by that infinite sum would turn every weight
// into 0; then each weight is divided by the largest magnitude first (`scale`) and `sum` is the
// total of those quotients, so weight / scale / sum keeps the shares. A non-finite weight keeps
// the plain sum (its NaN or infinite result is what the commands report).
struct WeightTotal {
  double sum = 0.0;
  double scale = 1.0;
};
WeightTotal weight_total(std::span<const double> weights);

// Weights that cannot be divided by their net total: no ticker of the portfolio takes part
// (`tickers` is 0), or the net total of the `tickers` that do, `sum`, is 0 or too close to it.
// The message is the library's own; the counts let a command that knows the weight file say which
// of the two it is.
class NetWeightError : public base::Error {
 public:
  NetWeightError(std::string message, size_t tickers, double sum)
      : base::Error(std::move(message)), tickers_(tickers), sum_(sum) {}

  size_t tickers() const { return tickers_; }
  double sum() const { return sum_; }

 private:
  size_t tickers_;
  double sum_;
};

// Ticker to weight; when a ticker repeats, its last entry wins.
std::unordered_map<std::string, double> weights_by_ticker(const std::vector<PortfolioWeight>& weights);

// The normalised weight of every model ticker, in the model's ticker order.
// Throws `NetWeightError` "portfolio has no overlap with model tickers" when |sum| <= 1e-12 (a
// NaN sum passes), counting the model tickers the portfolio names.
std::vector<double> normalized_weights(const FactorModel& model, const std::vector<PortfolioWeight>& weights);

// One portfolio return per model date: the weighted sum of that date's z-scores.
std::vector<double> portfolio_returns_from_weights(const FactorModel& model,
                                                   const std::vector<PortfolioWeight>& weights);

// Row t, factor f: exposure(f) x factor_return(t, f), exposure(f) = sum_j loading(j, f) x w(j).
Matrix portfolio_factor_contributions(const FactorModel& model, const std::vector<PortfolioWeight>& weights);

// The `count` days whose portfolio return the factors explain worst. The three lists have one
// entry per date, in date order.
std::vector<OutlierDay> compute_outliers(const std::vector<base::Date>& dates,
                                         const std::vector<double>& portfolio_returns,
                                         const Matrix& contributions, size_t count);

}  // namespace tallowmere::factor_core
