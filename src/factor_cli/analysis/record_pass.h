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
// The loops over a chunk's records or a table's rows live in record_pass.cc with the steps they
// take for each record, which the compiler inlines there; what they call of the segments for each
// record is inline in segment_store.h.
//
// Threads: a `ChunkTally` is written only by the `ChunkReader` that reads its chunk, and read, not
// written, by the adder and the lanes while no reader writes it (the chunk reader's slot rule); a
// `ChunkReader` belongs to one worker; the `ChunkAdder` to the calling thread; a `SegmentLane` (and
// its segments and their period keys) to one thread at a time, the lane's. The adder and the
// lanes share nothing but the tallies they read. `TablePass` runs on one thread.
//
// Failures: a record that cannot be read, a failed read of the input and a failed allocation on
// any thread end the pass over a file with the errors of base/csv_chunks.h (`CsvError`,
// `SystemError`, `OutOfMemory` naming the input), at their place in file order; the segments then
// hold part of the records and may only be destroyed. `TablePass` throws `ColumnNotKept`
// (loaded_table.h) before it adds a row when the table lacks a column the analysis reads, and
// std::bad_alloc when an allocation fails. Past the limits of the label dictionary (2^32 - 1
// segments or keys in a lane) the process ends as a broken invariant (base/label_index.h).
#pragma once

#include <array>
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
  std::vector<GroupColumn> text_label_columns;  // the name/title group columns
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
struct alignas(128) ChunkTally {
  base::LabelIndex labels;
  std::vector<uint64_t> label_hashes;  // by label number
  std::vector<uint32_t> codes;         // by record
  std::vector<double> values;          // [record * metrics + m]; 0 where the cell did not parse
  std::vector<uint8_t> parsed;         // [record * metrics + m]: 1 where the cell read as a number
  std::vector<Window> windows;         // by record, with a period comparison
  base::LabelIndex keys;               // the period keys, when they are not the labels
  std::vector<uint64_t> key_hashes;    // by key number
  std::vector<uint32_t> key_codes;     // by record in a window
  // By label number, where the period keys of segments left out by --min-records leave the period
  // lists (`SegmentPeriodKeys`): the period key of the label's records in a window, kNoKey for a
  // label without one. A label gives one key (the key's cells are some of the label's).
  static constexpr uint32_t kNoKey = UINT32_MAX;
  std::vector<uint32_t> label_keys;
  WordCountMap words;
  uint64_t read = 0;          // records of the chunk
  uint64_t filtered_out = 0;  // of them, those the filters left out
  // Whether the date column reads: of every record, the filtered ones too.
  std::optional<inputs::DateColumnCheck> dates;
  inputs::DateSpan date_span;  // of the records counted
  // The counted records by lane (see lane_of): lane l's are places lane_starts[l] ..
  // lane_starts[l + 1] of the lane-ordered copies below, in record order. Each lane reads its
  // records from one stretch of memory that no other lane reads: the copies are made on the
  // thread that read the chunk, while the records are in its cache. With one lane the records
  // are in lane order already and no copy is made (see `in_lanes`).
  std::vector<uint32_t> label_lanes;  // by label number
  std::vector<uint32_t> lane_starts;
  std::vector<uint32_t> lane_fill;   // scratch of group_by_lane
  std::vector<uint32_t> lane_codes;  // as `codes`, in lane order
  std::vector<double> lane_values;   // as `values`
  std::vector<uint8_t> lane_parsed;  // as `parsed`
  std::vector<Window> lane_windows;  // as `windows`

  // The counted records in lane order: the copies, or the records themselves with one lane.
  struct InLanes {
    std::span<const uint32_t> codes;
    std::span<const double> values;
    std::span<const uint8_t> parsed;
    std::span<const Window> windows;
  };
  InLanes in_lanes() const;

  void group_by_lane(std::size_t lanes, std::size_t metrics);

  void clear();
};

// Remembers, for the records of one chunk, the label number that a record's grouping cells gave
// (or that its label is left out as blank), keyed by the cells' own text: with several grouping
// columns and few distinct labels a record then neither trims its cells nor builds and hashes its
// label, which costs more than the rest of its reading (a label is a function of the cells, and
// two sets of cells may give one label: each finds the label number in the chunk's labels the
// first time). It takes at most kMostLabels sets of cells a chunk, each of at most kMostBytes;
// a chunk with more reads the rest of its records without it.
//
// A cell of at most eight bytes (most grouping cells: "North", "Online") is read as one word
// (base/words.h): its word and its size stand for its text, so it is hashed and compared without
// a loop over its bytes. A longer cell stands for itself by its hash, and its bytes are compared
// once the hash and the size agree.
class LabelMemo {
 public:
  static constexpr uint32_t kLeftOut = UINT32_MAX;
  static constexpr std::size_t kMostLabels = 128;
  static constexpr std::size_t kMostBytes = 1024;

  explicit LabelMemo(const std::vector<GroupColumn>& columns);

  void clear();
  bool full() const { return filled_ == kMostLabels; }
  // The key of a record's cells; reads them for `find` and `add`, which take the same record.
  uint64_t key(Record record);
  // The label number (or kLeftOut) remembered for the record's cells, if any.
  std::optional<uint32_t> find(uint64_t key, Record record) const;
  // Remembers the label number of the record's cells, unless the memo is full or they are long.
  void add(uint64_t key, Record record, uint32_t code);

 private:
  static constexpr std::size_t kSlots = 2 * kMostLabels;
  static constexpr std::size_t kWordBytes = 8;
  struct Slot {
    uint64_t key = 0;
    uint32_t code = 0;
    uint32_t entry = 0;  // 0: empty; else 1 + the entry's number
  };
  // A remembered cell: its word (or hash) and size; a long one's text is in text_ from `start`.
  struct Cell {
    uint64_t word;
    uint32_t start;
    uint32_t size;
  };
  bool same_cells(uint32_t entry, Record record) const;

  std::vector<std::size_t> columns_;  // header positions
  std::array<Slot, kSlots> slots_{};
  std::size_t filled_ = 0;
  std::vector<uint64_t> words_;  // the cells' words (or hashes) of the record `key` read last
  std::vector<Cell> cells_;      // by entry and column
  std::string text_;
};

// Reads a chunk's records into its tally, on one thread: the filters, the label, the blank
// exclusion, the words, the metric cells, the date's window and the period key of the record
// loop (step 5 of analyze_segments.h). One per thread, for its builders' storage.
class alignas(128) ChunkReader {
 public:
  ChunkReader(const Selection& sel, const AnalysisSettings& settings, const std::vector<WhereFilter>& filters,
              std::size_t lanes);

  // Reads the piece's records into `t`, cleared first.
  void read(base::CsvPieceReader& records, ChunkTally& t);

 private:
  bool passes_filters(Record record) const;
  // The chunk's number of the record's label, added when new; none when the label is left out
  // as blank.
  std::optional<uint32_t> label_code(Record record, ChunkTally& t);
  void count_words(Record record, WordCountMap& words);
  // The window of a counted record, whose date also widens the span of the records' dates.
  Window window_of(Record record, inputs::DateSpan& span) const;

  const Selection& sel_;
  const AnalysisSettings& settings_;
  const std::vector<WhereFilter>& filters_;
  std::size_t lanes_;
  SegmentKeyBuilder labels_;
  LabelMemo memo_;
  bool use_memo_;  // with more than one grouping column, or normalised labels
  std::optional<SegmentKeyBuilder> period_keys_;
  bool label_keys_;  // whether the tally notes each label's period key (ChunkTally::label_keys)
  std::string word_scratch_;
};

// With this many segments, the work after the pass allocates hundreds of megabytes.
constexpr std::size_t kManySegments = std::size_t{1} << 20;

// Hands the memory that malloc holds free back to the system: after a pass with many segments, the
// chunks' freed storage lies in malloc's arenas among the lanes' labels, where malloc keeps it, and
// would add to the peak of what follows (a few tens of milliseconds, with glibc only).
void return_freed_memory();

// Adds the chunks' tallies, in file order, to what belongs to no segment: the record count, the
// word counts, the window totals and, when the period key is not the label, the period map;
// period keys are numbered in first-seen order.
class ChunkAdder {
 public:
  ChunkAdder(const Selection& sel, AnalysisResult& r);

  void add(const ChunkTally& t);

  // After the pass: the run's aggregate in place of the running sums of the window totals and of
  // the period map.
  void aggregate_period_figures();

  const PeriodGroupTotals& windows() const { return windows_; }
  const inputs::DateSpan& dates_seen() const { return dates_seen_; }
  std::vector<PeriodEntry> period_entries() const { return period_map_.entries(); }
  // After the pass: refuses a date column none of whose cells read (inputs::DateColumnCheck).
  void require_dates() const;

 private:
  void add_windows(const ChunkTally& t);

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

// Whether the pass notes the period key of each segment: only where the key is not the label and
// --min-records may leave segments out, whose keys then leave the period lists unless a segment
// kept has them too.
bool notes_period_keys(const Selection& sel, const AnalysisSettings& settings);

// The period key of each segment of a lane (that of its records in a window), where the pass notes
// them (notes_period_keys); each key held once.
class SegmentPeriodKeys {
 public:
  void note(uint32_t segment, std::string_view key, uint64_t hash) {
    if (segment >= key_of_.size()) key_of_.resize(segment + 1, ChunkTally::kNoKey);
    if (key_of_[segment] == ChunkTally::kNoKey) key_of_[segment] = keys_.find_or_add(key, hash).first;
  }
  // The segment's key; none for a segment without a record in a window.
  std::optional<std::string_view> key_of(uint32_t segment) const {
    if (segment >= key_of_.size() || key_of_[segment] == ChunkTally::kNoKey) return std::nullopt;
    return keys_.label(key_of_[segment]);
  }

 private:
  base::LabelIndex keys_;
  std::vector<uint32_t> key_of_;  // by segment number: a number of keys_, or kNoKey
};

// The segments of one lane, and the merge of the chunks' records into them: every segment sees
// its values in record order and the lane numbers its segments in first-seen order.
class alignas(128) SegmentLane {
 public:
  SegmentLane(std::size_t slots, const Keeping& keeping) : segs_(slots, keeping) {}

  // Adds the records of the lane's segments among the chunk's, in record order.
  void add(const ChunkTally& t, std::size_t lane, const Selection& sel);

  Segments& segments() { return segs_; }
  const Segments& segments() const { return segs_; }
  const SegmentPeriodKeys& period_keys() const { return period_keys_; }

 private:
  Segments segs_;
  std::vector<uint32_t> ids_;  // the lane's segment numbers of the chunk's labels (of this lane)
  SegmentPeriodKeys period_keys_;
};

// The record loop over a loaded table, grouped by one column. Labels, filter outcomes and blank
// tests are worked out once per distinct cell text of a column and the segments see the same
// calls in the same record order as in the loop over the file, so the result is the same.
class TablePass {
 public:
  TablePass(const Selection& sel, const AnalysisSettings& settings, const LoadedTable& table,
            std::span<const WhereFilter> filters, Segments& segs);

  // Visits the scan's rows in order and returns the number of records counted. With many
  // segments, a record's segment number and then its tallies start loading a few records ahead,
  // so that the cache misses of neighbouring records overlap.
  uint64_t run(const TableScan& scan);

  uint64_t read() const { return read_; }
  uint64_t filtered_out() const { return filtered_out_; }

 private:
  static constexpr int64_t kUnseen = -1;
  static constexpr int64_t kExcluded = -2;

  void visit(uint32_t row, TableRows* kept);
  // The segment of a grouping cell's text, added when first seen.
  int64_t segment_of_cell(uint32_t code);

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
