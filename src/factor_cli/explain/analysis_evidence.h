// The evidence list and the model context of explain-analyze, built from a parsed report.
//
// explain-analyze reads either an analysis report (the JSON of analyze) or an investigation
// report (the JSON of investigate; json_reports.h says how each is recognised) and grounds the
// model's answer in a short numbered list of evidence texts taken from it: the first text is E1.
//
// Analysis report evidence: when the report holds a period comparison ("period_compare"), first
// its two windows ("period_window='current' start={} end={} records={} {metric}={value}", then
// the previous window), the change between them ("period_change date_column='{}' {metric}
// up|down {pct:.1}% ({previous} -> {current}, delta={}) records {} -> {} (delta={:+})", no
// direction for no change) and the movers the brief lists as its group drivers in its order
// (where the total rose, up to 5 that rose most, largest rise first; then 5 more, largest
// decline first, a mover without a change last: "period_mover group='{}' {metric} {previous} ->
// {current} (delta={}, {pct:+.1}%) records {} -> {} (delta={:+})"); a report without a primary metric
// leaves the metric parts out and shows the movers whose records changed most. A figure the
// report holds as null (a mean or a median of no value) or leaves out (a group row without a
// value of a metric the report does not sum) is "none", never 0, and its change is
// the brief's words ("{metric} none -> 6.00 (no value in the previous window)"); a percentage
// from a base of 0 is "n/a (from 0)". A group row that leaves out a metric the report sums holds
// its sum of no value, 0.00, as the brief shows it (inputs::left_out_metric_value). Then one line per group
// of the first 8 "groups"
// ("group='{}' records={} record_share_pct={:.1} {metric}={value}"), then one line per string of
// "alerts" ("alert='{}'").
// Investigation report evidence: the mode and question, the top-level comparison of the first
// step (its base and new totals taken from the coverage, which sums every segment, not only the
// movers the step lists) and its strongest mover, the first 3 "major_global_changes", the
// strongest movers of steps 2 to 5, the stop reason and the recommended next question.
//
// Callers may rely on:
//   - both builders are pure and never fail: a missing key, or one holding a value of another
//     kind, takes a default (text: a named default; count: 0 unless a non-negative integer
//     written without fraction or exponent; array: empty);
//   - a figure the report holds as JSON null, leaves out (but for a sum of no value, above), or
//     holds as anything but a number is written "none" wherever it appears (a sum with it
//     included), so that no 0 the report does not show becomes a fact;
//   - every text taken from the report (a label, a column name, an alert, a date, the question)
//     is written in the form of data in a prompt (base/prompt_text.h): control characters
//     escaped, a text of more than a few hundred bytes shortened to its first bytes and its
//     length; so the texts reach the model program whatever the report holds, and the answer
//     checks, which read their facts from the evidence, never count a number of a part left out;
//   - the context ends with "evidence:\n" followed by the "[E{}] {}" lines, or "none".
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tallowmere::explain {

// The ordered evidence texts; the id of a text is "E" followed by its 1-based position.
using AnalysisEvidence = std::vector<std::string>;

AnalysisEvidence build_analysis_evidence(const nlohmann::json& report);

std::string build_analysis_context(const nlohmann::json& report, const AnalysisEvidence& evidence);

}  // namespace tallowmere::explain
