#include "factor_cli/analysis/ranking.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>
#include <tuple>
#include <utility>

#include "base/fmt.h"
#include "base/markdown_text.h"
#include "base/sort.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/analysis/number_text.h"
#include "factor_cli/analysis/segment_rows.h"

namespace tallowmere::analysis {

namespace {

// Descending order of a float key with NaN after every number: a strict weak order.
bool descending_nan_last(double a, double b) {
  return base::float_key_before(a, b, base::SortOrder::Descending);
}

}  // namespace

bool ranks_before(double a, double b) { return descending_nan_last(a, b); }

namespace {

// Stable sort of the rows by a key taken from each row once: the keys are sorted with their row
// numbers beside them, then the rows are put in that order.
template <class Key, class Before>
void stable_sort_rows(SegmentRows& rows, Key key_of, Before before) {
  using K = decltype(key_of(rows[0]));
  if (rows.size() < 2) return;
  std::vector<std::pair<K, uint32_t>> keyed(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keyed[i] = {key_of(rows[i]), static_cast<uint32_t>(i)};
  std::stable_sort(keyed.begin(), keyed.end(),
                   [&](const auto& a, const auto& b) { return before(a.first, b.first); });
  std::vector<uint32_t> order(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
  rows.reorder(order);
}

// Count descending.
void sort_rows_by_count(SegmentRows& rows) {
  stable_sort_rows(
      rows, [](const SegmentRow& row) { return row.count; }, [](uint64_t a, uint64_t b) { return a > b; });
}

// Value under `key` descending; a row without the value sorts as 0, NaN after every number.
void sort_rows_by_rank_metric(SegmentRows& rows, std::optional<std::size_t> key) {
  stable_sort_rows(
      rows, [&](const SegmentRow& row) { return row.value(key).value_or(0.0); }, ranks_before);
}

}  // namespace

uint64_t top5_record_count(std::vector<uint64_t> counts) {
  constexpr std::size_t kTop = 5;
  if (counts.size() > kTop) {
    std::nth_element(counts.begin(), counts.begin() + kTop - 1, counts.end(), std::greater<>());
    counts.resize(kTop);
  }
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  return total;
}

double top5_share_pct(double top5_count, uint64_t records) {
  if (records == 0) return 0.0;
  return top5_count / static_cast<double>(records) * 100.0;
}

std::pair<double, double> period_top5_concentration(std::span<const PeriodEntry> entries,
                                                    uint64_t previous_total, uint64_t current_total) {
  std::vector<uint64_t> previous;
  std::vector<uint64_t> current;
  previous.reserve(entries.size());
  current.reserve(entries.size());
  for (const PeriodEntry& e : entries) {
    previous.push_back(e.totals.previous_records);
    current.push_back(e.totals.current_records);
  }
  return {top5_share_pct(static_cast<double>(top5_record_count(std::move(previous))), previous_total),
          top5_share_pct(static_cast<double>(top5_record_count(std::move(current))), current_total)};
}

namespace {

// The non-blank row with the greatest count and how many non-blank rows share that count. Among
// equal counts the first in rank order is named, the row the report's table lists first, so that
// the sentences naming the largest segment never contradict the table beneath them. The first
// row when every row is blank (a blank segment is one label, so it stands alone); nothing
// without rows.
std::pair<std::optional<std::size_t>, uint64_t> largest_nonblank_segment(const SegmentRows& rows) {
  std::optional<std::size_t> best;
  uint64_t tied = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows.blank(i)) continue;
    if (!best || rows.count(i) > rows.count(*best)) {
      best = i;
      tied = 1;
    } else if (rows.count(i) == rows.count(*best)) {
      ++tied;
    }
  }
  if (!best && !rows.empty()) return {0, 1};
  return {best, tied};
}

// The labels of the first five rows, each as a markdown code span ("`North`").
std::vector<std::string> format_top_names(const SegmentRows& rows) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < rows.size() && i < 5; ++i)
    names.push_back(base::markdown_code_span(rows.label(i)));
  return names;
}

// The measure an alert rule names: "records", "segments", the top-5 share names, the blank share
// names; NaN for any other name.
double alert_metric_value(std::string_view metric, double top5_share, double blank_share, uint64_t segments,
                          uint64_t records) {
  if (metric == "records") return static_cast<double>(records);
  if (metric == "segments") return static_cast<double>(segments);
  if (metric == "top5_share" || metric == "top5_record_share" || metric == "top5_record_share_pct") {
    return top5_share;
  }
  if (metric == "blank_share" || metric == "blank_share_pct") return blank_share;
  return std::nan("");
}

}  // namespace

bool alert_triggered(std::string_view op, double actual, double threshold) {
  if (std::isnan(actual)) return false;
  if (op == ">") return actual > threshold;
  if (op == "<") return actual < threshold;
  if (op == ">=") return actual >= threshold;
  if (op == "<=") return actual <= threshold;
  if (op == "=") return std::abs(actual - threshold) < 1e-9;
  if (op == "!=") return std::abs(actual - threshold) >= 1e-9;
  return false;
}

namespace {

struct InsightCandidate {
  std::string_view label;  // into the rows
  bool blank = false;
  uint64_t count = 0;
  double record_share_pct = 0;
  double metric_share_pct = 0;  // 0 unless the aggregation is a sum
  // sum: the sum over the count (0 without records); mean, median: the value; none where the
  // segment has no figure (a mean or a median of no value), which makes it no opportunity.
  std::optional<double> value_per_record;
};

std::vector<InsightCandidate> insight_candidates(const SegmentRows& rows, const ValueLayout& layout,
                                                 uint64_t total_records,
                                                 std::optional<std::size_t> primary_key,
                                                 options::MetricAggregation agg, double total_primary) {
  std::vector<InsightCandidate> out;
  out.reserve(rows.size());
  const bool sum = aggregate_rule(agg).is_sum;
  for (const SegmentRow& row : rows) {
    InsightCandidate c;
    c.label = row.label;
    c.blank = row.blank;
    c.count = row.count;
    c.record_share_pct = group_share_pct(row.count, total_records);
    const std::optional<double> primary_value = row_figure(row, layout, primary_key, agg);
    if (sum && std::abs(total_primary) > 1e-12) {
      c.metric_share_pct = primary_value.value_or(0.0) / total_primary * 100.0;
    }
    // A mean or a median is already a value per record; only a sum is divided by the count.
    if (!sum) {
      c.value_per_record = primary_value;
    } else if (row.count != 0) {
      c.value_per_record = primary_value.value_or(0.0) / static_cast<double>(row.count);
    } else {
      c.value_per_record = 0.0;
    }
    out.push_back(c);
  }
  return out;
}

// Record share descending.
void sort_risk_candidates(std::vector<InsightCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const InsightCandidate& a, const InsightCandidate& b) {
                     return descending_nan_last(a.record_share_pct, b.record_share_pct);
                   });
}

// Value per record descending, NaN after every number, candidates without one after all.
void sort_opportunity_candidates(std::vector<InsightCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const InsightCandidate& a, const InsightCandidate& b) {
                     if (!a.value_per_record || !b.value_per_record)
                       return a.value_per_record.has_value() > b.value_per_record.has_value();
                     return descending_nan_last(*a.value_per_record, *b.value_per_record);
                   });
}

void build_insights(AnalysisResult& r) {
  const std::size_t n = r.settings.top_insights;
  if (n == 0) return;
  const bool sum = aggregate_rule(r.settings.agg).is_sum;
  std::vector<InsightCandidate> candidates =
      insight_candidates(r.rows, r.layout, r.records, r.primary_key(), r.settings.agg, r.total_primary);

  sort_risk_candidates(candidates);
  for (std::size_t i = 0; i < candidates.size() && i < n; ++i) {
    const InsightCandidate& c = candidates[i];
    if (r.primary_metric && sum) {
      r.risks.push_back(base::fmt("{} concentration: {} ({}% of total records), {}% of total {}.",
                                  base::markdown_code_span(c.label), records_text(c.count),
                                  fixed(c.record_share_pct, 1), fixed(c.metric_share_pct, 1),
                                  base::markdown_text(*r.primary_metric)));
    } else {
      r.risks.push_back(base::fmt("{} concentration: {} ({}% of total records).",
                                  base::markdown_code_span(c.label), records_text(c.count),
                                  fixed(c.record_share_pct, 1)));
    }
  }

  if (!r.primary_metric) {
    if (r.top5_share < 40.0) {
      r.opportunities.push_back(base::fmt(
          "Low concentration tail opportunity: top 5 segments are {}% of records.", fixed(r.top5_share, 1)));
    }
    if (!r.top5_names.empty()) {
      const std::span<const std::string> names(r.top5_names);
      const std::span<const std::string> first = names.first(std::min({n, std::size_t{5}, names.size()}));
      r.opportunities.push_back(base::fmt("Prioritize the top segments first: {}.", base::join(first, ", ")));
    }
    return;
  }

  sort_opportunity_candidates(candidates);
  for (const InsightCandidate& c : candidates) {
    if (r.opportunities.size() >= n) break;
    if (c.blank || c.count < r.settings.opportunity_min_records || !c.value_per_record) continue;
    r.opportunities.push_back(base::fmt(
        "{} has high {} per record ({}) across {}.", base::markdown_code_span(c.label),
        base::markdown_text(*r.primary_metric), amount(*c.value_per_record), records_text(c.count)));
  }
}

void summarize_period(AnalysisResult& r) {
  if (!r.period) return;
  PeriodResult& p = *r.period;
  p.metric_deltas = period_metric_deltas(p.entries);
  p.share_deltas = period_share_deltas(p.entries, p.totals.previous_records, p.totals.current_records);
  sort_period_metric_deltas(p.metric_deltas);
  sort_period_share_deltas(p.share_deltas);
  std::tie(p.previous_top5_pct, p.current_top5_pct) =
      period_top5_concentration(p.entries, p.totals.previous_records, p.totals.current_records);
  std::tie(p.previous_segments, p.current_segments) = count_window_segments(p.entries);
}

// The threshold alerts, then the alert rules with their results.
void add_alerts(AnalysisResult& r) {
  const AnalysisSettings& s = r.settings;
  // 4. Threshold alerts (a NaN threshold never triggers: the comparison is false).
  if (s.alert_top5_share && r.top5_share >= *s.alert_top5_share) {
    r.alerts.push_back(
        base::fmt("High concentration: top 5 segments account for {}% of records (threshold {}%).",
                  fixed(r.top5_share, 1), fixed(*s.alert_top5_share, 1)));
  }
  if (s.alert_blank_share && r.blank_share >= *s.alert_blank_share) {
    r.alerts.push_back(
        base::fmt("High blank-segment share: {}% of records are grouped as (blank) (threshold {}%).",
                  fixed(r.blank_share, 1), fixed(*s.alert_blank_share, 1)));
  }

  // 5. Alert rules, parsed only now: a bad rule is reported after the data pass.
  for (const std::string& text : s.alert_rule) {
    AlertRule rule = parse_alert_rule(text);
    double actual = alert_metric_value(rule.metric, r.top5_share, r.blank_share, r.rows.size(), r.records);
    bool triggered = alert_triggered(rule.op, actual, rule.threshold);
    std::string trimmed(base::trim(text));
    if (triggered) {
      r.alerts.push_back(
          base::fmt("Rule triggered: {} (actual={})", base::markdown_text(trimmed), fixed(actual, 3)));
    }
    r.rule_results.push_back(AlertRuleResult{.rule = std::move(trimmed),
                                             .metric = rule.metric,
                                             .op = rule.op,
                                             .threshold = rule.threshold,
                                             .actual = actual,
                                             .triggered = triggered});
  }
}

}  // namespace

void rank_rows(AnalysisResult& r) {
  if (r.rank_metric) {
    sort_rows_by_rank_metric(r.rows, r.layout.key_index(*r.rank_metric));
  } else {
    sort_rows_by_count(r.rows);
  }
}

void rank_and_summarize(AnalysisResult& r) {
  rank_rows(r);
  summarize_ranked(r);
}

void summarize_ranked(AnalysisResult& r) {
  // 2. Concentration.
  r.top5_count = 0;
  for (std::size_t i = 0; i < r.rows.size() && i < 5; ++i) r.top5_count += r.rows.count(i);
  r.top5_share = top5_share_pct(static_cast<double>(r.top5_count), r.records);
  r.blank_share = group_share_pct(r.blank_records, r.records);
  r.top5_names = format_top_names(r.rows);
  r.top5_primary_sum = r.primary_metric ? sum_top_rows_metric(r.rows, 5, r.primary_key()) : 0.0;

  // 3. Largest segment.
  std::tie(r.largest, r.largest_tied) = largest_nonblank_segment(r.rows);

  // 4 and 5. Alerts.
  add_alerts(r);

  // 6. Insights.
  build_insights(r);

  // 7. Period lists and figures.
  summarize_period(r);

  r.top_words = top_word_counts(r.word_counts);
}

}  // namespace tallowmere::analysis
