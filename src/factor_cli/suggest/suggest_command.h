// The analyze-suggest run: profiles the columns of a CSV file and writes a suggested profile and its report.
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure.
#pragma once

#include "factor_cli/options/options.h"

namespace tallowmere::suggest {

void run_analyze_suggest(options::AnalyzeSuggestArgs args);

}  // namespace tallowmere::suggest
