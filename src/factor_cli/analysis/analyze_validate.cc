#include "factor_cli/analysis/analyze_validate.h"

#include <optional>
#include <string>
#include <vector>

#include "base/csv.h"
#include "base/dates.h"
#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/output.h"
#include "base/strings.h"
#include "factor_cli/analysis/detect.h"
#include "factor_cli/analysis/filters.h"
#include "factor_cli/inputs/analyze_input.h"
#include "factor_cli/inputs/columns.h"
#include "factor_cli/inputs/periods.h"
#include "factor_cli/inputs/profiles.h"
#include "factor_cli/inputs/rereadable_input.h"
#include "factor_cli/options/value_sets.h"

namespace tallowmere::analysis {

namespace {

using base::join;

// The header record only: no data record is read here. The reader's error (a header that is not
// UTF-8) is the message, as it comes.
std::vector<std::string> read_header(const std::string& csv_path) {
  base::CsvReader reader(csv_path);
  return reader.header().to_strings();
}

std::vector<std::string> group_columns(const options::AnalyzeArgs& args, const std::string& csv_path,
                                       const std::vector<std::string>& header) {
  std::vector<std::string> groups;
  if (!args.group_by.empty()) {
    for (const std::string& entry : args.group_by) groups.push_back(inputs::resolve_column(header, entry));
  } else {
    groups = analysis::detect_group_columns(csv_path, header, args.auto_group_k);
  }
  if (groups.empty()) throw base::Error("no grouping columns selected or detected");
  return groups;
}

// The metric names (empty under --count-only), after the ranking has been checked against them.
std::vector<std::string> metric_columns(const options::AnalyzeArgs& args, const std::string& csv_path,
                                        const std::vector<std::string>& header,
                                        const std::vector<std::string>& groups) {
  if (args.count_only) {
    // Exactly "count": a count-only run has nothing else to rank by.
    if (args.rank_by && *args.rank_by != "count") {
      throw base::Error(
          "--count-only supports ranking by count only; remove --rank-by or use --rank-by count");
    }
    return {};
  }
  std::vector<std::string> metrics;
  for (analysis::DetectedMetric& m : !args.metrics.empty()
                                         ? analysis::requested_metric_columns(args.metrics, header)
                                         : analysis::detect_metric_columns(csv_path, header, groups)) {
    metrics.push_back(std::move(m.name));
  }
  if (args.rank_by) {
    bool found = false;
    for (const std::string& name : metrics) found = found || name == *args.rank_by;
    // Without --count-only, "count" is an ordinary name that must be one of the metrics.
    if (!found) {
      throw base::Error(
          base::fmt("rank metric '{}' not found. Available metrics: {}", *args.rank_by, join(metrics, ", ")));
    }
  }
  return metrics;
}

}  // namespace

void run_analyze_validate(options::AnalyzeArgs args) {
  args = inputs::apply_analyze_profile(std::move(args));
  const std::optional<inputs::PeriodSelection> period =
      inputs::resolve_analyze_period(args, base::today_utc());
  // A PostgreSQL source is exported here, as for an analysis; the file stays whatever follows.
  const inputs::AnalyzeInput input = inputs::resolve_analyze_input(args);
  const std::string csv_path = input.csv_path.string();
  // The detections read the file again after its header: a stream is read into a private copy.
  const inputs::RereadableInput data(csv_path,
                                     analysis::detects_columns(args.group_by, args.metrics, args.count_only));
  const std::string data_path = data.path().string();

  // The header and the detections read the input; a failure of the system names it.
  const std::vector<std::string> header =
      base::naming_file_errors("input", [&] { return read_header(data_path); });
  const std::vector<std::string> groups =
      base::naming_file_errors("input", [&] { return group_columns(args, data_path, header); });
  const std::vector<std::string> metrics =
      base::naming_file_errors("input", [&] { return metric_columns(args, data_path, header, groups); });
  const std::vector<analysis::WhereFilter> filters = analysis::parse_where_filters(args.where, header);
  // The rules are only checked; the analysis parses them again when it runs.
  for (const std::string& rule : args.alert_rule) analysis::parse_alert_rule(rule);
  if (period) inputs::resolve_column(header, period->date_column);

  std::vector<std::string> lines;
  lines.push_back("Analyze validation: OK");
  lines.push_back("- Input: " + csv_path);
  lines.push_back("- Profile: " + args.profile.value_or("(none)"));
  lines.push_back("- Groups: " + join(groups, ", "));
  if (args.count_only) {
    lines.push_back("- Metrics: disabled via --count-only");
  } else if (metrics.empty()) {
    lines.push_back("- Metrics: none detected");
  } else {
    lines.push_back("- Metrics: " + join(metrics, ", "));
  }
  lines.push_back("- Rank by: " + args.rank_by.value_or("count/default"));
  lines.push_back("- Aggregation: " + std::string(options::display_name(args.agg)));
  lines.push_back("- Percentiles: " + (args.percentiles.empty()
                                           ? std::string("none")
                                           : join(options::as_str(args.percentiles), ", ")));
  lines.push_back("- Filters: " +
                  (filters.empty() ? std::string("none") : join(analysis::format_filters(filters), ", ")));
  lines.push_back(base::fmt("- Alert rules: {}", args.alert_rule.size()));
  if (period) {
    const inputs::PeriodWindows& w = period->windows;
    lines.push_back(base::fmt("- Period compare: enabled ({}, current={}..{}, previous={}..{})",
                              period->date_column, w.current_start.to_string(), w.current_end.to_string(),
                              w.previous_start.to_string(), w.previous_end.to_string()));
  } else {
    lines.push_back("- Period compare: disabled");
  }
  lines.push_back(base::fmt("- Headers detected: {}", header.size()));
  // The lines quote column names, filter values and paths: shown escaped, one line each.
  for (const std::string& line : lines) base::print_line(base::escape_control(line));
}

}  // namespace tallowmere::analysis
