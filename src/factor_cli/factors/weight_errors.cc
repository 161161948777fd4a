#include "factor_cli/factors/weight_errors.h"

#include "base/check.h"
#include "base/fmt.h"
#include "base/format.h"
#include "base/strings.h"

namespace tallowmere::factors {

base::Error err_non_finite_weight(const std::string& ticker, bool from_holdings) {
  if (from_holdings) {
    return base::Error("the holdings of ticker '" + ticker +
                       "' do not give a finite weight; fix its market_value, shares or price in --holdings");
  }
  return base::Error("the weight of ticker '" + ticker + "' in --portfolio is not a finite number; fix it");
}

base::Error err_cancelling_weights(double sum, const std::optional<std::string>& portfolio,
                                   const std::optional<std::string>& holdings) {
  TM_CHECK(portfolio || holdings);
  // A long/short book whose sides net to 0 is the usual cause: the weights are divided by their
  // net total, which then is 0 or leaves every weight beyond any sensible size.
  const std::string file = base::fmt("{} '{}'", holdings ? "--holdings" : "--portfolio",
                                     base::path_text(holdings ? *holdings : *portfolio));
  const std::string hint = "give those tickers weights that do not cancel out";
  if (sum == 0.0) {
    return base::Error(
        base::fmt("the weights of {} sum to 0 over the tickers with prices, so they cannot be scaled to a "
                  "net total of 1; {}",
                  file, hint));
  }
  // Such a sum is small, mostly tiny: the exponent form shows its digits ("5.551115123125783e-17").
  std::string digits;
  base::append_json_number(digits, sum);
  return base::Error(base::fmt(
      "the weights of {} sum to {} over the tickers with prices, too close to 0 to scale them to a net total "
      "of 1; {}",
      file, digits, hint));
}

}  // namespace tallowmere::factors
