// The settings of one segment analysis and everything it computes, in one record.
//
// `analyze_segments` (analyze_segments.h) fills an `AnalysisResult` in three steps: selection and
// the record pass (the accumulated segments), ranking and insights (ranking.h), then the brief
// (brief.h) and the JSON report (report_json.h) format it. Nothing here does any work; the record
// only names the figures so that the three steps agree on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/merge_runs.h"
#include "factor_cli/analysis/filters.h"
#include "factor_cli/analysis/period_compare.h"
#include "factor_cli/analysis/segment_rows.h"
#include "factor_cli/analysis/segment_values.h"
#include "factor_cli/inputs/periods.h"
#include "factor_cli/options/value_sets.h"

namespace tallowmere::analysis {

// The inputs of one analysis. The analyze command fills it from its options (after the profile);
// other callers (the single-dimension analysis of the investigation) set their own values.
struct AnalysisSettings {
  std::string input;                   // the CSV file to analyse
  std::optional<std::string> profile;  // shown in the brief only
  std::vector<std::string> group_by;   // empty: detect
  // Whether the caller detected the `group_by` columns (the investigation's dimensions) rather
  // than the user named them: a detected grouping column shows its missing-value markers as
  // blank parts (segment_values.h), as do the columns detected here when `group_by` is empty.
  bool group_by_detected = false;
  // What a `group_by` column is called when the header lacks it.
  std::string_view group_column = "group column";
  std::size_t auto_group_k = 5;      // how many grouping columns detection may pick
  std::vector<std::string> metrics;  // empty: detect (unless count_only)
  bool count_only = false;
  options::MetricAggregation agg = options::MetricAggregation::Sum;
  std::vector<options::Percentile> percentiles;  // extra percentile columns, in order
  bool normalize_text_groups = false;
  bool word_freq = false;
  std::optional<inputs::PeriodSelection> period;
  std::vector<std::string> where;  // "column=value" clauses
  // What a clause's column is called when the header lacks it (filters.h).
  std::string_view where_column = kWhereColumn;
  bool exclude_blank_groups = false;
  std::optional<std::string> rank_by;
  std::size_t top = 20;          // rows shown in the brief's table
  std::size_t top_insights = 0;  // 0 turns insights off
  uint64_t opportunity_min_records = 2;
  uint64_t min_records = 1;
  std::optional<double> alert_top5_share;   // percent
  std::optional<double> alert_blank_share;  // percent
  std::vector<std::string> alert_rule;
  // Threads of the record pass, and the bytes of the chunks it cuts the file into; 0: as many as
  // base::configured_threads() gives, and the chunk reader's own size. Any numbers give the same
  // result (tests make the chunks small to end them everywhere).
  std::size_t threads = 0;
  std::size_t chunk_bytes = 0;
  // Segments from which the lanes' orders are merged on several threads (base/merge_runs.h); tests
  // lower it so that the merge runs on a few segments too.
  std::size_t parallel_merge_from = base::kParallelMergeFrom;
  // Distinct rank keys up to which the rows are ranked by counting rather than sorted
  // (ranking.h, rank_places); tests set 0 so that they are sorted however few the keys.
  std::size_t rank_buckets_up_to = 1024;
  // The lanes' work after the pass (their segments, and their values where medians or percentiles
  // are taken) from which it runs on several threads; below it starting them costs more than the
  // work. Tests lower it so that the lanes are finished on several threads on a few segments too.
  uint64_t threaded_lanes_from = 4096;
};

struct AlertRuleResult {
  std::string rule;    // trimmed rule text
  std::string metric;  // lower case
  std::string op;
  double threshold = 0;
  double actual = 0;  // NaN for a metric without a value
  bool triggered = false;
};

struct PeriodResult {
  inputs::PeriodSelection selection;
  std::vector<std::string> key_columns;  // the period key columns, in order
  PeriodGroupTotals totals;              // of every record in the windows
  std::vector<PeriodEntry> entries;      // ascending byte order of the keys
  // The earliest and latest dates of the records counted, in a window or not.
  inputs::DateSpan dates;

  // Derived by the ranking step.
  std::vector<PeriodMover> metric_deltas;      // sorted
  std::vector<PeriodShareDelta> share_deltas;  // sorted
  double previous_top5_pct = 0;
  double current_top5_pct = 0;
  uint64_t previous_segments = 0;
  uint64_t current_segments = 0;
};

struct AnalysisResult {
  AnalysisSettings settings;

  // Selection.
  std::vector<std::string> group_by;          // the grouping columns used (header texts)
  std::vector<std::string> metrics;           // the metric list (names as typed, each once)
  std::optional<std::string> primary_metric;  // first of the metric list
  // The extra percentile columns, each once, in the order first given.
  std::vector<options::Percentile> percentiles;
  std::optional<std::string> rank_metric;
  std::vector<WhereFilter> filters;
  ValueLayout layout{{}, {}};

  // The record pass.
  uint64_t records = 0;  // records that passed the filters and the blank exclusion
  // Every data record read, and those of them that the filters left out.
  uint64_t records_read = 0;
  uint64_t records_filtered_out = 0;
  uint64_t blank_records = 0;
  double total_primary = 0;  // over every segment, those below min_records included
  // By slot (layout.slots()): the records whose cell of the metric read as no number (empty, a
  // missing marker, other text), whose figures are over the values present; every segment's,
  // those below min_records included.
  std::vector<uint64_t> records_without_value;
  SegmentRows rows;                // segments with at least min_records records; in rank order
  uint64_t segments_left_out = 0;  // segments with fewer than min_records records
  WordCountMap word_counts;
  std::optional<PeriodResult> period;

  // Ranking, concentration, alerts and insights.
  uint64_t top5_count = 0;
  double top5_share = 0;
  double blank_share = 0;
  std::vector<std::string> top5_names;  // "`label`", as a markdown code span
  std::optional<std::size_t> largest;   // index into rows
  uint64_t largest_tied = 0;            // segments (not blank) of the largest one's count, itself included
  double top5_primary_sum = 0;          // the first five rows' primary values added up
  // With --agg mean or median: that aggregate of the primary values of every record of the first
  // five rows (segments), set by the record pass, which still holds the values; none where those
  // records hold no value (or there is no row).
  std::optional<double> top5_primary_aggregate;
  std::vector<std::string> alerts;
  std::vector<AlertRuleResult> rule_results;
  std::vector<std::string> risks;
  std::vector<std::string> opportunities;
  std::vector<WordCount> top_words;

  // The records without a value of a metric of the metric list (records_without_value).
  uint64_t without_value(std::string_view metric) const {
    const std::size_t slot = layout.slot_of(metric);
    return slot < records_without_value.size() ? records_without_value[slot] : 0;
  }

  std::optional<std::size_t> primary_key() const {
    return primary_metric ? layout.key_index(*primary_metric) : std::nullopt;
  }
};

}  // namespace tallowmere::analysis
