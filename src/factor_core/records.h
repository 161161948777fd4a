// The input records of the factor model: closing prices and portfolio weights.
//
// The factor readers (factor_io) produce these lists and the model consumes them. Lists keep
// their file order: nothing is sorted, merged or de-duplicated here, and a ticker may repeat.
#pragma once

#include <string>

#include "base/dates.h"

namespace tallowmere::factor_core {

// One closing price of one ticker on one day.
struct PricePoint {
  std::string ticker;
  base::Date date;
  double close = 0.0;

  bool operator==(const PricePoint&) const = default;
};

// One portfolio weight of one ticker (not normalised; repeats allowed).
struct PortfolioWeight {
  std::string ticker;
  double weight = 0.0;

  bool operator==(const PortfolioWeight&) const = default;
};

}  // namespace tallowmere::factor_core
