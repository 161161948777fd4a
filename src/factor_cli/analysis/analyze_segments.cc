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
#include "base/strings.h"
#include "base/utf8.h"
#include "factor_cli/analysis/brief.h"
#include "factor_cli/analysis/detect.h"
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

using base::join;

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

// The accumulated segments, numbered in first-seen order; a label string is made only when a
// segment is first seen.
class Segments {
 public:
  Segments(std::size_t slots, bool keep_values, bool per_segment_period)
      : slots_(slots), keep_values_(keep_values), per_segment_period_(per_segment_period) {}

  std::optional<uint32_t> find(std::string_view label) const { return index_.find(label); }

  uint32_t add(std::string_view label) {
    uint32_t id = index_.add(label);
    counts_.push_back(0);
    sums_.resize(sums_.size() + slots_, -0.0);
    value_counts_.resize(value_counts_.size() + slots_, 0);
    if (keep_values_) lists_.resize(lists_.size() + slots_);
    if (per_segment_period_) {
      period_.emplace_back();
      in_period_.push_back(0);
    }
    return id;
  }

  void count(uint32_t id) { ++counts_[id]; }

  void add_value(uint32_t id, std::size_t slot, double v) {
    std::size_t at = static_cast<std::size_t>(id) * slots_ + slot;
    sums_[at] += v;
    ++value_counts_[at];
    if (keep_values_) lists_[at].push(v, arena_);
  }

  PeriodGroupTotals& period_totals(uint32_t id) {
    in_period_[id] = 1;
    return period_[id];
  }

  std::size_t size() const { return index_.size(); }
  const std::string& label(uint32_t id) const { return index_.label(id); }
  uint64_t count_of(uint32_t id) const { return counts_[id]; }
  SlotStats stats(uint32_t id, std::size_t slot) const {
    std::size_t at = static_cast<std::size_t>(id) * slots_ + slot;
    return SlotStats{.n = value_counts_[at], .sum = sums_[at], .median = 0, .p50 = 0, .p90 = 0};
  }
  const ValueList& list(uint32_t id, std::size_t slot) const {
    return lists_[static_cast<std::size_t>(id) * slots_ + slot];
  }
  bool in_period(uint32_t id) const { return in_period_[id] != 0; }
  const PeriodGroupTotals& period_of(uint32_t id) const { return period_[id]; }

  std::string take_label(uint32_t id) { return index_.take_label(id); }

 private:
  std::size_t slots_;
  bool keep_values_;
  bool per_segment_period_;
  LabelIndex index_;
  std::vector<uint64_t> counts_;
  std::vector<double> sums_;            // [segment * slots + slot], running from -0.0
  std::vector<uint64_t> value_counts_;  // [segment * slots + slot]
  std::vector<ValueList> lists_;        // [segment * slots + slot], only when values are kept
  ValueArena arena_;
  std::vector<PeriodGroupTotals> period_;  // per segment, when the period key is the label
  std::vector<uint8_t> in_period_;
};

struct PeriodKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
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
    if (!s.group_by.empty()) {
      for (const std::string& name : s.group_by) r_.group_by.push_back(inputs::resolve_column(header, name));
    } else {
      r_.group_by = detect_group_columns(data_path_, header, s.auto_group_k);
    }
    if (r_.group_by.empty()) throw base::Error("no grouping columns selected or detected");
  }

  // Step 3: the metric list and the rank metric.
  void select_metrics(const std::vector<std::string>& header) {
    const AnalysisSettings& s = r_.settings;
    std::vector<std::size_t> indices;
    if (s.count_only) {
      if (s.rank_by && *s.rank_by != "count") {
        throw base::Error(
            "--count-only supports ranking by count only; remove --rank-by or use --rank-by count");
      }
    } else {
      for (DetectedMetric& m : !s.metrics.empty() ? requested_metric_columns(s.metrics, header)
                                                  : detect_metric_columns(data_path_, header, r_.group_by)) {
        indices.push_back(m.index);
        r_.metrics.push_back(std::move(m.name));
      }
      if (s.rank_by) {
        if (std::find(r_.metrics.begin(), r_.metrics.end(), *s.rank_by) == r_.metrics.end()) {
          throw base::Error(base::fmt("rank metric '{}' not found. Available metrics: {}", *s.rank_by,
                                      join(r_.metrics, ", ")));
        }
        r_.rank_metric = *s.rank_by;
      }
    }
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
  void read_records(base::CsvReader& reader) {
    const AnalysisSettings& s = r_.settings;
    const bool keep_values = s.agg == options::MetricAggregation::Median || !s.percentiles.empty();
    segments_.emplace(r_.layout.slots().size(), keep_values, sel_.period_key_is_label);

    SegmentKeyBuilder labels(sel_.group_columns, s.normalize_text_groups);
    std::optional<SegmentKeyBuilder> period_keys;
    if (sel_.date_index && !sel_.period_key_is_label)
      period_keys.emplace(sel_.period_key_columns, s.normalize_text_groups);
    std::unordered_map<std::string, PeriodGroupTotals, PeriodKeyHash, std::equal_to<>> period_map;
    std::string word_scratch;
    const std::vector<WhereFilter>& filters = r_.filters;
    Segments& segs = *segments_;
    WindowTotals windows;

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
      std::optional<uint32_t> found = segs.find(label);
      // With blank exclusion a blank label never gets a segment, so a found label is not blank.
      if (!found && s.exclude_blank_groups && is_blank_segment(label)) continue;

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

      uint32_t id = found ? *found : segs.add(label);
      segs.count(id);

      std::optional<double> primary_value;
      for (std::size_t m = 0; m < sel_.metric_columns.size(); ++m) {
        const MetricColumn& metric = sel_.metric_columns[m];
        std::optional<double> v = inputs::parse_number_cell(trim_cell(field_at(record, metric.index)));
        if (m == 0) primary_value = v;
        if (v) segs.add_value(id, metric.slot, *v);
      }

      if (sel_.date_index) {
        std::optional<base::Date> date = inputs::parse_date_cell(field_at(record, *sel_.date_index));
        if (!date) continue;
        const inputs::PeriodWindows& w = r_.settings.period->windows;
        const bool current = w.current_start <= *date && *date <= w.current_end;
        const bool previous = !current && w.previous_start <= *date && *date <= w.previous_end;
        if (!current && !previous) continue;
        const double value = primary_value.value_or(0.0);
        PeriodGroupTotals* totals;
        if (sel_.period_key_is_label) {
          totals = &segs.period_totals(id);
        } else {
          std::string_view key = period_keys->build(record);
          auto it = period_map.find(key);
          if (it == period_map.end()) it = period_map.emplace(std::string(key), PeriodGroupTotals{}).first;
          totals = &it->second;
        }
        if (current) {
          ++windows.current_records;
          windows.current_primary += value;
          ++totals->current_records;
          totals->current_primary_metric_value += value;
        } else {
          ++windows.previous_records;
          windows.previous_primary += value;
          ++totals->previous_records;
          totals->previous_primary_metric_value += value;
        }
      }
    }

    if (r_.period) {
      PeriodResult& p = *r_.period;
      p.totals = windows;
      if (sel_.period_key_is_label) {
        for (uint32_t id = 0; id < segs.size(); ++id) {
          if (segs.in_period(id)) p.entries.push_back(PeriodEntry{segs.label(id), segs.period_of(id)});
        }
      } else {
        for (auto& [key, totals] : period_map) p.entries.push_back(PeriodEntry{key, totals});
      }
      // The map has no order of its own; byte order of the keys makes every later tie stable.
      std::sort(p.entries.begin(), p.entries.end(),
                [](const PeriodEntry& a, const PeriodEntry& b) { return a.key < b.key; });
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

    auto text_column = [&](std::size_t index) -> const TextColumn& {
      const TextColumn* column = table.text_column(index);
      if (column == nullptr) throw ColumnNotKept(index);
      return *column;
    };
    const GroupColumn& group = sel_.group_columns.front();
    const TextColumn& group_cells = text_column(group.index);
    struct FilterCells {
      const TextColumn* cells;
      std::string_view value;
      std::vector<int8_t> passes;  // by code: -1 not yet known, 0 or 1
    };
    std::vector<FilterCells> filters;
    for (const WhereFilter& f : r_.filters) {
      const TextColumn& cells = text_column(f.column_index);
      filters.push_back(FilterCells{&cells, f.value, std::vector<int8_t>(cells.distinct(), -1)});
    }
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
      for (FilterCells& f : filters) {
        const uint32_t code = f.cells->code(row);
        int8_t& pass = f.passes[code];
        if (pass < 0) pass = trim_cell(f.cells->text(code)) == f.value ? 1 : 0;
        if (pass == 0) return;
      }
      if (scan.kept != nullptr) scan.kept->push_back(row);
      const uint32_t code = group_cells.code(row);
      int64_t& segment = segment_of[code];
      if (segment == kUnseen) {
        record[group.index] = group_cells.text(code);
        std::string_view label = labels.build(record);
        if (std::optional<uint32_t> found = segs.find(label)) {
          segment = *found;
        } else if (s.exclude_blank_groups && is_blank_segment(label)) {
          segment = kExcluded;
        } else {
          segment = segs.add(label);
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
    if (scan.rows != nullptr) {
      for (uint32_t row : *scan.rows) visit(row);
    } else {
      const auto rows = static_cast<uint32_t>(table.rows());
      for (uint32_t row = 0; row < rows; ++row) visit(row);
    }
  }

  // Step 9: totals and segment rows, walking the segments in label order.
  void build_rows() {
    const AnalysisSettings& s = r_.settings;
    Segments& segs = *segments_;

    std::vector<uint32_t> order(segs.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return segs.label(a) < segs.label(b); });

    const std::size_t slots = r_.layout.slots().size();
    const bool keep_values = s.agg == options::MetricAggregation::Median || !s.percentiles.empty();
    std::optional<std::size_t> primary_slot;
    if (r_.primary_metric) primary_slot = r_.layout.slot_of(*r_.primary_metric);

    std::vector<SlotStats> stats(slots);
    SelectScratch scratch;
    std::vector<uint64_t> positions;
    std::vector<double> selected;
    double total_primary = -0.0;

    for (uint32_t id : order) {
      const uint64_t count = segs.count_of(id);
      if (is_blank_segment(segs.label(id))) r_.blank_records += count;
      for (std::size_t slot = 0; slot < slots; ++slot) {
        stats[slot] = segs.stats(id, slot);
        if (keep_values && stats[slot].n > 0) {
          order_statistics(segs.list(id, slot), stats[slot], scratch, positions, selected);
        }
      }
      if (primary_slot) total_primary += slot_aggregate(stats[*primary_slot]);
      if (count < s.min_records) continue;
      SegmentRow row;
      row.label = segs.take_label(id);
      row.count = count;
      fill_segment_values(r_.layout, s.agg, stats, row.values);
      r_.rows.push_back(std::move(row));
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

  // The median and the percentiles of one value list. The formulas run twice: first to learn
  // which positions of the sorted list they read, then on the values selected at those positions.
  static void order_statistics(const ValueList& list, SlotStats& st, SelectScratch& scratch,
                               std::vector<uint64_t>& positions, std::vector<double>& selected) {
    const std::size_t n = list.size();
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
    selected.resize(positions.size());
    list.select(positions, selected, scratch);
    auto at = [&](std::size_t k) {
      auto it = std::lower_bound(positions.begin(), positions.end(), k);
      return selected[static_cast<std::size_t>(it - positions.begin())];
    };
    st.median = median_at(n, at);
    st.p50 = percentile_at(n, 0.5, at);
    st.p90 = percentile_at(n, 0.9, at);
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
