// The analyze-drivers run: decomposes a metric's change between two snapshots or two date windows.
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure.
//
// The run reads the base and new rows (two CSV files with identical headers, or one CSV file
// split into a previous and a current date window), fits the two-term identity, splits the
// change, searches residual signals when the identity leaves a large residual, prints the
// summary, and only then writes the markdown and/or JSON report.
#pragma once

#include "factor_cli/options/options.h"

namespace tallowmere::drivers {

void run_analyze_drivers(options::AnalyzeDriversArgs args);

}  // namespace tallowmere::drivers
