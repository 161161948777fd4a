// The factors fit command: fits the factor model and writes the artifact directory.
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure.
#pragma once

#include "factor_cli/cli/options.h"

namespace tallowmere::commands {

void run_factors_fit(cli::Fit args);

}  // namespace tallowmere::commands
