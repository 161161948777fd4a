/*
 * Compares two saved analysis reports segment by segment and writes the result as markdown or as
 * JSON with its keys in alphabetical order. `compare_reports` drives it: it takes each report's
 * summary and picks one primary metric for both. It joins the two group lists by label into
 * `SegmentDelta` rows through `labeled_groups` and `for_each_joined_group`, then ranks and trims
 * the rows with `order_movers`. The two writers read only the finished `AnalysisComparison`. The
 * mismatch and missing-value warnings are separate calls that callers make on the reports or on
 * the comparison.
 */
#include "factor_cli/analysis/compare.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/fmt.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/label_index.h"
#include "base/markdown_text.h"
#include "base/sort.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/analysis/number_text.h"

namespace tallowmere::analysis {

namespace {

// new - base of two unsigned counts, with its sign, exact for every pair of counts.
std::string signed_count_delta(uint64_t base_count, uint64_t new_count) {
  // Subtracting the smaller count from the larger keeps the unsigned arithmetic from wrapping:
  // base 5 and new 3 give "-2".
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
  // 2^63 is one more than INT64_MAX, so a magnitude of exactly this size cannot be negated inside
  // int64 and needs its own branch.
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // |INT64_MIN|
  if (magnitude < kMinMagnitude) {
    // Below 2^63 the magnitude fits in int64, so negating it is exact.
    out.integer(-static_cast<int64_t>(magnitude));
  } else if (magnitude == kMinMagnitude) {
    // A magnitude of exactly 2^63 is written as INT64_MIN itself.
    out.integer(std::numeric_limits<int64_t>::min());
  } else {
    // Anything larger loses precision as a double, but it keeps its sign and rough size.
    out.number(-static_cast<double>(magnitude));
  }
}

}  // namespace

void write_segment_delta(base::JsonWriter& out, const SegmentDelta& row) {
  // Keys are listed in alphabetical order, matching the sorted object and the key order of the
  // rest of the JSON.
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

std::vector<LabeledGroup> groups_in_label_order(std::span<const LabeledGroup> groups) {
  std::vector<LabeledGroup> ordered;
  // The writer copies groups in the index order that `base::last_of_each_label` returns, so the
  // result has no more entries than `groups`.
  const std::vector<uint32_t> order =
      base::last_of_each_label(groups.size(), [&](std::size_t k) { return groups[k].label; });
  ordered.reserve(order.size());
  for (uint32_t i : order) ordered.push_back(groups[i]);
  return ordered;
}

// Every delta is new minus base. A NaN metric value on either side makes the metric delta NaN
// under IEEE arithmetic.
void fill_segment_delta(SegmentDelta& row, const ReportGroupStats& base_stats,
                        const ReportGroupStats& new_stats) {
  row.base_records = base_stats.count;
  row.new_records = new_stats.count;
  row.base_share_pct = base_stats.count_share_pct;
  row.new_share_pct = new_stats.count_share_pct;
  // Share moves are in percentage points, not percent: a share going from 40.0% to 25.0% gives
  // -15.0.
  row.delta_share_pp = new_stats.count_share_pct - base_stats.count_share_pct;
  row.base_primary_metric_value = base_stats.metric_value;
  row.new_primary_metric_value = new_stats.metric_value;
  row.delta_primary_metric_value = new_stats.metric_value - base_stats.metric_value;
}

namespace {

// The rows of `for_each_joined_group`.
std::vector<SegmentDelta> join_ordered_groups(std::span<const LabeledGroup> base_groups,
                                              std::span<const LabeledGroup> new_groups) {
  std::vector<SegmentDelta> rows;
  // Each label appears once in the merged list, so the longer input is a lower bound on the row
  // count.
  rows.reserve(std::max(base_groups.size(), new_groups.size()));
  for_each_joined_group(base_groups, new_groups,
                        [&](std::string_view label, const ReportGroupStats& b, const ReportGroupStats& n) {
                          SegmentDelta& row = rows.emplace_back();
                          row.segment = label;
                          fill_segment_delta(row, b, n);
                        });
  return rows;
}

}  // namespace

std::vector<LabeledGroup> labeled_groups(const ReportGroups& groups) {
  std::vector<LabeledGroup> views;
  views.reserve(groups.size());
  // Views are built in the map's own iteration order, which the join relies on being label order.
  for (const auto& [label, stats] : groups) views.push_back(LabeledGroup{label, stats});
  return views;
}

std::vector<SegmentDelta> join_report_groups(const ReportGroups& base_groups,
                                             const ReportGroups& new_groups) {
  // Both lists are in label order: merged, they give each label once, in label order, so that
  // every later step (and every report) is reproducible.
  return join_ordered_groups(labeled_groups(base_groups), labeled_groups(new_groups));
}

void order_movers(std::vector<SegmentDelta>& rows, size_t keep) {
  // Largest share move first. On a panel every segment keeps its record share, so movers of equal
  // share move are told apart by the size of their primary metric's change, the largest first;
  // then by segment label in ascending byte order, so the report does not depend on how either
  // file listed its groups. A NaN magnitude sorts after every number (the shared NaN-safe rule).
  auto larger_first = [](double a, double b) {
    // A negative result puts `a` first. Comparing absolute values ranks a move of -3.0 ahead of
    // +2.0.
    return base::compare_float_keys(std::fabs(a), std::fabs(b), base::SortOrder::Descending);
  };
  auto before = [&](const SegmentDelta& a, const SegmentDelta& b) {
    if (auto c = larger_first(a.delta_share_pp, b.delta_share_pp); c != 0) return c < 0;
    if (auto c = larger_first(a.delta_primary_metric_value, b.delta_primary_metric_value); c != 0)
      return c < 0;
    // Rows equal on both magnitudes fall back to byte order of their labels, so ties never depend
    // on input order.
    return a.segment < b.segment;
  };
  // When nothing is cut, all rows are kept and fully sorted.
  if (keep >= rows.size()) {
    std::stable_sort(rows.begin(), rows.end(), before);
    return;
  }
  // The rows of a join have distinct labels, so `before` orders them totally and the first
  // `keep` rows are those a whole sort would put first; only they are sorted.
  std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(keep), rows.end(), before);
  // Drops every row past the limit; with `keep` 0 the list ends up empty.
  rows.resize(keep);
}

AnalysisComparison compare_reports(const ReportContents& base_report, const ReportContents& new_report,
                                   std::string base_path, std::string new_path, uint64_t top_movers) {
  AnalysisComparison c;
  c.base_path = std::move(base_path);
  c.new_path = std::move(new_path);
  c.base = base_report.summary();
  c.new_side = new_report.summary();
  // The chosen metric decides which values `groups()` puts into each row and which name the tables
  // show.
  c.primary_metric = comparison_primary_metric(base_report, new_report);
  c.movers = join_report_groups(base_report.groups(c.primary_metric), new_report.groups(c.primary_metric));
  // Clamping to SIZE_MAX keeps a 64-bit limit from being truncated where size_t is narrower.
  order_movers(c.movers, static_cast<size_t>(std::min<uint64_t>(top_movers, SIZE_MAX)));
  // The limit is stored as the caller gave it, not as clamped, and the JSON reports it unchanged.
  c.top_movers_limit = top_movers;
  // Missing values are counted per report for the same chosen metric, so the two counts are
  // comparable.
  c.base_without_value = base_report.records_without_value(c.primary_metric);
  c.new_without_value = new_report.records_without_value(c.primary_metric);
  return c;
}

namespace {

// Names of a report as the mismatch warning shows them: each quoted, or "none".
std::string quoted_names(std::span<const std::string> names) {
  // Example: {"a", "b"} becomes 'a', 'b'; an empty list becomes none.
  return names.empty() ? std::string("none") : "'" + base::join(names, "', '") + "'";
}

}  // namespace

std::optional<std::string> comparison_mismatch_warning(const ReportContents& base_report,
                                                       const ReportContents& new_report,
                                                       std::string_view base_path,
                                                       std::string_view new_path) {
  // Names are compared ignoring ASCII letter case, as the rows' metric key is looked up: a report
  // of "Revenue" reads the other's "revenue" values.
  auto same = [](std::string_view a, std::string_view b) { return base::equals_ignore_ascii_case(a, b); };
  std::vector<std::string> differences;
  // Lists of different lengths or any pair of names differing beyond ASCII case count as a
  // mismatch.
  if (!std::ranges::equal(base_report.group_by_names(), new_report.group_by_names(), same)) {
    differences.push_back(base::fmt("grouped by {} against {}", quoted_names(base_report.group_by_names()),
                                    quoted_names(new_report.group_by_names())));
  }
  const std::optional<std::string>& base_metric = base_report.primary_metric();
  const std::optional<std::string>& new_metric = new_report.primary_metric();
  // A mismatch is one report having a metric and the other not, or both having metrics whose names
  // differ beyond case.
  if (base_metric.has_value() != new_metric.has_value() ||
      (base_metric && !same(*base_metric, *new_metric))) {
    auto shown = [](const std::optional<std::string>& m) { return m ? "'" + *m + "'" : std::string("none"); };
    differences.push_back(base::fmt("primary metric {} against {}", shown(base_metric), shown(new_metric)));
  }
  // Reports that agree on grouping and metric produce no warning at all.
  if (differences.empty()) return std::nullopt;
  return base::fmt(
      "--base '{}' and --new '{}' are not the same analysis ({}): segments that one report lacks compare as "
      "0 records and values it lacks as none; compare two reports made with the same --group-by and "
      "--metrics",
      base_path, new_path, base::join(differences, "; "));
}

std::optional<std::string> records_without_value_warning(const AnalysisComparison& c) {
  // The warning appears only when at least one side has records without a value.
  if (!c.has_records_without_value()) return std::nullopt;
  return base::fmt(
      "--base '{}' has {} of {} and --new '{}' {} of {} without a value of '{}' (an empty cell or text that "
      "is "
      "not a number): the figures of each report are over the values present",
      c.base_path, c.base_without_value, records_text(c.base.records), c.new_path, c.new_without_value,
      records_text(c.new_side.records), c.primary_metric);
}

void write_comparison_markdown(base::TextSink& out, const AnalysisComparison& c) {
  // The metric name is escaped once here and reused in the summary lines and in three column
  // headers.
  const std::string m = base::markdown_text(c.primary_metric);
  // Both top-5 shares are computed once, because the delta line needs each of them twice.
  double base_top5 = c.base.top5_share_pct();
  double new_top5 = c.new_side.top5_share_pct();

  auto line = [&out](std::string_view text) {
    out.append(text);
    out.push_back('\n');
  };
  line("# Analysis Comparison");
  line("");
  line("- Base: " + base::markdown_text(c.base_path));
  line("- New: " + base::markdown_text(c.new_path));
  line("- Base records: " + std::to_string(c.base.records));
  line("- New records: " + std::to_string(c.new_side.records));
  line("- Base segments: " + std::to_string(c.base.segments));
  line("- New segments: " + std::to_string(c.new_side.segments));
  // These two lines appear only when some record lacks a value; the JSON writes its matching
  // fields under the same condition.
  if (c.has_records_without_value()) {
    line("- Base records without a value of " + m + ": " + std::to_string(c.base_without_value));
    line("- New records without a value of " + m + ": " + std::to_string(c.new_without_value));
  }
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
  // Rows are written as `order_movers` left them, already ranked and trimmed to the limit.
  for (const SegmentDelta& r : c.movers) {
    // Each metric column goes through `format_number_or_none` rather than the fixed-decimal
    // formatter used for the share columns.
    line("| " + base::markdown_text(r.segment) + " | " + std::to_string(r.base_records) + " | " +
         std::to_string(r.new_records) + " | " + base::format_fixed(r.base_share_pct, 1) + "% | " +
         base::format_fixed(r.new_share_pct, 1) + "% | " + base::format_fixed_plus(r.delta_share_pp, 1) +
         " | " + base::format_number_or_none(r.base_primary_metric_value, 2) + " | " +
         base::format_number_or_none(r.new_primary_metric_value, 2) + " | " +
         base::format_number_or_none(r.delta_primary_metric_value, 2) + " |");
  }
}

void write_comparison_json(base::TextSink& text, const AnalysisComparison& c) {
  double base_top5 = c.base.top5_share_pct();
  double new_top5 = c.new_side.top5_share_pct();

  base::JsonWriter out(text, base::JsonStyle::Pretty);
  // Keys go out in ascending order, so "movers" sits between "base_segments" and "new".
  out.begin_sorted_object();
  out.field("base", c.base_path);
  out.field("base_records", c.base.records);
  if (c.has_records_without_value()) out.field("base_records_without_value", c.base_without_value);
  out.field("base_segments", c.base.segments);
  out.key("movers").begin_array();
  for (const SegmentDelta& row : c.movers) write_segment_delta(out, row);
  out.end_array();
  out.field("new", c.new_path);
  out.field("new_records", c.new_side.records);
  if (c.has_records_without_value()) out.field("new_records_without_value", c.new_without_value);
  out.field("new_segments", c.new_side.segments);
  out.field("primary_metric", c.primary_metric);

  out.key("segment_count_delta").begin_sorted_object();
  out.field("base", c.base.segments);
  out.key("delta");
  // The count delta goes through `write_count_delta`, so a shrinking segment count stays a
  // negative integer and never wraps.
  write_count_delta(out, c.base.segments, c.new_side.segments);
  out.field("new", c.new_side.segments);
  out.end_object();

  out.key("top5_concentration").begin_sorted_object();
  out.field("base_pct", base_top5);
  // The delta is written unrounded, unlike the one-decimal figure in the markdown.
  out.field("delta_pp", new_top5 - base_top5);
  out.field("new_pct", new_top5);
  out.end_object();

  out.field("top_movers_limit", c.top_movers_limit);
  out.end_object();
  // The writer is finished only after the outer object has been closed.
  out.finish();
}

}  // namespace tallowmere::analysis
