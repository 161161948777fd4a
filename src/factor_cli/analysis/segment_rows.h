// Segment rows: one row of the ranked table per segment, with its aggregate and percentile
// values, and the key layout those values share.
//
// A row's values are keyed by value column: each metric (its aggregate) and, per requested
// percentile, each metric's "{metric}_p50" / "{metric}_p90". Keys are numbered metric by metric in
// ascending byte order of the metric names, aggregate first and then the percentiles in request
// order; every column has a key of its own, also when two columns share a name (a metric named
// "x_p90" beside metric x's p90). `ValueLayout` fixes that layout once per analysis, so a row is
// a plain vector of optional values indexed by key.
//
// In the JSON report each key is a member of a group object beside "group", "count" and
// "count_share_pct", which always hold the label, the record count and the share. A member's name
// is the column's own name, except for a metric whose name is taken (by one of those three, or by
// a percentile column): it is written under "value:" and its name ("value:count"), the prefix
// repeated while that is taken too, and the report maps it in "value_keys" (report_json.h).
//
// Callers may rely on:
//   - a metric with no parsed value in a segment leaves all of its keys absent in that row;
//   - `value_columns` are the brief's value columns: the metric names in metric-list order
//     (repeats kept), then for each of them every requested percentile key in request order;
//     `column_keys` gives each of them its key;
//   - `report_columns` is the report's "metrics" list: the same names, each once (at its first
//     place). A name that is both a metric and another metric's percentile column ("x_p90" beside
//     x's p90) is one name there; the group objects keep the two apart by their member names.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/huge_pages.h"
#include "factor_cli/analysis/segment_values.h"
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

  // The column name of each key, in key order (a name may be given twice, see above).
  const std::vector<std::string>& keys() const { return keys_; }
  // The key of a column name: a metric's aggregate when a metric has that name, else the
  // percentile column of that name; nothing for another name.
  std::optional<std::size_t> key_index(std::string_view name) const;
  std::size_t aggregate_key(std::size_t slot) const { return aggregate_key_[slot]; }
  // Whether a key holds a metric's aggregate (not one of its percentiles).
  bool is_aggregate_key(std::size_t key) const { return key % (percentiles_.size() + 1) == 0; }
  // Key index of the slot's i-th requested percentile.
  std::size_t percentile_key(std::size_t slot, std::size_t i) const { return percentile_keys_[slot][i]; }
  // The member name of each key in the report's group objects (see above).
  const std::vector<std::string>& json_keys() const { return json_keys_; }

  const std::vector<std::string>& value_columns() const { return value_columns_; }
  std::vector<std::string> report_columns() const;
  // The key of each value column, in the order of `value_columns`.
  const std::vector<std::size_t>& column_keys() const { return column_keys_; }
  std::size_t percentile_count() const { return percentiles_.size(); }
  options::Percentile percentile(std::size_t i) const { return percentiles_[i]; }

 private:
  std::vector<std::string> slots_;
  std::vector<std::string> keys_;
  std::vector<std::string> json_keys_;
  std::vector<std::size_t> aggregate_key_;
  std::vector<std::vector<std::size_t>> percentile_keys_;
  std::vector<std::string> value_columns_;
  std::vector<std::size_t> column_keys_;
  std::vector<options::Percentile> percentiles_;
};

// The member names of a group object's value columns: for each metric slot (distinct names in
// ascending byte order) its aggregate's name, then for each percentile key its name; the names of
// the slots' percentile columns are given in `taken` with the three fixed keys. A metric keeps its
// name unless that is taken; else it takes "value:" and the name, prefixed again while taken.
std::vector<std::string> metric_json_keys(const std::vector<std::string>& slots,
                                          const std::vector<std::string>& percentile_names);

// One row as its readers see it: views into the table that holds it (`SegmentRows`), valid as
// long as the table is left as it is.
struct SegmentRow {
  std::string_view label;
  uint64_t count = 0;
  bool blank = false;                // is_blank_segment(label)
  std::span<const double> values;    // indexed by ValueLayout key index
  std::span<const uint8_t> present;  // 1 where the row holds a value under the key

  // The value under a key index, or nothing.
  std::optional<double> value(std::optional<std::size_t> key) const {
    return key && present[*key] ? std::optional<double>(values[*key]) : std::nullopt;
  }
};

// The segment rows of an analysis, flat: a few arrays for all of them (record counts, values by
// key, blank flags, labels stored in large blocks), so that millions of rows cost no allocation
// of their own, neither to build nor to free. Rows are read by position as `SegmentRow` views.
class SegmentRows {
 public:
  SegmentRows() = default;
  // Rows with `keys` values each (the layout's keys).
  explicit SegmentRows(std::size_t keys) : keys_(keys) {}

  std::size_t size() const { return counts_.size(); }
  bool empty() const { return counts_.empty(); }
  std::size_t keys() const { return keys_; }

  SegmentRow operator[](std::size_t i) const {
    return SegmentRow{.label = labels_[i],
                      .count = counts_[i],
                      .blank = blank_[i] != 0,
                      .values = {values_.data() + i * keys_, keys_},
                      .present = {present_.data() + i * keys_, keys_}};
  }
  std::string_view label(std::size_t i) const { return labels_[i]; }
  uint64_t count(std::size_t i) const { return counts_[i]; }
  bool blank(std::size_t i) const { return blank_[i] != 0; }

  // Appends a row: its label, record count and values by key index (nothing where it holds none).
  void push_back(std::string_view label, uint64_t count, std::span<const std::optional<double>> values);

  // Makes room for `rows` rows, each to be set once with `set` (rows apart may be set from
  // threads apart). The room is not cleared here: each row's memory is first touched where it is
  // set, on the threads that set the rows.
  void resize(std::size_t rows);
  // Where a row being set writes its values (all absent to start with).
  struct RowOut {
    std::span<double> values;
    std::span<uint8_t> present;
    void set(std::size_t key, double value) {
      values[key] = value;
      present[key] = 1;
    }
  };
  // Sets row i's label (a view into storage handed to `keep`, or that outlives the rows), record
  // count and blank flag, and returns where its values go.
  RowOut set(std::size_t i, std::string_view label, uint64_t count, bool blank) {
    labels_[i] = label;
    counts_[i] = count;
    blank_[i] = blank ? 1 : 0;
    const RowOut out{.values = {values_.data() + i * keys_, keys_},
                     .present = {present_.data() + i * keys_, keys_}};
    std::fill(out.values.begin(), out.values.end(), 0.0);
    std::fill(out.present.begin(), out.present.end(), uint8_t{0});
    return out;
  }
  // Keeps the storage of labels given to `set` as long as the rows.
  void keep(std::vector<std::unique_ptr<char[]>> storage);

  // Puts the rows in a new order: row i becomes the row now at `order[i]`.
  void reorder(std::span<const uint32_t> order);

  class Iterator {
   public:
    using value_type = SegmentRow;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const SegmentRows* rows, std::size_t i) : rows_(rows), i_(i) {}
    SegmentRow operator*() const { return (*rows_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const Iterator& other) const { return i_ == other.i_; }

   private:
    const SegmentRows* rows_ = nullptr;
    std::size_t i_ = 0;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

 private:
  std::size_t keys_ = 0;
  base::GrowingArray<uint64_t> counts_;
  base::GrowingArray<double> values_;    // [row * keys + key]
  base::GrowingArray<uint8_t> present_;  // [row * keys + key]
  base::GrowingArray<uint8_t> blank_;
  base::GrowingArray<std::string_view> labels_;  // into label_blocks_ or storage that outlives the rows
  std::vector<std::unique_ptr<char[]>> label_blocks_;
};

// What a segment holds for one metric slot: the number of parsed values, their running sum (from
// negative zero, in record order) and, when asked for, the order statistics of the values
// (segment_values.h).
struct SlotStats {
  uint64_t n = 0;
  double sum = -0.0;
  OrderStats order{};
};

// The aggregates of `--agg`, by `options::MetricAggregation`: how a slot's figure is taken and
// what the places that treat the aggregates apart ask of it. The one table of the aggregates: a
// new one is its name in options/value_sets.h (and its display name) and one entry here.
struct AggregateRule {
  // The figure of a slot with values (a slot without any has 0).
  double (*of)(const SlotStats& st);
  // The figure is the values' sum: the rows' figures add up to the run's total, so a row's share
  // of that total, the first rows' sum and a figure per record (over the record count) mean
  // something. Any other figure is already one per record, and the first rows' figure is the
  // aggregate over their records.
  bool is_sum;
  // The figure is the median of every value (`OrderStats::median`): the segments, the period
  // windows and the leading segments keep their values for it, which a loaded table cannot.
  bool takes_median;
  // Where the running sum of a period window's figure starts (empty_period_totals): negative
  // zero where the sum is divided into a mean, as a segment's sum starts, so that the mean is bit
  // for bit that of the values; else zero.
  double period_start;
};

inline constexpr AggregateRule kAggregateRules[] = {
    {.of = [](const SlotStats& st) { return st.sum; },
     .is_sum = true,
     .takes_median = false,
     .period_start = 0.0},
    {.of = [](const SlotStats& st) { return st.sum / static_cast<double>(st.n); },
     .is_sum = false,
     .takes_median = false,
     .period_start = -0.0},
    {.of = [](const SlotStats& st) { return st.order.median(); },
     .is_sum = false,
     .takes_median = true,
     .period_start = 0.0},
};
static_assert(std::size(kAggregateRules) == options::value_names<options::MetricAggregation>().size(),
              "one rule per aggregate of options/value_sets.h");

inline const AggregateRule& aggregate_rule(options::MetricAggregation agg) {
  return kAggregateRules[static_cast<std::size_t>(agg)];
}

// The aggregate of a slot's values (its rule's figure), 0 without values. The one rule for a
// row's figure and for the total of the primary metric.
inline double aggregate_of(const SlotStats& st, options::MetricAggregation agg) {
  return st.n == 0 ? 0 : aggregate_rule(agg).of(st);
}

// Whether the aggregate of `values` values is a figure at all: a sum of no value is 0, while a
// mean or a median of no value (as a percentile of none) is no number, which every report shows as
// none (JSON null), never as 0 (options::is_zero_without_values, which the readers of a report
// share). The one rule for a segment's figure, a period window's and the leading segments'.
inline bool aggregate_exists(options::MetricAggregation agg, uint64_t values) {
  return values > 0 || options::is_zero_without_values(agg);
}

// The aggregate of a slot's values, or nothing where `aggregate_exists` says there is none.
inline std::optional<double> aggregate_or_none(const SlotStats& st, options::MetricAggregation agg) {
  if (!aggregate_exists(agg, st.n)) return std::nullopt;
  return aggregate_of(st, agg);
}

// A row's figure under a value key: the value it holds; where it holds none (the segment has no
// value of the metric), 0 for the metric's own column in a sum run, and none for a mean, a median
// or a percentile column.
inline std::optional<double> row_figure(const SegmentRow& row, const ValueLayout& layout,
                                        std::optional<std::size_t> key, options::MetricAggregation agg) {
  if (std::optional<double> v = row.value(key)) return v;
  if (key && layout.is_aggregate_key(*key) && aggregate_exists(agg, 0)) return 0.0;
  return std::nullopt;
}

// The share of `records` that `count` of them make, in percent: count / records x 100, or 0 when
// there is no record. Every record share of the analysis: a group row's "count_share_pct", the
// blank records', a period key's in its window.
double group_share_pct(uint64_t count, uint64_t records);

// Calls fn(key index, value) for each value of a segment's row in key order, from `stats_of(slot)`, the
// segment's stats of each layout slot. The median and percentiles must be set for every slot with
// values when the aggregate takes the median or percentiles were requested.
template <class StatsOf, class Fn>
void for_each_segment_value(const ValueLayout& layout, options::MetricAggregation agg, StatsOf&& stats_of,
                            Fn&& fn) {
  for (std::size_t s = 0; s < layout.slots().size(); ++s) {
    const SlotStats st = stats_of(s);
    if (st.n == 0) continue;
    fn(layout.aggregate_key(s), aggregate_of(st, agg));
    for (std::size_t i = 0; i < layout.percentile_count(); ++i) {
      fn(layout.percentile_key(s, i), st.order.percentile(layout.percentile(i)));
    }
  }
}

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
// without the key adds 0. Without any row it is 0 (positive).
double sum_top_rows_metric(const SegmentRows& rows, std::size_t n, std::optional<std::size_t> key);

}  // namespace tallowmere::analysis
