// The explain-analyze command: grounded bullets about an analysis or investigation report.
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure.
#pragma once

#include "factor_cli/cli/options.h"

namespace tallowmere::commands {

void run_explain_analyze(cli::ExplainAnalyze args);

}  // namespace tallowmere::commands
