// The analyze-drivers run: decomposes a metric's change between two snapshots or two date windows.
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure.
//
// The run reads the base and new rows (two CSV files with identical headers, or one CSV file
// split into a previous and a current date window), fits the two-term identity, splits the
// change, searches residual signals when the identity leaves a large residual, prints the
// summary, and only then writes the markdown and/or JSON report.
#pragma once

#include <string>
#include <vector>

#include "factor_cli/drivers/driver_rows.h"
#include "factor_cli/inputs/periods.h"
#include "factor_cli/options/options.h"

namespace tallowmere::drivers {

void run_analyze_drivers(options::AnalyzeDriversArgs args);

struct WindowSplit {
  std::vector<size_t> base;   // indexes of the rows of the previous window, in file order
  std::vector<size_t> fresh;  // indexes of the rows of the current window, in file order
  inputs::PeriodSelection selection;
};

// The one-file form: resolves --date-column and the period windows, then sends each dated row
// to the previous window (base) or else to the current one (new); rows in neither window, and
// rows without a readable date, are dropped. A date in both windows goes to the base rows. A date
// column none of whose non-empty cells reads as a date is refused (`DateColumnCheck`).
WindowSplit split_frame_by_windows(const options::AnalyzeDriversArgs& args, const inputs::CsvFrame& frame,
                                   base::Date today);

}  // namespace tallowmere::drivers
