// Segment rows: one row of the ranked table per segment, with its aggregate and percentile
// values, and the key layout those values share.
//
// A row's values are keyed by text: each metric name (its aggregate) and, per requested
// percentile, "{metric}_p50" / "{metric}_p90". Keys are inserted metric by metric in ascending
// byte order of the metric names, aggregate first and then the percentiles in request order; a
// later insertion under an existing key replaces the earlier value. `ValueLayout` fixes that
// layout once per analysis, so a row is a plain vector of optional values indexed by key.
//
// Callers may rely on:
//   - a metric with no parsed value in a segment leaves all of its keys absent in that row
//     (unless another metric's insertion fills the same key);
//   - `value_columns` is the report's "metrics" list: the metric names in metric-list order
//     (repeats kept), then for each of them every requested percentile key in request order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "factor_cli/options/value_sets.h"

namespace tallowmere::analysis {

class ValueLayout {
 public:
  // `metrics` is the metric list (names as typed, repeats allowed).
  ValueLayout(const std::vector<std::string>& metrics, const std::vector<options::Percentile>& percentiles);

  // Distinct metric names in ascending byte order: the slots of the accumulators.
  const std::vector<std::string>& slots() const { return slots_; }
  // The slot of a metric name in the metric list.
  std::size_t slot_of(std::string_view metric) const;

  // Distinct value keys, in first-insertion order.
  const std::vector<std::string>& keys() const { return keys_; }
  std::optional<std::size_t> key_index(std::string_view key) const;
  std::size_t aggregate_key(std::size_t slot) const { return aggregate_key_[slot]; }
  // Key index of the slot's i-th requested percentile.
  std::size_t percentile_key(std::size_t slot, std::size_t i) const { return percentile_keys_[slot][i]; }

  const std::vector<std::string>& value_columns() const { return value_columns_; }
  std::size_t percentile_count() const { return percentiles_.size(); }
  options::Percentile percentile(std::size_t i) const { return percentiles_[i]; }

 private:
  std::size_t add_key(const std::string& key);

  std::vector<std::string> slots_;
  std::vector<std::string> keys_;
  std::vector<std::size_t> aggregate_key_;
  std::vector<std::vector<std::size_t>> percentile_keys_;
  std::vector<std::string> value_columns_;
  std::vector<options::Percentile> percentiles_;
};

struct SegmentRow {
  std::string label;
  uint64_t count = 0;
  std::vector<std::optional<double>> values;  // indexed by ValueLayout key index

  // The value under a key index, or nothing.
  std::optional<double> value(std::optional<std::size_t> key) const {
    return key ? values[*key] : std::nullopt;
  }
};

// What a segment holds for one metric slot: the number of parsed values, their running sum (from
// negative zero, in record order) and, when asked for, the median and the two percentiles of the
// values (as `median_sorted` / `percentile_sorted` give them).
struct SlotStats {
  uint64_t n = 0;
  double sum = -0.0;
  double median = 0;
  double p50 = 0;
  double p90 = 0;
};

// The aggregate of a slot's values: their sum, that sum over their count, or their median; 0
// without values. The one rule for a row's figure and for the total of the primary metric.
inline double aggregate_of(const SlotStats& st, options::MetricAggregation agg) {
  if (st.n == 0) return 0;
  switch (agg) {
    case options::MetricAggregation::Sum:
      return st.sum;
    case options::MetricAggregation::Mean:
      return st.sum / static_cast<double>(st.n);
    case options::MetricAggregation::Median:
      return st.median;
  }
  return 0;
}

// The share of `records` that `count` of them make, in percent: count / records x 100, or 0 when
// there is no record. Every record share of the analysis: a group row's "count_share_pct", the
// blank records', a period key's in its window.
double group_share_pct(uint64_t count, uint64_t records);

// Calls fn(key index, value) for each value of a segment's row in the insertion order described
// above (a later call for a key replaces the value of an earlier one), from `stats_of(slot)`, the
// segment's stats of each layout slot. The median and percentiles must be set for every slot with
// values when `agg` is median or percentiles were requested.
template <class StatsOf, class Fn>
void for_each_segment_value(const ValueLayout& layout, options::MetricAggregation agg, StatsOf&& stats_of,
                            Fn&& fn) {
  for (std::size_t s = 0; s < layout.slots().size(); ++s) {
    const SlotStats st = stats_of(s);
    if (st.n == 0) continue;
    fn(layout.aggregate_key(s), aggregate_of(st, agg));
    for (std::size_t i = 0; i < layout.percentile_count(); ++i) {
      fn(layout.percentile_key(s, i), layout.percentile(i) == options::Percentile::P50 ? st.p50 : st.p90);
    }
  }
}

// Fills a row's values from its per-slot stats (one per layout slot).
void fill_segment_values(const ValueLayout& layout, options::MetricAggregation agg,
                         std::span<const SlotStats> stats, std::vector<std::optional<double>>& out);

// The value a segment's row holds under one key, without building the row.
template <class StatsOf>
std::optional<double> segment_value(const ValueLayout& layout, options::MetricAggregation agg,
                                    StatsOf&& stats_of, std::size_t key) {
  std::optional<double> value;
  for_each_segment_value(layout, agg, stats_of, [&](std::size_t k, double v) {
    if (k == key) value = v;
  });
  return value;
}

// The sum over the first min(n, rows) rows of their value under `key`, from negative zero; a row
// without the key adds 0.
double sum_top_rows_metric(std::span<const SegmentRow> rows, std::size_t n, std::optional<std::size_t> key);

}  // namespace tallowmere::analysis
