#include "factor_cli/investigate/step_analysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "factor_cli/analysis/analyze_segments.h"
#include "factor_cli/analysis/dimension_analysis.h"
#include "factor_cli/analysis/filters.h"
#include "factor_cli/analysis/report_json.h"
#include "factor_cli/analysis/segment_rows.h"

namespace tallowmere::investigate {

namespace {

// A step sums its metric: its segments' figures then add up to the side's total.
constexpr options::MetricAggregation kStepAggregation = options::MetricAggregation::Sum;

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

}  // namespace

analysis::AnalysisSettings step_analysis_settings(const std::string& csv_path, const std::string& dimension,
                                                  const std::string& metric, const Scope& scope,
                                                  bool detected) {
  // Every setting is spelled out: a comparison step must not pick up a default of the analyze
  // command that changes later.
  analysis::AnalysisSettings settings;
  settings.input = csv_path;
  settings.profile = std::nullopt;
  settings.group_by = {dimension};
  settings.group_by_detected = detected;
  // The step's grouping column and the columns of its scope are the run's dimensions.
  settings.group_column = "dimension";
  settings.metrics = {metric};
  settings.count_only = false;
  settings.agg = kStepAggregation;
  settings.percentiles = {};
  settings.normalize_text_groups = false;
  settings.word_freq = false;
  settings.period = std::nullopt;
  // Each scope pair as a clause that reads back as that pair, whatever its dimension or value
  // holds (a "=", a comma, a leading quote).
  settings.where.clear();
  for (const ScopePair& pair : scope)
    settings.where.push_back(analysis::where_clause_text(pair.dimension, pair.value));
  settings.where_column = "dimension";
  settings.exclude_blank_groups = false;
  settings.rank_by = metric;
  // `top` only bounds the brief's table, which a step does not render.
  settings.top = 10;
  settings.top_insights = 0;
  settings.opportunity_min_records = 2;
  settings.min_records = 1;
  settings.alert_top5_share = std::nullopt;
  settings.alert_blank_share = std::nullopt;
  settings.alert_rule = {};
  return settings;
}

namespace {

// A segment of an analysis as a step reads it back from the analysis's JSON report (report_json.h,
// then `read_report_groups`), without writing it. A group row holds "group", "count",
// "count_share_pct" and the metric's sum, also where the segment has no value (0, a sum of none).
// The reader then takes a label only from text, a count only from an integer (a value is always
// written as a float) and a number from any number (a non-finite value is written as null, which
// reads as none).
analysis::LabeledGroup group_as_read_back(std::string_view label, uint64_t count, double sum,
                                          uint64_t records) {
  const double value = std::isfinite(sum) ? sum : std::numeric_limits<double>::quiet_NaN();
  return analysis::LabeledGroup{label, {count, analysis::group_share_pct(count, records), value}};
}

// The sum a step's segment holds of `values` values added up to `sum`: 0 without any value.
double step_sum(uint64_t values, double sum) {
  return analysis::aggregate_or_none(analysis::SlotStats{.n = values, .sum = sum}, kStepAggregation).value();
}

StepSide side_with_summary(uint64_t records, uint64_t segments, uint64_t top5_count) {
  StepSide side;
  side.summary.records = records;
  side.summary.segments = segments;
  side.summary.top5_count = static_cast<double>(top5_count);
  return side;
}

// The side of a finished analysis of `metric` (its only metric).
StepSide side_of_analysis(analysis::AnalysisResult&& r, const std::string& metric) {
  StepSide side = side_with_summary(r.records, r.rows.size(), r.top5_count);
  auto labels = std::make_shared<std::vector<std::string>>();
  labels->reserve(r.rows.size());
  for (size_t i = 0; i < r.rows.size(); ++i) labels->emplace_back(r.rows.label(i));
  const std::optional<size_t> key = r.layout.key_index(metric);
  std::vector<analysis::LabeledGroup> groups;
  groups.reserve(r.rows.size());
  for (size_t i = 0; i < r.rows.size(); ++i) {
    const double sum = analysis::row_figure(r.rows[i], r.layout, key, r.settings.agg).value();
    groups.push_back(group_as_read_back((*labels)[i], r.rows[i].count, sum, r.records));
  }
  side.groups = analysis::groups_in_label_order(groups);
  side.labels = std::move(labels);
  return side;
}

// The side of a dimension analysis, whose labels `labels` holds. Its segments are already in label
// order, each label once.
StepSide side_of_dimension_analysis(const analysis::DimensionAnalysis& a,
                                    std::shared_ptr<const analysis::CodeLabels> labels) {
  StepSide side = side_with_summary(a.records, a.segments.size(), a.top5_count);
  side.groups.reserve(a.segments.size());
  for (const analysis::DimensionSegment& s : a.segments) {
    side.groups.push_back(group_as_read_back(s.label, s.count, step_sum(s.values, s.sum), a.records));
  }
  side.labels = std::move(labels);
  return side;
}

}  // namespace

StepSide analyze_dimension_csv(const std::string& csv_path, const std::string& dimension,
                               const std::string& metric, const Scope& scope, bool detected) {
  return side_of_analysis(
      analysis::compute_analysis(step_analysis_settings(csv_path, dimension, metric, scope, detected)),
      metric);
}

StepSide analyze_dimension_table(const analysis::TableScan& scan, const ColumnLabels& labels,
                                 const std::string& csv_path, const std::string& dimension,
                                 const std::string& metric, const Scope& scope, bool detected) {
  const analysis::AnalysisSettings settings =
      step_analysis_settings(csv_path, dimension, metric, scope, detected);
  std::shared_ptr<const analysis::CodeLabels> used;
  const analysis::DimensionAnalysis a = analysis::analyze_dimension(
      settings, scan, [&](size_t column, bool missing_is_blank) -> const analysis::CodeLabels& {
        used = labels(column, missing_is_blank);
        return *used;
      });
  return side_of_dimension_analysis(a, std::move(used));
}

StepSide read_step_side(const analysis::ReportContents& report, std::string_view metric) {
  StepSide side;
  side.summary = report.summary();
  // The reader gives each label once, in label order.
  auto groups = std::make_shared<const analysis::ReportGroups>(report.groups(metric));
  side.groups = analysis::labeled_groups(*groups);
  side.labels = std::move(groups);
  return side;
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
