#include "factor_cli/factors/factors_fit.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/numbers.h"
#include "base/output.h"
#include "factor_cli/factors/factor_inputs.h"
#include "factor_cli/factors/weight_errors.h"
#include "factor_cli/inputs/columns.h"
#include "factor_cli/outputs/same_file_guard.h"
#include "factor_core/attribution.h"
#include "factor_core/model.h"
#include "factor_io/artifacts.h"

namespace tallowmere::factors {
namespace {

using factor_core::FactorModel;
using factor_core::Matrix;
using factor_core::OutlierDay;
using factor_core::PortfolioWeight;
using factor_core::PricePoint;

// With --k-auto: one factor fewer than the tickers, at least 1 and at most 10.
size_t automatic_k(const std::vector<PricePoint>& prices) {
  const size_t tickers = inputs::unique_sorted_names(prices).size();
  if (tickers < 2) return 1;
  return std::min<size_t>(tickers - 1, 10);
}

bool all_finite(const Matrix& rows) {
  return std::all_of(rows.begin(), rows.end(), [](const auto& row) { return base::all_finite(row); });
}

// A value that is not finite would be written as null into factors.json (which report and
// explain then refuse to read) and as NaN or inf into the CSV files. So the fit refuses such
// results before anything is written, and names the input that caused them.
void refuse_non_finite(const FactorModel& model, const options::FitArgs& args,
                       const std::vector<PortfolioWeight>& weights, const std::vector<double>& returns,
                       const Matrix& contributions, const std::vector<OutlierDay>& outliers) {
  // Prices: every close is positive and finite (refuse_unusable_closes), so a log return can only
  // be non-finite when two closes are too far apart for their ratio to be a double.
  for (size_t j = 0; j < model.tickers.size(); ++j) {
    bool finite = true;
    for (const auto& row : model.standardized_returns) finite = finite && std::isfinite(row.at(j));
    if (finite) continue;
    throw base::Error("the log returns of ticker '" + model.tickers[j] +
                      "' are not finite numbers: its closes in --prices are too far apart; check them");
  }
  if (!base::all_finite(model.explained_variance_ratio) || !all_finite(model.loadings) ||
      !all_finite(model.factor_returns)) {
    throw base::Error(
        "the factor model holds values that are not finite numbers; check the closes in --prices");
  }

  // Weights: only the weight each model ticker takes counts (the last entry of a repeated one).
  const auto by_ticker = factor_core::weights_by_ticker(weights);
  double sum = 0.0;
  for (const auto& ticker : model.tickers) {
    auto it = by_ticker.find(ticker);
    if (it == by_ticker.end()) continue;
    sum += it->second;
    if (std::isfinite(it->second)) continue;
    throw err_non_finite_weight(ticker, args.holdings.has_value());
  }
  if (!base::all_finite(factor_core::normalized_weights(model, weights))) {
    throw err_cancelling_weights(sum, args.portfolio, args.holdings);
  }

  bool finite = base::all_finite(returns) && all_finite(contributions);
  for (const auto& row : contributions) {
    double total = 0.0;
    for (double v : row) total += v;
    finite = finite && std::isfinite(total);
  }
  for (const auto& day : outliers) finite = finite && std::isfinite(day.residual);
  if (!finite) {
    throw base::Error(
        "the portfolio's factor contributions are not finite numbers; check the closes in --prices and the "
        "weights");
  }
}

// The model of the prices, and in `coverage` the dates on which any ticker has a return. A fit
// left with too few shared dates says what cost them, the tickers' gaps and the weekend rows left
// out: the bare count would send the user looking for missing rows in a file that has many.
FactorModel fit_naming_gaps(const PriceInput& input, size_t requested_k,
                            factor_core::ReturnCoverage& coverage) {
  try {
    return base::naming_out_of_memory(
        [] { return std::string("fitting the factor model"); },
        [&] { return factor_core::fit_pca(input.points, requested_k, &coverage); });
  } catch (const base::Error& e) {
    // Only the want of shared dates leaves fewer of them than the fit needs once the return dates
    // are known; other failures come before (no return date is known) or after (enough shared).
    if (coverage.dates == 0 || coverage.complete >= factor_core::kMinReturnRows) throw;
    std::string message = coverage.complete < coverage.dates ? too_few_shared_dates(coverage) : e.message();
    if (auto weekend = input.weekend_warning()) message += "; " + *weekend;
    throw base::Error(message);
  }
}

}  // namespace

void run_factors_fit(options::FitArgs args) {
  const PriceInput price_input =
      read_prices_input(args.prices, args.include_weekends, args.portfolio, args.holdings);
  const std::vector<PricePoint>& prices = price_input.points;
  // An input may sit in the artifact folder; only an artifact that is an input file is refused.
  std::vector<outputs::NamedFile> written;
  for (const auto& path : factor_io::list_artifact_paths(args.out)) written.push_back({"--out", path});
  outputs::refuse_unsafe_outputs(written, weight_and_price_files(args.prices, args.portfolio, args.holdings));
  // Every ticker of the prices enters the model, so every close is checked.
  refuse_unusable_closes(prices, args.prices, [](const std::string&) { return true; });
  const size_t requested_k = args.k_auto ? automatic_k(prices) : args.k;
  factor_core::ReturnCoverage coverage;
  const FactorModel model = fit_naming_gaps(price_input, requested_k, coverage);

  // The weight file is read only after the fit, so price and model problems come first.
  const std::vector<PortfolioWeight> weights =
      read_weights_input(args.portfolio, args.holdings, [&] { return model.tickers; });

  const auto attribution = naming_cancelling_weights(args.portfolio, args.holdings, [&] {
    return std::pair(factor_core::portfolio_returns_from_weights(model, weights),
                     factor_core::portfolio_factor_contributions(model, weights));
  });
  const std::vector<double>& returns = attribution.first;
  const Matrix& contributions = attribution.second;
  const std::vector<OutlierDay> outliers =
      factor_core::compute_outliers(model.dates, returns, contributions, factor_core::kOutlierDays);
  refuse_non_finite(model, args, weights, returns, contributions, outliers);

  // What the run prints once the artifacts are in place is built before they are placed
  // (base/output.h): a run that has replaced them does not then fail for want of memory. Only a
  // run that succeeds warns: a failed one has its error to show.
  base::PendingLines after;
  if (auto note = left_out_tickers_note(
          weights, [&] { return model.tickers; }, args.portfolio, args.holdings)) {
    after.stderr_line(*note);
  }
  if (auto weekend = price_input.weekend_warning()) after.warning(*weekend);
  if (auto missing = price_input.missing_close_warning(args.prices)) after.warning(*missing);
  if (auto gaps = return_gaps_warning(coverage, GapRule::DatesLeftOut)) after.warning(*gaps);
  after.line("Wrote artifacts to " + args.out);
  after.line((args.k_auto ? "Factors k: auto-selected to " : "Factors k: ") + std::to_string(model.k));
  after.line(std::string("Weekend rows: ") + (args.include_weekends ? "included" : "excluded (default)"));
  for (const auto& path : factor_io::list_artifact_paths(args.out)) after.line("- " + path.native());

  // The report advises real weights only to a run that had none.
  const factor_io::WeightsSource source = args.portfolio  ? factor_io::WeightsSource::Portfolio
                                          : args.holdings ? factor_io::WeightsSource::Holdings
                                                          : factor_io::WeightsSource::Equal;
  base::naming_file_errors("artifact", [&] {
    factor_io::write_factor_artifacts(args.out, model, contributions, outliers, source);
  });
  after.print();
}

}  // namespace tallowmere::factors
