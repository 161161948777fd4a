#include "factor_core/regression.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/check.h"
#include "base/fmt.h"
#include "factor_core/attribution.h"
#include "factor_core/least_squares.h"

namespace tallowmere::factor_core {
namespace {

// The fewest aligned dates a regression on `factors` factors needs.
size_t min_regression_observations(size_t factors) { return factors + 5; }

using DatedClose = std::pair<base::Date, double>;

// The price records of the weighted tickers, grouped by ticker (records in input order), with
// the tickers in ascending byte order.
struct WeightedSeries {
  std::vector<std::string_view> tickers;
  std::vector<std::vector<DatedClose>> closes;
};

WeightedSeries group_weighted_prices(const std::vector<PricePoint>& prices,
                                     const std::unordered_map<std::string, double>& weights) {
  std::unordered_map<std::string_view, size_t> slot;
  WeightedSeries grouped;
  for (const auto& p : prices) {
    if (!weights.contains(p.ticker)) continue;
    auto [it, inserted] = slot.try_emplace(p.ticker, grouped.tickers.size());
    if (inserted) {
      grouped.tickers.push_back(p.ticker);
      grouped.closes.emplace_back();
    }
    grouped.closes[it->second].emplace_back(p.date, p.close);
  }
  // The weight map has no order of its own; sums over tickers run in byte order so that a run
  // gives the same bits every time. std::string_view compares bytes as unsigned char.
  std::vector<size_t> order(grouped.tickers.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return grouped.tickers[a] < grouped.tickers[b]; });
  WeightedSeries sorted;
  for (size_t i : order) {
    sorted.tickers.push_back(grouped.tickers[i]);
    sorted.closes.push_back(std::move(grouped.closes[i]));
  }
  return sorted;
}

// Calls `on_return(date, value)` for every return of one ticker: the records are put in date
// order by a stable sort (records of one date keep their input order), and each neighbouring
// pair whose previous close is greater than 0 and whose previous date is strictly earlier gives
// ln(current / previous) on the current date.
template <typename OnReturn>
void for_each_return(std::vector<DatedClose>& closes, OnReturn on_return) {
  auto by_date = [](const DatedClose& a, const DatedClose& b) { return a.first < b.first; };
  if (!std::is_sorted(closes.begin(), closes.end(), by_date)) {
    std::stable_sort(closes.begin(), closes.end(), by_date);
  }
  for (size_t i = 1; i < closes.size(); ++i) {
    const auto& [prev_date, prev_close] = closes[i - 1];
    const auto& [date, close] = closes[i];
    if (prev_close > 0.0 && prev_date < date) on_return(date, std::log(close / prev_close));
  }
}

// The regression's days (those on which some weighted ticker has a return), how many of them
// every weighted ticker has a return on, and the tickers lacking one on some. A walk gives a
// ticker at most one return a date, so what a ticker lacks is the days less its returns on them.
ReturnCoverage day_coverage(const std::vector<std::string_view>& tickers,
                            const std::vector<uint32_t>& tickers_with_return,
                            const std::vector<size_t>& returns_on_days) {
  ReturnCoverage out;
  for (uint32_t count : tickers_with_return) {
    if (count == 0) continue;
    ++out.dates;
    if (count == tickers.size()) ++out.complete;
  }
  for (size_t i = 0; i < tickers.size(); ++i) {
    if (returns_on_days[i] < out.dates) out.lacking.emplace_back(tickers[i], out.dates - returns_on_days[i]);
  }
  return out;
}

}  // namespace

RegressionInputs align_regression_inputs(const std::vector<PricePoint>& prices,
                                         const std::vector<PortfolioWeight>& weights,
                                         const FactorTable& table) {
  const auto weight_map = weights_by_ticker(weights);
  WeightedSeries series = group_weighted_prices(prices, weight_map);

  std::vector<double> ticker_weights;
  ticker_weights.reserve(series.tickers.size());
  for (std::string_view ticker : series.tickers)
    ticker_weights.push_back(weight_map.find(std::string(ticker))->second);
  const WeightTotal total = weight_total(ticker_weights);
  // A NaN sum passes; its NaN returns are the caller's to notice.
  if (std::fabs(total.sum) < 1e-12) {
    throw NetWeightError("portfolio weights do not overlap with prices tickers", series.tickers.size(),
                         total.sum * total.scale);
  }

  // The portfolio return of every distinct factor date, accumulated ticker by ticker (so each
  // date adds its terms in ticker byte order).
  std::vector<base::Date> days = table.dates;
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  std::vector<double> portfolio(days.size(), 0.0);
  std::vector<uint32_t> tickers_with_return(days.size(), 0);
  std::vector<size_t> returns_on_days(series.tickers.size(), 0);
  std::vector<base::Date> return_dates;
  for (size_t i = 0; i < series.tickers.size(); ++i) {
    const double w = ticker_weights[i] / total.scale / total.sum;
    for_each_return(series.closes[i], [&](base::Date date, double value) {
      return_dates.push_back(date);
      auto it = std::lower_bound(days.begin(), days.end(), date);
      if (it == days.end() || *it != date) return;
      const auto d = static_cast<size_t>(it - days.begin());
      portfolio[d] += w * value;
      ++tickers_with_return[d];
      ++returns_on_days[i];
    });
  }

  RegressionInputs inputs;
  std::sort(return_dates.begin(), return_dates.end());
  inputs.return_days =
      static_cast<size_t>(std::unique(return_dates.begin(), return_dates.end()) - return_dates.begin());
  inputs.coverage = day_coverage(series.tickers, tickers_with_return, returns_on_days);
  inputs.factor_names = table.factor_names;
  for (const base::Date& date : table.dates) {
    const auto d = static_cast<size_t>(std::lower_bound(days.begin(), days.end(), date) - days.begin());
    if (tickers_with_return[d] == 0) continue;
    auto row = table.rows.find(date);
    if (row == table.rows.end()) throw base::Error("missing factor row for " + date.to_string());
    inputs.dates.push_back(date);
    inputs.portfolio_returns.push_back(portfolio[d]);
    inputs.factor_rows.push_back(row->second);
  }
  const size_t n = inputs.dates.size();
  if (n < min_regression_observations(table.factor_names.size())) {
    throw base::Error(
        base::fmt("not enough aligned observations for regression (have {}, need more than factors+4)", n));
  }
  return inputs;
}

RegressionFit solve_known_factor_regression(const RegressionInputs& inputs) {
  const size_t n = inputs.dates.size();
  const size_t m = inputs.factor_names.size();
  const size_t p = m + 1;
  TM_CHECK(inputs.portfolio_returns.size() == n && inputs.factor_rows.size() == n);
  // Row t of X is [1, factor values of t]; the sums run in date order.
  NormalEquations system(p);
  std::vector<double> x(p);
  for (size_t t = 0; t < n; ++t) {
    const auto& row = inputs.factor_rows[t];
    TM_CHECK(row.size() == m);
    x[0] = 1.0;
    std::copy(row.begin(), row.end(), x.begin() + 1);
    system.add_row(x, inputs.portfolio_returns[t]);
  }
  const std::optional<std::vector<double>> solved = system.solve();
  if (!solved) throw base::Error("regression solve failed (singular matrix)");
  const std::vector<double>& b = *solved;

  RegressionFit fit;
  fit.dates = inputs.dates;
  fit.factor_names = inputs.factor_names;
  fit.portfolio_returns = inputs.portfolio_returns;
  fit.alpha = b[0];
  fit.betas.assign(b.begin() + 1, b.end());

  fit.fitted_returns.reserve(n);
  fit.residuals.reserve(n);
  double ssr = 0.0;
  double total = 0.0;
  for (size_t t = 0; t < n; ++t) {
    double fitted = 1.0 * b[0];
    for (size_t j = 0; j < m; ++j) fitted += inputs.factor_rows[t][j] * b[j + 1];
    const double residual = inputs.portfolio_returns[t] - fitted;
    fit.fitted_returns.push_back(fitted);
    fit.residuals.push_back(residual);
    ssr += residual * residual;
    total += inputs.portfolio_returns[t];
  }
  const double mean = total / static_cast<double>(n);
  double sst = 0.0;
  for (double y : inputs.portfolio_returns) sst += (y - mean) * (y - mean);

  fit.r2 = std::fabs(sst) < 1e-12 ? 0.0 : 1.0 - ssr / sst;
  const double dof = static_cast<double>(n) - static_cast<double>(m) - 1.0;
  fit.residual_std = std::sqrt(ssr / std::max(dof, 1.0));
  fit.observations = n;
  return fit;
}

}  // namespace tallowmere::factor_core
