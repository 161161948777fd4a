// The analysis run of analyze and analyze-period (one operation: it is not told which of the two was given).
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure.
#pragma once

#include "factor_cli/options/options.h"

namespace tallowmere::analysis {

void run_analyze(options::AnalyzeArgs args);

}  // namespace tallowmere::analysis
