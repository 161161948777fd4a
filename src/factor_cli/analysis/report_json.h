// The `AnalysisReport`: the JSON form of an analysis, which analyze writes and other commands read
// back (analyze-compare, the investigation, explain-analyze).
//
// The report is one JSON object whose keys, and the keys of every object inside it, are written
// in ascending byte order. Floats use the program's JSON number layout (shortest round-trip
// digits, 5.0 for whole values, null for NaN and infinities); counts are integers.
//
// Top-level keys: alert_rule_results, alert_thresholds {blank_share, top5_share}, alerts,
// base_metrics, blank_share_pct, count_only, exclude_blank_groups, filters, group_by, groups,
// input, metric_aggregation, metrics, min_records, normalize_text_groups,
// opportunity_min_records, percentiles, period_compare (object or null), primary_metric (text or
// null), rank_by, records, records_without_value (only where a metric's cell of a record read as
// no number: metric name -> records), rows, segments, top, top5_count,
// top5_primary_metric_value, top_insights, top_opportunities, top_risks, value_keys (only when a
// metric is renamed, below), word_frequency [{count, word}]. "period_compare" and each of its
// movers hold "current_records_without_value" and "previous_records_without_value" only where
// either is not 0: the records of the window whose primary cell read as no number, which its
// figure (over the values present) leaves out.
// "groups" holds one object per segment row in rank order, all rows: "group", "count",
// "count_share_pct" and one key per value of the row (a metric's aggregate and its percentile
// keys "{metric}_p50" / "{metric}_p90"), all keys sorted together. A segment without a value of a
// metric has its sum, 0.0, and no key for a mean, a median or a percentile, which are no figures
// (row_figure, segment_rows.h); readers of reports written before a sum of no value was written
// read its absent key as 0 (inputs/json_reports.h). The three fixed keys always hold the label,
// the record count and the share: a metric whose name is taken by one of them or by a percentile
// column is written under "value:{name}" (segment_rows.h), and "value_keys" maps each such metric
// name to its member name, for the readers.
//
// Callers may rely on:
//   - the text is a function of the analysis alone: the same bytes for any thread count;
//   - the constructor fails only for want of memory (std::bad_alloc);
//   - `write` and `write_text` throw std::bad_alloc when memory runs out, on the calling thread or
//     on a thread that formats rows (carried to the caller once every run has stopped), whatever
//     the writer's sink throws (a file sink's `SystemError`, text_sink.h), and, where the
//     analysis's settings name no thread count, the `Error` of an invalid TALLOWMERE_THREADS
//     (threads.h). After a failure the text written so far is incomplete: a file sink leaves the
//     earlier file as it was.
// A command that needs an analysis's figures takes them from the `AnalysisResult`; nothing writes
// a report only to read it back.
//
// Threads: `write` formats the "groups" rows on the analysis's `settings.threads` threads (the
// configured number where that is 0), the calling one among them, in runs of rows that it appends
// to the writer in order on the calling thread: only the calling thread touches the writer and its
// sink. A thread that cannot be started costs only speed (threads.h). The analysis is read, never
// written, and copies of a report share it, so reports may be written on several threads at once,
// each to a writer of its own.
#pragma once

#include <memory>
#include <string>

#include "factor_cli/analysis/analysis_result.h"

namespace tallowmere::base {
class JsonWriter;
class TextSink;
}  // namespace tallowmere::base

namespace tallowmere::analysis {

class AnalysisReport {
 public:
  AnalysisReport() = default;
  explicit AnalysisReport(AnalysisResult result);

  // Writes the report object at the writer's current position.
  void write(base::JsonWriter& out) const;
  // Appends the report, pretty-printed with a two-space indent (the text of its file).
  void write_text(base::TextSink& out) const;

  // The analysis behind the report (null for a default-constructed report).
  const AnalysisResult* result() const { return result_.get(); }

 private:
  std::shared_ptr<const AnalysisResult> result_;
};

}  // namespace tallowmere::analysis
