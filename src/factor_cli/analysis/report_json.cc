#include "factor_cli/analysis/report_json.h"

#include <algorithm>
#include <cmath>

#include "base/check.h"
#include "base/json_writer.h"
#include "base/numbers.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "factor_cli/analysis/segment_rows.h"

namespace tallowmere::analysis {

namespace {

// The keys of a group object, sorted together: the three fixed keys and every value key of the
// layout under its member name, which never equals another (segment_rows.h).
struct GroupKey {
  base::JsonKey name;
  int fixed = -1;                          // 0 group, 1 count, 2 count_share_pct
  std::optional<std::size_t> value_index;  // index into the row's values
};

std::vector<GroupKey> group_keys(const ValueLayout& layout) {
  std::vector<GroupKey> keys = {{base::JsonKey("group"), 0, {}},
                                {base::JsonKey("count"), 1, {}},
                                {base::JsonKey("count_share_pct"), 2, {}}};
  for (std::size_t i = 0; i < layout.json_keys().size(); ++i)
    keys.push_back(GroupKey{base::JsonKey(layout.json_keys()[i]), -1, i});
  std::sort(keys.begin(), keys.end(),
            [](const GroupKey& a, const GroupKey& b) { return a.name.name() < b.name.name(); });
  return keys;
}

void write_group(base::JsonWriter& out, const std::vector<GroupKey>& keys, const AnalysisResult& r,
                 const SegmentRow& row, const base::JsonNumber& share) {
  // A record whose keys group_keys sorted once, not a free-form map checked key by key.
  out.begin_object();
  for (const GroupKey& k : keys) {
    switch (k.fixed) {
      case 0:
        out.key(k.name);
        out.write(row.label);
        break;
      case 1:
        out.key(k.name);
        out.write(row.count);
        break;
      case 2:
        out.key(k.name);
        out.number(share);
        break;
      default:
        // A figure that exists is written, a sum of no value as the 0 it is, so that every reader
        // finds it; a mean, a median or a percentile of no value is no figure: no key at all.
        if (const std::optional<double> v = row_figure(row, r.layout, k.value_index, r.settings.agg)) {
          out.key(k.name);
          out.write(*v);
        }
        break;
    }
  }
  out.end_object();
}

// The metrics written under another member name than their own, as "value_keys": name -> member.
// Written only when there is one, so that reports without such a metric stay as they were.
void write_value_keys(base::JsonWriter& out, const ValueLayout& layout) {
  std::vector<std::pair<std::string, std::string>> renamed;
  for (std::size_t s = 0; s < layout.slots().size(); ++s) {
    const std::string& member = layout.json_keys()[layout.aggregate_key(s)];
    if (member != layout.slots()[s]) renamed.emplace_back(layout.slots()[s], member);
  }
  if (renamed.empty()) return;
  out.key("value_keys");
  out.begin_sorted_object();
  for (const auto& [name, member] : renamed) out.field(name, member);
  out.end_object();
}

// "records_without_value": for each metric with records whose cell read as no number, their
// count (the metric's figures are over the values present); written only where there is one, so
// that reports without empty cells stay as they were, and a reader takes a metric it leaves out
// as having none.
void write_records_without_value(base::JsonWriter& out, const AnalysisResult& r) {
  const std::vector<std::string>& slots = r.layout.slots();
  bool any = false;
  for (std::size_t s = 0; s < slots.size(); ++s) {
    if (s >= r.records_without_value.size() || r.records_without_value[s] == 0) continue;
    if (!any) out.key("records_without_value").begin_sorted_object();
    any = true;
    out.field(slots[s], r.records_without_value[s]);
  }
  if (any) out.end_object();
}

// Rows [first, end) as elements of the "groups" array. Rows ranked by count follow one another
// with the same count, and so the same share: a share's text is made once for a row whose count
// differs from the row's before. The labels lie all over memory, in the order their segments were
// first seen: each is fetched ahead, a few rows before its own.
void write_group_run(base::JsonWriter& run, const std::vector<GroupKey>& keys, const AnalysisResult& r,
                     std::size_t first, std::size_t end) {
  constexpr std::size_t kFetchAhead = 16;
  std::optional<std::pair<uint64_t, base::JsonNumber>> share;
  for (std::size_t i = first; i < end; ++i) {
    if (i + kFetchAhead < end) __builtin_prefetch(r.rows.label(i + kFetchAhead).data());
    const SegmentRow row = r.rows[i];
    if (!share || share->first != row.count)
      share.emplace(row.count, base::JsonNumber(group_share_pct(row.count, r.records)));
    write_group(run, keys, r, row, share->second);
  }
}

// The "groups" array's elements, one per row in rank order, formatted in runs on every thread and
// appended in order (base::JsonWriter::append_elements): the same text as one element after the
// other.
void write_groups(base::JsonWriter& out, const std::vector<GroupKey>& keys, const AnalysisResult& r) {
  constexpr std::size_t kRunRows = 4096;
  const std::size_t threads = r.settings.threads > 0 ? r.settings.threads : base::configured_threads();
  out.append_elements(r.rows.size(), kRunRows, threads,
                      [&](base::JsonWriter& run, std::size_t first, std::size_t end) {
                        write_group_run(run, keys, r, first, end);
                      });
}

// Whether the records without a value of the primary metric in a window (which its figure leaves
// out) are written: "current_records_without_value" and "previous_records_without_value" only
// where either is not 0, so that the objects of runs without empty cells stay as they were.
template <class Totals>
bool writes_without_value(const Totals& t, bool has_primary) {
  return has_primary && t.has_records_without_value();
}

void write_period_compare(base::JsonWriter& out, const PeriodResult& p, bool has_primary) {
  const inputs::PeriodSelection& sel = p.selection;
  const PeriodGroupTotals& t = p.totals;
  const double current = t.current_primary_metric_value;
  const double previous = t.previous_primary_metric_value;
  const double delta = current - previous;
  // No percentage (null) from a base of 0 to a value that is not 0, or where a window has no
  // figure: a rise from nothing is no 0%.
  const std::optional<double> pct = base::percent_change_or_none(previous, current);

  out.begin_sorted_object();
  out.field("current_end", sel.windows.current_end.to_string());
  out.field("current_primary_metric_value", current);
  out.field("current_records", t.current_records);
  const bool without_value = writes_without_value(t, has_primary);
  if (without_value) out.field("current_records_without_value", t.current_without_value());
  out.field("current_start", sel.windows.current_start.to_string());
  out.field("date_column", sel.date_column);
  out.field("delta_primary_metric_pct", pct);
  out.field("delta_primary_metric_value", delta);
  out.key("movers");
  out.begin_array();
  for (const PeriodMover& m : period_movers(p.entries)) {
    out.begin_sorted_object();
    out.field("current_primary_metric_value", m.current_primary_metric_value);
    out.field("current_records", m.current_records);
    const bool mover_without_value = writes_without_value(m, has_primary);
    if (mover_without_value) out.field("current_records_without_value", m.current_without_value());
    out.field("delta_primary_metric_value", m.delta_primary_metric_value);
    out.field("delta_records", m.delta_records);
    out.field("group", m.group);
    out.field("previous_primary_metric_value", m.previous_primary_metric_value);
    out.field("previous_records", m.previous_records);
    if (mover_without_value) out.field("previous_records_without_value", m.previous_without_value());
    out.end_object();
  }
  out.end_array();
  out.key("period");
  if (sel.period) {
    out.write(options::name(*sel.period));
  } else {
    out.null();
  }
  out.field("previous_end", sel.windows.previous_end.to_string());
  out.field("previous_primary_metric_value", previous);
  out.field("previous_records", t.previous_records);
  if (without_value) out.field("previous_records_without_value", t.previous_without_value());
  out.field("previous_start", sel.windows.previous_start.to_string());
  out.key("time_grain");
  if (sel.time_grain) {
    out.write(options::name(*sel.time_grain));
  } else {
    out.null();
  }
  out.end_object();
}

void write_rule_results(base::JsonWriter& out, const std::vector<AlertRuleResult>& results) {
  out.begin_array();
  for (const AlertRuleResult& rule : results) {
    out.begin_sorted_object();
    out.field("actual", rule.actual);
    out.field("metric", rule.metric);
    out.field("operator", rule.op);
    out.field("rule", rule.rule);
    out.field("threshold", rule.threshold);
    out.field("triggered", rule.triggered);
    out.end_object();
  }
  out.end_array();
}

void write_word_counts(base::JsonWriter& out, const std::vector<WordCount>& words) {
  out.begin_array();
  for (const WordCount& w : words) {
    out.begin_sorted_object();
    out.field("count", w.count);
    out.field("word", w.word);
    out.end_object();
  }
  out.end_array();
}

}  // namespace

AnalysisReport::AnalysisReport(AnalysisResult result)
    : result_(std::make_shared<const AnalysisResult>(std::move(result))) {}

void AnalysisReport::write(base::JsonWriter& out) const {
  TM_CHECK_MSG(result_ != nullptr, "an analysis report holds a result");
  const AnalysisResult& r = *result_;
  const AnalysisSettings& s = r.settings;

  // Keys in ascending byte order.
  out.begin_sorted_object();
  out.key("alert_rule_results");
  write_rule_results(out, r.rule_results);
  out.key("alert_thresholds");
  out.begin_sorted_object();
  out.key("blank_share");
  out.write(s.alert_blank_share);
  out.key("top5_share");
  out.write(s.alert_top5_share);
  out.end_object();
  out.key("alerts").strings(r.alerts);
  out.key("base_metrics").strings(r.metrics);
  out.field("blank_share_pct", r.blank_share);
  out.field("count_only", s.count_only);
  out.field("exclude_blank_groups", s.exclude_blank_groups);
  out.key("filters").strings(format_filters(r.filters));
  out.key("group_by").strings(r.group_by);
  out.key("groups");
  out.begin_array();
  const std::vector<GroupKey> keys = group_keys(r.layout);
  write_groups(out, keys, r);
  out.end_array();
  out.field("input", base::decode_utf8_lossy(s.input));
  out.field("metric_aggregation", options::name(s.agg));
  out.key("metrics").strings(r.layout.report_columns());
  out.field("min_records", s.min_records);
  out.field("normalize_text_groups", s.normalize_text_groups);
  out.field("opportunity_min_records", s.opportunity_min_records);
  out.key("percentiles").strings(options::as_str(r.percentiles));
  out.key("period_compare");
  if (r.period) {
    write_period_compare(out, *r.period, r.primary_metric.has_value());
  } else {
    out.null();
  }
  out.key("primary_metric");
  if (r.primary_metric) {
    out.write(*r.primary_metric);
  } else {
    out.null();
  }
  out.field("rank_by", r.rank_metric ? std::string_view(*r.rank_metric) : default_rank_label());
  out.field("records", r.records);
  write_records_without_value(out, r);
  out.field("rows", r.records);
  out.field("segments", static_cast<uint64_t>(r.rows.size()));
  out.field("top", static_cast<uint64_t>(s.top));
  out.field("top5_count", r.top5_count);
  // A sum run's figure is the first five rows' total; a mean or median run's is that aggregate
  // over their records, the brief's "average" (null where they hold no value).
  out.key("top5_primary_metric_value");
  if (aggregate_rule(s.agg).is_sum || !r.primary_metric) {
    out.write(r.top5_primary_sum);
  } else {
    out.write(r.top5_primary_aggregate);
  }
  out.field("top_insights", static_cast<uint64_t>(s.top_insights));
  out.key("top_opportunities").strings(r.opportunities);
  out.key("top_risks").strings(r.risks);
  write_value_keys(out, r.layout);
  out.key("word_frequency");
  write_word_counts(out, r.top_words);
  out.end_object();
}

void AnalysisReport::write_text(base::TextSink& out) const {
  base::JsonWriter json(out, base::JsonStyle::Pretty);
  write(json);
  json.finish();
}

}  // namespace tallowmere::analysis
