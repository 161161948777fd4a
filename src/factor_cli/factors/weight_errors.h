// The messages factors fit and factors regress give about portfolio weights that do not make a
// portfolio, so that both commands word them alike.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "factor_core/attribution.h"

namespace tallowmere::factors {

// A ticker whose weight is not a finite number; `from_holdings` names --holdings as its source,
// else --portfolio.
base::Error err_non_finite_weight(const std::string& ticker, bool from_holdings);

// Weights whose sum over the tickers with prices is 0, or so near 0 that dividing by it does not
// give usable weights, naming the weight file (--holdings when given, else --portfolio) and the
// sum.
base::Error err_cancelling_weights(double sum, const std::optional<std::string>& portfolio,
                                   const std::optional<std::string>& holdings);

// Runs `body`; the `NetWeightError` of weights of which some tickers have prices is replaced by
// `err_cancelling_weights`: their sum is the fault, not the tickers. Weights none of whose
// tickers has prices, and every other error, pass unchanged.
template <typename Body>
decltype(auto) naming_cancelling_weights(const std::optional<std::string>& portfolio,
                                         const std::optional<std::string>& holdings, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const factor_core::NetWeightError& e) {
    if (e.tickers() == 0 || (!portfolio && !holdings)) throw;
    throw err_cancelling_weights(e.sum(), portfolio, holdings);
  }
}

}  // namespace tallowmere::factors
