#include "factor_cli/factors/weight_errors.h"

namespace tallowmere::factors {

base::Error err_non_finite_weight(const std::string& ticker, bool from_holdings) {
  if (from_holdings) {
    return base::Error("the holdings of ticker '" + ticker +
                       "' do not give a finite weight; fix its market_value, shares or price in --holdings");
  }
  return base::Error("the weight of ticker '" + ticker + "' in --portfolio is not a finite number; fix it");
}

base::Error err_cancelling_weights() {
  return base::Error(
      "the portfolio weights divided by their net total are not finite numbers: the weights nearly cancel "
      "out; "
      "fix the weights");
}

}  // namespace tallowmere::factors
