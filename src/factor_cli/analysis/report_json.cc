#include "factor_cli/analysis/report_json.h"

#include <algorithm>
#include <cmath>

#include "base/check.h"
#include "base/json_writer.h"
#include "base/utf8.h"

namespace tallowmere::analysis {

namespace {

void string_array(base::JsonWriter& out, const std::vector<std::string>& items) {
  out.begin_array();
  for (const std::string& s : items) out.value(s);
  out.end_array();
}

void optional_number(base::JsonWriter& out, const std::optional<double>& v) {
  if (v) {
    out.value(*v);
  } else {
    out.null();
  }
}

double share_pct(uint64_t part, uint64_t total) {
  if (total == 0) return 0;
  return static_cast<double>(part) / static_cast<double>(total) * 100.0;
}

// The keys of a group object, sorted together: the three fixed keys and every value key of the
// layout. For each key, the value key (when it is one) that may replace the fixed entry.
struct GroupKey {
  std::string name;
  int fixed = -1;                          // 0 group, 1 count, 2 count_share_pct
  std::optional<std::size_t> value_index;  // index into the row's values
};

std::vector<GroupKey> group_keys(const ValueLayout& layout) {
  std::vector<GroupKey> keys = {{"group", 0, {}}, {"count", 1, {}}, {"count_share_pct", 2, {}}};
  for (std::size_t i = 0; i < layout.keys().size(); ++i) {
    const std::string& name = layout.keys()[i];
    auto it = std::find_if(keys.begin(), keys.end(), [&](const GroupKey& k) { return k.name == name; });
    if (it != keys.end()) {
      it->value_index = i;
    } else {
      keys.push_back(GroupKey{name, -1, i});
    }
  }
  std::sort(keys.begin(), keys.end(), [](const GroupKey& a, const GroupKey& b) { return a.name < b.name; });
  return keys;
}

void write_group(base::JsonWriter& out, const std::vector<GroupKey>& keys, const SegmentRow& row,
                 uint64_t total_records) {
  out.begin_object();
  for (const GroupKey& k : keys) {
    if (k.value_index && row.values[*k.value_index]) {
      out.key(k.name);
      out.value(*row.values[*k.value_index]);
      continue;
    }
    switch (k.fixed) {
      case 0:
        out.key(k.name);
        out.value(row.label);
        break;
      case 1:
        out.key(k.name);
        out.value(row.count);
        break;
      case 2:
        out.key(k.name);
        out.value(share_pct(row.count, total_records));
        break;
      default:
        break;  // a metric without a parsed value in this segment: no key at all
    }
  }
  out.end_object();
}

void write_period_compare(base::JsonWriter& out, const PeriodResult& p) {
  const inputs::PeriodSelection& sel = p.selection;
  const WindowTotals& t = p.totals;
  const double delta = t.current_primary - t.previous_primary;
  const double pct =
      std::abs(t.previous_primary) > 1e-12 ? (t.current_primary - t.previous_primary) / std::abs(t.previous_primary) * 100.0 : 0.0;

  out.begin_object();
  out.key("current_end");
  out.value(sel.windows.current_end.to_string());
  out.key("current_primary_metric_value");
  out.value(t.current_primary);
  out.key("current_records");
  out.value(t.current_records);
  out.key("current_start");
  out.value(sel.windows.current_start.to_string());
  out.key("date_column");
  out.value(sel.date_column);
  out.key("delta_primary_metric_pct");
  out.value(pct);
  out.key("delta_primary_metric_value");
  out.value(delta);
  out.key("movers");
  out.begin_array();
  for (const PeriodMover& m : period_movers(p.entries)) {
    out.begin_object();
    out.key("current_primary_metric_value");
    out.value(m.current_primary_metric_value);
    out.key("current_records");
    out.value(m.current_records);
    out.key("delta_primary_metric_value");
    out.value(m.delta_primary_metric_value);
    out.key("delta_records");
    out.value(m.delta_records);
    out.key("group");
    out.value(m.group);
    out.key("previous_primary_metric_value");
    out.value(m.previous_primary_metric_value);
    out.key("previous_records");
    out.value(m.previous_records);
    out.end_object();
  }
  out.end_array();
  out.key("period");
  if (sel.period) {
    out.value(cli::name(*sel.period));
  } else {
    out.null();
  }
  out.key("previous_end");
  out.value(sel.windows.previous_end.to_string());
  out.key("previous_primary_metric_value");
  out.value(t.previous_primary);
  out.key("previous_records");
  out.value(t.previous_records);
  out.key("previous_start");
  out.value(sel.windows.previous_start.to_string());
  out.key("time_grain");
  if (sel.time_grain) {
    out.value(cli::name(*sel.time_grain));
  } else {
    out.null();
  }
  out.end_object();
}

}  // namespace

AnalysisReport::AnalysisReport(AnalysisResult result)
    : result_(std::make_shared<const AnalysisResult>(std::move(result))) {}

void AnalysisReport::write(base::JsonWriter& out) const {
  TM_CHECK_MSG(result_ != nullptr, "an analysis report holds a result");
  const AnalysisResult& r = *result_;
  const AnalysisSettings& s = r.settings;

  // Keys in ascending byte order.
  out.begin_object();
  out.key("alert_rule_results");
  out.begin_array();
  for (const AlertRuleResult& rule : r.rule_results) {
    out.begin_object();
    out.key("actual");
    out.value(rule.actual);
    out.key("metric");
    out.value(rule.metric);
    out.key("operator");
    out.value(rule.op);
    out.key("rule");
    out.value(rule.rule);
    out.key("threshold");
    out.value(rule.threshold);
    out.key("triggered");
    out.value(rule.triggered);
    out.end_object();
  }
  out.end_array();
  out.key("alert_thresholds");
  out.begin_object();
  out.key("blank_share");
  optional_number(out, s.alert_blank_share);
  out.key("top5_share");
  optional_number(out, s.alert_top5_share);
  out.end_object();
  out.key("alerts");
  string_array(out, r.alerts);
  out.key("base_metrics");
  string_array(out, r.metrics);
  out.key("blank_share_pct");
  out.value(r.blank_share);
  out.key("count_only");
  out.value(s.count_only);
  out.key("exclude_blank_groups");
  out.value(s.exclude_blank_groups);
  out.key("filters");
  string_array(out, format_filters(r.filters));
  out.key("group_by");
  string_array(out, r.group_by);
  out.key("groups");
  out.begin_array();
  const std::vector<GroupKey> keys = group_keys(r.layout);
  for (const SegmentRow& row : r.rows) write_group(out, keys, row, r.records);
  out.end_array();
  out.key("input");
  out.value(base::decode_utf8_lossy(s.input));
  out.key("metric_aggregation");
  out.value(cli::name(s.agg));
  out.key("metrics");
  string_array(out, r.layout.value_columns());
  out.key("min_records");
  out.value(s.min_records);
  out.key("normalize_text_groups");
  out.value(s.normalize_text_groups);
  out.key("opportunity_min_records");
  out.value(s.opportunity_min_records);
  out.key("percentiles");
  string_array(out, cli::as_str(s.percentiles));
  out.key("period_compare");
  if (r.period) {
    write_period_compare(out, *r.period);
  } else {
    out.null();
  }
  out.key("primary_metric");
  if (r.primary_metric) {
    out.value(*r.primary_metric);
  } else {
    out.null();
  }
  out.key("rank_by");
  out.value(r.rank_metric ? std::string_view(*r.rank_metric) : default_rank_label());
  out.key("records");
  out.value(r.records);
  out.key("rows");
  out.value(r.records);
  out.key("segments");
  out.value(static_cast<uint64_t>(r.rows.size()));
  out.key("top");
  out.value(static_cast<uint64_t>(s.top));
  out.key("top5_count");
  out.value(r.top5_count);
  out.key("top5_primary_metric_value");
  out.value(r.top5_primary_sum);
  out.key("top_insights");
  out.value(static_cast<uint64_t>(s.top_insights));
  out.key("top_opportunities");
  string_array(out, r.opportunities);
  out.key("top_risks");
  string_array(out, r.risks);
  out.key("word_frequency");
  out.begin_array();
  for (const WordCount& w : r.top_words) {
    out.begin_object();
    out.key("count");
    out.value(w.count);
    out.key("word");
    out.value(w.word);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

std::string AnalysisReport::to_json_text() const {
  base::JsonWriter out(base::JsonStyle::Pretty);
  write(out);
  return out.take();
}

nlohmann::json AnalysisReport::to_json() const {
  base::JsonWriter out(base::JsonStyle::Compact);
  write(out);
  return nlohmann::json::parse(out.take());
}

}  // namespace tallowmere::analysis
