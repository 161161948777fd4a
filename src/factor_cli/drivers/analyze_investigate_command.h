// The analyze-investigate run: per-driver contributions of a metric's change between two date windows.
// Takes its option record by value, prints its own lines on standard output and throws
// base::Error on failure.
//
// The run reads one CSV file whole, resolves the metric and the date column, builds the current
// and the previous window, chooses the drivers (typed, preset or automatic), totals the metric
// and every driver in each window, splits the change over the drivers (regression, else the
// heuristic), ranks the contributions by magnitude, keeps the top `--top-drivers`, prints the
// summary and only then writes the markdown and/or JSON report. The option checks that need no
// file (`--top-drivers` 0, `--drivers` with `--driver-preset`) come before the file is opened.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "factor_cli/drivers/analyze_investigate_report.h"
#include "factor_cli/drivers/analyze_investigate_windows.h"
#include "factor_cli/drivers/contributions.h"
#include "factor_cli/drivers/driver_definitions.h"
#include "factor_cli/drivers/driver_table.h"
#include "factor_cli/options/options.h"

namespace tallowmere::drivers {

void run_analyze_investigate(options::AnalyzeInvestigateArgs args);
// The same with the input read as `reading` says (the reports are the same for any settings).
void run_analyze_investigate_reading(options::AnalyzeInvestigateArgs args, const ReadSettings& reading);

// Stable, by |contrib_pct| descending; a NaN magnitude goes last.
void sort_contributions_by_magnitude(std::vector<DriverShare>& rows);

struct ReportedDrivers {
  std::vector<DriverContribution> drivers;
  // The rows not shown (cut by --top-drivers, or distinct counts that hardly moved), by label with
  // the reason, in ranked order; their number and the sum of their contributions.
  std::vector<std::pair<std::string, std::string>> not_shown;
  OtherDrivers others;
  double explained_pct = 0.0;        // sum of every row's contribution, shown or not
  double explained_share_pct = 0.0;  // explained_pct as a share of the change (0 for a change of ~0)
};

// Ranks the rows, sets aside the distinct counts that hardly moved (unless that would set aside
// all of them), shows the first `top_drivers` and closes against `change_pct` with every row, so
// that the change is the explained part and the residual whatever was cut.
ReportedDrivers select_reported_drivers(std::vector<DriverShare> shares, const std::vector<DriverSpec>& specs,
                                        const std::vector<DriverWindowValue>& values,
                                        const DriverDecomposition& decomposition, size_t top_drivers,
                                        double change_pct);

// Every driver the run used (its label) and, for one not shown, why: the reason given by
// `select_reported_drivers`, or why it has no contribution row at all (a count in a regression,
// a heuristic log ratio it cannot have, no change between the windows).
std::vector<DriverUse> driver_uses(const std::vector<DriverSpec>& specs, const Header& header,
                                   const DriverDecomposition& decomposition, const ReportedDrivers& reported,
                                   bool any_rows);

// The closure of a heuristic split, whose decomposition leaves the residual at 0: what the
// contributions leave of the change, in percentage points (`change_pct` minus
// `explained_pct`) and in metric units (the change minus its explained fraction; with a change of
// about 0 points, as with a previous total of about 0, the whole change is left in units).
// A regression keeps the residual of its fit.
void close_heuristic_residual(DriverDecomposition& decomposition, double change_pct, double explained_pct,
                              double current_total, double previous_total);

// The percentages of a split worked out by `split_percent` on the previous total, as the report
// shows them (`shown_percent`): from a previous total of 0 a part that is not 0 has none. The
// explained share, a ratio of two parts, stays.
void show_split_percentages(InvestigateDriversResult& result);

// A typed sum or average whose column holds no number in either window would enter the
// regression as a column of zeros and hand its share to the other drivers: refused, naming the
// driver and the distinct count that reads such a column. Drivers of a preset or of the automatic
// selection are not checked.
void refuse_drivers_without_numbers(const std::vector<DriverSpec>& specs,
                                    const std::vector<DriverWindowState>& states, const Header& header);

}  // namespace tallowmere::drivers
