#include "factor_cli/factors/factor_inputs.h"

#include <cmath>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/format.h"
#include "base/strings.h"
#include "factor_io/readers.h"

namespace tallowmere::factors {

using factor_core::PortfolioWeight;
using factor_core::PricePoint;

namespace {

// A holdings file may hold one ticker on several rows (lots, accounts), each a position with its
// own share of the total. The weights are looked up by ticker later, where a repeated ticker keeps
// its last entry only, which would drop the other positions: so the shares of a ticker are added
// up here, in file order, at the place of its first row.
std::vector<PortfolioWeight> add_up_positions(std::vector<PortfolioWeight> positions) {
  std::vector<PortfolioWeight> out;
  std::unordered_map<std::string, size_t> slot;
  for (PortfolioWeight& p : positions) {
    const auto [it, added] = slot.try_emplace(p.ticker, out.size());
    if (added) {
      out.push_back(std::move(p));
    } else {
      out[it->second].weight += p.weight;
    }
  }
  return out;
}

}  // namespace

std::vector<outputs::NamedFile> weight_and_price_files(const std::string& prices,
                                                       const std::optional<std::string>& portfolio,
                                                       const std::optional<std::string>& holdings) {
  std::vector<outputs::NamedFile> files = {{"--prices", prices}};
  outputs::add_named_file(files, "--portfolio", portfolio);
  outputs::add_named_file(files, "--holdings", holdings);
  return files;
}

std::vector<PricePoint> read_prices_input(const std::string& prices, bool include_weekends,
                                          const std::optional<std::string>& portfolio,
                                          const std::optional<std::string>& holdings) {
  if (portfolio && holdings) throw base::Error("use either --portfolio or --holdings, not both");

  std::vector<PricePoint> points =
      base::naming_file_errors("prices", [&] { return factor_io::read_prices_csv(prices); });
  if (!include_weekends) factor_io::retain_weekday_prices(points);
  return points;
}

std::vector<PortfolioWeight> read_weights_input(
    const std::optional<std::string>& portfolio, const std::optional<std::string>& holdings,
    const std::function<std::vector<std::string>()>& equal_weight_tickers) {
  if (holdings) {
    return add_up_positions(base::naming_file_errors(
        "holdings", [&] { return factor_io::read_holdings_as_weights_csv(*holdings); }));
  }
  if (portfolio)
    return base::naming_file_errors("portfolio", [&] { return factor_io::read_portfolio_csv(*portfolio); });
  const std::vector<std::string> tickers = equal_weight_tickers();
  std::vector<PortfolioWeight> weights;
  const double equal = 1.0 / static_cast<double>(tickers.size());
  for (const auto& ticker : tickers) weights.push_back(PortfolioWeight{ticker, equal});
  return weights;
}

void refuse_unusable_closes(const std::vector<PricePoint>& prices, const std::string& prices_path,
                            const std::function<bool(const std::string&)>& uses_ticker) {
  // A log return divides one close by the one before: a close of 0 gives an infinite return or
  // none on the next day, a negative or NaN close a NaN. Either would spread through every
  // figure of the run, so such a row is refused while its place is still easy to name.
  for (const PricePoint& p : prices) {
    if ((std::isfinite(p.close) && p.close > 0.0) || !uses_ticker(p.ticker)) continue;
    throw base::Error(base::fmt(
        "ticker '{}' has close '{}' on '{}' in --prices '{}'; closes must be positive numbers to give log "
        "returns: fix or remove that row",
        p.ticker, base::format_shortest(p.close), p.date.to_string(), base::path_text(prices_path)));
  }
}

}  // namespace tallowmere::factors
