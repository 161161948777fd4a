// The analyze-drivers run: decomposes a metric's change between two snapshots or two date windows.
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure.
//
// The run reads the base and new rows (two CSV files with identical headers, or one CSV file
// split into a previous and a current date window) through the chunked reader on every core
// into a compact table of the columns it uses (driver_table.h), fits the two-term identity, splits the
// change, counts the rows the split leaves out (left_out_rows.h), searches residual signals when
// the identity leaves a large residual, prints the summary, and only then writes the markdown
// and/or JSON report.
#pragma once

#include "factor_cli/drivers/driver_table.h"
#include "factor_cli/options/options.h"

namespace tallowmere::drivers {

void run_analyze_drivers(options::AnalyzeDriversArgs args);
// The same with the inputs read as `reading` says (the reports are the same for any settings).
void run_analyze_drivers_reading(options::AnalyzeDriversArgs args, const ReadSettings& reading);

}  // namespace tallowmere::drivers
