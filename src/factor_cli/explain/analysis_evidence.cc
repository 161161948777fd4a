#include "factor_cli/explain/analysis_evidence.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "factor_cli/grounding/evidence_checks.h"
#include "factor_cli/inputs/json_reports.h"

namespace tallowmere::explain {

namespace {

using inputs::is_investigation_report;
using nlohmann::json;

// Keys are looked up in objects only; anything else has no keys.
const json* lookup(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

std::string text_of(const json& value, std::string_view key, std::string_view fallback) {
  const json* v = lookup(value, key);
  if (v == nullptr || !v->is_string()) return std::string(fallback);
  return v->get_ref<const std::string&>();
}

// A count is a non-negative integer as written: 12 counts, 12.0 and -3 do not.
uint64_t count_of(const json& value, std::string_view key) {
  const json* v = lookup(value, key);
  if (v == nullptr || !v->is_number_integer()) return 0;
  // Parsed text gives non-negative integers as unsigned; values built in code may be signed.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  int64_t signed_value = v->get<int64_t>();
  return signed_value >= 0 ? static_cast<uint64_t>(signed_value) : 0;
}

double number_of(const json& value, std::string_view key) {
  const json* v = lookup(value, key);
  if (v == nullptr || !v->is_number()) return 0.0;
  return v->get<double>();
}

const json& array_of(const json& value, std::string_view key) {
  static const json kEmpty = json::array();
  const json* v = lookup(value, key);
  if (v == nullptr || !v->is_array()) return kEmpty;
  return *v;
}

using base::join;

// The strings of an array joined; nothing when the key is missing or not an array.
std::optional<std::string> joined_strings(const json& report, std::string_view key,
                                          std::string_view separator) {
  const json* v = lookup(report, key);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& element : *v) {
    if (element.is_string()) parts.push_back(element.get<std::string>());
  }
  return join(parts, separator);
}

std::string fixed(double value, unsigned decimals) { return base::format_fixed(value, decimals); }
std::string signed2(double value) { return base::format_fixed_plus(value, 2); }
std::string amount(double value) { return base::format_number(value, 2); }

// The record part of a period figure: " records 5 -> 7 (delta=+2)". The counts are below 2^53 in
// any real report, so their difference as doubles is exact.
std::string records_move(uint64_t previous, uint64_t current) {
  return " records " + std::to_string(previous) + " -> " + std::to_string(current) + " (delta=" +
         base::format_fixed_plus(static_cast<double>(current) - static_cast<double>(previous), 0) + ")";
}

// At most 5 movers of the period comparison, those that changed most first: by the size of the
// metric's change, or of the record change in a report without a metric. The report lists them
// by their signed change, so the largest rises sit at its end; equal sizes keep its order.
std::vector<const json*> largest_period_movers(const json& period, bool by_metric) {
  std::vector<const json*> movers;
  for (const auto& mover : array_of(period, "movers")) movers.push_back(&mover);
  const auto size = [&](const json* m) {
    if (by_metric) return std::abs(number_of(*m, "delta_primary_metric_value"));
    return std::abs(static_cast<double>(count_of(*m, "current_records")) -
                    static_cast<double>(count_of(*m, "previous_records")));
  };
  std::stable_sort(movers.begin(), movers.end(),
                   [&](const json* a, const json* b) { return size(a) > size(b); });
  if (movers.size() > 5) movers.resize(5);
  return movers;
}

// The period comparison of a report that has one, ahead of the segment rows (which total every
// record, whatever its date): the two windows with their records and metric figures, the change
// between them and the movers that changed most. The figures are written as the brief writes
// them (amounts with two decimals, the change as a direction and a magnitude with one decimal,
// a mover's change as a signed percentage), so that an answer quoting the brief finds them among
// the evidence. A report without a primary metric (a count-only run) has record figures only.
void add_period_evidence(const json& report, AnalysisEvidence& evidence) {
  const json* period = lookup(report, "period_compare");
  if (period == nullptr || !period->is_object()) return;
  const json* metric_key = lookup(report, "primary_metric");
  const bool has_metric = metric_key != nullptr && metric_key->is_string();
  const std::string metric = has_metric ? metric_key->get<std::string>() : std::string();

  for (const std::string window : {"current", "previous"}) {
    std::string line = "period_window='" + window +
                       "' start=" + text_of(*period, window + "_start", "(unknown)") +
                       " end=" + text_of(*period, window + "_end", "(unknown)") +
                       " records=" + std::to_string(count_of(*period, window + "_records"));
    if (has_metric) line += " " + metric + "=" + amount(number_of(*period, window + "_primary_metric_value"));
    evidence.push_back(line);
  }

  std::string change = "period_change date_column='" + text_of(*period, "date_column", "(unknown)") + "'";
  if (has_metric) {
    const double delta = number_of(*period, "delta_primary_metric_value");
    change += " " + metric + (delta < 0 ? " down " : " up ") +
              fixed(std::abs(number_of(*period, "delta_primary_metric_pct")), 1) + "% (" +
              amount(number_of(*period, "previous_primary_metric_value")) + " -> " +
              amount(number_of(*period, "current_primary_metric_value")) + ", delta=" + amount(delta) + ")";
  }
  change += records_move(count_of(*period, "previous_records"), count_of(*period, "current_records"));
  evidence.push_back(change);

  for (const json* mover : largest_period_movers(*period, has_metric)) {
    std::string line = "period_mover group='" + text_of(*mover, "group", "(unknown)") + "'";
    if (has_metric) {
      const double previous = number_of(*mover, "previous_primary_metric_value");
      const double current = number_of(*mover, "current_primary_metric_value");
      line += " " + metric + " " + amount(previous) + " -> " + amount(current) +
              " (delta=" + amount(number_of(*mover, "delta_primary_metric_value")) + ", " +
              base::format_fixed_plus(base::percent_change(previous, current), 1) + "%)";
    }
    line += records_move(count_of(*mover, "previous_records"), count_of(*mover, "current_records"));
    evidence.push_back(line);
  }
}

void add_analysis_evidence(const json& report, AnalysisEvidence& evidence) {
  add_period_evidence(report, evidence);
  const std::string metric = text_of(report, "primary_metric", "primary_metric");
  // A metric whose name a group row's own keys take is written under the member "value_keys"
  // names; reports without that map hold it under its name.
  const json* value_keys = lookup(report, "value_keys");
  const std::string member = value_keys != nullptr ? text_of(*value_keys, metric, metric) : metric;
  const json& groups = array_of(report, "groups");
  for (size_t i = 0; i < groups.size() && i < 8; ++i) {
    const json& group = groups[i];
    evidence.push_back("group='" + text_of(group, "group", "(unknown)") +
                       "' records=" + std::to_string(count_of(group, "count")) +
                       " record_share_pct=" + fixed(number_of(group, "count_share_pct"), 1) + " " + metric +
                       "=" + amount(number_of(group, member)));
  }
  for (const auto& alert : array_of(report, "alerts")) {
    if (alert.is_string()) evidence.push_back("alert='" + alert.get<std::string>() + "'");
  }
}

// "region=North, channel=Web" from the [dimension, value] pairs of a scope; "global" for none.
std::string scope_text(const json& step) {
  std::vector<std::string> pairs;
  for (const auto& element : array_of(step, "scope")) {
    if (element.is_array() && element.size() >= 2 && element[0].is_string() && element[1].is_string()) {
      pairs.push_back(element[0].get<std::string>() + "=" + element[1].get<std::string>());
    }
  }
  return pairs.empty() ? std::string("global") : join(pairs, ", ");
}

// The top-level comparison's totals. The movers of a step are cut to --top-movers, so their sums
// are the totals only when no segment was cut; the report's coverage holds the totals over every
// segment, and only a report without them (written before it held them) falls back on the sums.
// The sums start from negative zero, the identity of addition; a step without movers (and so
// without segments) has nothing to sum, and its totals are 0.00, never -0.00.
std::pair<double, double> top_level_totals(const json& report, const json& movers) {
  if (movers.empty()) return {0.0, 0.0};
  const json* coverage = lookup(report, "coverage");
  if (coverage != nullptr && lookup(*coverage, "top_level_base_total") != nullptr &&
      lookup(*coverage, "top_level_new_total") != nullptr) {
    return {number_of(*coverage, "top_level_base_total"), number_of(*coverage, "top_level_new_total")};
  }
  double base_total = -0.0;
  double new_total = -0.0;
  for (const auto& mover : movers) {
    base_total += number_of(mover, "base_primary_metric_value");
    new_total += number_of(mover, "new_primary_metric_value");
  }
  return {base_total, new_total};
}

void add_investigation_evidence(const json& report, AnalysisEvidence& evidence) {
  evidence.push_back("investigate mode='" + text_of(report, "mode", "unknown") + "' question='" +
                     text_of(report, "question", "unknown") + "'");

  const json& steps = array_of(report, "steps");
  if (!steps.empty()) {
    const json& s0 = steps[0];
    const std::string metric = text_of(s0, "primary_metric", "primary_metric");
    const json& movers = array_of(s0, "movers");
    const auto [base_total, new_total] = top_level_totals(report, movers);
    evidence.push_back("top_level grouped_by='" + text_of(s0, "dimension", "(unknown)") +
                       "' segments=" + std::to_string(count_of(s0, "segment_count")) + " " + metric +
                       " base_total=" + amount(base_total) + " new_total=" + amount(new_total) +
                       " delta=" + base::format_number_plus(new_total - base_total) +
                       " top1_base_pct=" + fixed(number_of(s0, "top1_concentration_base_pct"), 2) +
                       " top1_new_pct=" + fixed(number_of(s0, "top1_concentration_new_pct"), 2) +
                       " top1_delta_pp=" + signed2(number_of(s0, "top1_concentration_delta_pp")) +
                       " top5_base_pct=" + fixed(number_of(s0, "top5_concentration_base_pct"), 2) +
                       " top5_new_pct=" + fixed(number_of(s0, "top5_concentration_new_pct"), 2) +
                       " top5_delta_pp=" + signed2(number_of(s0, "top5_concentration_delta_pp")));
    if (!movers.empty()) {
      const json& m0 = movers[0];
      evidence.push_back("top_level_strongest segment='" + text_of(m0, "segment", "(unknown)") + "' delta_" +
                         metric + "=" + amount(number_of(m0, "delta_primary_metric_value")) +
                         " delta_share_pp=" + signed2(number_of(m0, "delta_share_pp")));
    }
  }

  const json& changes = array_of(report, "major_global_changes");
  for (size_t i = 0; i < changes.size() && i < 3; ++i) {
    const json& c = changes[i];
    evidence.push_back("major_change dimension='" + text_of(c, "dimension", "(unknown)") + "' segment='" +
                       text_of(c, "segment", "(unknown)") + "' delta_" +
                       text_of(c, "primary_metric", "primary_metric") + "=" +
                       amount(number_of(c, "delta_primary_metric_value")) +
                       " delta_share_pp=" + signed2(number_of(c, "delta_share_pp")));
  }

  // Steps 2 to 5; a step without movers adds nothing but still counts among the four.
  for (size_t i = 1; i < steps.size() && i < 5; ++i) {
    const json& s = steps[i];
    const json& movers = array_of(s, "movers");
    if (movers.empty()) continue;
    const json& m0 = movers[0];
    const std::string metric = text_of(s, "primary_metric", "primary_metric");
    evidence.push_back("follow_up depth=" + std::to_string(count_of(s, "depth")) + " scope='" +
                       scope_text(s) + "' grouped_by='" + text_of(s, "dimension", "(unknown)") +
                       "' strongest='" + text_of(m0, "segment", "(unknown)") + "' delta_" + metric + "=" +
                       amount(number_of(m0, "delta_primary_metric_value")) +
                       " delta_share_pp=" + signed2(number_of(m0, "delta_share_pp")));
  }

  if (const json* stop = lookup(report, "stopping_reason"); stop != nullptr && stop->is_string()) {
    evidence.push_back("stop_reason='" + stop->get<std::string>() + "'");
  }
  if (const json* next = lookup(report, "recommended_next_question"); next != nullptr && next->is_string()) {
    evidence.push_back("recommended_next='" + next->get<std::string>() + "'");
  }
}

std::string evidence_lines(const AnalysisEvidence& evidence) {
  if (evidence.empty()) return "none";
  return join(grounding::format_evidence_lines(evidence), "\n");
}

}  // namespace

AnalysisEvidence build_analysis_evidence(const json& report) {
  AnalysisEvidence evidence;
  if (is_investigation_report(report)) {
    add_investigation_evidence(report, evidence);
  } else {
    add_analysis_evidence(report, evidence);
  }
  return evidence;
}

std::string build_analysis_context(const json& report, const AnalysisEvidence& evidence) {
  if (is_investigation_report(report)) {
    return "schema=investigate | question=" + text_of(report, "question", "unknown") +
           " | mode=" + text_of(report, "mode", "unknown") +
           " | planner=" + text_of(report, "planner", "unknown") +
           " | steps=" + std::to_string(array_of(report, "steps").size()) +
           " | stopping_reason=" + text_of(report, "stopping_reason", "unknown") + "\nevidence:\n" +
           evidence_lines(evidence);
  }
  std::string alerts = joined_strings(report, "alerts", "; ").value_or("");
  if (alerts.empty()) alerts = "none";
  return "records=" + std::to_string(count_of(report, "records")) +
         " | segments=" + std::to_string(count_of(report, "segments")) +
         " | group_by=" + joined_strings(report, "group_by", ", ").value_or("unknown") +
         " | metrics=" + joined_strings(report, "metrics", ", ").value_or("unknown") + "\nalerts=" + alerts +
         "\nevidence:\n" + evidence_lines(evidence);
}

}  // namespace tallowmere::explain
