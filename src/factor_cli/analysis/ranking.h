// Ranking, concentration, alerts and insights: what the reports say about the accumulated
// segments.
//
// `rank_and_summarize` runs once per analysis after the record pass: it orders the segment rows,
// measures concentration (top-5 record count and share, blank share, largest segment, the primary
// metric's top-5 sum; its top-5 mean or median needs the values and comes from the record pass),
// raises the threshold alerts, evaluates every `--alert-rule`, builds the risks and opportunities
// and, with a period comparison, the two sorted delta lists and their figures. A few smaller figures are
// exposed for tests and for callers that need one.
//
// Callers may rely on:
//   - every sort is stable; a NaN sort key goes after every number, so rows keep a defined order
//     even when a metric holds NaN;
//   - every share divides by the total record count and reads 0 when it is 0;
//   - the largest segment is, of the non-blank rows with the greatest record count, the first in
//     rank order (the table's first), and `largest_tied` counts the rows of that count;
//   - the period comparison's top-5 concentration is each window's own five largest keys, the
//     share analyze-compare computes from two reports (`top5_share_pct`);
//   - the alerts, risks, opportunities and top names are markdown sentences, the brief's and the
//     JSON report's alike: labels, metric names and rule texts in them go through
//     base/markdown_text.h, so they are shown as written wherever the sentence is rendered;
//   - the only failure is a bad alert rule (the message of `parse_alert_rule`); rules are parsed
//     in order and the first bad one is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "factor_cli/analysis/analysis_result.h"

namespace tallowmere::analysis {

// The records of the five largest segments, from every segment's record count in any order: the
// five greatest counts added up. Which of several equal counts are taken does not change the
// sum, so this is the records of the first five rows of count ranking whatever breaks its ties.
uint64_t top5_record_count(std::vector<uint64_t> counts);

// Top-5 concentration: the records of the five largest segments over all records, in percent; 0
// without a record. The one formula of an analysis's own share, of the share analyze-compare
// shows for a report, and of each window's share in a period comparison.
double top5_share_pct(double top5_count, uint64_t records);

// Previous and current top-5 concentration of a period comparison: in each window, the records
// of its own five largest period keys over the window's record total, so that the figures equal
// what analyze-compare shows for reports analysed from the two windows' records.
std::pair<double, double> period_top5_concentration(std::span<const PeriodEntry> entries,
                                                    uint64_t previous_total, uint64_t current_total);

// The rank order of two segments' keys (their record counts, or their values under the rank
// metric, 0 where they have none): whether a key ranks before another, descending with NaN after
// every number. Rows of equal keys keep their label order.
bool ranks_before(double a, double b);

// The rows of segments given by their places in the label order of all of them, each with its rank
// key (a record count, or a value under the rank metric): writes into `rows[place]` the place's
// row in the rank order, that of a stable sort of the places by key (ranks_before), so that rows
// of equal keys keep their label order; kNoRow for a place left out (`left_out[place]` nonzero, as
// a segment of fewer than --min-records records; an empty `left_out` leaves none out). Returns
// the number of rows.
//
// On `threads` threads. With at most `buckets_up_to` distinct keys (the record counts of most
// analyses, however many the segments), a counting sort: the places are cut into chunks, each
// chunk counts its keys, and each place then takes the next row of its key in its chunk. With
// more, each chunk is sorted on a thread of its own and the chunks are merged (base/merge_runs.h,
// in ranges side by side from `parallel_merge_from` places). Either way the rows are the same.
inline constexpr uint32_t kNoRow = UINT32_MAX;
std::size_t rank_places(std::span<const double> keys, std::span<const uint8_t> left_out,
                        std::span<uint32_t> rows, std::size_t threads, std::size_t buckets_up_to,
                        std::size_t parallel_merge_from);

// Whether `actual <op> threshold` holds; false when actual is NaN or the operator is unknown.
// "=" and "!=" compare within 1e-9.
bool alert_triggered(std::string_view op, double actual, double threshold);

// Steps of the ranking on a result whose record pass is complete: the rows, in label order, are
// put in rank order (a stable sort by rank key), then summarised.
void rank_and_summarize(AnalysisResult& result);
// The two halves: the rank order alone, and the rest on rows already in rank order (the record
// pass ranks its rows as it builds them).
void rank_rows(AnalysisResult& result);
void summarize_ranked(AnalysisResult& result);

}  // namespace tallowmere::analysis
