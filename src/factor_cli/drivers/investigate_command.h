// The analyze-investigate run: per-driver contributions of a metric's change between two date windows.
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure.
#pragma once

#include "factor_cli/cli/options.h"

namespace tallowmere::drivers {

void run_analyze_investigate(cli::InvestigateArgs args);

}  // namespace tallowmere::drivers
