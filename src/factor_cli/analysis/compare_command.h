// The analyze-compare run: compares two analysis JSON reports and writes the comparison report.
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure. A file that is not an analysis report (no "groups" array,
// json_reports.h) is refused after both files are read and parsed, base first, before anything
// is written.
#pragma once

#include "factor_cli/options/options.h"

namespace tallowmere::analysis {

void run_analyze_compare(options::AnalyzeCompareArgs args);

}  // namespace tallowmere::analysis
