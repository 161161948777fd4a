// The factors fit command: fits the factor model and writes the artifact directory.
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure.
#pragma once

#include "factor_cli/options/options.h"

namespace tallowmere::factors {

void run_factors_fit(options::FitArgs args);

}  // namespace tallowmere::factors
