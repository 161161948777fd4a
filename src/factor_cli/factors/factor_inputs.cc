#include "factor_cli/factors/factor_inputs.h"

#include "base/error.h"
#include "base/files.h"
#include "factor_io/readers.h"

namespace tallowmere::factors {

using factor_core::PortfolioWeight;
using factor_core::PricePoint;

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
    return base::naming_file_errors("holdings",
                                    [&] { return factor_io::read_holdings_as_weights_csv(*holdings); });
  }
  if (portfolio)
    return base::naming_file_errors("portfolio", [&] { return factor_io::read_portfolio_csv(*portfolio); });
  const std::vector<std::string> tickers = equal_weight_tickers();
  std::vector<PortfolioWeight> weights;
  const double equal = 1.0 / static_cast<double>(tickers.size());
  for (const auto& ticker : tickers) weights.push_back(PortfolioWeight{ticker, equal});
  return weights;
}

}  // namespace tallowmere::factors
