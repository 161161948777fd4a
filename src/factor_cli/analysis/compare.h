// Snapshot comparison: two analysis JSON reports lined up segment by segment.
//
// analyze-compare reads a base and a new analysis report, possibly written by another version of
// the tool or edited by hand, so reading is tolerant: a value that is not an object, a missing
// key or a value of the wrong type reads as 0, as "(unknown)" or as an empty group list, never
// as an error. The investigation's comparison steps use the same readers
// (`read_report_groups`, `json_get_ignore_case`) and mover rows (`SegmentDelta`).
//
// Callers may rely on:
//   - nothing here fails except `run_analyze_compare` (see compare_command.h);
//   - `join_report_groups` returns one row per label of either map, in ascending byte order of
//     the label (the maps themselves have no order);
//   - `order_movers` is deterministic: see its comment for the tie rule;
//   - the rendering functions are pure and produce the exact report texts.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tallowmere::base {
class JsonWriter;
}

namespace tallowmere::analysis {

// One segment of one report, as the comparison sees it.
struct ReportGroupStats {
  uint64_t count = 0;          // "count" when a non-negative JSON integer, else 0
  double count_share_pct = 0;  // "count_share_pct" when any JSON number, else 0
  double metric_value = 0;     // the primary metric's value when any JSON number, else 0

  bool operator==(const ReportGroupStats&) const = default;
};

// Segment label to its stats. A hash map: it has no order of its own.
using ReportGroupMap = std::unordered_map<std::string, ReportGroupStats>;

// One mover row of a base-versus-new comparison. A side that lacks the segment reads as 0.
struct SegmentDelta {
  std::string segment;
  uint64_t base_records = 0;
  uint64_t new_records = 0;
  double base_share_pct = 0;
  double new_share_pct = 0;
  double delta_share_pp = 0;
  double base_primary_metric_value = 0;
  double new_primary_metric_value = 0;
  double delta_primary_metric_value = 0;

  bool operator==(const SegmentDelta&) const = default;
};

// Writes the row as a free-form object: its nine keys, spelled as the field names, in sorted
// order; a non-finite float is written as null.
void write_segment_delta(base::JsonWriter& out, const SegmentDelta& row);

// The member of `value` under `key`: the exact key first; otherwise, for an object, the first
// member in key order (byte order) whose key equals `key` ignoring ASCII letter case. Anything
// that is not an object gives nothing.
const nlohmann::json* json_get_ignore_case(const nlohmann::json& value, std::string_view key);

// The report's "groups" rows keyed by their "group" label ("(unknown)" when it is not a string);
// a later row with the same label replaces an earlier one. `metric_key` names the value read
// into `metric_value`, found with `json_get_ignore_case`. Never fails.
ReportGroupMap read_report_groups(const nlohmann::json& report, std::string_view metric_key);

// One row per label occurring in either map, in ascending byte order of the label.
std::vector<SegmentDelta> join_report_groups(const ReportGroupMap& base_map, const ReportGroupMap& new_map);

// One segment of one side of a comparison, by label.
struct LabeledGroup {
  std::string_view label;
  ReportGroupStats stats;

  bool operator==(const LabeledGroup&) const = default;
};

// The groups in ascending byte order of their labels, each label once: of several groups with one
// label, the later one in `groups` is kept (as a report's reader keeps the later row).
std::vector<LabeledGroup> groups_in_label_order(std::span<const LabeledGroup> groups);

// Sets the figures of a row whose sides are `base_stats` and `new_stats` (zero for a side that
// lacks the segment); `row.segment` is left as it is.
void fill_segment_delta(SegmentDelta& row, const ReportGroupStats& base_stats,
                        const ReportGroupStats& new_stats);

// Calls `fn(label, base stats, new stats)` once per label of either list, in ascending byte order,
// with zero stats for the side that lacks the label. Each list holds its labels once, in that
// order.
template <class Fn>
void for_each_joined_group(std::span<const LabeledGroup> base_groups,
                           std::span<const LabeledGroup> new_groups, Fn&& fn) {
  static const ReportGroupStats kAbsent{};
  std::size_t b = 0, n = 0;
  while (b < base_groups.size() || n < new_groups.size()) {
    int side = 0;  // <0: only in base, 0: in both, >0: only in new
    if (b == base_groups.size()) {
      side = 1;
    } else if (n == new_groups.size()) {
      side = -1;
    } else {
      side = base_groups[b].label.compare(new_groups[n].label);
    }
    fn(side <= 0 ? base_groups[b].label : new_groups[n].label, side <= 0 ? base_groups[b].stats : kAbsent,
       side >= 0 ? new_groups[n].stats : kAbsent);
    if (side <= 0) ++b;
    if (side >= 0) ++n;
  }
}

// The rows of `for_each_joined_group`.
std::vector<SegmentDelta> join_ordered_groups(std::span<const LabeledGroup> base_groups,
                                              std::span<const LabeledGroup> new_groups);

// Orders movers by the magnitude of `delta_share_pp`, largest first (stable).
void order_movers(std::vector<SegmentDelta>& rows);

// The whole-report numbers the comparison shows for one side.
struct ReportSummary {
  uint64_t records = 0;   // "records" when a non-negative JSON integer, else 0
  uint64_t segments = 0;  // "segments", the same way
  double top5_count = 0;  // "top5_count", the same way, as a float

  // top5_count / records x 100, or 0 when there is no record.
  double top5_share_pct() const;

  bool operator==(const ReportSummary&) const = default;
};

ReportSummary read_report_summary(const nlohmann::json& report);

// The new report's "primary_metric" when it is a string, else the base report's, else the
// literal "primary_metric".
std::string comparison_primary_metric(const nlohmann::json& base_report, const nlohmann::json& new_report);

// Everything the comparison reports show.
struct AnalysisComparison {
  std::string base_path;  // the paths as text, shown in the reports
  std::string new_path;
  ReportSummary base;
  ReportSummary new_side;
  std::string primary_metric;
  std::vector<SegmentDelta> movers;  // already ordered and cut to `top_movers_limit`
  uint64_t top_movers_limit = 0;
};

// Reads both reports, joins their groups and keeps the first `top_movers` movers.
AnalysisComparison compare_reports(const nlohmann::json& base_report, const nlohmann::json& new_report,
                                   std::string base_path, std::string new_path, uint64_t top_movers);

// The "# Analysis Comparison" markdown report.
std::string render_comparison_markdown(const AnalysisComparison& comparison);

// The comparison's JSON report, pretty-printed with a two-space indent and sorted keys, with no
// line break after the last byte.
std::string render_comparison_json(const AnalysisComparison& comparison);

}  // namespace tallowmere::analysis
