// The record pass of an analysis (analyze_segments.h): the records of the file, read in chunks on
// several threads, or of a loaded table, added to the segments (segment_store.h) and to what
// belongs to no segment (records, words, period windows and keys).
//
// How the pass runs on several threads (base/csv_chunks.h): each chunk is read by a `ChunkReader`
// into its slot's `ChunkTally` on any thread; the `ChunkAdder` takes the tallies on the calling
// thread in file order; each `SegmentLane` takes them on whatever thread runs its lane, one chunk
// after the other in file order, and adds the records of the segments whose label hash falls in
// the lane (`lane_of`). So every segment, and every figure that belongs to no segment, sees its
// records in file order, and the figures are those of one sequential pass.
//
// Threads: a `ChunkTally` is written only by the `ChunkReader` that reads its chunk, and read, not
// written, by the adder and the lanes while no reader writes it (the chunk reader's slot rule); a
// `ChunkReader` belongs to one worker; the `ChunkAdder` to the calling thread; a `SegmentLane` (and
// its segments) to one thread at a time, the lane's. The adder and the lanes share nothing but the
// tallies they read. `TablePass` runs on one thread.
//
// Failures: a record that cannot be read, a failed read of the input and a failed allocation on
// any thread end the pass over a file with the errors of base/csv_chunks.h (`CsvError`,
// `SystemError`, `OutOfMemory` naming the input), at their place in file order; the segments then
// hold part of the records and may only be destroyed. `TablePass` throws `ColumnNotKept`
// (loaded_table.h) before it adds a row when the table lacks a column the analysis reads, and
// std::bad_alloc when an allocation fails. Past the limits of the label dictionary (2^32 - 1
// segments or keys in a lane) the process ends as a broken invariant (base/label_index.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/csv.h"
#include "base/label_index.h"
#include "factor_cli/analysis/analysis_result.h"
#include "factor_cli/analysis/filters.h"
#include "factor_cli/analysis/loaded_table.h"
#include "factor_cli/analysis/segment_store.h"
#include "factor_cli/analysis/value_lists.h"
#include "factor_cli/inputs/csv_frame.h"
#include "factor_cli/inputs/periods.h"

namespace tallowmere::analysis::pass {

using Record = std::span<const std::string_view>;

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

// Reads a chunk's records into its tally, on one thread: the filters, the label, the blank
// exclusion, the words, the metric cells, the date's window and the period key of the record
// loop (step 5 of analyze_segments.h). One per thread, for its builders' storage.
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
      if (t.dates) t.dates->note(base::field_or_empty(record, *sel_.date_index));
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
            inputs::parse_number_cell(trim_cell(base::field_or_empty(record, sel_.metric_columns[m].index)));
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
      if (trim_cell(base::field_or_empty(record, f.column_index)) != f.value) return false;
    }
    return true;
  }

  void count_words(Record record, WordCountMap& words) {
    for (std::size_t index : sel_.text_label_indices) {
      for_each_word_token(trim_cell(base::field_or_empty(record, index)), word_scratch_,
                          [&](std::string_view word) {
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
    std::optional<base::Date> date = inputs::parse_date_cell(base::field_or_empty(record, *sel_.date_index));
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
void return_freed_memory();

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
    if (!sel_.period_key_is_label) aggregate_period(agg, values_.get(), period_map_.all_totals());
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

}  // namespace tallowmere::analysis::pass
