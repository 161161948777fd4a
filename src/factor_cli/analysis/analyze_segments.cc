#include "factor_cli/analysis/analyze_segments.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/check.h"
#include "base/csv.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/utf8.h"
#include "factor_cli/analysis/brief.h"
#include "factor_cli/analysis/detect.h"
#include "factor_cli/analysis/huge_pages.h"
#include "factor_cli/analysis/label_index.h"
#include "factor_cli/analysis/loaded_table.h"
#include "factor_cli/analysis/ranking.h"
#include "factor_cli/analysis/value_lists.h"
#include "factor_cli/inputs/columns.h"
#include "factor_cli/inputs/csv_frame.h"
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
  std::vector<GroupColumn> period_key_columns;
  bool period_key_is_label = false;  // the period key columns are the group columns
};

// A segment's record count, or one metric's values in a segment: how many, and their running sum
// (from negative zero, in record order).
struct Tally {
  double sum = -0.0;
  uint64_t n = 0;
};

// The accumulated segments, numbered in first-seen order; a label is stored only when a segment
// is first seen.
//
// Each segment's tallies lie together (its record count, then one tally per metric slot), so
// counting a record touches one place of memory. When medians or percentiles need every value,
// the first kListedSegments segments keep a list per metric (few segments: their list ends stay
// in cache); the values of later segments go to one log per metric in record order, grouped by
// segment only after the pass (many segments: a list per segment would cost a cache miss per
// value).
class Segments {
 public:
  static constexpr uint32_t kListedSegments = 2048;

  Segments(std::size_t slots, bool keep_values, bool per_segment_period)
      : slots_(slots),
        stride_(slots + 1),
        keep_values_(keep_values),
        per_segment_period_(per_segment_period),
        logs_(keep_values ? slots : 0) {}

  static uint64_t hash(std::string_view label) { return LabelIndex::hash(label); }
  // Hints for a lookup to come: the label's slot in the index, then the segment's tallies. The
  // hints are forced inline: a function that only prefetches looks free of effects to the
  // optimizer, which then drops calls to it that it did not inline early.
  [[gnu::always_inline]] void prefetch_label(uint64_t hash) const { index_.prefetch(hash); }
  [[gnu::always_inline]] void prefetch_segment(uint32_t id) const {
    const Tally* t = &tallies_[static_cast<std::size_t>(id) * stride_];
    __builtin_prefetch(t);
    __builtin_prefetch(t + stride_ - 1);
    if (per_segment_period_) __builtin_prefetch(&period_[id]);
  }
  // Hints for building the segment's row: its tallies, label and logged order statistics.
  [[gnu::always_inline]] void prefetch_row(uint32_t id) const {
    const Tally* t = &tallies_[static_cast<std::size_t>(id) * stride_];
    __builtin_prefetch(t);
    __builtin_prefetch(t + stride_ - 1);
    index_.prefetch_label(id);
    if (id >= kListedSegments && !logged_stats_.empty()) {
      __builtin_prefetch(&logged_stats_[(id - kListedSegments) * slots_]);
    }
  }

  uint32_t find_or_add(std::string_view label, uint64_t hash) {
    auto [id, is_new] = index_.find_or_add(label, hash);
    return is_new ? added(id) : id;
  }

  void count(uint32_t id) { ++tallies_[static_cast<std::size_t>(id) * stride_].n; }

  [[gnu::always_inline]] void add_value(uint32_t id, std::size_t slot, double v) {
    Tally& t = tallies_[static_cast<std::size_t>(id) * stride_ + 1 + slot];
    t.sum += v;
    ++t.n;
    if (!keep_values_) return;
    if (id < kListedSegments) {
      lists_[static_cast<std::size_t>(id) * slots_ + slot].push(v, arena_);
    } else {
      log_value(id, slot, v);
    }
  }

  PeriodGroupTotals& period_totals(uint32_t id) { return period_[id]; }

  std::size_t size() const { return index_.size(); }
  std::string_view label(uint32_t id) const { return index_.label(id); }
  std::vector<uint32_t> ids_in_label_order() const { return index_.ids_in_label_order(); }
  uint64_t count_of(uint32_t id) const { return tallies_[static_cast<std::size_t>(id) * stride_].n; }
  // Whether any of the segment's records fell in a period window.
  bool in_period(uint32_t id) const { return period_[id].current_records + period_[id].previous_records > 0; }
  const PeriodGroupTotals& period_of(uint32_t id) const { return period_[id]; }

  // After the pass: drops the label lookup and, with values kept, groups the logged values by
  // segment and takes the median and percentiles of each logged segment, then drops the logs.
  // No segment may be looked up or added afterwards.
  void finish_pass();

  // Working storage of `stats`, reused across calls.
  struct StatsScratch {
    SelectScratch select;
    std::vector<uint64_t> positions;
    std::vector<double> selected;
  };
  // Count and sum of a slot, and with values kept its median and percentiles (after finish_pass).
  SlotStats stats(uint32_t id, std::size_t slot, StatsScratch& scratch) const;

 private:
  uint32_t added(uint32_t id) {
    tallies_.resize(tallies_.size() + stride_);
    if (keep_values_ && id < kListedSegments) lists_.resize(lists_.size() + slots_);
    if (per_segment_period_) period_.emplace_back();
    return id;
  }

  static void order_statistics(const ValueList& list, SlotStats& st, StatsScratch& scratch);

  void log_value(uint32_t id, std::size_t slot, double v) {
    logs_[slot].push(id - kListedSegments, v, *log_arena_);
  }

  struct OrderStats {
    double median = 0;
    double p50 = 0;
    double p90 = 0;
  };

  std::size_t slots_;
  std::size_t stride_;  // tallies per segment: the record count, then one per slot
  bool keep_values_;
  bool per_segment_period_;
  LabelIndex index_;
  LargeVector<Tally> tallies_;    // [segment * stride]
  std::vector<ValueList> lists_;  // [segment * slots + slot], listed segments only
  ValueArena arena_;
  std::vector<SegmentValueLog> logs_;  // by slot, values of the later segments
  std::unique_ptr<ValueArena> log_arena_ = std::make_unique<ValueArena>();
  LargeVector<OrderStats> logged_stats_;   // [(segment - kListedSegments) * slots + slot]
  LargeVector<PeriodGroupTotals> period_;  // per segment, when the period key is the label
};

void Segments::finish_pass() {
  index_.drop_lookup();
  if (!keep_values_ || index_.size() <= kListedSegments) return;
  const std::size_t logged = index_.size() - kListedSegments;
  logged_stats_.assign(logged * slots_, OrderStats{});
  std::vector<uint64_t> counts(logged);
  for (std::size_t slot = 0; slot < slots_; ++slot) {
    for (std::size_t j = 0; j < logged; ++j)
      counts[j] = tallies_[(kListedSegments + j) * stride_ + 1 + slot].n;
    logs_[slot].for_each_segment_sorted(counts, [&](uint32_t j, std::span<const double> sorted) {
      OrderStats& st = logged_stats_[j * slots_ + slot];
      st.median = median_sorted(sorted);
      st.p50 = percentile_sorted(sorted, 0.5);
      st.p90 = percentile_sorted(sorted, 0.9);
    });
  }
  logs_.clear();
  log_arena_.reset();
}

SlotStats Segments::stats(uint32_t id, std::size_t slot, StatsScratch& scratch) const {
  const Tally& t = tallies_[static_cast<std::size_t>(id) * stride_ + 1 + slot];
  SlotStats st{.n = t.n, .sum = t.sum, .median = 0, .p50 = 0, .p90 = 0};
  if (!keep_values_ || t.n == 0) return st;
  if (id < kListedSegments) {
    order_statistics(lists_[static_cast<std::size_t>(id) * slots_ + slot], st, scratch);
  } else {
    const OrderStats& o = logged_stats_[(id - kListedSegments) * slots_ + slot];
    st.median = o.median;
    st.p50 = o.p50;
    st.p90 = o.p90;
  }
  return st;
}

// The median and the percentiles of one value list. The formulas run twice: first to learn
// which positions of the sorted list they read, then on the values selected at those positions.
void Segments::order_statistics(const ValueList& list, SlotStats& st, StatsScratch& scratch) {
  const std::size_t n = list.size();
  std::vector<uint64_t>& positions = scratch.positions;
  positions.clear();
  auto want = [&](std::size_t k) {
    positions.push_back(k);
    return 0.0;
  };
  median_at(n, want);
  percentile_at(n, 0.5, want);
  percentile_at(n, 0.9, want);
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  scratch.selected.resize(positions.size());
  list.select(positions, scratch.selected, scratch.select);
  auto at = [&](std::size_t k) {
    auto it = std::lower_bound(positions.begin(), positions.end(), k);
    return scratch.selected[static_cast<std::size_t>(it - positions.begin())];
  };
  st.median = median_at(n, at);
  st.p50 = percentile_at(n, 0.5, at);
  st.p90 = percentile_at(n, 0.9, at);
}

// The period window a record falls in.
enum class Window : uint8_t { None, Current, Previous };

// The period map when the period key is not the segment label: keys numbered in first-seen
// order, with their totals.
class PeriodKeys {
 public:
  static uint64_t hash(std::string_view key) { return LabelIndex::hash(key); }
  [[gnu::always_inline]] void prefetch_key(uint64_t hash) const { index_.prefetch(hash); }
  [[gnu::always_inline]] void prefetch_totals(uint32_t id) const { __builtin_prefetch(&totals_[id]); }

  uint32_t find_or_add(std::string_view key, uint64_t hash) {
    auto [id, is_new] = index_.find_or_add(key, hash);
    if (is_new) totals_.emplace_back();
    return id;
  }
  PeriodGroupTotals& totals(uint32_t id) { return totals_[id]; }

  // The entries in ascending byte order of their keys.
  std::vector<PeriodEntry> entries() const {
    std::vector<PeriodEntry> out;
    out.reserve(totals_.size());
    for (uint32_t id : index_.ids_in_label_order())
      out.push_back(PeriodEntry{std::string(index_.label(id)), totals_[id]});
    return out;
  }

 private:
  LabelIndex index_;
  LargeVector<PeriodGroupTotals> totals_;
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
    read_records(reader);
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
    r_.filters = parse_where_filters(r_.settings.where, header);
    finish_selection(header);
  }

  AnalysisResult finish() {
    build_rows();
    rank_and_summarize(r_);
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
    r_.layout = ValueLayout(r_.metrics, s.percentiles);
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

  // Step 8: the record loop.
  //
  // With many segments the segment table and the tallies are far larger than the cache, and a
  // record that looked up its segment and then added to it would wait for memory twice. So once
  // the segments are many the loop runs as a pipeline over a small ring of records: a record is
  // read (filters, label, words, metric cells, date) and its label's table slot starts loading;
  // kResolveLag records later its segment is looked up and its tallies start loading; kAddLag
  // records after that it is added to them. Lookups and additions each run in record order, so
  // every segment, window total and period key sees the same additions in the same order as
  // without the pipeline. While the segments are few (their table stays in cache) each record is
  // looked up and added at once.
  void read_records(base::CsvReader& reader) {
    const AnalysisSettings& s = r_.settings;
    const bool keep_values = s.agg == options::MetricAggregation::Median || !s.percentiles.empty();
    segments_.emplace(r_.layout.slots().size(), keep_values, sel_.period_key_is_label);

    SegmentKeyBuilder labels(sel_.group_columns, s.normalize_text_groups);
    std::optional<SegmentKeyBuilder> period_keys;
    if (sel_.date_index && !sel_.period_key_is_label)
      period_keys.emplace(sel_.period_key_columns, s.normalize_text_groups);
    PeriodKeys period_map;
    std::string word_scratch;
    const std::vector<WhereFilter>& filters = r_.filters;
    Segments& segs = *segments_;
    WindowTotals windows;
    const std::size_t metrics = sel_.metric_columns.size();

    auto metric_value = [&](Record record, std::size_t m) {
      return inputs::parse_number_cell(trim_cell(field_at(record, sel_.metric_columns[m].index)));
    };
    auto window_of = [&](Record record) {
      if (!sel_.date_index) return Window::None;
      std::optional<base::Date> date = inputs::parse_date_cell(field_at(record, *sel_.date_index));
      if (!date) return Window::None;
      const inputs::PeriodWindows& w = r_.settings.period->windows;
      if (w.current_start <= *date && *date <= w.current_end) return Window::Current;
      if (w.previous_start <= *date && *date <= w.previous_end) return Window::Previous;
      return Window::None;
    };
    auto add_to_window = [&](PeriodGroupTotals& totals, Window window, double primary) {
      if (window == Window::Current) {
        ++windows.current_records;
        windows.current_primary += primary;
        ++totals.current_records;
        totals.current_primary_metric_value += primary;
      } else {
        ++windows.previous_records;
        windows.previous_primary += primary;
        ++totals.previous_records;
        totals.previous_primary_metric_value += primary;
      }
    };

    // The pipeline: a record read but not yet added to its segment, with copies of its label
    // and period key.
    struct Pending {
      std::string label;
      uint64_t hash = 0;
      uint32_t id = 0;
      Window window = Window::None;
      double primary = 0;  // the primary value of a record in a window
      std::string key;     // the period key, when it is not the label
      uint64_t key_hash = 0;
      uint32_t key_id = 0;
    };
    // It starts once the segment table outgrows the fastest caches.
    constexpr std::size_t kPipelineFrom = 8192;
    constexpr std::size_t kResolveLag = 16;
    constexpr std::size_t kAddLag = 16;
    constexpr std::size_t kRing = 64;  // a power of two above kResolveLag + kAddLag
    static_assert(kRing > kResolveLag + kAddLag && (kRing & (kRing - 1)) == 0);
    std::vector<Pending> ring(kRing);
    std::vector<std::optional<double>> ring_values(kRing * metrics);  // [entry * metrics + m]
    uint64_t read = 0, resolved = 0, added = 0;
    bool pipelined = false;

    auto resolve = [&] {
      Pending& p = ring[resolved++ % kRing];
      p.id = segs.find_or_add(p.label, p.hash);
      segs.prefetch_segment(p.id);
      if (p.window != Window::None && period_keys) {
        p.key_id = period_map.find_or_add(p.key, p.key_hash);
        period_map.prefetch_totals(p.key_id);
      }
    };
    auto add = [&] {
      const std::size_t at = added++ % kRing;
      const Pending& p = ring[at];
      segs.count(p.id);
      for (std::size_t m = 0; m < metrics; ++m) {
        if (const std::optional<double>& v = ring_values[at * metrics + m]) {
          segs.add_value(p.id, sel_.metric_columns[m].slot, *v);
        }
      }
      if (p.window != Window::None) {
        add_to_window(period_keys ? period_map.totals(p.key_id) : segs.period_totals(p.id), p.window,
                      p.primary);
      }
    };

    while (const base::CsvRecord* next = reader.next()) {
      Record record = next->fields();

      bool pass = true;
      for (const WhereFilter& f : filters) {
        if (trim_cell(field_at(record, f.column_index)) != f.value) {
          pass = false;
          break;
        }
      }
      if (!pass) continue;

      std::string_view label = labels.build(record);
      // With blank exclusion a blank label never gets a segment.
      if (s.exclude_blank_groups && is_blank_segment(label)) continue;

      ++r_.records;

      if (s.word_freq) {
        for (std::size_t index : sel_.text_label_indices) {
          for_each_word_token(trim_cell(field_at(record, index)), word_scratch, [&](std::string_view word) {
            auto it = r_.word_counts.find(word);
            if (it == r_.word_counts.end()) {
              r_.word_counts.emplace(std::string(word), 1);
            } else {
              ++it->second;
            }
          });
        }
      }

      const uint64_t hash = Segments::hash(label);
      if (!pipelined) {
        // Few segments: look the record up and add it at once.
        const uint32_t id = segs.find_or_add(label, hash);
        segs.count(id);
        std::optional<double> primary_value;
        for (std::size_t m = 0; m < metrics; ++m) {
          std::optional<double> v = metric_value(record, m);
          if (m == 0) primary_value = v;
          if (v) segs.add_value(id, sel_.metric_columns[m].slot, *v);
        }
        if (const Window window = window_of(record); window != Window::None) {
          PeriodGroupTotals* totals;
          if (period_keys) {
            std::string_view key = period_keys->build(record);
            totals = &period_map.totals(period_map.find_or_add(key, PeriodKeys::hash(key)));
          } else {
            totals = &segs.period_totals(id);
          }
          add_to_window(*totals, window, primary_value.value_or(0.0));
        }
        pipelined = segs.size() > kPipelineFrom;
        continue;
      }

      const std::size_t at = read++ % kRing;
      Pending& p = ring[at];
      p.hash = hash;
      segs.prefetch_label(hash);
      p.label.assign(label);
      for (std::size_t m = 0; m < metrics; ++m) ring_values[at * metrics + m] = metric_value(record, m);
      p.window = window_of(record);
      if (p.window != Window::None) {
        p.primary = metrics > 0 ? ring_values[at * metrics].value_or(0.0) : 0.0;
        if (period_keys) {
          std::string_view key = period_keys->build(record);
          p.key_hash = PeriodKeys::hash(key);
          period_map.prefetch_key(p.key_hash);
          p.key.assign(key);
        }
      }
      if (read - resolved > kResolveLag) resolve();
      if (resolved - added > kAddLag) add();
    }
    while (resolved < read) resolve();
    while (added < read) add();

    if (r_.period) {
      PeriodResult& p = *r_.period;
      p.totals = windows;
      // Entries in byte order of their keys: the map has no order of its own, and this one
      // makes every later tie stable.
      if (sel_.period_key_is_label) {
        for (uint32_t id : segs.ids_in_label_order()) {
          if (segs.in_period(id))
            p.entries.push_back(PeriodEntry{std::string(segs.label(id)), segs.period_of(id)});
        }
      } else {
        p.entries = period_map.entries();
      }
    }
  }

  // The record loop over a loaded table, for the analyses it supports (see the header). Labels,
  // filter outcomes and blank tests are worked out once per distinct cell text of a column and
  // the segments see the same calls in the same record order as in the loop above, so the
  // result is the same.
  void read_table(const TableScan& scan) {
    const AnalysisSettings& s = r_.settings;
    TM_CHECK_MSG(
        sel_.group_columns.size() == 1 && !s.word_freq && !sel_.date_index &&
            s.agg != options::MetricAggregation::Median && s.percentiles.empty(),
        "an analysis over a loaded table groups by one column, without words, periods or value lists");
    const LoadedTable& table = *scan.table;
    segments_.emplace(r_.layout.slots().size(), false, false);
    Segments& segs = *segments_;

    const GroupColumn& group = sel_.group_columns.front();
    const TextColumn& group_cells = kept_text_column(table, group.index);
    TableFilters filters(table, r_.filters);
    std::vector<std::pair<const NumberColumn*, std::size_t>> metrics;
    for (const MetricColumn& m : sel_.metric_columns) {
      const NumberColumn* cells = table.number_column(m.index);
      if (cells == nullptr) throw ColumnNotKept(m.index);
      metrics.emplace_back(cells, m.slot);
    }

    // A record holding only the grouping cell, for the label builder.
    std::vector<std::string_view> record(table.header().size());
    SegmentKeyBuilder labels(sel_.group_columns, s.normalize_text_groups);
    constexpr int64_t kUnseen = -1;
    constexpr int64_t kExcluded = -2;
    std::vector<int64_t> segment_of(group_cells.distinct(), kUnseen);

    auto visit = [&](uint32_t row) {
      if (!filters.pass(row)) return;
      if (scan.kept != nullptr) scan.kept->push_back(row);
      const uint32_t code = group_cells.code(row);
      int64_t& segment = segment_of[code];
      if (segment == kUnseen) {
        record[group.index] = group_cells.text(code);
        std::string_view label = labels.build(record);
        // With blank exclusion a blank label never gets a segment.
        if (s.exclude_blank_groups && is_blank_segment(label)) {
          segment = kExcluded;
        } else {
          segment = segs.find_or_add(label, Segments::hash(label));
        }
      }
      if (segment == kExcluded) return;
      ++r_.records;
      const auto id = static_cast<uint32_t>(segment);
      segs.count(id);
      for (const auto& [cells, slot] : metrics) {
        if (std::optional<double> v = cells->value(row)) segs.add_value(id, slot, *v);
      }
    };
    // With many segments, start loading a record's segment number and then its tallies a few
    // records ahead, so that the cache misses of neighbouring records overlap.
    const std::size_t n = scan.rows != nullptr ? scan.rows->size() : table.rows();
    auto row_at = [&](std::size_t k) {
      return scan.rows != nullptr ? (*scan.rows)[k] : static_cast<uint32_t>(k);
    };
    constexpr std::size_t kAhead = 16;
    for (std::size_t k = 0; k < n; ++k) {
      if (k + 2 * kAhead < n) __builtin_prefetch(&segment_of[group_cells.code(row_at(k + 2 * kAhead))]);
      if (k + kAhead < n) {
        if (const int64_t ahead = segment_of[group_cells.code(row_at(k + kAhead))]; ahead >= 0) {
          segs.prefetch_segment(static_cast<uint32_t>(ahead));
        }
      }
      visit(row_at(k));
    }
  }

  // Step 9: totals and segment rows, walking the segments in label order.
  void build_rows() {
    const AnalysisSettings& s = r_.settings;
    Segments& segs = *segments_;
    segs.finish_pass();
    const std::vector<uint32_t> order = segs.ids_in_label_order();

    const std::size_t slots = r_.layout.slots().size();
    std::optional<std::size_t> primary_slot;
    if (r_.primary_metric) primary_slot = r_.layout.slot_of(*r_.primary_metric);

    std::size_t kept = 0;
    for (uint32_t id = 0; id < segs.size(); ++id) kept += segs.count_of(id) >= s.min_records ? 1 : 0;
    r_.rows.reserve(kept);

    std::vector<SlotStats> stats(slots);
    Segments::StatsScratch scratch;
    double total_primary = -0.0;
    // Label order is no order in memory: start loading a segment's data a few rows ahead.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i + kAhead < order.size()) segs.prefetch_row(order[i + kAhead]);
      const uint32_t id = order[i];
      const uint64_t count = segs.count_of(id);
      const std::string_view label = segs.label(id);
      if (is_blank_segment(label)) r_.blank_records += count;
      for (std::size_t slot = 0; slot < slots; ++slot) stats[slot] = segs.stats(id, slot, scratch);
      if (primary_slot) total_primary += slot_aggregate(stats[*primary_slot]);
      if (count < s.min_records) continue;
      SegmentRow& row = r_.rows.emplace_back();
      row.label = label;
      row.count = count;
      fill_segment_values(r_.layout, s.agg, stats, row.values);
    }
    r_.total_primary = total_primary;
    segments_.reset();
  }

  // The aggregate of one slot as the total of the primary metric counts it: 0 without values.
  double slot_aggregate(const SlotStats& st) const {
    if (st.n == 0) return 0;
    switch (r_.settings.agg) {
      case options::MetricAggregation::Sum:
        return st.sum;
      case options::MetricAggregation::Mean:
        return st.sum / static_cast<double>(st.n);
      case options::MetricAggregation::Median:
        return st.median;
    }
    return 0;
  }

  AnalysisResult r_;
  std::string data_path_;  // the file the records are read from: the input, or its copy
  Selection sel_;
  std::optional<Segments> segments_;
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
