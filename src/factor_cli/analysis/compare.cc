#include "factor_cli/analysis/compare.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/json_writer.h"
#include "base/sort.h"
#include "base/utf8.h"
#include "factor_cli/analysis/label_index.h"

namespace tallowmere::analysis {

namespace {

using nlohmann::json;

// A non-negative JSON integer. Floats (5.0 included) and negative integers do not count; an
// integer literal beyond 64 bits has been read as a float and does not count either.
std::optional<uint64_t> as_count(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer()) {
    int64_t v = value->get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<double> as_number(const json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// new - base of two unsigned counts, with its sign, exact for every pair of counts.
std::string signed_count_delta(uint64_t base_count, uint64_t new_count) {
  if (new_count >= base_count) return "+" + std::to_string(new_count - base_count);
  return "-" + std::to_string(base_count - new_count);
}

// new - base of two unsigned counts as a JSON integer. A difference beyond the signed 64-bit
// range (only hand-edited reports get there) has no integer form in the writer and is written
// as the nearest float instead.
void write_count_delta(base::JsonWriter& out, uint64_t base_count, uint64_t new_count) {
  if (new_count >= base_count) {
    out.unsigned_integer(new_count - base_count);
    return;
  }
  uint64_t magnitude = base_count - new_count;
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // |INT64_MIN|
  if (magnitude < kMinMagnitude) {
    out.integer(-static_cast<int64_t>(magnitude));
  } else if (magnitude == kMinMagnitude) {
    out.integer(std::numeric_limits<int64_t>::min());
  } else {
    out.number(-static_cast<double>(magnitude));
  }
}

std::string escape_table_bars(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    if (c == '|') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

void write_segment_delta(base::JsonWriter& out, const SegmentDelta& row) {
  out.begin_sorted_object()
      .field("base_primary_metric_value", row.base_primary_metric_value)
      .field("base_records", row.base_records)
      .field("base_share_pct", row.base_share_pct)
      .field("delta_primary_metric_value", row.delta_primary_metric_value)
      .field("delta_share_pp", row.delta_share_pp)
      .field("new_primary_metric_value", row.new_primary_metric_value)
      .field("new_records", row.new_records)
      .field("new_share_pct", row.new_share_pct)
      .field("segment", row.segment)
      .end_object();
}

const json* json_get_ignore_case(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  if (auto it = value.find(key); it != value.end()) return &*it;
  // Object members iterate in byte order of their keys, so the first match is the one in key
  // order whatever order the file listed them in.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (base::equals_ignore_ascii_case(it.key(), key)) return &*it;
  }
  return nullptr;
}

ReportGroupMap read_report_groups(const json& report, std::string_view metric_key) {
  ReportGroupMap groups;
  const json* rows = member(report, "groups");
  if (rows == nullptr || !rows->is_array()) return groups;
  groups.reserve(rows->size());
  for (const json& row : *rows) {
    const json* label = member(row, "group");
    std::string key =
        (label != nullptr && label->is_string()) ? label->get<std::string>() : std::string("(unknown)");
    ReportGroupStats stats;
    stats.count = as_count(member(row, "count")).value_or(0);
    stats.count_share_pct = as_number(member(row, "count_share_pct")).value_or(0.0);
    stats.metric_value = as_number(json_get_ignore_case(row, metric_key)).value_or(0.0);
    groups.insert_or_assign(std::move(key), stats);
  }
  return groups;
}

std::vector<SegmentDelta> join_report_groups(const ReportGroupMap& base_map, const ReportGroupMap& new_map) {
  // The maps have no order; rows come out in byte order of the label so that every later step
  // (and every report) is reproducible. Each map's entries are put in label order and the two
  // lists merged, which reads each entry once instead of looking labels up in both maps.
  auto in_label_order = [](const ReportGroupMap& map) {
    std::vector<LabeledGroup> entries;
    entries.reserve(map.size());
    for (const auto& [label, stats] : map) entries.push_back(LabeledGroup{label, stats});
    return groups_in_label_order(entries);
  };
  return join_ordered_groups(in_label_order(base_map), in_label_order(new_map));
}

std::vector<LabeledGroup> groups_in_label_order(std::span<const LabeledGroup> groups) {
  std::vector<LabeledGroup> ordered;
  ordered.reserve(groups.size());
  // Equal labels keep their order in `order_by_label`, so the later one replaces the earlier.
  for (uint32_t i : order_by_label(groups.size(), [&](std::size_t k) { return groups[k].label; })) {
    if (!ordered.empty() && ordered.back().label == groups[i].label) {
      ordered.back() = groups[i];
    } else {
      ordered.push_back(groups[i]);
    }
  }
  return ordered;
}

void fill_segment_delta(SegmentDelta& row, const ReportGroupStats& base_stats,
                        const ReportGroupStats& new_stats) {
  row.base_records = base_stats.count;
  row.new_records = new_stats.count;
  row.base_share_pct = base_stats.count_share_pct;
  row.new_share_pct = new_stats.count_share_pct;
  row.delta_share_pp = new_stats.count_share_pct - base_stats.count_share_pct;
  row.base_primary_metric_value = base_stats.metric_value;
  row.new_primary_metric_value = new_stats.metric_value;
  row.delta_primary_metric_value = new_stats.metric_value - base_stats.metric_value;
}

std::vector<SegmentDelta> join_ordered_groups(std::span<const LabeledGroup> base_groups,
                                              std::span<const LabeledGroup> new_groups) {
  std::vector<SegmentDelta> rows;
  rows.reserve(std::max(base_groups.size(), new_groups.size()));
  for_each_joined_group(base_groups, new_groups,
                        [&](std::string_view label, const ReportGroupStats& b, const ReportGroupStats& n) {
                          SegmentDelta& row = rows.emplace_back();
                          row.segment = label;
                          fill_segment_delta(row, b, n);
                        });
  return rows;
}

void order_movers(std::vector<SegmentDelta>& rows) {
  // Largest share move first. Equal magnitudes are ordered by segment label in ascending byte
  // order, so the report does not depend on how either file listed its groups. A NaN magnitude
  // sorts after every number (the shared NaN-safe rule), among other NaNs by label.
  std::stable_sort(rows.begin(), rows.end(), [](const SegmentDelta& a, const SegmentDelta& b) {
    if (auto c = base::compare_float_keys(std::fabs(a.delta_share_pp), std::fabs(b.delta_share_pp),
                                          base::SortOrder::Descending);
        c != 0) {
      return c < 0;
    }
    return a.segment < b.segment;
  });
}

double ReportSummary::top5_share_pct() const {
  if (records == 0) return 0.0;
  return top5_count / static_cast<double>(records) * 100.0;
}

ReportSummary read_report_summary(const json& report) {
  ReportSummary summary;
  summary.records = as_count(member(report, "records")).value_or(0);
  summary.segments = as_count(member(report, "segments")).value_or(0);
  summary.top5_count = static_cast<double>(as_count(member(report, "top5_count")).value_or(0));
  return summary;
}

std::string comparison_primary_metric(const json& base_report, const json& new_report) {
  if (const json* m = member(new_report, "primary_metric"); m != nullptr && m->is_string()) {
    return m->get<std::string>();
  }
  if (const json* m = member(base_report, "primary_metric"); m != nullptr && m->is_string()) {
    return m->get<std::string>();
  }
  return "primary_metric";
}

AnalysisComparison compare_reports(const json& base_report, const json& new_report, std::string base_path,
                                   std::string new_path, uint64_t top_movers) {
  AnalysisComparison c;
  c.base_path = std::move(base_path);
  c.new_path = std::move(new_path);
  c.base = read_report_summary(base_report);
  c.new_side = read_report_summary(new_report);
  c.primary_metric = comparison_primary_metric(base_report, new_report);
  c.movers = join_report_groups(read_report_groups(base_report, c.primary_metric),
                                read_report_groups(new_report, c.primary_metric));
  order_movers(c.movers);
  if (c.movers.size() > top_movers) c.movers.resize(static_cast<size_t>(top_movers));
  c.top_movers_limit = top_movers;
  return c;
}

std::string render_comparison_markdown(const AnalysisComparison& c) {
  const std::string& m = c.primary_metric;
  double base_top5 = c.base.top5_share_pct();
  double new_top5 = c.new_side.top5_share_pct();

  std::string out;
  auto line = [&out](std::string_view text) {
    out.append(text);
    out.push_back('\n');
  };
  line("# Analysis Comparison");
  line("");
  line("- Base: " + c.base_path);
  line("- New: " + c.new_path);
  line("- Base records: " + std::to_string(c.base.records));
  line("- New records: " + std::to_string(c.new_side.records));
  line("- Base segments: " + std::to_string(c.base.segments));
  line("- New segments: " + std::to_string(c.new_side.segments));
  line("");
  line("## Executive Delta");
  line("");
  line("- Top-5 concentration changed from " + base::format_fixed(base_top5, 1) + "% to " +
       base::format_fixed(new_top5, 1) + "% (" + base::format_fixed_plus(new_top5 - base_top5, 1) + " pp).");
  line("- Segment count changed from " + std::to_string(c.base.segments) + " to " +
       std::to_string(c.new_side.segments) + " (" + signed_count_delta(c.base.segments, c.new_side.segments) +
       ").");
  line("");
  line("## Biggest Movers (by record share)");
  line("");
  line("| Segment | Base Records | New Records | Base Share | New Share | Delta Share (pp) | Base " + m +
       " | New " + m + " | Delta " + m + " |");
  line("|---|---:|---:|---:|---:|---:|---:|---:|---:|");
  for (const SegmentDelta& r : c.movers) {
    line("| " + escape_table_bars(r.segment) + " | " + std::to_string(r.base_records) + " | " +
         std::to_string(r.new_records) + " | " + base::format_fixed(r.base_share_pct, 1) + "% | " +
         base::format_fixed(r.new_share_pct, 1) + "% | " + base::format_fixed_plus(r.delta_share_pp, 1) +
         " | " + base::format_number(r.base_primary_metric_value, 2) + " | " +
         base::format_number(r.new_primary_metric_value, 2) + " | " +
         base::format_number(r.delta_primary_metric_value, 2) + " |");
  }
  return out;
}

std::string render_comparison_json(const AnalysisComparison& c) {
  double base_top5 = c.base.top5_share_pct();
  double new_top5 = c.new_side.top5_share_pct();

  base::JsonWriter out(base::JsonStyle::Pretty);
  out.begin_sorted_object();
  out.field("base", c.base_path);
  out.field("base_records", c.base.records);
  out.field("base_segments", c.base.segments);
  out.key("movers").begin_array();
  for (const SegmentDelta& row : c.movers) write_segment_delta(out, row);
  out.end_array();
  out.field("new", c.new_path);
  out.field("new_records", c.new_side.records);
  out.field("new_segments", c.new_side.segments);
  out.field("primary_metric", c.primary_metric);

  out.key("segment_count_delta").begin_sorted_object();
  out.field("base", c.base.segments);
  out.key("delta");
  write_count_delta(out, c.base.segments, c.new_side.segments);
  out.field("new", c.new_side.segments);
  out.end_object();

  out.key("top5_concentration").begin_sorted_object();
  out.field("base_pct", base_top5);
  out.field("delta_pp", new_top5 - base_top5);
  out.field("new_pct", new_top5);
  out.end_object();

  out.field("top_movers_limit", c.top_movers_limit);
  out.end_object();
  return out.take();
}

}  // namespace tallowmere::analysis
