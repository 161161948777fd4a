/*
 * Recognises analysis and investigation reports by an array under one exact key, and builds the
 * refusal for a file that is no analysis report. It also works out which figure a group row's
 * left-out metric stands for. The JSON overload of left_out_metric_value reads
 * "metric_aggregation" and "base_metrics" from the report, then passes the two facts to the plain
 * overload, which alone decides.
 */
#include "factor_cli/inputs/json_reports.h"

#include <algorithm>

#include "base/error.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/options/value_sets.h"

namespace tallowmere::inputs {

namespace {

// Arrays, strings, numbers and null are never reports. The key must match exactly, and a value
// under it that is not an array does not count.
bool has_array(const nlohmann::json& report, std::string_view key) {
  if (!report.is_object()) return false;
  auto found = report.find(key);
  return found != report.end() && found->is_array();
}

}  // namespace

bool is_analysis_report(const nlohmann::json& report) { return has_array(report, "groups"); }

bool is_investigation_report(const nlohmann::json& report) { return has_array(report, "steps"); }

std::optional<double> left_out_metric_value(std::optional<std::string_view> aggregation, bool names_metric) {
  // 0 is returned only when the aggregation is known, names an aggregate whose figure without
  // values is zero, and lists the metric; every other case gives no figure.
  if (!aggregation || !names_metric) return std::nullopt;
  const std::optional<options::MetricAggregation> agg =
      options::from_name<options::MetricAggregation>(*aggregation);
  if (!agg || !options::is_zero_without_values(*agg)) return std::nullopt;
  return 0.0;
}

std::optional<double> left_out_metric_value(const nlohmann::json& report, std::string_view metric) {
  if (!report.is_object()) return std::nullopt;
  std::optional<std::string_view> aggregation;
  // A missing or non-string "metric_aggregation" leaves the aggregation unknown, so no 0 is made
  // up.
  if (auto found = report.find("metric_aggregation"); found != report.end() && found->is_string())
    aggregation = found->get_ref<const std::string&>();
  bool names_metric = false;
  if (auto found = report.find("base_metrics"); found != report.end() && found->is_array()) {
    // Non-string elements are skipped, and an empty array names nothing, so names_metric stays
    // false.
    names_metric = std::any_of(found->begin(), found->end(), [&](const nlohmann::json& name) {
      return name.is_string() && names_base_metric(name.get_ref<const std::string&>(), metric);
    });
  }
  return left_out_metric_value(aggregation, names_metric);
}

bool names_base_metric(std::string_view name, std::string_view metric) {
  return base::equals_ignore_ascii_case(name, metric);
}

void refuse_non_analysis_report(std::string_view role, const std::filesystem::path& path,
                                std::string_view why) {
  // `role` fills both the report's name and the option name, so role "new" yields "new json ...
  // --new takes ...".
  throw base::Error(
      base::fmt("{} json '{}' is not an analysis report ({}); --{} takes the JSON report that analyze writes "
                "with --output-format json or both",
                role, base::path_text(path), why, role));
}

}  // namespace tallowmere::inputs
