#include "factor_cli/explain/analysis_evidence.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/numbers.h"
#include "base/prompt_text.h"
#include "base/sort.h"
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

// A text of the report as the evidence and the context show it: in the form every text from data
// takes in a prompt (control characters escaped, a long one shortened with its length), so that a
// label holding a NUL byte or 140 KB reaches the model program, and the answer checks take their
// facts from what the model was shown. Keys are looked up with the report's own texts.
using base::prompt_text;

std::string label_of(const json& value, std::string_view key, std::string_view fallback) {
  return prompt_text(text_of(value, key, fallback));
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
    if (element.is_string()) parts.push_back(prompt_text(element.get_ref<const std::string&>()));
  }
  return join(parts, separator);
}

std::string fixed(double value, unsigned decimals) { return base::format_fixed(value, decimals); }
std::string signed2(double value) { return base::format_fixed_plus(value, 2); }
std::string amount(double value) { return base::format_number(value, 2); }

// A figure of the report. A figure the report holds as JSON null (a mean or a median of no value,
// a change to or from one) or leaves out (a group row without a value of a metric it does not sum),
// or holds as anything but a number, does not exist: the evidence writes it as "none", as the
// brief does, never as 0, so that no answer finds a 0 among the facts that the report does not
// show. A sum of no value is 0 (inputs::left_out_metric_value).
using Figure = std::optional<double>;

Figure figure_of(const json& value, std::string_view key) {
  const json* v = lookup(value, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::string amount(Figure value) { return value ? amount(*value) : std::string("none"); }
std::string fixed(Figure value, unsigned decimals) {
  return value ? fixed(*value, decimals) : std::string("none");
}
std::string signed2(Figure value) { return value ? signed2(*value) : std::string("none"); }

// The record part of a period figure: " records 5 -> 7 (delta=+2)". The counts are below 2^53 in
// any real report, so their difference as doubles is exact.
std::string records_move(uint64_t previous, uint64_t current) {
  return " records " + std::to_string(previous) + " -> " + std::to_string(current) + " (delta=" +
         base::format_fixed_plus(static_cast<double>(current) - static_cast<double>(previous), 0) + ")";
}

// The previous and current figures of a period entry (the comparison itself or one mover) and its
// change, which exists only where both figures do.
struct PeriodFigures {
  Figure previous;
  Figure current;
  Figure delta;
  bool has_change() const { return previous && current; }
};

PeriodFigures period_figures(const json& entry) {
  return {figure_of(entry, "previous_primary_metric_value"), figure_of(entry, "current_primary_metric_value"),
          figure_of(entry, "delta_primary_metric_value")};
}

// Which window has no value, as the brief says it of a figure without a change.
std::string no_value_text(const PeriodFigures& f) {
  if (!f.previous && !f.current) return "no value in either window";
  return f.previous ? "no value in the current window" : "no value in the previous window";
}

// " revenue none -> 6.00 (no value in the previous window)": a figure of a window without a value
// has no change and no percentage, and its line says which window it is.
std::string figures_without_change(const std::string& metric, const PeriodFigures& f) {
  return " " + metric + " " + amount(f.previous) + " -> " + amount(f.current) + " (" + no_value_text(f) + ")";
}

// The change of a mover's metric, NaN where it has none (a window without a value).
double mover_change(const json* mover) {
  const PeriodFigures f = period_figures(*mover);
  return f.has_change() && f.delta ? *f.delta : std::numeric_limits<double>::quiet_NaN();
}

// Where the comparison's total rose, the brief first lists the groups that rose most: up to 5 of
// the movers (in ascending order of their change, NaN last) that rose, the largest rise first and
// equal rises in the report's order.
std::vector<const json*> largest_rises(const json& period, const std::vector<const json*>& ascending) {
  std::vector<const json*> rises;
  const PeriodFigures total = period_figures(period);
  if (!total.has_change() || !total.delta || !(*total.delta > 0)) return rises;
  for (std::size_t i : base::positive_largest_first(ascending, mover_change, 5))
    rises.push_back(ascending[i]);
  return rises;
}

// The movers of the period comparison. With a metric they are those the brief lists as its group
// drivers, in its order: where the total rose, up to 5 that rose most, largest rise first; then 5
// more by the change of the metric, largest decline first, movers without a change (a window
// without a value) after every other. A report without a metric (a count-only run) has no such
// list: its 5 movers are those whose records changed most. Equal keys keep the report's order.
std::vector<const json*> period_movers_shown(const json& period, bool by_metric) {
  std::vector<const json*> movers;
  for (const auto& mover : array_of(period, "movers")) movers.push_back(&mover);
  if (by_metric) {
    base::stable_sort_by_float_key(movers, mover_change, base::SortOrder::Ascending);
    const std::vector<const json*> rises = largest_rises(period, movers);
    std::vector<const json*> shown = rises;
    for (const json* m : movers) {
      if (shown.size() == rises.size() + 5) break;
      if (std::find(rises.begin(), rises.end(), m) == rises.end()) shown.push_back(m);
    }
    return shown;
  }
  const auto size = [&](const json* m) {
    return std::abs(static_cast<double>(count_of(*m, "current_records")) -
                    static_cast<double>(count_of(*m, "previous_records")));
  };
  std::stable_sort(movers.begin(), movers.end(),
                   [&](const json* a, const json* b) { return size(a) > size(b); });
  if (movers.size() > 5) movers.resize(5);
  return movers;
}

// The change of the metric over the whole windows: " revenue up 51.7% (1_756.25 -> 2_664.19,
// delta=907.94)", a direction (none for no change) and a magnitude as the brief writes them; the
// percentage is none from a base of 0, said in words.
std::string period_change_text(const std::string& metric, const PeriodFigures& f) {
  if (!f.has_change()) return figures_without_change(metric, f);
  const std::optional<double> pct = base::percent_change_or_none(*f.previous, *f.current);
  const std::string size =
      pct ? fixed(std::abs(*pct), 1) + "%" : base::format_percent_change(*f.previous, *f.current, 1);
  const double delta = f.delta.value_or(0);
  // A change of 0 (or one that is not a number) points neither way.
  const std::string_view way = delta < 0 ? " down " : delta > 0 ? " up " : " ";
  return " " + metric + std::string(way) + size + " (" + amount(f.previous) + " -> " + amount(f.current) +
         ", delta=" + amount(f.delta) + ")";
}

// One mover's change: " revenue 310.75 -> 2_050.00 (delta=1_739.25, +559.7%)".
std::string period_mover_text(const std::string& metric, const PeriodFigures& f) {
  if (!f.has_change()) return figures_without_change(metric, f);
  return " " + metric + " " + amount(f.previous) + " -> " + amount(f.current) + " (delta=" + amount(f.delta) +
         ", " + base::format_percent_change(*f.previous, *f.current, 1) + ")";
}

// The period comparison of a report that has one, ahead of the segment rows (which total every
// record, whatever its date): the two windows with their records and metric figures, the change
// between them and the movers the brief lists. The figures are written as the brief writes them
// (amounts with two decimals, the change as a direction and a magnitude with one decimal, a
// mover's change as a signed percentage, "none" for a window without a value), so that an answer
// quoting the brief finds them among the evidence. A report without a primary metric (a
// count-only run) has record figures only.
void add_period_evidence(const json& report, AnalysisEvidence& evidence) {
  const json* period = lookup(report, "period_compare");
  if (period == nullptr || !period->is_object()) return;
  const json* metric_key = lookup(report, "primary_metric");
  const bool has_metric = metric_key != nullptr && metric_key->is_string();
  const std::string metric =
      has_metric ? prompt_text(metric_key->get_ref<const std::string&>()) : std::string();

  for (const std::string window : {"current", "previous"}) {
    std::string line = "period_window='" + window +
                       "' start=" + label_of(*period, window + "_start", "(unknown)") +
                       " end=" + label_of(*period, window + "_end", "(unknown)") +
                       " records=" + std::to_string(count_of(*period, window + "_records"));
    if (has_metric) line += " " + metric + "=" + amount(figure_of(*period, window + "_primary_metric_value"));
    evidence.push_back(line);
  }

  std::string change = "period_change date_column='" + label_of(*period, "date_column", "(unknown)") + "'";
  if (has_metric) change += period_change_text(metric, period_figures(*period));
  change += records_move(count_of(*period, "previous_records"), count_of(*period, "current_records"));
  evidence.push_back(change);

  for (const json* mover : period_movers_shown(*period, has_metric)) {
    std::string line = "period_mover group='" + label_of(*mover, "group", "(unknown)") + "'";
    if (has_metric) line += period_mover_text(metric, period_figures(*mover));
    line += records_move(count_of(*mover, "previous_records"), count_of(*mover, "current_records"));
    evidence.push_back(line);
  }
}

void add_analysis_evidence(const json& report, AnalysisEvidence& evidence) {
  add_period_evidence(report, evidence);
  const std::string metric = text_of(report, "primary_metric", "primary_metric");
  // A metric whose name a group row's own keys take is written under the member "value_keys"
  // names; reports without that map hold it under its name. These are the first two rules of the
  // comparisons' reader (analysis/report_reader.h, `ReportContents::groups`), not its third: an
  // evidence line quotes the figure the report holds under the metric's own name, so a member
  // that matches only ignoring letter case is no evidence of it.
  const json* value_keys = lookup(report, "value_keys");
  const std::string member = value_keys != nullptr ? text_of(*value_keys, metric, metric) : metric;
  // A row that leaves the metric out holds the aggregate of no value: 0 for a sum, else none.
  const Figure left_out = inputs::left_out_metric_value(report, metric);
  const std::string shown_metric = prompt_text(metric);
  const json& groups = array_of(report, "groups");
  for (size_t i = 0; i < groups.size() && i < 8; ++i) {
    const json& group = groups[i];
    const Figure value = lookup(group, member) != nullptr ? figure_of(group, member) : left_out;
    evidence.push_back("group='" + label_of(group, "group", "(unknown)") +
                       "' records=" + std::to_string(count_of(group, "count")) +
                       " record_share_pct=" + fixed(figure_of(group, "count_share_pct"), 1) + " " +
                       shown_metric + "=" + amount(value));
  }
  for (const auto& alert : array_of(report, "alerts")) {
    if (alert.is_string())
      evidence.push_back("alert='" + prompt_text(alert.get_ref<const std::string&>()) + "'");
  }
}

// "region=North, channel=Web" from the [dimension, value] pairs of a scope; "global" for none.
std::string scope_text(const json& step) {
  std::vector<std::string> pairs;
  for (const auto& element : array_of(step, "scope")) {
    if (element.is_array() && element.size() >= 2 && element[0].is_string() && element[1].is_string()) {
      pairs.push_back(prompt_text(element[0].get_ref<const std::string&>()) + "=" +
                      prompt_text(element[1].get_ref<const std::string&>()));
    }
  }
  return pairs.empty() ? std::string("global") : join(pairs, ", ");
}

// The top-level comparison's totals. The movers of a step are cut to --top-movers, so their sums
// are the totals only when no segment was cut; the report's coverage holds the totals over every
// segment, and only a report without them (written before it held them) falls back on the sums.
// The sums start from negative zero, the identity of addition; a step without movers (and so
// without segments) has nothing to sum, and its totals are 0.00, never -0.00. A sum with a mover
// whose figure is none is none too.
std::pair<Figure, Figure> top_level_totals(const json& report, const json& movers) {
  if (movers.empty()) return {0.0, 0.0};
  const json* coverage = lookup(report, "coverage");
  if (coverage != nullptr && lookup(*coverage, "top_level_base_total") != nullptr &&
      lookup(*coverage, "top_level_new_total") != nullptr) {
    return {figure_of(*coverage, "top_level_base_total"), figure_of(*coverage, "top_level_new_total")};
  }
  Figure base_total = -0.0;
  Figure new_total = -0.0;
  const auto add = [](Figure& sum, Figure value) {
    sum = sum && value ? Figure(*sum + *value) : std::nullopt;
  };
  for (const auto& mover : movers) {
    add(base_total, figure_of(mover, "base_primary_metric_value"));
    add(new_total, figure_of(mover, "new_primary_metric_value"));
  }
  return {base_total, new_total};
}

void add_investigation_evidence(const json& report, AnalysisEvidence& evidence) {
  evidence.push_back("investigate mode='" + label_of(report, "mode", "unknown") + "' question='" +
                     label_of(report, "question", "unknown") + "'");

  const json& steps = array_of(report, "steps");
  if (!steps.empty()) {
    const json& s0 = steps[0];
    const std::string metric = label_of(s0, "primary_metric", "primary_metric");
    const json& movers = array_of(s0, "movers");
    const auto [base_total, new_total] = top_level_totals(report, movers);
    evidence.push_back(
        "top_level grouped_by='" + label_of(s0, "dimension", "(unknown)") +
        "' segments=" + std::to_string(count_of(s0, "segment_count")) + " " + metric +
        " base_total=" + amount(base_total) + " new_total=" + amount(new_total) +
        " delta=" + (base_total && new_total ? base::format_number_plus(*new_total - *base_total) : "none") +
        " top1_base_pct=" + fixed(figure_of(s0, "top1_concentration_base_pct"), 2) +
        " top1_new_pct=" + fixed(figure_of(s0, "top1_concentration_new_pct"), 2) +
        " top1_delta_pp=" + signed2(figure_of(s0, "top1_concentration_delta_pp")) +
        " top5_base_pct=" + fixed(figure_of(s0, "top5_concentration_base_pct"), 2) +
        " top5_new_pct=" + fixed(figure_of(s0, "top5_concentration_new_pct"), 2) +
        " top5_delta_pp=" + signed2(figure_of(s0, "top5_concentration_delta_pp")));
    if (!movers.empty()) {
      const json& m0 = movers[0];
      evidence.push_back("top_level_strongest segment='" + label_of(m0, "segment", "(unknown)") + "' delta_" +
                         metric + "=" + amount(figure_of(m0, "delta_primary_metric_value")) +
                         " delta_share_pp=" + signed2(figure_of(m0, "delta_share_pp")));
    }
  }

  const json& changes = array_of(report, "major_global_changes");
  for (size_t i = 0; i < changes.size() && i < 3; ++i) {
    const json& c = changes[i];
    evidence.push_back("major_change dimension='" + label_of(c, "dimension", "(unknown)") + "' segment='" +
                       label_of(c, "segment", "(unknown)") + "' delta_" +
                       label_of(c, "primary_metric", "primary_metric") + "=" +
                       amount(figure_of(c, "delta_primary_metric_value")) +
                       " delta_share_pp=" + signed2(figure_of(c, "delta_share_pp")));
  }

  // Steps 2 to 5; a step without movers adds nothing but still counts among the four.
  for (size_t i = 1; i < steps.size() && i < 5; ++i) {
    const json& s = steps[i];
    const json& movers = array_of(s, "movers");
    if (movers.empty()) continue;
    const json& m0 = movers[0];
    const std::string metric = label_of(s, "primary_metric", "primary_metric");
    evidence.push_back("follow_up depth=" + std::to_string(count_of(s, "depth")) + " scope='" +
                       scope_text(s) + "' grouped_by='" + label_of(s, "dimension", "(unknown)") +
                       "' strongest='" + label_of(m0, "segment", "(unknown)") + "' delta_" + metric + "=" +
                       amount(figure_of(m0, "delta_primary_metric_value")) +
                       " delta_share_pp=" + signed2(figure_of(m0, "delta_share_pp")));
  }

  if (const json* stop = lookup(report, "stopping_reason"); stop != nullptr && stop->is_string()) {
    evidence.push_back("stop_reason='" + prompt_text(stop->get_ref<const std::string&>()) + "'");
  }
  if (const json* next = lookup(report, "recommended_next_question"); next != nullptr && next->is_string()) {
    evidence.push_back("recommended_next='" + prompt_text(next->get_ref<const std::string&>()) + "'");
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
    return "schema=investigate | question=" + label_of(report, "question", "unknown") +
           " | mode=" + label_of(report, "mode", "unknown") +
           " | planner=" + label_of(report, "planner", "unknown") +
           " | steps=" + std::to_string(array_of(report, "steps").size()) +
           " | stopping_reason=" + label_of(report, "stopping_reason", "unknown") + "\nevidence:\n" +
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
