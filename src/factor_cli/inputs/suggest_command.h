// The analyze-suggest run: profiles the columns of a CSV file and writes a suggested profile and its report.
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure.
#pragma once

#include "factor_cli/cli/options.h"

namespace tallowmere::inputs {

void run_analyze_suggest(cli::AnalyzeSuggestArgs args);

}  // namespace tallowmere::inputs
