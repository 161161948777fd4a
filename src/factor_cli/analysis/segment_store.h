// The segments of an analysis as its record pass accumulates them (analyze_segments.h): their
// labels, record counts and running sums, the values that medians and percentiles need, and the
// period totals per segment or per period key. The record pass (record_pass.h) fills them; the
// work after the pass (analyze_segments.cc) orders, ranks and formats them. What the pass calls
// for every record or label (adding, counting, the prefetch hints) and the small accessors are
// inline here; the rest is in segment_store.cc.
//
// Threads: a `Segments` and a `PeriodKeys` belong to one lane of the pass (record_pass.h) and are
// touched by one thread at a time: the lane's merge while the pass runs, then the thread that
// finishes or reads that lane. Nothing in them is shared between lanes.
//
// Failures: the tables grow as segments, values and period keys come, so adding one throws
// std::bad_alloc when memory runs out; the store may then only be destroyed. Past the limits of
// its label dictionaries (2^32 - 1 segments or period keys) the process ends as a broken
// invariant (base/label_index.h). Nothing else fails: counts are 64-bit.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/huge_pages.h"
#include "base/label_index.h"
#include "factor_cli/analysis/analysis_result.h"
#include "factor_cli/analysis/period_compare.h"
#include "factor_cli/analysis/segment_rows.h"
#include "factor_cli/analysis/segment_values.h"
#include "factor_cli/analysis/value_lists.h"

namespace tallowmere::analysis::pass {

// The order statistics (segment_values.h) an analysis reports, by number. With many segments,
// each keeps only these.
struct WantedStats {
  std::array<bool, kOrderStats> stat{};
  std::size_t count() const { return static_cast<std::size_t>(std::count(stat.begin(), stat.end(), true)); }
};

WantedStats wanted_stats(const AnalysisSettings& s);

// The period window a record falls in.
enum class Window : uint8_t { None, Current, Previous };

// Adds a record in a window to a window's or a period key's totals: its record and, when it read
// as a number, its primary value.
inline void add_to_window(Window window, const double* primary, PeriodGroupTotals& totals) {
  if (window == Window::Current) {
    ++totals.current_records;
    if (primary == nullptr) return;
    totals.current_primary_metric_value += *primary;
    ++totals.current_values;
  } else {
    ++totals.previous_records;
    if (primary == nullptr) return;
    totals.previous_primary_metric_value += *primary;
    ++totals.previous_values;
  }
}

// The primary values of the records in the two period windows, in record order: what a median
// run's period figures are the medians of. Keyed, each value goes with the number of its period
// key (a segment, or a key of the period map), for each key's medians; else only the windows'
// medians are wanted.
class WindowValues {
 public:
  explicit WindowValues(bool keyed) : keyed_(keyed) {}

  void push(Window window, uint32_t key, double value) {
    if (keyed_) {
      logs_[at(window)].push(key, value, *arena_);
    } else {
      lists_[at(window)].push(value, *arena_);
    }
  }

  // The median of every value in the window (without a value, aggregate_period_totals gives none).
  double median(Window window) const;

  // Keyed: the median of each key's values in each window in place of its running sums, NaN (no
  // figure) for a window in which it has none; for the keys of `totals`, by key number (they
  // counted the values pushed).
  void medians_into(std::span<PeriodGroupTotals> totals) const;

 private:
  static std::size_t at(Window window) { return window == Window::Current ? 0 : 1; }

  bool keyed_;
  std::array<SegmentValueLog, 2> logs_;  // current, previous: keyed
  std::array<ValueList, 2> lists_;       // current, previous: not keyed
  std::unique_ptr<ValueArena> arena_ = std::make_unique<ValueArena>();
};

// The run's aggregate in place of the running sums of the period totals of every key, by key
// number: for a mean from the sums and counts, for a median from `values`.
void aggregate_period(options::MetricAggregation agg, const WindowValues* values,
                      std::span<PeriodGroupTotals> totals);

// What the segments keep besides their record counts and running sums.
struct Keeping {
  WantedStats wanted;  // the order statistics of every slot
  // Period totals per segment (the period key is the label), each starting as `period_start`,
  // and in a median run the primary values in the windows, for their medians.
  bool per_segment_period = false;
  PeriodGroupTotals period_start;
  bool period_medians = false;
  // The values stay after finish_pass, until drop_values: the median of the leading segments'
  // records needs them once the segments are ranked.
  bool values_outlive_pass = false;
};

Keeping keeping_of(const AnalysisSettings& s, bool per_segment_period, bool has_primary);

// The accumulated segments, numbered in first-seen order; a label is stored only when a segment
// is first seen.
//
// Each segment's tallies lie together in 8-byte words (its record count, then per metric slot the
// running sum of its values, from negative zero in record order, and their number), so counting a
// record touches one place of memory. When medians or percentiles need every value,
// the first kListedSegments segments keep a list per metric (few segments: their list ends stay
// in cache); the values of later segments go to one log per metric in record order, grouped by
// segment only after the pass (many segments: a list per segment would cost a cache miss per
// value).
class Segments {
 public:
  static constexpr uint32_t kListedSegments = 2048;

  Segments(std::size_t slots, const Keeping& keeping);

  // Hints for a lookup to come: the label's slot in the index, then the segment's tallies. The
  // hints are forced inline: a function that only prefetches looks free of effects to the
  // optimizer, which then drops calls to it that it did not inline early.
  [[gnu::always_inline]] void prefetch_label(uint64_t hash) const { index_.prefetch(hash); }
  [[gnu::always_inline]] void prefetch_segment(uint32_t id) const {
    const uint64_t* t = &tallies_[static_cast<std::size_t>(id) * stride_];
    __builtin_prefetch(t);
    __builtin_prefetch(t + stride_ - 1);
    if (per_segment_period_) __builtin_prefetch(&period_[id]);
  }
  uint32_t find_or_add(std::string_view label, uint64_t hash) {
    auto [id, is_new] = index_.find_or_add(label, hash);
    return is_new ? added(id, label) : id;
  }

  void count(uint32_t id) { ++tallies_[static_cast<std::size_t>(id) * stride_]; }

  [[gnu::always_inline]] void add_value(uint32_t id, std::size_t slot, double v) {
    uint64_t* t = &tallies_[static_cast<std::size_t>(id) * stride_ + 1 + 2 * slot];
    t[0] = std::bit_cast<uint64_t>(std::bit_cast<double>(t[0]) + v);
    ++t[1];
    if (!keep_values_) return;
    if (id < kListedSegments) {
      lists_[static_cast<std::size_t>(id) * slots_ + slot].push(v, arena_);
    } else {
      log_value(id, slot, v);
    }
  }

  // A record of the segment in a period window, with its primary value when that read.
  void add_to_period(uint32_t id, Window window, const double* primary) {
    add_to_window(window, primary, period_[id]);
    if (period_values_ && primary != nullptr) period_values_->push(window, id, *primary);
  }

  std::size_t size() const { return index_.size(); }
  std::string_view label(uint32_t id) const { return index_.label(id); }
  // Hands over the storage the labels view (base::LabelIndex::release_label_storage).
  std::vector<std::unique_ptr<char[]>> release_labels() { return index_.release_label_storage(); }
  // Whether the segment is a blank one (is_blank_segment), told when it was added.
  bool blank(uint32_t id) const { return blank_[id] != 0; }
  uint64_t count_of(uint32_t id) const { return tallies_[static_cast<std::size_t>(id) * stride_]; }
  // The segment's values of a slot: its records whose cell read as a number.
  uint64_t values_of(uint32_t id, std::size_t slot) const {
    return tallies_[static_cast<std::size_t>(id) * stride_ + 2 + 2 * slot];
  }
  // Whether any of the segment's records fell in a period window.
  bool in_period(uint32_t id) const { return period_[id].current_records + period_[id].previous_records > 0; }
  const PeriodGroupTotals& period_of(uint32_t id) const { return period_[id]; }

  // After the pass: drops the label lookup; with values kept, takes the median and percentiles of
  // every segment: of each listed one from its lists, of the logged ones by grouping the logs by
  // segment, which are then dropped unless the values outlive the pass; and puts the run's
  // aggregate in place of the running sums of the period totals. No segment may be looked up or
  // added afterwards.
  void finish_pass(options::MetricAggregation agg);

  // Count and sum of a slot, and with values kept its median and percentiles (after finish_pass).
  SlotStats stats(uint32_t id, std::size_t slot) const;

  // Appends the values of a slot of each of a few segments, in record order, to its list: those of
  // ids[i] to *outs[i]. While the values are kept (before finish_pass, or until drop_values when
  // they outlive it).
  void append_values(std::span<const uint32_t> ids, std::size_t slot, std::span<ValueList* const> outs,
                     ValueArena& arena) const;
  // Drops the values that outlived the pass.
  void drop_values();

 private:
  // Makes room for a segment first seen, with its label; returns its number.
  uint32_t added(uint32_t id, std::string_view label);

  void order_listed();
  void order_logged();

  void log_value(uint32_t id, std::size_t slot, double v) {
    logs_[slot].push(id - kListedSegments, v, *log_arena_);
  }

  // A slot's running sum before any value.
  static constexpr uint64_t kNoSum = std::bit_cast<uint64_t>(-0.0);

  std::size_t slots_;
  std::size_t stride_;  // words per segment: the record count, then a sum and a count per slot
  bool keep_values_;
  WantedStats wanted_;
  bool per_segment_period_;
  PeriodGroupTotals period_start_;
  bool values_outlive_pass_;
  base::LabelIndex index_;
  base::GrowingArray<uint64_t> tallies_;  // [segment * stride]
  base::GrowingArray<uint8_t> blank_;     // per segment: 1 for a blank one
  std::vector<ValueList> lists_;          // [segment * slots + slot], listed segments only
  ValueArena arena_;
  std::vector<SegmentValueLog> logs_;  // by slot, values of the later segments
  std::unique_ptr<ValueArena> log_arena_ = std::make_unique<ValueArena>();
  base::LargeVector<OrderStats> listed_stats_;  // [segment * slots + slot], listed segments only
  // [((segment - kListedSegments) * slots + slot) * wanted.count() + k]: the wanted statistics
  // in the order of their numbers
  base::LargeVector<double> logged_stats_;
  base::GrowingArray<PeriodGroupTotals> period_;  // per segment, when the period key is the label
  std::unique_ptr<WindowValues> period_values_;   // in a median run, until finish_pass
};

// The period map when the period key is not the segment label: keys numbered in first-seen
// order, with their totals.
class PeriodKeys {
 public:
  explicit PeriodKeys(const PeriodGroupTotals& start) : start_(start) {}

  [[gnu::always_inline]] void prefetch_key(uint64_t hash) const { index_.prefetch(hash); }
  [[gnu::always_inline]] void prefetch_totals(uint32_t id) const { __builtin_prefetch(&totals_[id]); }

  uint32_t find_or_add(std::string_view key, uint64_t hash) {
    auto [id, is_new] = index_.find_or_add(key, hash);
    if (is_new) totals_.push_back(start_);
    return id;
  }
  PeriodGroupTotals& totals(uint32_t id) { return totals_[id]; }
  // Every key's totals, by key number.
  std::span<PeriodGroupTotals> all_totals() { return {totals_.data(), totals_.size()}; }
  std::size_t size() const { return totals_.size(); }

  // The entries in ascending byte order of their keys.
  std::vector<PeriodEntry> entries() const;

 private:
  PeriodGroupTotals start_;
  base::LabelIndex index_;
  base::LargeVector<PeriodGroupTotals> totals_;
};

}  // namespace tallowmere::analysis::pass
