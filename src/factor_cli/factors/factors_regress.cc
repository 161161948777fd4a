#include "factor_cli/factors/factors_regress.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/output.h"
#include "factor_cli/factors/factor_inputs.h"
#include "factor_cli/factors/factor_table.h"
#include "factor_cli/factors/weight_errors.h"
#include "factor_cli/inputs/columns.h"
#include "factor_cli/outputs/same_file_guard.h"
#include "factor_core/attribution.h"
#include "factor_core/regression.h"
#include "factor_io/regression_artifacts.h"

namespace tallowmere::factors {
namespace {

namespace fs = std::filesystem;
using factor_core::FactorTable;
using factor_core::PortfolioWeight;
using factor_core::PricePoint;
using factor_core::RegressionFit;
using factor_core::RegressionInputs;

bool fit_is_finite(const RegressionFit& fit) {
  return std::isfinite(fit.alpha) && std::isfinite(fit.r2) && std::isfinite(fit.residual_std) &&
         base::all_finite(fit.betas) && base::all_finite(fit.portfolio_returns) &&
         base::all_finite(fit.fitted_returns) && base::all_finite(fit.residuals);
}

// A value that is not finite would be written as null into regression.json and as NaN or inf
// into the residuals file, and the run would still report a fit. So the command refuses such a
// result before anything is written, and names the input that caused it.
void refuse_non_finite(const options::RegressArgs& args, const std::vector<PricePoint>& prices,
                       const std::vector<PortfolioWeight>& weights, const RegressionInputs& inputs,
                       const RegressionFit& fit) {
  if (fit_is_finite(fit)) return;

  // Weights: only the weight each priced ticker takes counts (the last entry of a repeated one).
  const auto by_ticker = factor_core::weights_by_ticker(weights);
  std::vector<std::string> priced = inputs::unique_sorted_names(prices);
  std::erase_if(priced, [&](const std::string& t) { return !by_ticker.contains(t); });
  double sum = 0.0;
  for (const auto& ticker : priced) {
    const double weight = by_ticker.at(ticker);
    sum += weight;
    if (std::isfinite(weight)) continue;
    throw err_non_finite_weight(ticker, args.holdings.has_value());
  }
  for (const auto& ticker : priced) {
    if (!std::isfinite(by_ticker.at(ticker) / sum)) {
      throw err_cancelling_weights(sum, args.portfolio, args.holdings);
    }
  }

  // Factor values on the dates the regression uses.
  for (size_t t = 0; t < inputs.dates.size(); ++t) {
    for (size_t j = 0; j < inputs.factor_names.size(); ++j) {
      if (std::isfinite(inputs.factor_rows[t][j])) continue;
      throw base::Error("the value of factor '" + inputs.factor_names[j] + "' on " +
                        inputs.dates[t].to_string() + " in --factors is not a finite number; fix it");
    }
  }

  // Portfolio returns: every close of a weighted ticker is positive and finite
  // (refuse_unusable_closes), so a return can only be non-finite when two closes are too far apart
  // for their ratio to be a double.
  for (size_t t = 0; t < inputs.dates.size(); ++t) {
    if (std::isfinite(inputs.portfolio_returns[t])) continue;
    throw base::Error("the portfolio return on " + inputs.dates[t].to_string() +
                      " is not a finite number; check the closes in --prices before that date");
  }

  throw base::Error(
      "the regression's results are not finite numbers: the values in --factors or the portfolio returns are "
      "too large "
      "in magnitude; check them");
}

// The weighted tickers that have at least one price row, ascending. The scan stops once every
// weighted ticker is found, and looks up a ticker only where it changes from the row before, so
// that neither a file by date nor one by ticker costs a hash lookup per row.
std::vector<std::string> priced_weighted_tickers(const std::vector<PricePoint>& prices,
                                                 const std::unordered_map<std::string, double>& by_ticker) {
  std::unordered_set<std::string_view> found;
  const std::string* previous = nullptr;
  for (const auto& p : prices) {
    if (found.size() == by_ticker.size()) break;
    if (previous != nullptr && *previous == p.ticker) continue;
    previous = &p.ticker;
    if (by_ticker.contains(p.ticker)) found.insert(p.ticker);
  }
  std::vector<std::string> out(found.begin(), found.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void run_factors_regress(options::RegressArgs args) {
  const PriceInput price_input =
      read_prices_input(args.prices, args.include_weekends, args.portfolio, args.holdings);
  const std::vector<PricePoint>& prices = price_input.points;
  const fs::path out(args.out);
  std::vector<outputs::NamedFile> read = weight_and_price_files(args.prices, args.portfolio, args.holdings);
  read.push_back({"--factors", args.factors});
  const std::vector<fs::path> regression_paths = factor_io::list_regression_paths(out);
  outputs::refuse_unsafe_outputs({{"--out", regression_paths[0]}, {"--out", regression_paths[1]}}, read);
  // The factors file is never filtered: its weekend rows stay and simply find no returns.
  const FactorTable table = base::naming_file_errors("factors file", [&] {
    return base::naming_memory_while_reading(args.factors, [&] { return read_factor_table(args.factors); });
  });
  const std::vector<PortfolioWeight> weights =
      read_weights_input(args.portfolio, args.holdings, [&] { return inputs::unique_sorted_names(prices); });

  // Only the prices of weighted tickers take part in the portfolio returns (a weight of 0 too:
  // 0 times a non-finite return is NaN), so only their closes are checked.
  const auto by_ticker = factor_core::weights_by_ticker(weights);
  refuse_unusable_closes(prices, args.prices, [&](const std::string& t) { return by_ticker.contains(t); });

  auto fitting = [] { return std::string("fitting the known-factor regression"); };
  const RegressionInputs aligned = base::naming_out_of_memory(fitting, [&] {
    return naming_cancelling_weights(args.portfolio, args.holdings, [&] {
      return factor_core::align_regression_inputs(prices, weights, table);
    });
  });
  const RegressionFit fit = base::naming_out_of_memory(
      fitting, [&] { return factor_core::solve_known_factor_regression(aligned); });
  refuse_non_finite(args, prices, weights, aligned, fit);

  // What the run prints once the artifacts are in place is built before they are placed
  // (base/output.h): a run that has replaced them does not then fail for want of memory. Only a
  // run that succeeds warns: a failed one has its error to show.
  base::PendingLines after;
  if (auto note = left_out_tickers_note(
          weights, [&] { return priced_weighted_tickers(prices, by_ticker); }, args.portfolio,
          args.holdings)) {
    after.stderr_line(*note);
  }
  if (auto weekend = price_input.weekend_warning()) after.warning(*weekend);
  if (auto missing = price_input.missing_close_warning(args.prices)) after.warning(*missing);
  if (auto gaps = return_gaps_warning(aligned.coverage, GapRule::TickersLeftOut)) after.warning(*gaps);
  // The factors file may give a day twice (each row is an observation): days are counted once.
  const size_t aligned_days = std::set<base::Date>(aligned.dates.begin(), aligned.dates.end()).size();
  if (aligned_days < aligned.return_days) {
    after.warning(
        base::fmt("{} of the portfolio's {} return days have a row in --factors '{}'; the other {} were left "
                  "out of the regression",
                  aligned_days, aligned.return_days, args.factors, aligned.return_days - aligned_days));
  }
  after.line("Wrote regression artifacts to " + args.out);
  for (const fs::path& path : regression_paths) after.line("- " + path.native());
  after.line("Known-factor regression fit: observations=" + std::to_string(fit.observations) +
             ", r2=" + base::format_fixed(fit.r2, 4));

  base::naming_file_errors("artifact", [&] { factor_io::write_regression_artifacts(args.out, fit); });
  after.print();
}

}  // namespace tallowmere::factors
