#include "factor_cli/investigate/step_analysis.h"

#include <algorithm>
#include <array>

#include "base/error.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "factor_cli/analysis/analyze_segments.h"

namespace tallowmere::investigate {

namespace {

// A "metrics" entry that names the metric, alone or as one of its quartile columns. Only these
// three lower-case suffixes count; "_p90" columns do not stand for their metric here.
bool names_metric(std::string_view entry, std::string_view metric) {
  if (entry.size() == metric.size()) return base::equals_ignore_ascii_case(entry, metric);
  if (entry.size() != metric.size() + 4) return false;
  static constexpr std::array<std::string_view, 3> kSuffixes = {"_p25", "_p50", "_p75"};
  std::string_view suffix = entry.substr(metric.size());
  if (std::find(kSuffixes.begin(), kSuffixes.end(), suffix) == kSuffixes.end()) return false;
  return base::equals_ignore_ascii_case(entry.substr(0, metric.size()), metric);
}

analysis::AnalysisSettings dimension_settings(const std::string& csv_path, const std::string& dimension,
                                              const std::string& metric, const Scope& scope, size_t n) {
  // Every setting is spelled out: a comparison step must not pick up a default of the analyze
  // command that changes later.
  analysis::AnalysisSettings settings;
  settings.input = csv_path;
  settings.profile = std::nullopt;
  settings.group_by = {dimension};
  settings.metrics = {metric};
  settings.count_only = false;
  settings.agg = options::MetricAggregation::Sum;
  settings.percentiles = {};
  settings.normalize_text_groups = false;
  settings.word_freq = false;
  settings.period = std::nullopt;
  settings.where = investigate::format_scope_pairs(scope);
  settings.exclude_blank_groups = false;
  settings.rank_by = metric;
  // `top` only bounds the brief's table, which is dropped here; it is recorded as the report's
  // "top".
  settings.top = std::max<size_t>(n, 10);
  settings.top_insights = 0;
  settings.opportunity_min_records = 2;
  settings.min_records = 1;
  settings.alert_top5_share = std::nullopt;
  settings.alert_blank_share = std::nullopt;
  settings.alert_rule = {};
  return settings;
}

}  // namespace

nlohmann::json analyze_dimension_csv(const std::string& csv_path, const std::string& dimension,
                                     const std::string& metric, const Scope& scope, size_t n) {
  return analysis::analyze_segments(dimension_settings(csv_path, dimension, metric, scope, n))
      .report.to_json();
}

nlohmann::json analyze_dimension_table(const analysis::TableScan& scan, const std::string& csv_path,
                                       const std::string& dimension, const std::string& metric,
                                       const Scope& scope, size_t n) {
  return analysis::analyze_segments(dimension_settings(csv_path, dimension, metric, scope, n), scan)
      .report.to_json();
}

void ensure_report_has_metric(const analysis::ReportContents& report, std::string_view metric,
                              std::string_view side) {
  for (const std::string& entry : report.metric_names()) {
    if (names_metric(entry, metric)) return;
  }
  if (report.first_group_has_key(metric)) return;
  throw base::Error(base::fmt("{} artifact does not contain metric '{}' in groups/metrics", side, metric));
}

}  // namespace tallowmere::investigate
