#include "factor_cli/analysis/analyze_segments.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <limits>
#include <optional>
#include <string_view>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "base/check.h"
#include "base/csv.h"
#include "base/csv_chunks.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/huge_pages.h"
#include "base/label_index.h"
#include "base/merge_runs.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "factor_cli/analysis/brief.h"
#include "factor_cli/analysis/detect.h"
#include "factor_cli/analysis/loaded_table.h"
#include "factor_cli/analysis/ranking.h"
#include "factor_cli/analysis/value_lists.h"
#include "factor_cli/inputs/columns.h"
#include "factor_cli/inputs/csv_frame.h"
#include "factor_cli/inputs/periods.h"
#include "factor_cli/inputs/rereadable_input.h"

namespace tallowmere::analysis {

namespace {

using Record = std::span<const std::string_view>;

std::string_view field_at(Record record, std::size_t i) {
  return i < record.size() ? record[i] : std::string_view();
}

// One metric of the metric list as the record loop reads it.
struct MetricColumn {
  std::size_t index;  // header position
  std::size_t slot;   // accumulator slot (one per distinct name)
};

// What the record loop needs, fixed before it starts.
struct Selection {
  std::vector<GroupColumn> group_columns;
  std::vector<MetricColumn> metric_columns;
  std::vector<std::size_t> text_label_indices;  // header positions of name/title group columns
  std::optional<std::size_t> date_index;
  std::string date_name;  // the date column's header text
  std::vector<GroupColumn> period_key_columns;
  bool period_key_is_label = false;  // the period key columns are the group columns
};

// The order statistics (segment_values.h) an analysis reports, by number. With many segments,
// each keeps only these.
struct WantedStats {
  std::array<bool, kOrderStats> stat{};
  std::size_t count() const { return static_cast<std::size_t>(std::count(stat.begin(), stat.end(), true)); }
};

WantedStats wanted_stats(const AnalysisSettings& s) {
  WantedStats wanted;
  wanted.stat[kMedianStat] = aggregate_rule(s.agg).takes_median;
  for (options::Percentile p : s.percentiles) wanted.stat[percentile_stat(p)] = true;
  return wanted;
}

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
  double median(Window window) const {
    StatsScratch scratch;
    return order_statistics(keyed_ ? logs_[at(window)].values() : lists_[at(window)], scratch).median();
  }

  // Keyed: the median of each key's values in each window in place of its running sums, NaN (no
  // figure) for a window in which it has none; for the keys below `keys`, whose totals
  // `totals_of(key)` gives (they counted the values pushed).
  template <class TotalsOf>
  void medians_into(std::size_t keys, TotalsOf&& totals_of) const {
    TM_CHECK(keyed_);
    std::vector<uint64_t> counts(keys);
    for (const Window window : {Window::Current, Window::Previous}) {
      auto figure = [&](PeriodGroupTotals& t) -> double& {
        return window == Window::Current ? t.current_primary_metric_value : t.previous_primary_metric_value;
      };
      for (uint32_t k = 0; k < keys; ++k) {
        PeriodGroupTotals& t = totals_of(k);
        counts[k] = window == Window::Current ? t.current_values : t.previous_values;
        figure(t) = std::numeric_limits<double>::quiet_NaN();
      }
      logs_[at(window)].for_each_segment_sorted(counts, [&](uint32_t k, std::span<const double> sorted) {
        figure(totals_of(k)) = median_sorted(sorted);
      });
    }
  }

 private:
  static std::size_t at(Window window) { return window == Window::Current ? 0 : 1; }

  bool keyed_;
  std::array<SegmentValueLog, 2> logs_;  // current, previous: keyed
  std::array<ValueList, 2> lists_;       // current, previous: not keyed
  std::unique_ptr<ValueArena> arena_ = std::make_unique<ValueArena>();
};

// The run's aggregate in place of the running sums of the period totals of `keys` keys
// (`totals_of(key)`): for a mean from the sums and counts, for a median from `values`.
template <class TotalsOf>
void aggregate_period(options::MetricAggregation agg, const WindowValues* values, std::size_t keys,
                      TotalsOf&& totals_of) {
  if (aggregate_rule(agg).takes_median && values != nullptr) {
    values->medians_into(keys, totals_of);
    return;
  }
  for (uint32_t k = 0; k < keys; ++k) aggregate_period_totals(totals_of(k), agg);
}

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

Keeping keeping_of(const AnalysisSettings& s, bool per_segment_period, bool has_primary) {
  const bool median = aggregate_rule(s.agg).takes_median && has_primary;
  return Keeping{.wanted = wanted_stats(s),
                 .per_segment_period = per_segment_period,
                 .period_start = empty_period_totals(s.agg),
                 .period_medians = per_segment_period && median,
                 .values_outlive_pass = median};
}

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

  Segments(std::size_t slots, const Keeping& keeping)
      : slots_(slots),
        stride_(1 + 2 * slots),
        keep_values_(keeping.wanted.count() > 0),
        wanted_(keeping.wanted),
        per_segment_period_(keeping.per_segment_period),
        period_start_(keeping.period_start),
        values_outlive_pass_(keeping.values_outlive_pass),
        logs_(keep_values_ ? slots : 0) {
    if (keeping.period_medians) period_values_ = std::make_unique<WindowValues>(true);
  }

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
                     ValueArena& arena) const {
    std::vector<uint32_t> logged;
    std::vector<ValueList*> logged_outs;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] < kListedSegments) {
        lists_[static_cast<std::size_t>(ids[i]) * slots_ + slot].append_to(*outs[i], arena);
      } else {
        logged.push_back(ids[i] - kListedSegments);
        logged_outs.push_back(outs[i]);
      }
    }
    if (!logged.empty()) logs_[slot].append_segments_to(logged, logged_outs, arena);
  }
  // Drops the values that outlived the pass.
  void drop_values() {
    logs_.clear();
    log_arena_.reset();
  }

 private:
  uint32_t added(uint32_t id, std::string_view label) {
    tallies_.resize(tallies_.size() + stride_, 0);
    for (std::size_t slot = 0; slot < slots_; ++slot)
      tallies_[static_cast<std::size_t>(id) * stride_ + 1 + 2 * slot] = kNoSum;
    blank_.push_back(is_blank_segment(label) ? 1 : 0);
    if (keep_values_ && id < kListedSegments) lists_.resize(lists_.size() + slots_);
    if (per_segment_period_) period_.push_back(period_start_);
    return id;
  }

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

void Segments::finish_pass(options::MetricAggregation agg) {
  index_.drop_lookup();
  if (per_segment_period_) {
    aggregate_period(agg, period_values_.get(), period_.size(),
                     [&](uint32_t id) -> PeriodGroupTotals& { return period_[id]; });
    period_values_.reset();
  }
  if (!keep_values_) return;
  order_listed();
  if (index_.size() > kListedSegments) order_logged();
}

void Segments::order_listed() {
  listed_stats_.assign(lists_.size(), OrderStats{});
  StatsScratch scratch;
  for (std::size_t k = 0; k < lists_.size(); ++k) {
    if (lists_[k].size() > 0) listed_stats_[k] = order_statistics(lists_[k], scratch);
  }
}

void Segments::order_logged() {
  const std::size_t logged = index_.size() - kListedSegments;
  const std::size_t per = wanted_.count();
  logged_stats_.assign(logged * slots_ * per, 0.0);
  std::vector<uint64_t> counts(logged);
  for (std::size_t slot = 0; slot < slots_; ++slot) {
    for (std::size_t j = 0; j < logged; ++j)
      counts[j] = tallies_[(kListedSegments + j) * stride_ + 2 + 2 * slot];
    logs_[slot].for_each_segment_sorted(counts, [&](uint32_t j, std::span<const double> sorted) {
      double* out = &logged_stats_[(j * slots_ + slot) * per];
      for (std::size_t stat = 0; stat < kOrderStats; ++stat) {
        if (wanted_.stat[stat]) *out++ = order_stat_sorted(stat, sorted);
      }
    });
  }
  if (!values_outlive_pass_) drop_values();
}

SlotStats Segments::stats(uint32_t id, std::size_t slot) const {
  const uint64_t* t = &tallies_[static_cast<std::size_t>(id) * stride_ + 1 + 2 * slot];
  SlotStats st{.n = t[1], .sum = std::bit_cast<double>(t[0])};
  if (!keep_values_ || st.n == 0) return st;
  if (id < kListedSegments) {
    st.order = listed_stats_[static_cast<std::size_t>(id) * slots_ + slot];
    return st;
  }
  const double* in = &logged_stats_[((id - kListedSegments) * slots_ + slot) * wanted_.count()];
  for (std::size_t stat = 0; stat < kOrderStats; ++stat) {
    if (wanted_.stat[stat]) st.order.at[stat] = *in++;
  }
  return st;
}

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
  std::size_t size() const { return totals_.size(); }

  // The entries in ascending byte order of their keys.
  std::vector<PeriodEntry> entries() const {
    std::vector<PeriodEntry> out;
    out.reserve(totals_.size());
    for (uint32_t id : index_.ids_in_label_order())
      out.push_back(PeriodEntry{std::string(index_.label(id)), totals_[id]});
    return out;
  }

 private:
  PeriodGroupTotals start_;
  base::LabelIndex index_;
  base::LargeVector<PeriodGroupTotals> totals_;
};

// The segments are split among lanes by label hash (bits above those that pick a label's table
// slot); each lane merges its segments' records on one thread at a time, in file order.
inline std::size_t lane_of(uint64_t hash, std::size_t lanes) {
  return static_cast<std::size_t>((hash >> 40) % lanes);
}

// What the records of one chunk of the file add to the analysis: read on any thread, added on
// the calling thread in file order. The chunk's segment labels and period keys are numbered in
// first-seen order; every counted record keeps its label's number, its metric cells as read, its
// period window and, in a window, its period key's number.
struct ChunkTally {
  base::LabelIndex labels;
  std::vector<uint64_t> label_hashes;  // by label number
  std::vector<uint32_t> codes;         // by record
  std::vector<double> values;          // [record * metrics + m]; 0 where the cell did not parse
  std::vector<uint8_t> parsed;         // [record * metrics + m]: 1 where the cell read as a number
  std::vector<Window> windows;         // by record, with a period comparison
  base::LabelIndex keys;               // the period keys, when they are not the labels
  std::vector<uint64_t> key_hashes;    // by key number
  std::vector<uint32_t> key_codes;     // by record in a window
  WordCountMap words;
  uint64_t read = 0;          // records of the chunk
  uint64_t filtered_out = 0;  // of them, those the filters left out
  // Whether the date column reads: of every record, the filtered ones too.
  std::optional<inputs::DateColumnCheck> dates;
  inputs::DateSpan date_span;  // of the records counted
  // The records by lane (see lane_of): lane l's are lane_records[lane_starts[l] ..
  // lane_starts[l + 1]), in record order.
  std::vector<uint32_t> label_lanes;  // by label number
  std::vector<uint32_t> lane_starts;
  std::vector<uint32_t> lane_records;
  std::vector<uint32_t> lane_fill;  // scratch of group_by_lane

  void group_by_lane(std::size_t lanes);

  void clear() {
    labels.clear();
    label_hashes.clear();
    codes.clear();
    values.clear();
    parsed.clear();
    windows.clear();
    keys.clear();
    key_hashes.clear();
    key_codes.clear();
    words.clear();
    read = 0;
    filtered_out = 0;
    dates.reset();
    date_span.clear();
  }
};

void ChunkTally::group_by_lane(std::size_t lanes) {
  label_lanes.resize(label_hashes.size());
  for (std::size_t i = 0; i < label_hashes.size(); ++i)
    label_lanes[i] = static_cast<uint32_t>(lane_of(label_hashes[i], lanes));
  lane_starts.assign(lanes + 1, 0);
  for (uint32_t code : codes) ++lane_starts[label_lanes[code] + 1];
  for (std::size_t lane = 0; lane < lanes; ++lane) lane_starts[lane + 1] += lane_starts[lane];
  lane_records.resize(codes.size());
  lane_fill.assign(lane_starts.begin(), lane_starts.end() - 1);
  for (std::size_t r = 0; r < codes.size(); ++r)
    lane_records[lane_fill[label_lanes[codes[r]]]++] = static_cast<uint32_t>(r);
}

// Reads a chunk's records into its tally, on one thread: the filters, the label, the blank
// exclusion, the words, the metric cells, the date's window and the period key of the record
// loop (step 8). One per thread, for its builders' storage.
class ChunkReader {
 public:
  ChunkReader(const Selection& sel, const AnalysisSettings& settings, const std::vector<WhereFilter>& filters,
              std::size_t lanes)
      : sel_(sel),
        settings_(settings),
        filters_(filters),
        lanes_(lanes),
        labels_(sel.group_columns, settings.normalize_text_groups) {
    if (sel.date_index && !sel.period_key_is_label)
      period_keys_.emplace(sel.period_key_columns, settings.normalize_text_groups);
  }

  void read(base::CsvPieceReader& records, ChunkTally& t) {
    t.clear();
    if (sel_.date_index) t.dates.emplace(sel_.date_name);
    const std::size_t metrics = sel_.metric_columns.size();
    while (const base::CsvRecord* next = records.next()) {
      Record record = next->fields();
      // Whether the date column reads at all is a property of the column: every record's cell
      // counts, the filtered ones too.
      if (t.dates) t.dates->note(field_at(record, *sel_.date_index));
      ++t.read;
      if (!passes_filters(record)) {
        ++t.filtered_out;
        continue;
      }
      std::string_view label = labels_.build(record);
      // With blank exclusion a blank label never gets a segment.
      if (settings_.exclude_blank_groups && is_blank_segment(label)) continue;
      if (settings_.word_freq) count_words(record, t.words);

      const uint64_t hash = base::LabelIndex::hash(label);
      const auto [code, is_new] = t.labels.find_or_add(label, hash);
      if (is_new) t.label_hashes.push_back(hash);
      t.codes.push_back(code);
      for (std::size_t m = 0; m < metrics; ++m) {
        const std::optional<double> v =
            inputs::parse_number_cell(trim_cell(field_at(record, sel_.metric_columns[m].index)));
        t.values.push_back(v.value_or(0.0));
        t.parsed.push_back(v ? 1 : 0);
      }
      if (!sel_.date_index) continue;
      const Window window = window_of(record, t.date_span);
      t.windows.push_back(window);
      if (window != Window::None && period_keys_) {
        std::string_view key = period_keys_->build(record);
        const uint64_t key_hash = base::LabelIndex::hash(key);
        const auto [key_code, key_is_new] = t.keys.find_or_add(key, key_hash);
        if (key_is_new) t.key_hashes.push_back(key_hash);
        t.key_codes.push_back(key_code);
      }
    }
    t.group_by_lane(lanes_);
  }

 private:
  bool passes_filters(Record record) const {
    for (const WhereFilter& f : filters_) {
      if (trim_cell(field_at(record, f.column_index)) != f.value) return false;
    }
    return true;
  }

  void count_words(Record record, WordCountMap& words) {
    for (std::size_t index : sel_.text_label_indices) {
      for_each_word_token(trim_cell(field_at(record, index)), word_scratch_, [&](std::string_view word) {
        auto it = words.find(word);
        if (it == words.end()) {
          words.emplace(std::string(word), 1);
        } else {
          ++it->second;
        }
      });
    }
  }

  // The window of a counted record, whose date also widens the span of the records' dates.
  Window window_of(Record record, inputs::DateSpan& span) const {
    std::optional<base::Date> date = inputs::parse_date_cell(field_at(record, *sel_.date_index));
    if (!date) return Window::None;
    span.add(*date);
    // A record counts in one window only: a date in both typed windows belongs to the current one.
    switch (inputs::windows_of(*date, settings_.period->windows, inputs::WindowOverlap::CurrentWins)) {
      case inputs::kInCurrent:
        return Window::Current;
      case inputs::kInPrevious:
        return Window::Previous;
      default:
        return Window::None;
    }
  }

  const Selection& sel_;
  const AnalysisSettings& settings_;
  const std::vector<WhereFilter>& filters_;
  std::size_t lanes_;
  SegmentKeyBuilder labels_;
  std::optional<SegmentKeyBuilder> period_keys_;
  std::string word_scratch_;
};

// A record's primary value: its first metric's cell, or nothing when that did not read (or there
// is no metric).
inline const double* primary_value(const ChunkTally& t, std::size_t record, std::size_t metrics) {
  return metrics > 0 && t.parsed[record * metrics] ? &t.values[record * metrics] : nullptr;
}

// With this many segments, the work after the pass allocates hundreds of megabytes.
constexpr std::size_t kManySegments = std::size_t{1} << 20;

// Hands the memory that malloc holds free back to the system: after a pass with many segments, the
// chunks' freed storage lies in malloc's arenas among the lanes' labels, where malloc keeps it, and
// would add to the peak of what follows (a few tens of milliseconds, with glibc only).
void return_freed_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// With many segments (or period keys) their table and tallies are far larger than the cache: a
// label's slot, and a record's tallies, start loading this many places ahead.
constexpr std::size_t kAhead = 16;
constexpr std::size_t kPrefetchFrom = 8192;

// Adds the chunks' tallies, in file order, to what belongs to no segment: the record count, the
// word counts, the window totals and, when the period key is not the label, the period map;
// period keys are numbered in first-seen order.
class ChunkAdder {
 public:
  ChunkAdder(const Selection& sel, AnalysisResult& r)
      : sel_(sel),
        r_(r),
        windows_(empty_period_totals(r.settings.agg)),
        period_map_(empty_period_totals(r.settings.agg)) {
    // With the label as the period key the segments keep each key's values.
    if (aggregate_rule(r.settings.agg).takes_median && r.primary_metric && sel.date_index)
      values_ = std::make_unique<WindowValues>(!sel.period_key_is_label);
  }

  void add(const ChunkTally& t) {
    if (t.dates) {
      if (!dates_) dates_.emplace(sel_.date_name);
      dates_->add_later(*t.dates);
    }
    r_.records += t.codes.size();
    r_.records_read += t.read;
    r_.records_filtered_out += t.filtered_out;
    dates_seen_.add(t.date_span);
    for (const auto& [word, n] : t.words) {
      auto it = r_.word_counts.find(word);
      if (it == r_.word_counts.end()) {
        r_.word_counts.emplace(word, n);
      } else {
        it->second += n;
      }
    }
    if (!t.windows.empty()) add_windows(t);
  }

  // After the pass: the run's aggregate in place of the running sums of the window totals and of
  // the period map.
  void aggregate_period_figures() {
    const options::MetricAggregation agg = r_.settings.agg;
    if (values_) {
      aggregate_period_totals(windows_, agg, values_->median(Window::Current),
                              values_->median(Window::Previous));
    } else {
      aggregate_period_totals(windows_, agg);
    }
    if (!sel_.period_key_is_label) {
      aggregate_period(agg, values_.get(), period_map_.size(),
                       [&](uint32_t id) -> PeriodGroupTotals& { return period_map_.totals(id); });
    }
    values_.reset();
  }

  const PeriodGroupTotals& windows() const { return windows_; }
  const inputs::DateSpan& dates_seen() const { return dates_seen_; }
  std::vector<PeriodEntry> period_entries() const { return period_map_.entries(); }
  // After the pass: refuses a date column none of whose cells read (inputs::DateColumnCheck).
  void require_dates() const {
    if (dates_) dates_->require_dates();
  }

 private:
  void add_windows(const ChunkTally& t) {
    const std::size_t keys = t.key_hashes.size();
    key_ids_.resize(keys);
    const bool ahead = period_map_.size() + keys > kPrefetchFrom;
    for (std::size_t i = 0; i < keys; ++i) {
      if (ahead && i + kAhead < keys) period_map_.prefetch_key(t.key_hashes[i + kAhead]);
      key_ids_[i] = period_map_.find_or_add(t.keys.label(static_cast<uint32_t>(i)), t.key_hashes[i]);
    }
    const std::size_t metrics = sel_.metric_columns.size();
    std::size_t in_window = 0;
    for (std::size_t r = 0; r < t.codes.size(); ++r) {
      const Window window = t.windows[r];
      if (window == Window::None) continue;
      const double* primary = primary_value(t, r, metrics);
      add_to_window(window, primary, windows_);
      if (sel_.period_key_is_label) {
        if (values_ && primary != nullptr) values_->push(window, 0, *primary);
        continue;
      }
      if (ahead && in_window + kAhead < t.key_codes.size())
        period_map_.prefetch_totals(key_ids_[t.key_codes[in_window + kAhead]]);
      const uint32_t key = key_ids_[t.key_codes[in_window++]];
      add_to_window(window, primary, period_map_.totals(key));
      if (values_ && primary != nullptr) values_->push(window, key, *primary);
    }
  }

  const Selection& sel_;
  AnalysisResult& r_;
  PeriodGroupTotals windows_;
  PeriodKeys period_map_;
  // In a median run, the primary values in the windows: by period key when it is not the label.
  std::unique_ptr<WindowValues> values_;
  std::vector<uint32_t> key_ids_;  // period map numbers of the chunk's keys
  std::optional<inputs::DateColumnCheck> dates_;
  inputs::DateSpan dates_seen_;
};

// A segment: its lane and its number there.
struct SegmentRef {
  uint32_t lane;
  uint32_t id;
};

// The segments of one lane, and the merge of the chunks' records into them: every segment sees
// its values in record order and the lane numbers its segments in first-seen order.
class SegmentLane {
 public:
  SegmentLane(std::size_t slots, const Keeping& keeping) : segs_(slots, keeping) {}

  void add(const ChunkTally& t, std::size_t lane, const Selection& sel) {
    const std::size_t labels = t.label_hashes.size();
    ids_.resize(labels);
    const uint32_t first = t.lane_starts[lane];
    const uint32_t end = t.lane_starts[lane + 1];
    const bool ahead = segs_.size() + (end - first) > kPrefetchFrom;
    for (std::size_t i = 0; i < labels; ++i) {
      if (t.label_lanes[i] != lane) continue;
      if (ahead && i + kAhead < labels) segs_.prefetch_label(t.label_hashes[i + kAhead]);
      ids_[i] = segs_.find_or_add(t.labels.label(static_cast<uint32_t>(i)), t.label_hashes[i]);
    }
    const std::size_t metrics = sel.metric_columns.size();
    const bool per_segment_period = sel.period_key_is_label && !t.windows.empty();
    for (uint32_t k = first; k < end; ++k) {
      if (ahead && k + kAhead < end) segs_.prefetch_segment(ids_[t.codes[t.lane_records[k + kAhead]]]);
      const uint32_t r = t.lane_records[k];
      const uint32_t id = ids_[t.codes[r]];
      segs_.count(id);
      const std::size_t at = static_cast<std::size_t>(r) * metrics;
      for (std::size_t m = 0; m < metrics; ++m) {
        if (t.parsed[at + m]) segs_.add_value(id, sel.metric_columns[m].slot, t.values[at + m]);
      }
      if (per_segment_period && t.windows[r] != Window::None)
        segs_.add_to_period(id, t.windows[r], primary_value(t, r, metrics));
    }
  }

  Segments& segments() { return segs_; }
  const Segments& segments() const { return segs_; }

 private:
  Segments segs_;
  std::vector<uint32_t> ids_;  // the lane's segment numbers of the chunk's labels (of this lane)
};

// The record loop over a loaded table, grouped by one column. Labels, filter outcomes and blank
// tests are worked out once per distinct cell text of a column and the segments see the same
// calls in the same record order as in the loop over the file, so the result is the same.
class TablePass {
 public:
  TablePass(const Selection& sel, const AnalysisSettings& settings, const LoadedTable& table,
            std::span<const WhereFilter> filters, Segments& segs)
      : settings_(settings),
        group_(sel.group_columns.front()),
        group_cells_(kept_text_column(table, group_.index)),
        filters_(table, filters),
        segs_(segs),
        record_(table.header().size()),
        labels_(sel.group_columns, settings.normalize_text_groups),
        segment_of_(group_cells_.distinct(), kUnseen) {
    for (const MetricColumn& m : sel.metric_columns) {
      const NumberColumn* cells = table.number_column(m.index);
      if (cells == nullptr) throw ColumnNotKept(m.index);
      metrics_.emplace_back(cells, m.slot);
    }
  }

  // Visits the scan's rows in order and returns the number of records counted. With many
  // segments, a record's segment number and then its tallies start loading a few records ahead,
  // so that the cache misses of neighbouring records overlap.
  uint64_t run(const TableScan& scan) {
    const std::size_t n = scan.rows != nullptr ? scan.rows->size() : scan.table->rows();
    auto row_at = [&](std::size_t k) {
      return scan.rows != nullptr ? (*scan.rows)[k] : static_cast<uint32_t>(k);
    };
    for (std::size_t k = 0; k < n; ++k) {
      if (k + 2 * kAhead < n) __builtin_prefetch(&segment_of_[group_cells_.code(row_at(k + 2 * kAhead))]);
      if (k + kAhead < n) {
        if (const int64_t ahead = segment_of_[group_cells_.code(row_at(k + kAhead))]; ahead >= 0) {
          segs_.prefetch_segment(static_cast<uint32_t>(ahead));
        }
      }
      visit(row_at(k), scan.kept);
    }
    read_ = n;
    return records_;
  }

  uint64_t read() const { return read_; }
  uint64_t filtered_out() const { return filtered_out_; }

 private:
  static constexpr int64_t kUnseen = -1;
  static constexpr int64_t kExcluded = -2;

  void visit(uint32_t row, TableRows* kept) {
    if (!filters_.pass(row)) {
      ++filtered_out_;
      return;
    }
    if (kept != nullptr) kept->push_back(row);
    const int64_t segment = segment_of_cell(group_cells_.code(row));
    if (segment == kExcluded) return;
    ++records_;
    const auto id = static_cast<uint32_t>(segment);
    segs_.count(id);
    for (const auto& [cells, slot] : metrics_) {
      if (std::optional<double> v = cells->value(row)) segs_.add_value(id, slot, *v);
    }
  }

  // The segment of a grouping cell's text, added when first seen.
  int64_t segment_of_cell(uint32_t code) {
    int64_t& segment = segment_of_[code];
    if (segment != kUnseen) return segment;
    record_[group_.index] = group_cells_.text(code);
    std::string_view label = labels_.build(record_);
    // With blank exclusion a blank label never gets a segment.
    if (settings_.exclude_blank_groups && is_blank_segment(label)) {
      segment = kExcluded;
    } else {
      segment = segs_.find_or_add(label, base::LabelIndex::hash(label));
    }
    return segment;
  }

  const AnalysisSettings& settings_;
  const GroupColumn& group_;
  const TextColumn& group_cells_;
  TableFilters filters_;
  Segments& segs_;
  std::vector<std::pair<const NumberColumn*, std::size_t>> metrics_;  // cells and slot
  std::vector<std::string_view> record_;  // a record holding only the grouping cell, for the labels
  SegmentKeyBuilder labels_;
  std::vector<int64_t> segment_of_;  // by grouping cell code: a segment, kUnseen or kExcluded
  uint64_t records_ = 0;
  uint64_t read_ = 0;
  uint64_t filtered_out_ = 0;
};

class Analysis {
 public:
  explicit Analysis(const AnalysisSettings& settings) { r_.settings = settings; }

  AnalysisResult run() {
    const AnalysisSettings& s = r_.settings;
    // The detections read the head of the file again before the full pass: a stream gives its
    // bytes only once, so it is read into a private copy that every pass opens.
    const inputs::RereadableInput data(s.input, detects_columns(s.group_by, s.metrics, s.count_only));
    data_path_ = data.path().string();
    base::CsvReader reader(data_path_);
    select(reader.header().to_strings());
    read_records(std::move(reader));
    return finish();
  }

  AnalysisResult run(const TableScan& scan) {
    select(scan.table->header());
    read_table(scan);
    return finish();
  }

 private:
  // Steps 2 to 4, from the header record.
  void select(const std::vector<std::string>& header) {
    select_group_columns(header);
    select_metrics(header);
    select_date_column(header);
    r_.filters = parse_where_filters(r_.settings.where, header, r_.settings.where_column);
    finish_selection(header);
  }

  AnalysisResult finish() {
    build_rows();
    summarize_ranked(r_);
    return std::move(r_);
  }

  // Step 2: grouping columns, given or detected.
  void select_group_columns(const std::vector<std::string>& header) {
    const AnalysisSettings& s = r_.settings;
    r_.group_by = analysis_group_columns(s.group_by, data_path_, header, s.auto_group_k);
  }

  // Step 3: the metric list and the rank metric.
  void select_metrics(const std::vector<std::string>& header) {
    const AnalysisSettings& s = r_.settings;
    std::vector<std::size_t> indices;
    for (DetectedMetric& m :
         analysis_metric_columns(s.metrics, s.count_only, s.rank_by, data_path_, header, r_.group_by)) {
      indices.push_back(m.index);
      r_.metrics.push_back(std::move(m.name));
    }
    if (!s.count_only && s.rank_by) r_.rank_metric = *s.rank_by;
    r_.percentiles = requested_percentiles(s.percentiles);
    r_.layout = ValueLayout(r_.metrics, r_.percentiles);
    for (std::size_t i = 0; i < r_.metrics.size(); ++i) {
      sel_.metric_columns.push_back(MetricColumn{indices[i], r_.layout.slot_of(r_.metrics[i])});
    }
    if (!r_.metrics.empty()) r_.primary_metric = r_.metrics.front();
  }

  // Step 5: the date column of a period comparison, exact match first, then ASCII case ignored.
  void select_date_column(const std::vector<std::string>& header) {
    const AnalysisSettings& s = r_.settings;
    if (!s.period) return;
    const std::string& name = s.period->date_column;
    auto it = std::find(header.begin(), header.end(), name);
    if (it == header.end()) {
      it = std::find_if(header.begin(), header.end(),
                        [&](const std::string& h) { return base::equals_ignore_ascii_case(h, name); });
    }
    if (it == header.end()) throw base::Error(base::fmt("date column '{}' not found", name));
    sel_.date_index = static_cast<std::size_t>(it - header.begin());
    sel_.date_name = *it;
  }

  // Steps 4 and 7: group column indices, text-label positions, period key columns.
  void finish_selection(const std::vector<std::string>& header) {
    for (const std::string& name : r_.group_by) {
      GroupColumn column{.index = group_column_index(name, header),
                         .name = name,
                         .text_label = inputs::is_text_label_column(name)};
      if (column.text_label) sel_.text_label_indices.push_back(column.index);
      sel_.group_columns.push_back(std::move(column));
    }
    if (sel_.date_index) {
      for (const GroupColumn& c : sel_.group_columns) {
        if (c.index != *sel_.date_index) sel_.period_key_columns.push_back(c);
      }
      if (sel_.period_key_columns.empty()) sel_.period_key_columns = sel_.group_columns;
      sel_.period_key_is_label = sel_.period_key_columns.size() == sel_.group_columns.size();
      PeriodResult period;
      period.selection = *r_.settings.period;
      for (const GroupColumn& c : sel_.period_key_columns) period.key_columns.push_back(c.name);
      r_.period = std::move(period);
    }
  }

  // Step 8: the record loop, over chunks of the file read on several threads (base/csv_chunks.h):
  // every record is read on some thread; this thread adds, in file order, what belongs to no
  // segment, and the lanes add each segment's records in file order too, so the figures are those
  // of one sequential pass whatever the number of threads.
  void read_records(base::CsvReader reader) {
    const AnalysisSettings& s = r_.settings;
    const Keeping keeping = keeping_of(s, sel_.period_key_is_label, r_.primary_metric.has_value());
    threads_ = s.threads > 0 ? s.threads : base::configured_threads();
    for (std::size_t lane = 0; lane < threads_; ++lane)
      lanes_.push_back(std::make_unique<SegmentLane>(r_.layout.slots().size(), keeping));

    ChunkAdder adder(sel_, r_);
    {
      // The chunks, their tallies and readers are freed as soon as the pass ends: with many
      // segments what follows needs the memory.
      base::CsvChunks chunks(std::move(reader), threads_,
                             s.chunk_bytes > 0 ? s.chunk_bytes : base::CsvChunks::kChunkBytes);
      std::vector<ChunkTally> tallies(chunks.slots());
      std::vector<ChunkReader> readers;
      for (std::size_t w = 0; w < chunks.threads(); ++w)
        readers.emplace_back(sel_, s, r_.filters, lanes_.size());
      chunks.run([&](std::size_t worker, std::size_t slot,
                     base::CsvPieceReader& records) { readers[worker].read(records, tallies[slot]); },
                 [&](std::size_t slot) { adder.add(tallies[slot]); }, lanes_.size(),
                 [&](std::size_t lane, std::size_t slot) { lanes_[lane]->add(tallies[slot], lane, sel_); });
    }
    std::size_t segments = 0;
    for (const auto& lane : lanes_) segments += lane->segments().size();
    if (segments >= kManySegments) return_freed_memory();

    adder.require_dates();
    finish_segments();
    if (r_.period) {
      adder.aggregate_period_figures();
      finish_period(adder, *r_.period);
    }
  }

  // A kept segment among those that rank first, with its rank key.
  struct Leader {
    double key;
    SegmentRef ref;
  };
  // The rank order (see rank_before) told by the labels themselves, without their places.
  bool leader_before(const Leader& a, const Leader& b) const {
    if (ranks_before(a.key, b.key)) return true;
    if (ranks_before(b.key, a.key)) return false;
    return segment(a.ref).label(a.ref.id) < segment(b.ref).label(b.ref.id);
  }
  // The kept segments of a lane that rank first, at most kLeading, in rank order: the leading
  // segments of all lanes are among them. Their aggregate is taken, and the values that it needs
  // freed, before the segments are ordered.
  std::vector<Leader> lane_leaders(uint32_t lane) const {
    const Segments& segs = lanes_[lane]->segments();
    std::optional<std::size_t> rank_key_index;
    if (r_.rank_metric) rank_key_index = r_.layout.key_index(*r_.rank_metric);
    std::vector<Leader> top;
    for (uint32_t id = 0; id < segs.size(); ++id) {
      if (segs.count_of(id) < r_.settings.min_records) continue;
      const Leader c{rank_key(segs, id, rank_key_index), SegmentRef{lane, id}};
      if (top.size() == kLeading && !leader_before(c, top.back())) continue;
      top.insert(std::upper_bound(top.begin(), top.end(), c,
                                  [&](const Leader& a, const Leader& b) { return leader_before(a, b); }),
                 c);
      if (top.size() > kLeading) top.pop_back();
    }
    return top;
  }

  // A segment with its label's key, in a lane's label order.
  struct LabelEntry {
    base::LabelKey key;
    uint32_t id;
    uint32_t lane;
  };
  // Ascending byte order of the labels, read whole only when the keys tie.
  auto label_before() const {
    return [this](const LabelEntry& a, const LabelEntry& b) {
      if (a.key != b.key) return a.key < b.key;
      return lanes_[a.lane]->segments().label(a.id) < lanes_[b.lane]->segments().label(b.id);
    };
  }

  // After the record loop: the lanes' medians and percentiles (and period figures) and each lane's
  // segments in label order, the lanes side by side; then every segment's place in the label order
  // of all of them, from a merge of the lanes' orders (a label is in one lane only). Finishing
  // the lanes frees their label lookups and (unless the leading segments' median needs them) value
  // logs before the segments are ordered, which needs memory of its own.
  void finish_segments() {
    const AnalysisSettings& s = r_.settings;
    std::optional<std::size_t> primary_slot;
    if (r_.primary_metric) primary_slot = r_.layout.slot_of(*r_.primary_metric);
    const bool leaders_wanted = primary_slot && !aggregate_rule(s.agg).is_sum;
    std::vector<std::vector<Leader>> leaders(lanes_.size());
    base::for_each_chunk(lanes_.size(), 1, threads_, [&](std::size_t lane, std::size_t) {
      Segments& segs = lanes_[lane]->segments();
      segs.finish_pass(s.agg);
      if (leaders_wanted) leaders[lane] = lane_leaders(static_cast<uint32_t>(lane));
    });
    if (leaders_wanted) {
      std::vector<Leader> all;
      for (const auto& lane : leaders) all.insert(all.end(), lane.begin(), lane.end());
      std::sort(all.begin(), all.end(),
                [&](const Leader& a, const Leader& b) { return leader_before(a, b); });
      std::vector<SegmentRef> refs;
      for (std::size_t i = 0; i < all.size() && i < kLeading; ++i) refs.push_back(all[i].ref);
      r_.top5_primary_aggregate = leading_aggregate(refs, *primary_slot);
      if (aggregate_rule(s.agg).takes_median) {
        for (auto& lane : lanes_) lane->segments().drop_values();
      }
    }

    std::vector<base::LargeVector<LabelEntry>> runs(lanes_.size());
    base::for_each_chunk(lanes_.size(), 1, threads_, [&](std::size_t lane, std::size_t) {
      const Segments& segs = lanes_[lane]->segments();
      runs[lane].resize(segs.size());
      for (uint32_t id = 0; id < segs.size(); ++id)
        runs[lane][id] = LabelEntry{base::label_key(segs.label(id)), id, static_cast<uint32_t>(lane)};
      std::sort(runs[lane].begin(), runs[lane].end(), label_before());
    });
    std::vector<std::span<const LabelEntry>> spans(runs.begin(), runs.end());
    label_place_.resize(lanes_.size());
    std::size_t segments = 0;
    for (std::size_t lane = 0; lane < lanes_.size(); ++lane) {
      label_place_[lane].resize(runs[lane].size());
      segments += runs[lane].size();
    }
    const bool refs_wanted = sel_.period_key_is_label && r_.period;
    if (refs_wanted) label_order_.resize(segments);
    base::merge_runs(
        spans, threads_, label_before(),
        [&](std::size_t, const LabelEntry& e, std::size_t at) {
          label_place_[e.lane][e.id] = static_cast<uint32_t>(at);
          if (refs_wanted) label_order_[at] = SegmentRef{e.lane, e.id};
        },
        r_.settings.parallel_merge_from);
  }

  // The period entries, in byte order of their keys: the map has no order of its own, and this
  // one makes every later tie stable.
  void finish_period(const ChunkAdder& adder, PeriodResult& p) {
    p.totals = adder.windows();
    p.dates = adder.dates_seen();
    if (!sel_.period_key_is_label) {
      p.entries = adder.period_entries();
      return;
    }
    for (const SegmentRef& ref : label_order_) {
      const Segments& segs = segment(ref);
      if (segs.in_period(ref.id))
        p.entries.push_back(PeriodEntry{std::string(segs.label(ref.id)), segs.period_of(ref.id)});
    }
    label_order_ = base::LargeVector<SegmentRef>();
  }

  // The record loop over a loaded table, for the analyses it supports (see the header).
  void read_table(const TableScan& scan) {
    const AnalysisSettings& s = r_.settings;
    TM_CHECK_MSG(
        sel_.group_columns.size() == 1 && !s.word_freq && !sel_.date_index &&
            !aggregate_rule(s.agg).takes_median && s.percentiles.empty(),
        "an analysis over a loaded table groups by one column, without words, periods or value lists");
    lanes_.push_back(std::make_unique<SegmentLane>(r_.layout.slots().size(), Keeping{}));
    TablePass pass(sel_, s, *scan.table, r_.filters, lanes_.front()->segments());
    r_.records += pass.run(scan);
    r_.records_read += pass.read();
    r_.records_filtered_out += pass.filtered_out();
    finish_segments();
  }

  // A kept segment with its rank key and its place in the label order of all segments.
  static constexpr uint32_t kNoRow = UINT32_MAX;
  struct RankEntry {
    double key;
    uint32_t place;
    uint32_t id;
  };
  // The ranking is a stable sort, by rank key, of the rows in label order: the rank key first,
  // then the label order.
  static bool rank_before(const RankEntry& a, const RankEntry& b) {
    if (ranks_before(a.key, b.key)) return true;
    if (ranks_before(b.key, a.key)) return false;
    return a.place < b.place;
  }

  // Step 9: totals and segment rows, on every core. Each lane, on a thread of its own, adds up
  // its blank records, puts each segment's aggregate of the primary metric at its place in label
  // order (the total adds them in that order) and ranks its segments of at least `min_records`
  // records; the lanes' rankings are merged, and the rows filled in rank order in chunks side by
  // side. The lanes are freed side by side once the rows hold what they need.
  void build_rows() {
    const AnalysisSettings& s = r_.settings;
    std::optional<std::size_t> primary_slot;
    if (r_.primary_metric) primary_slot = r_.layout.slot_of(*r_.primary_metric);
    std::optional<std::size_t> rank_key_index;
    if (r_.rank_metric) rank_key_index = r_.layout.key_index(*r_.rank_metric);
    std::size_t segments = 0;
    for (const auto& places : label_place_) segments += places.size();

    base::LargeVector<double> primary_by_place(primary_slot ? segments : 0);
    std::vector<uint64_t> blank(lanes_.size(), 0);
    std::vector<base::LargeVector<RankEntry>> runs(lanes_.size());
    base::for_each_chunk(lanes_.size(), 1, threads_, [&](std::size_t lane, std::size_t) {
      const Segments& segs = lanes_[lane]->segments();
      std::size_t ranked = 0;
      for (uint32_t id = 0; id < segs.size(); ++id) ranked += segs.count_of(id) >= s.min_records ? 1 : 0;
      runs[lane].reserve(ranked);
      for (uint32_t id = 0; id < segs.size(); ++id) {
        const uint64_t count = segs.count_of(id);
        const uint32_t place = label_place_[lane][id];
        if (segs.blank(id)) blank[lane] += count;
        if (primary_slot) primary_by_place[place] = aggregate_of(segs.stats(id, *primary_slot), s.agg);
        if (count >= s.min_records)
          runs[lane].push_back(RankEntry{rank_key(segs, id, rank_key_index), place, id});
      }
      label_place_[lane] = base::LargeVector<uint32_t>();
      std::sort(runs[lane].begin(), runs[lane].end(), rank_before);
    });
    label_place_.clear();
    for (uint64_t b : blank) r_.blank_records += b;
    double total_primary = -0.0;
    for (double v : primary_by_place) total_primary += v;
    // Without any segment nothing was added: the total is 0, not negative zero.
    r_.total_primary = segments == 0 ? 0.0 : total_primary;
    primary_by_place = base::LargeVector<double>();

    std::size_t rows = 0;
    for (const auto& run : runs) rows += run.size();
    r_.segments_left_out = segments - rows;
    std::vector<base::LargeVector<uint32_t>> row_of(lanes_.size());
    for (std::size_t lane = 0; lane < lanes_.size(); ++lane)
      row_of[lane].assign(lanes_[lane]->segments().size(), kNoRow);
    base::merge_runs(
        std::vector<std::span<const RankEntry>>(runs.begin(), runs.end()), threads_, rank_before,
        [&](std::size_t lane, const RankEntry& e, std::size_t at) {
          row_of[lane][e.id] = static_cast<uint32_t>(at);
        },
        r_.settings.parallel_merge_from);
    runs = {};
    // Each lane sets its segments' rows, which keep its labels' storage, and is freed.
    r_.rows = SegmentRows(r_.layout.keys().size());
    r_.rows.resize(rows);
    std::vector<std::vector<std::unique_ptr<char[]>>> storage(lanes_.size());
    base::for_each_chunk(lanes_.size(), 1, threads_, [&](std::size_t lane, std::size_t) {
      Segments& segs = lanes_[lane]->segments();
      for (uint32_t id = 0; id < segs.size(); ++id) {
        const uint32_t at = row_of[lane][id];
        if (at == kNoRow) continue;
        SegmentRows::RowOut out = r_.rows.set(at, segs.label(id), segs.count_of(id), segs.blank(id));
        for_each_segment_value(
            r_.layout, s.agg, [&](std::size_t slot) { return segs.stats(id, slot); },
            [&](std::size_t key, double value) { out.set(key, value); });
      }
      storage[lane] = segs.release_labels();
      row_of[lane] = base::LargeVector<uint32_t>();
      lanes_[lane].reset();
    });
    for (auto& lane : storage) r_.rows.keep(std::move(lane));
    lanes_.clear();
  }

  // A segment's key in the ranking (ranking.h): its record count, or its row's value under the
  // rank metric's key, 0 without one.
  double rank_key(const Segments& segs, uint32_t id, std::optional<std::size_t> rank_key_index) const {
    if (!r_.rank_metric) return static_cast<double>(segs.count_of(id));
    if (!rank_key_index) return 0.0;
    auto stats_of = [&](std::size_t slot) { return segs.stats(id, slot); };
    return segment_value(r_.layout, r_.settings.agg, stats_of, *rank_key_index).value_or(0.0);
  }

  // The run's aggregate over every record of the leading segments, for an aggregate that is not
  // their sum. One taken from sums and counts (a mean) adds their sums up in rank order (as a sum
  // run's top-5 total adds them) and counts their values; a median is the median of all their
  // values, taken segment by segment in rank order, each in record order. 0 without a value.
  static constexpr std::size_t kLeading = 5;
  double leading_aggregate(std::span<const SegmentRef> refs, std::size_t slot) const {
    const options::MetricAggregation agg = r_.settings.agg;
    SlotStats all;
    if (!aggregate_rule(agg).takes_median) {
      for (const SegmentRef& ref : refs) {
        const SlotStats st = segment(ref).stats(ref.id, slot);
        all.sum += aggregate_of(st, options::MetricAggregation::Sum);
        all.n += st.n;
      }
      return aggregate_of(all, agg);
    }
    // Each segment's values in a list of its own (one pass over a lane's log for all of its
    // segments), then all of them in rank order: the same order whatever lanes they came from.
    ValueArena arena;
    std::array<ValueList, kLeading> lists;
    for (uint32_t lane = 0; lane < lanes_.size(); ++lane) {
      std::vector<uint32_t> ids;
      std::vector<ValueList*> outs;
      for (std::size_t i = 0; i < refs.size(); ++i) {
        if (refs[i].lane != lane) continue;
        ids.push_back(refs[i].id);
        outs.push_back(&lists[i]);
      }
      if (!ids.empty()) lanes_[lane]->segments().append_values(ids, slot, outs, arena);
    }
    ValueList values;
    for (std::size_t i = 0; i < refs.size(); ++i) lists[i].append_to(values, arena);
    StatsScratch scratch;
    all.n = values.size();
    all.order = order_statistics(values, scratch);
    return aggregate_of(all, agg);
  }

  const Segments& segment(const SegmentRef& ref) const { return lanes_[ref.lane]->segments(); }

  AnalysisResult r_;
  std::string data_path_;    // the file the records are read from: the input, or its copy
  std::size_t threads_ = 1;  // of the record pass and the order statistics
  Selection sel_;
  std::vector<std::unique_ptr<SegmentLane>> lanes_;  // each apart, as threads write to them
  // After the pass: by lane and segment, its place in the label order of all segments.
  std::vector<base::LargeVector<uint32_t>> label_place_;
  base::LargeVector<SegmentRef>
      label_order_;  // the segments in label order, while the period entries need them
};

}  // namespace

AnalysisResult compute_analysis(const AnalysisSettings& settings) { return Analysis(settings).run(); }

AnalysisResult compute_analysis(const AnalysisSettings& settings, const TableScan& scan) {
  return Analysis(settings).run(scan);
}

namespace {

AnalysisOutcome outcome_of(AnalysisResult result) {
  AnalysisOutcome outcome;
  outcome.markdown = render_brief(result);
  outcome.group_by = result.group_by;
  outcome.report = AnalysisReport(std::move(result));
  return outcome;
}

}  // namespace

AnalysisOutcome analyze_segments(const AnalysisSettings& settings) {
  return outcome_of(compute_analysis(settings));
}

AnalysisOutcome analyze_segments(const AnalysisSettings& settings, const TableScan& scan) {
  return outcome_of(compute_analysis(settings, scan));
}

}  // namespace tallowmere::analysis
