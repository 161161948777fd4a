// The messages factors fit and factors regress give about portfolio weights that do not make a
// portfolio, so that both commands word them alike.
#pragma once

#include <string>

#include "base/error.h"

namespace tallowmere::factors {

// A ticker whose weight is not a finite number; `from_holdings` names --holdings as its source,
// else --portfolio.
base::Error err_non_finite_weight(const std::string& ticker, bool from_holdings);

// Weights whose net total is so near 0 that dividing by it gives values that are not finite.
base::Error err_cancelling_weights();

}  // namespace tallowmere::factors
