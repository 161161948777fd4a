// The analysis behind one side of an investigation's comparison step, and the check that an
// analysis report read from a file holds the metric under investigation.
//
// `analyze_dimension_csv` runs the analysis core on one CSV dataset with fixed settings: grouped
// by one dimension, one metric (also the rank metric, summed), restricted to the rows of a scope
// through "dimension=value" row filters. It writes nothing and prints nothing; every error of the
// analysis core is passed up unchanged.
//
// `ensure_report_has_metric` accepts a report whose "metrics" list names the metric (ASCII case
// ignored, alone or with a "_p25", "_p50" or "_p75" suffix), or whose first group row has a key
// equal to the metric ignoring ASCII case; otherwise it throws
// "{side} artifact does not contain metric '{metric}' in groups/metrics".
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "factor_cli/analysis/loaded_table.h"
#include "factor_cli/analysis/report_reader.h"
#include "factor_cli/investigate/scope.h"

namespace tallowmere::investigate {

// The `AnalysisReport` of the rows of `csv_path` within `scope`, grouped by `dimension` and
// measured by `metric`. `n` sets the report's "top" (at least 10).
nlohmann::json analyze_dimension_csv(const std::string& csv_path, const std::string& dimension,
                                     const std::string& metric, const Scope& scope, size_t n);

// The same analysis over a table loaded from `csv_path` (loaded_table.h): the same report, or
// `ColumnNotKept` when the table lacks a column the analysis reads.
nlohmann::json analyze_dimension_table(const analysis::TableScan& scan, const std::string& csv_path,
                                       const std::string& dimension, const std::string& metric,
                                       const Scope& scope, size_t n);

// Throws base::Error when the report does not hold the metric (see above). `side` names the
// report in the message ("base" or "new").
void ensure_report_has_metric(const analysis::ReportContents& report, std::string_view metric,
                              std::string_view side);

}  // namespace tallowmere::investigate
