/*
 * Tallies records into segments and period totals. ChunkReader::read turns one CSV piece into a
 * ChunkTally: it applies the where filters, gives each kept record a chunk-local label code
 * (through a LabelMemo when labels span several columns or are normalised), stores its metric
 * cells with parsed flags and its date window and period key, then regroups the records by lane.
 * ChunkAdder folds a tally's counts, words, dates and window and period totals into the
 * AnalysisResult, and each SegmentLane adds one lane's records to its segments. TablePass does the
 * counting over a loaded table's columns, building a label once per distinct group cell.
 * ChunkAdder::aggregate_period_figures runs after the last add, since it drops the collected
 * values.
 */
#include "factor_cli/analysis/record_pass.h"

#include <cstring>

#include "base/words.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tallowmere::analysis::pass {

namespace {

// A record's primary value: its first metric's cell, or nothing when that did not read (or there
// is no metric).
const double* primary_value(std::span<const double> values, std::span<const uint8_t> parsed,
                            std::size_t record, std::size_t metrics) {
  // values and parsed are record-major with `metrics` cells per record, so record r's first metric
  // sits at r * metrics; with no metric the check stops before parsed is indexed.
  return metrics > 0 && parsed[record * metrics] ? &values[record * metrics] : nullptr;
}

// With many segments (or period keys) their table and tallies are far larger than the cache: a
// label's slot, and a record's tallies, start loading this many places ahead.
constexpr std::size_t kAhead = 16;
// Prefetching is used only once the table plus the chunk's entries exceed this many; below that,
// add_windows and SegmentLane::add skip it.
constexpr std::size_t kPrefetchFrom = 8192;

}  // namespace

// A stable counting sort of the records by their label's lane: afterwards lane k's records lie at
// [lane_starts[k], lane_starts[k + 1]) of the lane_* copies, in read order within the lane.
void ChunkTally::group_by_lane(std::size_t lanes, std::size_t metrics) {
  label_lanes.resize(label_hashes.size());
  for (std::size_t i = 0; i < label_hashes.size(); ++i)
    label_lanes[i] = static_cast<uint32_t>(lane_of(label_hashes[i], lanes));
  lane_starts.assign(lanes + 1, 0);
  // One lane needs no reordering: the lane_* copies are left as they are and in_lanes hands out
  // the original vectors.
  if (lanes == 1) {
    lane_starts[1] = static_cast<uint32_t>(codes.size());
    return;
  }
  // Counts go one place up and are then summed in turn. Example: two lanes, records in lanes 1, 0,
  // 1 give counts [0, 1, 2] and starts [0, 1, 3].
  for (uint32_t code : codes) ++lane_starts[label_lanes[code] + 1];
  for (std::size_t lane = 0; lane < lanes; ++lane) lane_starts[lane + 1] += lane_starts[lane];
  // lane_fill holds each lane's next free place, starting at the lane's first.
  lane_fill.assign(lane_starts.begin(), lane_starts.end() - 1);
  lane_codes.resize(codes.size());
  lane_values.resize(values.size());
  lane_parsed.resize(parsed.size());
  lane_windows.resize(windows.size());
  // Through plain pointers: a store of a byte may alias any member, and the compiler would load
  // every vector's data pointer again after each one.
  const uint32_t* const from_codes = codes.data();
  const double* const from_values = values.data();
  const uint8_t* const from_parsed = parsed.data();
  const Window* const from_windows = windows.empty() ? nullptr : windows.data();
  const uint32_t* const lane_of_label = label_lanes.data();
  uint32_t* const fill = lane_fill.data();
  uint32_t* const to_codes = lane_codes.data();
  double* const to_values = lane_values.data();
  uint8_t* const to_parsed = lane_parsed.data();
  Window* const to_windows = lane_windows.data();
  const std::size_t n = codes.size();
  for (std::size_t r = 0; r < n; ++r) {
    const uint32_t code = from_codes[r];
    // The post-increment gives the record the next place of its lane, so every place from 0 to n -
    // 1 is written once.
    const uint32_t k = fill[lane_of_label[code]]++;
    to_codes[k] = code;
    for (std::size_t m = 0; m < metrics; ++m) {
      to_values[k * metrics + m] = from_values[r * metrics + m];
      to_parsed[k * metrics + m] = from_parsed[r * metrics + m];
    }
    // Without a date column windows is empty and nothing is copied.
    if (from_windows != nullptr) to_windows[k] = from_windows[r];
  }
}

ChunkTally::InLanes ChunkTally::in_lanes() const {
  // lanes + 1 entries: a size of 2 means the single-lane case, where group_by_lane made no copies.
  if (lane_starts.size() == 2) return {codes, values, parsed, windows};
  return {lane_codes, lane_values, lane_parsed, lane_windows};
}

// Readies the tally for the next chunk. label_lanes, lane_starts and the lane copies are not
// cleared, because group_by_lane overwrites them at the end of each read.
void ChunkTally::clear() {
  labels.clear();
  label_hashes.clear();
  codes.clear();
  values.clear();
  parsed.clear();
  windows.clear();
  keys.clear();
  key_hashes.clear();
  key_codes.clear();
  label_keys.clear();
  words.clear();
  read = 0;
  filtered_out = 0;
  dates.reset();
  date_span.clear();
}

LabelMemo::LabelMemo(const std::vector<GroupColumn>& columns) : words_(columns.size()) {
  for (const GroupColumn& c : columns) columns_.push_back(c.index);
}

void LabelMemo::clear() {
  // An untouched memo skips refilling the whole slot array.
  if (filled_ == 0) return;
  // A slot whose entry is 0 is empty; stored entries are an index into cells_ plus one.
  slots_.fill(Slot{});
  filled_ = 0;
  cells_.clear();
  text_.clear();
}

// The words are zero above a short cell's bytes, so a cell and that cell with NUL bytes after it
// share a word: the size, mixed into the key and compared, tells them apart.
inline uint64_t LabelMemo::key(Record record) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  uint64_t key = 0;
  // Each column's word is its bytes for a cell of up to kWordBytes bytes, otherwise a hash of it.
  // words_ keeps the words for same_cells and add, so key must run on a record before find or add
  // on it.
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    const std::string_view text = base::field_or_empty(record, columns_[c]);
    const uint64_t word =
        text.size() <= kWordBytes ? base::load_short(text.data(), text.size()) : base::LabelIndex::hash(text);
    words_[c] = word;
    key = (key ^ word ^ text.size()) * kMul;
    key ^= key >> 31;
  }
  return key ^ (key >> 29);
}

inline bool LabelMemo::same_cells(uint32_t entry, Record record) const {
  const Cell* cell = &cells_[std::size_t{entry} * columns_.size()];
  for (std::size_t c = 0; c < columns_.size(); ++c, ++cell) {
    const std::string_view text = base::field_or_empty(record, columns_[c]);
    // For a short cell equal size and word mean equal bytes. A long cell's word is only a hash, so
    // its bytes are compared with the copy kept in text_.
    if (text.size() != cell->size || words_[c] != cell->word) return false;
    if (text.size() > kWordBytes && std::memcmp(text.data(), text_.data() + cell->start, text.size()) != 0)
      return false;
  }
  return true;
}

inline std::optional<uint32_t> LabelMemo::find(uint64_t key, Record record) const {
  // Linear probing over a power-of-two table, ending at the first empty slot.
  for (std::size_t i = key & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
    const Slot& s = slots_[i];
    if (s.entry == 0) return std::nullopt;
    // Equal keys alone do not make a match; the cells are compared too.
    if (s.key == key && same_cells(s.entry - 1, record)) return s.code;
  }
}

// A full memo, or a record whose cells add up to more than kMostBytes, is not remembered; such
// records have their labels built each time. Only long cells' bytes go into text_, and each Cell
// keeps its word, offset and size.
void LabelMemo::add(uint64_t key, Record record, uint32_t code) {
  if (full()) return;
  std::size_t bytes = 0;
  for (std::size_t index : columns_) bytes += base::field_or_empty(record, index).size();
  if (bytes > kMostBytes) return;
  std::size_t i = key & (kSlots - 1);
  while (slots_[i].entry != 0) i = (i + 1) & (kSlots - 1);
  // filled_ is incremented first, so entries start at 1, and same_cells reads cells_ at entry - 1.
  slots_[i] = Slot{key, code, static_cast<uint32_t>(++filled_)};
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    const std::string_view text = base::field_or_empty(record, columns_[c]);
    cells_.push_back(
        Cell{words_[c], static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(text.size())});
    if (text.size() > kWordBytes) text_.append(text);
  }
}

ChunkReader::ChunkReader(const Selection& sel, const AnalysisSettings& settings,
                         const std::vector<WhereFilter>& filters, std::size_t lanes)
    : sel_(sel),
      settings_(settings),
      filters_(filters),
      lanes_(lanes),
      labels_(sel.group_columns, settings.normalize_text_groups),
      memo_(sel.group_columns),
      use_memo_(sel.group_columns.size() > 1 || settings.normalize_text_groups),
      label_keys_(notes_period_keys(sel, settings)) {
  // A separate period key builder exists only with a date column whose period key is not the label
  // itself.
  if (sel.date_index && !sel.period_key_is_label)
    period_keys_.emplace(sel.period_key_columns, settings.normalize_text_groups);
}

// The reader's steps for each record, inline in its loop.
inline bool ChunkReader::passes_filters(Record record) const {
  for (const WhereFilter& f : filters_) {
    // Every filter must match the trimmed cell exactly.
    if (trim_cell(base::field_or_empty(record, f.column_index)) != f.value) return false;
  }
  return true;
}

inline void ChunkReader::count_words(Record record, WordCountMap& words) {
  for (const GroupColumn& column : sel_.text_label_columns) {
    const std::string_view cell = trim_cell(base::field_or_empty(record, column.index));
    // A blank part has no words.
    if (column.missing_is_blank && inputs::is_missing_marker(cell)) continue;
    for_each_word_token(cell, word_scratch_, [&](std::string_view word) {
      auto it = words.find(word);
      if (it == words.end()) {
        // A new word is stored as an owned string; later lookups go by the view.
        words.emplace(std::string(word), 1);
      } else {
        ++it->second;
      }
    });
  }
}

inline Window ChunkReader::window_of(Record record, inputs::DateSpan& span) const {
  std::optional<base::Date> date = inputs::parse_date_cell(base::field_or_empty(record, *sel_.date_index));
  // An unreadable date gives no window and is left out of the span.
  if (!date) return Window::None;
  // The span takes every readable date, inside a window or not.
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

inline std::optional<uint32_t> ChunkReader::label_code(Record record, ChunkTally& t) {
  uint64_t key = 0;
  // The key is computed only when the memo can be used. If the memo is full, key stays 0, and add
  // returns at once on the full memo.
  if (use_memo_ && !memo_.full()) {
    key = memo_.key(record);
    if (const std::optional<uint32_t> known = memo_.find(key, record)) {
      // kLeftOut records a blank label excluded earlier, so that record is dropped without
      // building its label.
      if (*known == LabelMemo::kLeftOut) return std::nullopt;
      return known;
    }
  }
  std::string_view label = labels_.build(record);
  // With blank exclusion a blank label never gets a segment.
  if (settings_.exclude_blank_groups && is_blank_segment(label)) {
    if (use_memo_) memo_.add(key, record, LabelMemo::kLeftOut);
    return std::nullopt;
  }
  const uint64_t hash = base::LabelIndex::hash(label);
  const auto [code, is_new] = t.labels.find_or_add(label, hash);
  // label_hashes grows with each new label, so its size is the chunk's label count.
  if (is_new) t.label_hashes.push_back(hash);
  if (use_memo_) memo_.add(key, record, code);
  return code;
}

void ChunkReader::read(base::CsvPieceReader& records, ChunkTally& t) {
  t.clear();
  memo_.clear();
  // A fresh date tally for each chunk, which ChunkAdder::add merges.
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
    const std::optional<uint32_t> code = label_code(record, t);
    // A record without a segment adds no words, values or window, and t.codes holds only kept
    // records.
    if (!code) continue;
    if (settings_.word_freq) count_words(record, t.words);
    t.codes.push_back(*code);
    for (std::size_t m = 0; m < metrics; ++m) {
      const std::optional<double> v =
          inputs::parse_number_cell(trim_cell(base::field_or_empty(record, sel_.metric_columns[m].index)));
      // An unreadable cell is stored as 0 with a parsed flag of 0, so every record still takes
      // `metrics` cells.
      t.values.push_back(v.value_or(0.0));
      t.parsed.push_back(v ? 1 : 0);
    }
    if (!sel_.date_index) continue;
    const Window window = window_of(record, t.date_span);
    // windows has one entry per kept record, but key_codes only one per record inside a window,
    // which is why add_windows walks key_codes with its own counter.
    t.windows.push_back(window);
    if (window != Window::None && period_keys_) {
      std::string_view key = period_keys_->build(record);
      const uint64_t key_hash = base::LabelIndex::hash(key);
      const auto [key_code, key_is_new] = t.keys.find_or_add(key, key_hash);
      if (key_is_new) t.key_hashes.push_back(key_hash);
      t.key_codes.push_back(key_code);
      if (label_keys_) {
        // Grown lazily to the current label count, filled with kNoKey; a label keeps the last key
        // seen for it in the chunk.
        if (t.label_keys.size() <= *code) t.label_keys.resize(t.label_hashes.size(), ChunkTally::kNoKey);
        t.label_keys[*code] = key_code;
      }
    }
  }
  // Lanes are assigned once the whole chunk is read, when every label's hash is known.
  t.group_by_lane(lanes_, metrics);
}

void return_freed_memory() {
#ifdef __GLIBC__
  // Hands free heap pages back to the system on glibc; elsewhere nothing happens.
  malloc_trim(0);
#endif
}

ChunkAdder::ChunkAdder(const Selection& sel, AnalysisResult& r)
    : sel_(sel),
      r_(r),
      windows_(empty_period_totals(r.settings.agg)),
      period_map_(empty_period_totals(r.settings.agg)) {
  // With the label as the period key the segments keep each key's values.
  if (aggregate_rule(r.settings.agg).takes_median && r.primary_metric && sel.date_index)
    values_ = std::make_unique<WindowValues>(!sel.period_key_is_label);
}

void ChunkAdder::add(const ChunkTally& t) {
  if (t.dates) {
    if (!dates_) dates_.emplace(sel_.date_name);
    dates_->add_later(*t.dates);
  }
  // Only records that got a segment count as records; read and filtered counts are kept apart.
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

void ChunkAdder::aggregate_period_figures() {
  const options::MetricAggregation agg = r_.settings.agg;
  if (values_) {
    aggregate_period_totals(windows_, agg, values_->median(Window::Current),
                            values_->median(Window::Previous));
  } else {
    aggregate_period_totals(windows_, agg);
  }
  // Per-key figures exist only when period keys are not the labels. values_ is dropped afterwards,
  // so this runs once, after every chunk.
  if (!sel_.period_key_is_label) aggregate_period(agg, values_.get(), period_map_.all_totals());
  values_.reset();
}

void ChunkAdder::require_dates() const {
  if (dates_) dates_->require_dates();
}

void ChunkAdder::add_windows(const ChunkTally& t) {
  const std::size_t keys = t.key_hashes.size();
  key_ids_.resize(keys);
  const bool ahead = period_map_.size() + keys > kPrefetchFrom;
  for (std::size_t i = 0; i < keys; ++i) {
    if (ahead && i + kAhead < keys) period_map_.prefetch_key(t.key_hashes[i + kAhead]);
    // key_ids_ maps the chunk's key codes to the period map's ids.
    key_ids_[i] = period_map_.find_or_add(t.keys.label(static_cast<uint32_t>(i)), t.key_hashes[i]);
  }
  const std::size_t metrics = sel_.metric_columns.size();
  std::size_t in_window = 0;
  for (std::size_t r = 0; r < t.codes.size(); ++r) {
    const Window window = t.windows[r];
    // A record outside both windows adds nothing and does not advance in_window, matching
    // key_codes, which skipped it too.
    if (window == Window::None) continue;
    const double* primary = primary_value(t.values, t.parsed, r, metrics);
    add_to_window(window, primary, windows_);
    if (sel_.period_key_is_label) {
      // With the label as period key, medians are collected under key 0 only.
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

bool notes_period_keys(const Selection& sel, const AnalysisSettings& settings) {
  return sel.date_index && !sel.period_key_is_label && settings.min_records > 1;
}

void SegmentLane::add(const ChunkTally& t, std::size_t lane, const Selection& sel) {
  const std::size_t labels = t.label_hashes.size();
  ids_.resize(labels);
  const uint32_t first = t.lane_starts[lane];
  const uint32_t end = t.lane_starts[lane + 1];
  const bool ahead = segs_.size() + (end - first) > kPrefetchFrom;
  // Only this lane's labels get segment ids. ids_ entries of other lanes are stale, but no record
  // of this lane's range uses them.
  for (std::size_t i = 0; i < labels; ++i) {
    if (t.label_lanes[i] != lane) continue;
    if (ahead && i + kAhead < labels) segs_.prefetch_label(t.label_hashes[i + kAhead]);
    ids_[i] = segs_.find_or_add(t.labels.label(static_cast<uint32_t>(i)), t.label_hashes[i]);
    // Once per label of the chunk, not per record.
    if (i < t.label_keys.size() && t.label_keys[i] != ChunkTally::kNoKey)
      period_keys_.note(ids_[i], t.keys.label(t.label_keys[i]), t.key_hashes[t.label_keys[i]]);
  }
  const std::size_t metrics = sel.metric_columns.size();
  const ChunkTally::InLanes records = t.in_lanes();
  const bool per_segment_period = sel.period_key_is_label && !records.windows.empty();
  for (uint32_t k = first; k < end; ++k) {
    if (ahead && k + kAhead < end) segs_.prefetch_segment(ids_[records.codes[k + kAhead]]);
    const uint32_t id = ids_[records.codes[k]];
    segs_.count(id);
    const std::size_t at = static_cast<std::size_t>(k) * metrics;
    for (std::size_t m = 0; m < metrics; ++m) {
      // An unread cell adds no value to the segment.
      if (records.parsed[at + m]) segs_.add_value(id, sel.metric_columns[m].slot, records.values[at + m]);
    }
    if (per_segment_period && records.windows[k] != Window::None)
      segs_.add_to_period(id, records.windows[k], primary_value(records.values, records.parsed, k, metrics));
  }
}

TablePass::TablePass(const Selection& sel, const AnalysisSettings& settings, const LoadedTable& table,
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
    // Every metric must be a kept number column, or the pass throws ColumnNotKept.
    if (cells == nullptr) throw ColumnNotKept(m.index);
    metrics_.emplace_back(cells, m.slot);
  }
}

// The pass's steps for each row, inline in its loop.
inline void TablePass::visit(uint32_t row, TableRows* kept) {
  if (!filters_.pass(row)) {
    ++filtered_out_;
    return;
  }
  // kept takes each row that passes the filters, including rows then dropped as blank.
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

inline int64_t TablePass::segment_of_cell(uint32_t code) {
  int64_t& segment = segment_of_[code];
  if (segment != kUnseen) return segment;
  // The label is built once per distinct cell, from a record holding only the group column's text;
  // a blank label under exclusion is cached as kExcluded.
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

uint64_t TablePass::run(const TableScan& scan) {
  const std::size_t n = scan.rows != nullptr ? scan.rows->size() : scan.table->rows();
  auto row_at = [&](std::size_t k) {
    return scan.rows != nullptr ? (*scan.rows)[k] : static_cast<uint32_t>(k);
  };
  for (std::size_t k = 0; k < n; ++k) {
    // Prefetches in two stages: the cached segment entry 2 * kAhead rows ahead, then at kAhead
    // rows the segment itself, only when that entry is a non-negative segment id.
    if (k + 2 * kAhead < n) __builtin_prefetch(&segment_of_[group_cells_.code(row_at(k + 2 * kAhead))]);
    if (k + kAhead < n) {
      if (const int64_t ahead = segment_of_[group_cells_.code(row_at(k + kAhead))]; ahead >= 0) {
        segs_.prefetch_segment(static_cast<uint32_t>(ahead));
      }
    }
    visit(row_at(k), scan.kept);
  }
  // read_ counts every scanned row; the returned records_ counts only rows that reached a segment.
  read_ = n;
  return records_;
}

}  // namespace tallowmere::analysis::pass
