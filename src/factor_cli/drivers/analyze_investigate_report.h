// The output side of analyze-investigate: the summary on standard output, the markdown report,
// the JSON report, and where they are written.
//
// Callers may rely on:
//   - the summary shows percentages with one decimal and deltas with two, the markdown two and
//     four, each delta followed by its unit ("records", "distinct values", or "in" and the
//     column whose units it counts: the metric's for a regression's amount, the driver's own
//     for the heuristic's change); no figure reads as a negative zero ("-0.0%", "-0.00"): one
//     that rounds to 0 is written as 0 is; explained shares are written with every digit they need to read
//     back exactly (100, 66.66666666666667); residual amounts are signed and grouped by ","; a percentage
//     that does not exist reads "n/a (from 0)" (from a previous total of 0) or "n/a", null in the JSON;
//   - when the regression left records out (a cell without a number in the metric or a numeric
//     driver), the summary and the markdown say so under "Left out of the fit" (per window and per
//     column) and the JSON under "fit_left_out"; a run that left none out has neither;
//   - a residual large enough to search that lists no residual segment says why, in the summary
//     and the markdown under "Residual segments" and as the JSON report's "residual_note" (a key
//     written only then): the split is heuristic, no column is left to search, none is
//     categorical, or none lines up;
//   - the summary lines and the JSON report hold names and paths as they are; the markdown report
//     shows them as written (base/markdown_text.h);
//   - the JSON report's keys are sorted at every level, non-finite numbers are null, and the
//     text has no final line feed; the markdown ends with the line feed of its last line;
//   - `write_investigate_reports` creates the missing directories above the report, writes the
//     files `--output-format` asks for (markdown before JSON) and only then prints the "written
//     to" lines; a failure throws the operating system's message.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/text_sink.h"
#include "factor_cli/drivers/contributions.h"
#include "factor_cli/inputs/periods.h"
#include "factor_cli/options/options.h"

namespace tallowmere::drivers {

// What a driver's amount counts: the metric's units (a regression's amount), or, for the
// heuristic's change of the driver itself, records (a count), distinct values (a distinct count)
// or the units of the driver's column (a sum or an average).
struct DeltaUnit {
  enum class Kind { Metric, Records, DistinctValues, Column };
  Kind kind = Kind::Metric;
  std::string column;  // Column: the driver column's header text

  bool operator==(const DeltaUnit&) const = default;
};

// One reported driver.
struct DriverContribution {
  std::string name;
  double contrib_pct = 0.0;  // percentage points of the metric change
  double delta = 0.0;        // regression: the amount in metric units; heuristic: the driver's own change
  DeltaUnit unit = {};       // what `delta` counts

  bool operator==(const DriverContribution&) const = default;
};

// The contribution rows not shown: how many, and their sum in percentage points.
struct OtherDrivers {
  size_t count = 0;
  double contrib_pct = 0.0;
};

// A driver the run used, and why it is not shown (empty when it is).
struct DriverUse {
  std::string name;
  std::string reason;

  bool operator==(const DriverUse&) const = default;
};

struct InvestigateDriversResult {
  std::string input;
  std::string metric;
  std::string date_column;
  inputs::PeriodWindows windows;
  double current_total = 0.0;
  double previous_total = 0.0;
  double metric_change_pct = 0.0;
  DriverDecomposition decomposition;
  std::vector<DriverContribution> drivers;
  OtherDrivers others;
  double explained_pct = 0.0;  // of every contribution row, shown or among the others
  double explained_share_pct = 0.0;
  std::vector<DriverUse> uses;
};

// The summary, one element per line.
std::vector<std::string> investigate_summary_lines(const InvestigateDriversResult& result,
                                                   options::DriverContribView view);
void print_investigate_summary(const InvestigateDriversResult& result, options::DriverContribView view);

void write_investigate_drivers_markdown(base::TextSink& out, const InvestigateDriversResult& result);

// The pretty JSON text of the report.
void write_investigate_drivers_json(base::TextSink& out, const InvestigateDriversResult& result,
                                    options::DriverContribView view);

// The report path: --out, or the default path named after --input.
std::filesystem::path investigate_report_path(const options::AnalyzeInvestigateArgs& args);

void write_investigate_reports(const InvestigateDriversResult& result,
                               const options::AnalyzeInvestigateArgs& args);

}  // namespace tallowmere::drivers
