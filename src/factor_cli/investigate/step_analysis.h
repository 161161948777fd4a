// The analysis behind one side of an investigation's comparison step, and the check that an
// analysis report read from a file holds the metric under investigation.
//
// A step compares two `StepSide`s: the record count, the top-5 record count and the segments of
// one side, each with its record count, record share and metric value. A side comes from one of
// two places:
//   - `analyze_dimension_csv` (or `analyze_dimension_table` over a loaded table) runs the analysis
//     core on one CSV dataset with fixed settings: grouped by one dimension, one metric (also the
//     rank metric, summed), restricted to the rows of a scope through "dimension=value" row
//     filters. The side is taken from the analysis in memory; nothing is written or printed, and
//     every error of the analysis core is passed up unchanged (a grouping or scope column the
//     dataset lacks is called a "dimension" there, as the run's options name it);
//   - `read_step_side` reads it from an analysis JSON report that analyze wrote earlier.
// Both give the same side for the same analysis: the figures in memory are those the report would
// give back, down to its quirks (a sum that is not finite is written as null and reads as none; a
// segment without a value of the metric has its sum, 0).
//
// `ensure_report_has_metric` accepts a report whose "metrics" list names the metric (ASCII case
// ignored, alone or with a "_p25", "_p50" or "_p75" suffix), or whose first group row has a member
// that the step reads for the metric (`ReportContents::groups`: exactly, else ignoring ASCII case);
// otherwise it throws
// "{side} artifact does not contain metric '{metric}' in groups/metrics".
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "factor_cli/analysis/analysis_result.h"
#include "factor_cli/analysis/compare.h"
#include "factor_cli/analysis/dimension_analysis.h"
#include "factor_cli/analysis/loaded_table.h"
#include "factor_cli/analysis/report_reader.h"
#include "factor_cli/investigate/scope.h"

namespace tallowmere::investigate {

// What a comparison step reads of one side.
struct StepSide {
  analysis::ReportSummary summary;  // records, segments and the top-5 record count
  // Each label once, in ascending byte order; the labels view storage that `labels` keeps alive
  // (shared by the copies of a side).
  std::vector<analysis::LabeledGroup> groups;
  std::shared_ptr<const void> labels;

  bool operator==(const StepSide& other) const { return summary == other.summary && groups == other.groups; }
};

// The settings of a step's analysis (above); the JSON report of an analysis with these settings
// reads back as the side that `analyze_dimension_csv` gives. `detected`: the run detected the
// dimension rather than the user named it, so its missing-value markers are blank segments
// (analysis_result.h, `group_by_detected`).
analysis::AnalysisSettings step_analysis_settings(const std::string& csv_path, const std::string& dimension,
                                                  const std::string& metric, const Scope& scope,
                                                  bool detected);

// The side of the rows of `csv_path` within `scope`, grouped by `dimension` and measured by
// `metric`.
StepSide analyze_dimension_csv(const std::string& csv_path, const std::string& dimension,
                               const std::string& metric, const Scope& scope, bool detected);

// The labels of a loaded table's text column at a header position, made with the flag of
// `CodeLabels` (dimension_analysis.h), kept by the caller across the analyses of one table.
using ColumnLabels =
    std::function<std::shared_ptr<const analysis::CodeLabels>(std::size_t column, bool missing_is_blank)>;

// The same analysis over a table loaded from `csv_path` (loaded_table.h), added up in arrays by
// label (dimension_analysis.h): the same side, or `ColumnNotKept` when the table lacks a column
// the analysis reads.
StepSide analyze_dimension_table(const analysis::TableScan& scan, const ColumnLabels& labels,
                                 const std::string& csv_path, const std::string& dimension,
                                 const std::string& metric, const Scope& scope, bool detected);

// The side an analysis report holds for `metric`, read tolerantly (report_reader.h). Never fails.
StepSide read_step_side(const analysis::ReportContents& report, std::string_view metric);

// Throws base::Error when the report does not hold the metric (see above). `side` names the
// report in the message ("base" or "new").
void ensure_report_has_metric(const analysis::ReportContents& report, std::string_view metric,
                              std::string_view side);

}  // namespace tallowmere::investigate
