// The analyze-validate command: prints the resolved settings of an analysis without running it.
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure.
#pragma once

#include "factor_cli/cli/options.h"

namespace tallowmere::commands {

void run_analyze_validate(cli::AnalyzeArgs args);

}  // namespace tallowmere::commands
