// The factors regress command: the known-factor regression and its two output files.
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure.
#pragma once

#include "factor_cli/options/options.h"

namespace tallowmere::factors {

void run_factors_regress(options::RegressArgs args);

}  // namespace tallowmere::factors
