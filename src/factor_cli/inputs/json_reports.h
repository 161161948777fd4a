// JSON reports that commands read back as inputs, and what makes a file one: analysis reports
// (analyze-compare, the investigation's JSON artifacts, explain-analyze) and investigation
// reports (explain-analyze).
//
// Reading a report stays tolerant: reports of other versions and reports written by hand may lack
// any other key or hold a value of another kind, which the readers then take as 0, "(unknown)" or
// empty. What is refused is a JSON file that is no such report at all (a factors.json given as
// --new): read as a report it would compare as an analysis in which every segment had vanished.
//
// Callers may rely on:
//   - an analysis report is a JSON object whose "groups" is an array, empty or not; an
//     investigation report is a JSON object whose "steps" is an array; keys match exactly (the
//     streaming reader of analysis/report_reader.h applies the same rule);
//   - a group row that leaves a metric out holds `left_out_metric_value` for it;
//   - `refuse_non_analysis_report` throws "{role} json '{path}' is not an analysis report ({why});
//     --{role} takes the JSON report that analyze writes with --output-format json or both", the
//     path shown as `path_text` shows it; nothing else here throws.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace tallowmere::inputs {

bool is_analysis_report(const nlohmann::json& report);
bool is_investigation_report(const nlohmann::json& report);

// The figure of a metric that a group row of an analysis report leaves out. The analysis writes
// every figure that exists, but reports written before a sum of no value was written leave that 0
// out, as they leave out a mean, a median or a percentile of no value, which are no figures. The
// report says which it is: a sum of no value where its "metric_aggregation" (`aggregation`, when a
// string) names an aggregate whose figure of no value is 0 (options::is_zero_without_values) and
// the metric is one of its "base_metrics" (`names_metric`; a percentile column is none of them).
// A report that does not say how it aggregated (one written by hand) gets no 0 made up for it:
// the figure is none, as a mean's would be.
std::optional<double> left_out_metric_value(std::optional<std::string_view> aggregation, bool names_metric);
// The same for a parsed report, whose "base_metrics" name the metric as `names_base_metric` says.
std::optional<double> left_out_metric_value(const nlohmann::json& report, std::string_view metric);

// Whether `name`, an element of a report's "base_metrics", names `metric`: ASCII letter case
// aside, as a row's member of the metric is found and as two reports' primary metrics are matched,
// so that a report of "Revenue" sums the same column as one of "revenue".
bool names_base_metric(std::string_view name, std::string_view metric);

// Refuses a file that is not an analysis report; `role` names it as the command's other messages
// about the file do, which is also the name of the option that gave it ("base", "new"), and `why`
// says what it is instead ("it has no "groups" array").
[[noreturn]] void refuse_non_analysis_report(std::string_view role, const std::filesystem::path& path,
                                             std::string_view why);

}  // namespace tallowmere::inputs
