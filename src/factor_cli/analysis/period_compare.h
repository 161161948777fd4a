// The period comparison of an analysis: record counts and the primary metric's figure of a
// current and a previous date window, in total and per period key, and the lists derived from
// them.
//
// The analysis core accumulates one `PeriodGroupTotals` for each window's records and one per
// period key while it reads the records (a record whose date parses falls in the current window
// if it can, else in the previous one, else in neither). The figure is the run's aggregate of the
// primary values of the records concerned: their sum, or with --agg mean or median their mean or
// median over the values that read as numbers, as a segment's figure is. This module turns those
// accumulations into the movers of the report's "period_compare" object and into the two delta
// lists the brief prints.
//
// Callers may rely on:
//   - the period entries are handed over in ascending byte order of their keys; that order is the
//     tie order of every sort below, so equal keys never make the output vary between runs;
//   - movers: the 20 largest changes of the primary figure either way (a change that is NaN or
//     infinite counts as 0, as a reader of the JSON would see it), of equal magnitudes at the cut
//     the first keys; written ascending by their change;
//   - metric deltas: ascending by the change of the primary figure, NaN changes last; share
//     deltas: descending by the magnitude of the share change; both stable;
//   - nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "factor_cli/options/value_sets.h"

namespace tallowmere::analysis {

// The records of a period key, or of all keys, in the two windows. While the records are read
// the primary figures are running sums, in record order, of the primary values that read as
// numbers, counted by `*_values`; `aggregate_period_totals` then turns them into the run's
// aggregate.
struct PeriodGroupTotals {
  uint64_t current_records = 0;
  double current_primary_metric_value = 0;
  uint64_t previous_records = 0;
  double previous_primary_metric_value = 0;
  uint64_t current_values = 0;
  uint64_t previous_values = 0;

  // The records of each window whose primary cell read as no number (empty, a missing marker,
  // other text): those its figure leaves out. Every record's, without a primary metric.
  uint64_t current_without_value() const { return current_records - current_values; }
  uint64_t previous_without_value() const { return previous_records - previous_values; }
  // Whether either window has such a record: where the reports say how many each window has.
  bool has_records_without_value() const {
    return current_without_value() > 0 || previous_without_value() > 0;
  }
};

// Totals before any record, for a run of the aggregation `agg`: the figures start where its rule
// says (`AggregateRule::period_start`).
PeriodGroupTotals empty_period_totals(options::MetricAggregation agg);

// The run's aggregate in place of the running sums: unchanged for a sum; for a mean each sum over
// its count of values; for a median the medians given (each window's median of its values). With a
// mean or a median a window without a value has no figure: NaN (a sum over no record is 0).
void aggregate_period_totals(PeriodGroupTotals& totals, options::MetricAggregation agg,
                             double current_median = 0, double previous_median = 0);

struct PeriodEntry {
  std::string key;
  PeriodGroupTotals totals;
};

// One period key's change between the windows: a mover of the JSON report (its fields are the
// report's keys) and a line of the brief's group drivers alike.
struct PeriodMover {
  std::string group;
  uint64_t current_records = 0;
  uint64_t previous_records = 0;
  double current_primary_metric_value = 0;
  double previous_primary_metric_value = 0;
  double delta_primary_metric_value = 0;
  int64_t delta_records = 0;
  // The values behind each window's figure (a mean or a median of none is no figure).
  uint64_t current_values = 0;
  uint64_t previous_values = 0;

  // The records of each window without a value (as PeriodGroupTotals says).
  uint64_t current_without_value() const { return current_records - current_values; }
  uint64_t previous_without_value() const { return previous_records - previous_values; }
  bool has_records_without_value() const {
    return current_without_value() > 0 || previous_without_value() > 0;
  }
};

struct PeriodShareDelta {
  std::string label;
  uint64_t previous_records = 0;
  uint64_t current_records = 0;
  double previous_share_pct = 0;
  double current_share_pct = 0;
  double delta_share_pp = 0;
  double previous_primary = 0;
  double current_primary = 0;
};

// current - previous as a signed 64-bit number.
int64_t record_delta(uint64_t current, uint64_t previous);

// The movers of the 20 entries whose primary figure changed most either way, ascending by that
// change (see above).
std::vector<PeriodMover> period_movers(std::span<const PeriodEntry> entries);

// One mover per entry, in the entries' order (the metric deltas, before sorting).
std::vector<PeriodMover> period_metric_deltas(std::span<const PeriodEntry> entries);
std::vector<PeriodShareDelta> period_share_deltas(std::span<const PeriodEntry> entries,
                                                  uint64_t previous_total, uint64_t current_total);
void sort_period_metric_deltas(std::vector<PeriodMover>& deltas);
void sort_period_share_deltas(std::vector<PeriodShareDelta>& deltas);

// Number of entries with previous records, and with current records.
std::pair<uint64_t, uint64_t> count_window_segments(std::span<const PeriodEntry> entries);

}  // namespace tallowmere::analysis
