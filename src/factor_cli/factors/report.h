// The report command: renders the markdown factor report of an artifact directory.
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure.
#pragma once

#include "factor_cli/options/options.h"

namespace tallowmere::factors {

void run_report(options::ReportArgs args);

}  // namespace tallowmere::factors
