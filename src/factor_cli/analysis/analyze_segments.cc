#include "factor_cli/analysis/analyze_segments.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <limits>
#include <optional>
#include <string_view>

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
#include "factor_cli/analysis/record_pass.h"
#include "factor_cli/analysis/segment_store.h"
#include "factor_cli/analysis/value_lists.h"
#include "factor_cli/inputs/columns.h"
#include "factor_cli/inputs/csv_frame.h"
#include "factor_cli/inputs/periods.h"
#include "factor_cli/inputs/rereadable_input.h"

namespace tallowmere::analysis {

namespace {

using namespace pass;  // the pass's own types, which this file drives

using Lanes = std::vector<std::unique_ptr<SegmentLane>>;

// Where the rank metric's value lies among a row's values (r.layout), without a rank metric none.
std::optional<std::size_t> rank_key_index_of(const AnalysisResult& r) {
  if (!r.rank_metric) return std::nullopt;
  return r.layout.key_index(*r.rank_metric);
}

// A segment's key in the ranking (ranking.h): its record count, or its row's value under the rank
// metric's key (`rank_key_index`, rank_key_index_of), 0 without one.
inline double rank_key(const AnalysisResult& r, const Segments& segs, uint32_t id,
                       std::optional<std::size_t> rank_key_index) {
  if (!r.rank_metric) return static_cast<double>(segs.count_of(id));
  if (!rank_key_index) return 0.0;
  auto stats_of = [&](std::size_t slot) { return segs.stats(id, slot); };
  return segment_value(r.layout, r.settings.agg, stats_of, *rank_key_index).value_or(0.0);
}

// The leading segments: the kCount kept segments (of at least --min-records records) that rank
// first, and the run's aggregate of the primary metric over all their records, for an aggregate
// that is not their sum. It is taken right after the lanes' medians, while the lanes still hold
// the values that a median of medians needs, and before the segments are ordered by label: the
// leaders' ties in rank key are therefore broken by their labels themselves, which gives the
// order that the label places give later.
class LeadingSegments {
 public:
  static constexpr std::size_t kCount = 5;

  // A kept segment among those that rank first, with its rank key.
  struct Leader {
    double key;
    SegmentRef ref;
  };

  LeadingSegments(const Lanes& lanes, const AnalysisResult& r)
      : lanes_(lanes), r_(r), rank_key_index_(rank_key_index_of(r)) {}

  // The kept segments of a lane that rank first, at most kCount, in rank order: the leading
  // segments of all lanes are among them. Reads that lane only, so lanes may call it side by side.
  std::vector<Leader> of_lane(uint32_t lane) const {
    const Segments& segs = lanes_[lane]->segments();
    const auto rank_before = [&](const Leader& a, const Leader& b) { return before(a, b); };
    std::vector<Leader> top;
    for (uint32_t id = 0; id < segs.size(); ++id) {
      if (segs.count_of(id) < r_.settings.min_records) continue;
      const Leader c{rank_key(r_, segs, id, rank_key_index_), SegmentRef{lane, id}};
      if (top.size() == kCount && !before(c, top.back())) continue;
      top.insert(std::upper_bound(top.begin(), top.end(), c, rank_before), c);
      if (top.size() > kCount) top.pop_back();
    }
    return top;
  }

  // The aggregate of the metric in `slot` over every record of the leading segments of all lanes,
  // from each lane's of_lane; none without a value.
  std::optional<double> aggregate(const std::vector<std::vector<Leader>>& by_lane, std::size_t slot) const {
    std::vector<Leader> all;
    for (const auto& lane : by_lane) all.insert(all.end(), lane.begin(), lane.end());
    std::sort(all.begin(), all.end(), [&](const Leader& a, const Leader& b) { return before(a, b); });
    std::vector<SegmentRef> refs;
    for (std::size_t i = 0; i < all.size() && i < kCount; ++i) refs.push_back(all[i].ref);
    return aggregate_over(refs, slot);
  }

 private:
  // The rank order (ranking.h) told by the labels themselves, without their places.
  bool before(const Leader& a, const Leader& b) const {
    if (ranks_before(a.key, b.key)) return true;
    if (ranks_before(b.key, a.key)) return false;
    return segments(a.ref).label(a.ref.id) < segments(b.ref).label(b.ref.id);
  }

  // The aggregate over every record of the segments, given in rank order. One taken from sums
  // and counts (a mean) adds their sums up in rank order (as a sum run's top-5 total adds them)
  // and counts their values; a median is the median of all their values, taken segment by
  // segment in rank order, each in record order.
  std::optional<double> aggregate_over(std::span<const SegmentRef> refs, std::size_t slot) const {
    const options::MetricAggregation agg = r_.settings.agg;
    SlotStats all;
    if (!aggregate_rule(agg).takes_median) {
      for (const SegmentRef& ref : refs) {
        const SlotStats st = segments(ref).stats(ref.id, slot);
        all.sum += aggregate_of(st, options::MetricAggregation::Sum);
        all.n += st.n;
      }
      return aggregate_or_none(all, agg);
    }
    // Each segment's values in a list of its own (one pass over a lane's log for all of its
    // segments), then all of them in rank order: the same order whatever lanes they came from.
    ValueArena arena;
    std::array<ValueList, kCount> lists;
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
    return aggregate_or_none(all, agg);
  }

  const Segments& segments(const SegmentRef& ref) const { return lanes_[ref.lane]->segments(); }

  const Lanes& lanes_;
  const AnalysisResult& r_;
  const std::optional<std::size_t> rank_key_index_;
};

// One analysis. select() chooses the columns from the header; the pass (read_records or
// read_table) adds every record to the lanes' segments and to the figures that belong to no
// segment; four phases then follow, each with its own way to refer to a segment:
//   finish_lanes    each lane's medians and percentiles, and the leading segments' aggregate
//                   (LeadingSegments::Leader: a SegmentRef with its rank key);
//   order_by_label  every segment's place in the label order of all of them (LabelEntry while the
//                   lanes are sorted and merged, then label_place_);
//   finish_period   the period entries in label order (label_order_: SegmentRefs by place);
//   build_rows      the totals and the rows in rank order (a place's row, kNoRow if left out).
// What each member holds, and from when to when, is written beside it below.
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

  // Step 2: grouping columns, given or detected (never the period's date column).
  void select_group_columns(const std::vector<std::string>& header) {
    const AnalysisSettings& s = r_.settings;
    const std::optional<std::string> date = s.period ? std::optional(s.period->date_column) : std::nullopt;
    r_.group_by =
        analysis_group_columns(s.group_by, data_path_, header, s.auto_group_k, s.group_column, date);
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

  // Step 4: the date column of a period comparison, exact match first, then ASCII case ignored.
  void select_date_column(const std::vector<std::string>& header) {
    const AnalysisSettings& s = r_.settings;
    if (!s.period) return;
    const std::string& name = s.period->date_column;
    auto it = std::find(header.begin(), header.end(), name);
    if (it == header.end()) {
      it = std::find_if(header.begin(), header.end(),
                        [&](const std::string& h) { return base::equals_ignore_ascii_case(h, name); });
    }
    if (it == header.end()) throw inputs::column_not_found(header, name, "date column");
    sel_.date_index = static_cast<std::size_t>(it - header.begin());
    sel_.date_name = *it;
  }

  // Steps 2 and 4: group column indices, text-label positions, period key columns.
  void finish_selection(const std::vector<std::string>& header) {
    const bool detected = r_.settings.group_by.empty() || r_.settings.group_by_detected;
    for (const std::string& name : r_.group_by) {
      GroupColumn column{.index = group_column_index(name, header),
                         .name = name,
                         .text_label = inputs::is_text_label_column(name),
                         .missing_is_blank = detected};
      if (column.text_label) sel_.text_label_columns.push_back(column);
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

  // Step 5: the record loop, over chunks of the file read on several threads (base/csv_chunks.h):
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
    // The lanes' work after the pass grows with their segments and, where values are kept for
    // medians and percentiles, with the values.
    const bool values_kept = keeping.wanted.count() > 0 || keeping.period_medians;
    if (segments + (values_kept ? r_.records : 0) >= s.threaded_lanes_from) lane_threads_ = threads_;

    adder.require_dates();
    finish_segments();
    if (r_.period) {
      adder.aggregate_period_figures();
      finish_period(adder, *r_.period);
    }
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
      return base::label_compare_after_key(lanes_[a.lane]->segments().label(a.id),
                                           lanes_[b.lane]->segments().label(b.id)) < 0;
    };
  }

  // After the record loop: the lanes finished, then every segment's place in label order.
  void finish_segments() {
    finish_lanes();
    order_by_label();
  }

  // The lanes' medians and percentiles (and period figures), the lanes side by side, and the
  // leading segments' aggregate. Finishing the lanes frees their label lookups and (once the
  // leading segments' median has read them) value logs before the segments are ordered, which
  // needs memory of its own.
  void finish_lanes() {
    const AnalysisSettings& s = r_.settings;
    std::optional<std::size_t> primary_slot;
    if (r_.primary_metric) primary_slot = r_.layout.slot_of(*r_.primary_metric);
    const bool leaders_wanted = primary_slot && !aggregate_rule(s.agg).is_sum;
    const LeadingSegments leading(lanes_, r_);
    std::vector<std::vector<LeadingSegments::Leader>> leaders(lanes_.size());
    base::for_each_chunk(lanes_.size(), 1, lane_threads_, [&](std::size_t lane, std::size_t) {
      lanes_[lane]->segments().finish_pass(s.agg);
      if (leaders_wanted) leaders[lane] = leading.of_lane(static_cast<uint32_t>(lane));
    });
    if (!leaders_wanted) return;
    r_.top5_primary_aggregate = leading.aggregate(leaders, *primary_slot);
    if (aggregate_rule(s.agg).takes_median) {
      for (auto& lane : lanes_) lane->segments().drop_values();
    }
  }

  // Each lane's segments in label order, the lanes side by side; then every segment's place in
  // the label order of all of them (label_place_, and label_order_ where the period entries need
  // it), from a merge of the lanes' orders: a label is in one lane only.
  void order_by_label() {
    std::vector<base::GrowingArray<LabelEntry>> runs(lanes_.size());
    base::for_each_chunk(lanes_.size(), 1, lane_threads_, [&](std::size_t lane, std::size_t) {
      const Segments& segs = lanes_[lane]->segments();
      runs[lane].resize_for_overwrite(segs.size());
      for (uint32_t id = 0; id < segs.size(); ++id)
        runs[lane][id] = LabelEntry{base::label_key(segs.label(id)), id, static_cast<uint32_t>(lane)};
      // A lane's labels are distinct: the numbers only order equal keys before their labels do.
      base::sort_by_label(
          std::span<LabelEntry>(runs[lane].data(), runs[lane].size()),
          [&](const LabelEntry& e) { return segs.label(e.id); },
          [](const LabelEntry& a, const LabelEntry& b) { return a.id < b.id; });
    });
    std::vector<std::span<const LabelEntry>> spans(runs.begin(), runs.end());
    label_place_.resize(lanes_.size());
    std::size_t segments = 0;
    for (std::size_t lane = 0; lane < lanes_.size(); ++lane) {
      label_place_[lane].resize_for_overwrite(runs[lane].size());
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
        r_.settings.parallel_merge_from,
        // Labels of equal keys are compared whole, read from all over memory: fetched ahead.
        [&](const LabelEntry& e) { __builtin_prefetch(lanes_[e.lane]->segments().label(e.id).data()); });
  }

  // The period entries, in byte order of their keys: the map has no order of its own, and this
  // one makes every later tie stable. Only the segments the analysis keeps (of at least
  // --min-records records) have entries, so that the period lists never name a segment the rows
  // left out: a key that is not the label is kept when a segment kept has it. The window totals
  // stay those of every record, as the record count does.
  void finish_period(const ChunkAdder& adder, PeriodResult& p) {
    p.totals = adder.windows();
    p.dates = adder.dates_seen();
    if (!sel_.period_key_is_label) {
      p.entries = adder.period_entries();
      if (notes_period_keys(sel_, r_.settings)) keep_entries_of_kept_segments(p.entries);
      return;
    }
    for (const SegmentRef& ref : label_order_) {
      const Segments& segs = segment(ref);
      if (segs.in_period(ref.id) && segs.count_of(ref.id) >= r_.settings.min_records)
        p.entries.push_back(PeriodEntry{std::string(segs.label(ref.id)), segs.period_of(ref.id)});
    }
    label_order_ = base::LargeVector<SegmentRef>();
  }

  // Leaves out the entries (in byte order of their keys) whose key no segment kept has.
  void keep_entries_of_kept_segments(std::vector<PeriodEntry>& entries) const {
    std::vector<std::string_view> kept;
    for (const auto& lane : lanes_) {
      const Segments& segs = lane->segments();
      for (uint32_t id = 0; id < segs.size(); ++id) {
        if (segs.count_of(id) < r_.settings.min_records) continue;
        if (const std::optional<std::string_view> key = lane->period_keys().key_of(id)) kept.push_back(*key);
      }
    }
    std::sort(kept.begin(), kept.end());
    std::erase_if(entries,
                  [&](const PeriodEntry& e) { return !std::binary_search(kept.begin(), kept.end(), e.key); });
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

  // Step 6: totals and segment rows, on every core; the lanes are freed side by side once the
  // rows hold what they need.
  void build_rows() {
    const std::size_t rows = rank_places_of_lanes();
    fill_rows(rows);
  }

  // The totals, and the rank order: each lane, on a thread of its own, adds up its blank records
  // and its values of each metric (the other records have none), and puts each segment's
  // aggregate of the primary metric (the total adds them in label order) and its rank key at its
  // place in label order; the places are ranked (rank_places: ties keep the label order), and each
  // lane's places turned into its segments' rows in label_place_. Returns the number of rows.
  std::size_t rank_places_of_lanes() {
    const AnalysisSettings& s = r_.settings;
    std::optional<std::size_t> primary_slot;
    if (r_.primary_metric) primary_slot = r_.layout.slot_of(*r_.primary_metric);
    const std::optional<std::size_t> rank_key_index = rank_key_index_of(r_);
    std::size_t segments = 0;
    for (const auto& places : label_place_) segments += places.size();

    // Every place is set below, on the lanes' threads.
    base::GrowingArray<double> primary_by_place;
    primary_by_place.resize_for_overwrite(primary_slot ? segments : 0);
    base::GrowingArray<double> key_by_place;
    key_by_place.resize_for_overwrite(segments);
    base::GrowingArray<uint8_t> left_out;
    left_out.resize_for_overwrite(s.min_records > 1 ? segments : 0);
    std::vector<uint64_t> blank(lanes_.size(), 0);
    const std::size_t slots = r_.layout.slots().size();
    std::vector<std::vector<uint64_t>> values(lanes_.size());  // by lane and slot
    base::for_each_chunk(lanes_.size(), 1, lane_threads_, [&](std::size_t lane, std::size_t) {
      const Segments& segs = lanes_[lane]->segments();
      std::vector<uint64_t> lane_values(slots, 0);  // apart from the other lanes' until the end
      for (uint32_t id = 0; id < segs.size(); ++id) {
        const uint64_t count = segs.count_of(id);
        const uint32_t place = label_place_[lane][id];
        if (segs.blank(id)) blank[lane] += count;
        for (std::size_t slot = 0; slot < slots; ++slot) lane_values[slot] += segs.values_of(id, slot);
        if (primary_slot) primary_by_place[place] = aggregate_of(segs.stats(id, *primary_slot), s.agg);
        key_by_place[place] = rank_key(r_, segs, id, rank_key_index);
        if (!left_out.empty()) left_out[place] = count < s.min_records ? 1 : 0;
      }
      values[lane] = std::move(lane_values);
    });
    for (uint64_t b : blank) r_.blank_records += b;
    r_.records_without_value.assign(slots, r_.records);
    for (const std::vector<uint64_t>& lane_values : values) {
      for (std::size_t slot = 0; slot < slots; ++slot) r_.records_without_value[slot] -= lane_values[slot];
    }
    double total_primary = -0.0;
    for (double v : primary_by_place) total_primary += v;
    // Without any segment nothing was added: the total is 0, not negative zero.
    r_.total_primary = segments == 0 ? 0.0 : total_primary;
    primary_by_place = base::GrowingArray<double>();

    base::GrowingArray<uint32_t> row_by_place;
    row_by_place.resize_for_overwrite(segments);
    const std::size_t rows =
        rank_places({key_by_place.data(), segments}, {left_out.data(), left_out.size()},
                    {row_by_place.data(), segments}, threads_, s.rank_buckets_up_to, s.parallel_merge_from);
    key_by_place = base::GrowingArray<double>();
    left_out = base::GrowingArray<uint8_t>();
    r_.segments_left_out = segments - rows;
    base::for_each_chunk(lanes_.size(), 1, lane_threads_, [&](std::size_t lane, std::size_t) {
      for (uint32_t& at : label_place_[lane]) at = row_by_place[at];
    });
    return rows;
  }

  // Each lane, on a thread of its own, sets its segments' rows (label_place_ holds their rows),
  // gives the rows its labels' storage, and is freed.
  void fill_rows(std::size_t rows) {
    const AnalysisSettings& s = r_.settings;
    r_.rows = SegmentRows(r_.layout.keys().size());
    r_.rows.resize(rows);
    std::vector<std::vector<std::unique_ptr<char[]>>> storage(lanes_.size());
    base::for_each_chunk(lanes_.size(), 1, lane_threads_, [&](std::size_t lane, std::size_t) {
      Segments& segs = lanes_[lane]->segments();
      for (uint32_t id = 0; id < segs.size(); ++id) {
        const uint32_t at = label_place_[lane][id];
        if (at == kNoRow) continue;
        SegmentRows::RowOut out = r_.rows.set(at, segs.label(id), segs.count_of(id), segs.blank(id));
        for_each_segment_value(
            r_.layout, s.agg, [&](std::size_t slot) { return segs.stats(id, slot); },
            [&](std::size_t key, double value) { out.set(key, value); });
      }
      storage[lane] = segs.release_labels();
      label_place_[lane] = base::GrowingArray<uint32_t>();
      lanes_[lane].reset();
    });
    for (auto& lane : storage) r_.rows.keep(std::move(lane));
    label_place_.clear();
    lanes_.clear();
  }

  const Segments& segment(const SegmentRef& ref) const { return lanes_[ref.lane]->segments(); }

  // What the analysis gives: the settings, then each step's figures as it makes them.
  AnalysisResult r_;
  std::string data_path_;         // the file the records are read from: the input, or its copy
  std::size_t threads_ = 1;       // of the record pass and the order statistics
  std::size_t lane_threads_ = 1;  // of the lanes' work after the pass
  Selection sel_;
  // The segments, split among the lanes by label (a label is in one lane only), each lane apart
  // as threads write to them. From the pass until fill_rows, which frees each lane once its rows
  // are set.
  Lanes lanes_;
  // From order_by_label: label_place_[lane][id] is the place of the lane's segment `id` in the
  // label order of all segments (the places of all lanes are 0 .. segments - 1, each once).
  // rank_places_of_lanes turns each place into the segment's row in rank order (kNoRow for a
  // segment left out), and fill_rows frees them.
  std::vector<base::GrowingArray<uint32_t>> label_place_;
  // The segments by place in label order, only where the period entries are keyed by the label;
  // from order_by_label until finish_period, which frees it.
  base::LargeVector<SegmentRef> label_order_;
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
