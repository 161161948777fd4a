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
#include "factor_cli/inputs/csv_frame.h"
#include "factor_cli/inputs/periods.h"
#include "factor_cli/inputs/profiles.h"
#include "factor_cli/inputs/rereadable_input.h"
#include "factor_cli/options/list_items.h"
#include "factor_cli/options/value_sets.h"

namespace tallowmere::analysis {

namespace {

using base::join;

// The date column's cells, read from where `reader` stands, for what an analysis would meet in
// them: a column where no cell reads as a date is refused (its windows would both be empty), and
// windows that no record falls in are warned about. The reading stops at the first date in a
// window; only when there is none are all the records read. Returns the warning, if any.
std::optional<std::string> check_date_cells(base::CsvReader& reader, const std::string& path,
                                            const std::vector<std::string>& header,
                                            const std::string& date_column,
                                            const inputs::PeriodSelection& period) {
  const std::size_t index = *inputs::find_header(header, date_column);
  inputs::DateColumnCheck dates(date_column);
  inputs::DateSpan span;
  uint64_t records = 0;
  const bool in_a_window = base::naming_csv_errors("input", path, [&] {
    while (const base::CsvRecord* record = reader.next()) {
      ++records;
      const std::optional<base::Date> date = dates.read(record->get_or_empty(index));
      if (!date) continue;
      if (inputs::windows_of(*date, period.windows, inputs::WindowOverlap::Both) != 0) return true;
      span.add(*date);
    }
    return false;
  });
  dates.require_dates();
  if (in_a_window || records == 0) return std::nullopt;
  return inputs::empty_windows_warning(period, span);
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

  // The header and the detections read the input; a read failure names it. The reader stays
  // open: only a period comparison reads records from it, at the end.
  base::CsvReader reader =
      base::naming_csv_errors("input", csv_path, [&] { return base::CsvReader(data_path); });
  const std::vector<std::string> header =
      base::naming_csv_errors("input", csv_path, [&] { return reader.header().to_strings(); });
  const std::vector<std::string> groups = base::naming_csv_errors("input", csv_path, [&] {
    return analysis_group_columns(args.group_by, data_path, header, args.auto_group_k, "group column",
                                  period ? std::optional(period->date_column) : std::nullopt);
  });
  const std::vector<DetectedMetric> metric_columns = base::naming_csv_errors("input", csv_path, [&] {
    return analysis_metric_columns(args.metrics, args.count_only, args.rank_by, data_path, header, groups);
  });
  std::vector<std::string> metrics;
  for (const DetectedMetric& m : metric_columns) metrics.push_back(m.name);
  const std::vector<analysis::WhereFilter> filters = analysis::parse_where_filters(args.where, header);
  // The rules are only checked; the analysis parses them again when it runs.
  for (const std::string& rule : args.alert_rule) analysis::parse_alert_rule(rule);
  std::optional<std::string> warning;
  if (period)
    warning = check_date_cells(reader, csv_path, header,
                               inputs::resolve_column(header, period->date_column, "date column"), *period);

  std::vector<std::string> lines;
  lines.push_back("Analyze validation: OK");
  lines.push_back("- Input: " + csv_path);
  lines.push_back("- Profile: " + args.profile.value_or("(none)"));
  lines.push_back("- Groups: " + options::join_list_items(groups));
  if (args.count_only) {
    lines.push_back("- Metrics: disabled via --count-only");
  } else if (metrics.empty()) {
    lines.push_back("- Metrics: none detected");
  } else {
    lines.push_back("- Metrics: " + options::join_list_items(metrics));
  }
  lines.push_back("- Rank by: " + args.rank_by.value_or("count/default"));
  lines.push_back("- Aggregation: " + std::string(options::display_name(args.agg)));
  const std::vector<options::Percentile> percentiles = analysis::requested_percentiles(args.percentiles);
  lines.push_back("- Percentiles: " +
                  (percentiles.empty() ? std::string("none") : join(options::as_str(percentiles), ", ")));
  lines.push_back("- Filters: " + (filters.empty() ? std::string("none")
                                                   : join(analysis::where_clause_texts(filters), ", ")));
  lines.push_back(base::fmt("- Alert rules: {}", args.alert_rule.size()));
  if (period) {
    const inputs::PeriodWindows& w = period->windows;
    lines.push_back(base::fmt("- Period compare: enabled ({}, current={}..{}, previous={}..{})",
                              options::quoted_list_item(period->date_column), w.current_start.to_string(),
                              w.current_end.to_string(), w.previous_start.to_string(),
                              w.previous_end.to_string()));
  } else {
    lines.push_back("- Period compare: disabled");
  }
  lines.push_back(base::fmt("- Headers detected: {}", header.size()));
  // The lines quote column names, filter values and paths: shown escaped, one line each.
  for (const std::string& line : lines) base::print_line(line);
  if (warning) base::print_warning(*warning);
}

}  // namespace tallowmere::analysis
