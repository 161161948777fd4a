// Snapshot comparison: two analysis JSON reports lined up segment by segment.
//
// analyze-compare reads a base and a new analysis report (report_reader.h, which says how
// tolerantly), joins their groups by label and keeps the rows whose record share moved most. The
// investigation's comparison steps use the same mover rows (`SegmentDelta`) and join.
//
// Callers may rely on:
//   - nothing here fails except `run_analyze_compare` (see compare_command.h);
//   - `join_report_groups` returns one row per label of either report, in ascending byte order
//     of the label;
//   - `order_movers` is deterministic: see its comment for the tie rule;
//   - the writing functions are pure and produce the exact report texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "factor_cli/analysis/report_reader.h"

namespace tallowmere::base {
class JsonWriter;
class TextSink;
}  // namespace tallowmere::base

namespace tallowmere::analysis {

// One mover row of a base-versus-new comparison. A side that lacks the segment reads as 0; a
// metric value that a side's report holds as null, or leaves out where it is no sum (a mean of no
// value), is none (NaN), and so is the delta that needs it (null in JSON, "none" in text); a sum
// that a report leaves out is a sum of no value, 0 (report_reader.h).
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

// One row per label occurring in either report's groups, in ascending byte order of the label.
std::vector<SegmentDelta> join_report_groups(const ReportGroups& base_groups, const ReportGroups& new_groups);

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

// The groups of a report as views of their labels and stats, in the same order; `groups` must
// outlive them.
std::vector<LabeledGroup> labeled_groups(const ReportGroups& groups);

// Orders movers by the magnitude of `delta_share_pp`, largest first, then by the magnitude of
// `delta_primary_metric_value`, largest first, then by segment label in byte order (a NaN
// magnitude after every number), and keeps the first `keep`.
void order_movers(std::vector<SegmentDelta>& rows, size_t keep = SIZE_MAX);

// Everything the comparison reports show.
struct AnalysisComparison {
  std::string base_path;  // the paths as text, shown in the reports
  std::string new_path;
  ReportSummary base;
  ReportSummary new_side;
  std::string primary_metric;
  std::vector<SegmentDelta> movers;  // already ordered and cut to `top_movers_limit`
  uint64_t top_movers_limit = 0;
  // The records of each report without a value of the primary metric (ReportContents::
  // records_without_value), which its figures leave out; the reports say so only where one of
  // the two is not 0.
  uint64_t base_without_value = 0;
  uint64_t new_without_value = 0;

  bool has_records_without_value() const { return base_without_value > 0 || new_without_value > 0; }
};

// Joins the groups of both reports under `comparison_primary_metric` and keeps the first
// `top_movers` movers.
AnalysisComparison compare_reports(const ReportContents& base_report, const ReportContents& new_report,
                                   std::string base_path, std::string new_path, uint64_t top_movers);

// The warning (without its "Warning: " prefix) for two reports that are not the same analysis,
// whose comparison runs all the same: grouped by other columns their segments do not line up, and
// with another primary metric the base's rows have no value under the new one's name, so each
// is none on the side that lacks it. Names what differs:
//   "--base '{}' and --new '{}' are not the same analysis (grouped by 'state' against 'origin';
//   primary metric 'Cost' against 'Horsepower'): segments that one report lacks compare as 0
//   records and values it lacks as none; compare two reports made with the same --group-by and
//   --metrics"
// Nothing when both name the same grouping columns, in the same order, and the same primary
// metric (none in both counts as the same), names compared ignoring ASCII letter case.
std::optional<std::string> comparison_mismatch_warning(const ReportContents& base_report,
                                                       const ReportContents& new_report,
                                                       std::string_view base_path, std::string_view new_path);

// The warning (without its "Warning: " prefix) for reports with records without a value of the
// primary metric, whose figures are over the values present, so that a segment whose records lost
// their values is not taken for one whose figure moved:
//   "--base 'b.json' has 0 of 51 records and --new 'n.json' 2 of 51 records without a value of
//   'gdp' (...)"
// Nothing where neither report has one.
std::optional<std::string> records_without_value_warning(const AnalysisComparison& comparison);

// The "# Analysis Comparison" markdown report.
void write_comparison_markdown(base::TextSink& out, const AnalysisComparison& comparison);

// The comparison's JSON report, pretty-printed with a two-space indent and sorted keys, with no
// line break after the last byte.
void write_comparison_json(base::TextSink& out, const AnalysisComparison& comparison);

}  // namespace tallowmere::analysis
