#include "factor_cli/drivers/driver_table.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <unordered_set>

#include "base/check.h"
#include "base/csv_chunks.h"
#include "base/error.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/threads.h"
#include "factor_cli/drivers/column_sample.h"

namespace tallowmere::drivers {

namespace {

constexpr uint64_t kMaxRows = std::numeric_limits<uint32_t>::max();
constexpr unsigned kMaxDecimals = 9;
constexpr size_t kMaxTextDistinct = 256;  // a column of more distinct head texts may hold numbers
constexpr double kUsualShare = 0.9;
// Keys of number cells: usual integers from 0, the other texts from 2^32.
constexpr uint64_t kOtherKeys = uint64_t{1} << 32;
// The lanes that merge the kept columns of a chunk (append_rest).
constexpr size_t kMaxLanes = 64;

// The powers of ten that `base::parse_decimal` divides by.
constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The integer of a usual text and its digits after the point, or none. This is a second reading
// of the number grammar, for speed: the integer over 10^decimals must be the number that
// base::parse_decimal gives for the same text (exact for at most ten digits: one division of two
// exact doubles), which driver_table_test holds for cells of every digit count.
std::optional<std::pair<int32_t, unsigned>> usual_integer(std::string_view t) {
  size_t i = 0;
  const bool negative = !t.empty() && t[0] == '-';
  if (negative) i = 1;
  if (i >= t.size() || !is_digit(t[i])) return std::nullopt;
  // A leading zero only alone before the point: "0.5" and "0", not "05".
  if (t[i] == '0' && i + 1 < t.size() && t[i + 1] != '.') return std::nullopt;
  // Ten digits at most, counted before each is added, keep `m` exact (a cell of twenty digits, a
  // long account number say, is simply not a usual one); past 32 bits the cell is not one either.
  constexpr unsigned kMaxDigits = 10;
  int64_t m = 0;
  unsigned digits = 0;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    if (++digits > kMaxDigits) return std::nullopt;
    m = m * 10 + (t[i] - '0');
  }
  unsigned decimals = 0;
  if (i < t.size()) {
    if (t[i] != '.') return std::nullopt;
    for (++i; i < t.size() && is_digit(t[i]); ++i, ++decimals) {
      if (++digits > kMaxDigits) return std::nullopt;
      m = m * 10 + (t[i] - '0');
    }
    if (decimals == 0 || i != t.size()) return std::nullopt;
  }
  if (decimals > kMaxDecimals || m > std::numeric_limits<int32_t>::max()) return std::nullopt;
  // "-0" reads as negative zero, which no integer holds.
  if (negative && m == 0) return std::nullopt;
  return std::make_pair(static_cast<int32_t>(negative ? -m : m), decimals);
}

// The integer of a text written the usual way with exactly `decimals` digits after the point:
// what the reading above gives when its decimals are `decimals`, the per-cell reading of a number
// column, written for speed. With the decimals known, the point's place is known (the text's
// length less the decimals and the point), so the digits are taken in two plain runs; each rule
// above has its check here (driver_table_test compares the two readings on every kind of cell).
std::optional<int32_t> usual_integer(std::string_view t, unsigned decimals) {
  const size_t n = t.size();
  const char* p = t.data();
  const size_t first = n > 0 && p[0] == '-' ? 1 : 0;
  // Where the digits before the point end: at the point, or at the end without decimals.
  const size_t point = decimals > 0 ? n - std::min<size_t>(n, decimals + 1) : n;
  if (point <= first || (decimals > 0 && p[point] != '.')) return std::nullopt;
  constexpr size_t kMaxDigits = 10;
  if (point - first + decimals > kMaxDigits) return std::nullopt;
  // A leading zero only alone before the point.
  if (p[first] == '0' && point - first > 1) return std::nullopt;
  uint64_t m = 0;
  for (size_t i = first; i < point; ++i) {
    const unsigned d = static_cast<unsigned char>(p[i]) - unsigned{'0'};
    if (d > 9) return std::nullopt;
    m = m * 10 + d;
  }
  for (size_t i = point + 1; i < n; ++i) {
    const unsigned d = static_cast<unsigned char>(p[i]) - unsigned{'0'};
    if (d > 9) return std::nullopt;
    m = m * 10 + d;
  }
  if (m > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  // "-0" reads as negative zero, which no integer holds.
  if (first == 1 && m == 0) return std::nullopt;
  const auto v = static_cast<int32_t>(m);
  return first == 1 ? -v : v;
}

// The usual text of an integer with `decimals` digits after the point.
std::string usual_text(int32_t m, unsigned decimals) {
  // Written backwards into a buffer: the digits after the point, the point, at least one digit
  // before it, then the sign.
  char buffer[24];
  char* end = buffer + sizeof buffer;
  char* p = end;
  uint64_t v = m < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(m)) : static_cast<uint64_t>(m);
  for (unsigned d = 0; d < decimals; ++d, v /= 10) *--p = static_cast<char>('0' + v % 10);
  if (decimals > 0) *--p = '.';
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  if (m < 0) *--p = '-';
  return std::string(p, end);
}

// Calls f(i) for each set bit i of the first `bits` bits of `words`, in ascending order.
template <typename F>
void for_each_set_bit(const uint64_t* words, size_t bits, F f) {
  for (size_t w = 0; w * 64 < bits; ++w) {
    for (uint64_t word = words[w]; word != 0; word &= word - 1) {
      f(w * 64 + static_cast<size_t>(__builtin_ctzll(word)));
    }
  }
}

}  // namespace

void RowBits::append(const uint64_t* words, size_t bits) {
  const size_t shift = size_ % 64;
  const size_t n = (bits + 63) / 64;
  if (shift == 0) {
    words_.insert(words_.end(), words, words + n);
  } else {
    for (size_t i = 0; i < n; ++i) {
      words_.back() |= words[i] << shift;
      words_.push_back(words[i] >> (64 - shift));
    }
  }
  size_ += bits;
  // The last word pushed may lie wholly past the rows.
  words_.resize((size_ + 63) / 64);
}

std::optional<unsigned> usual_decimals(std::string_view text) {
  if (auto u = usual_integer(text)) return u->second;
  return std::nullopt;
}

KeptColumn plan_column(const inputs::CsvFrame& head, size_t column, bool texts) {
  size_t non_empty = 0;
  size_t by_decimals[kMaxDecimals + 1] = {};
  std::unordered_set<std::string_view> distinct;
  for (size_t r = 0; r < head.row_count(); ++r) {
    const std::string_view t = inputs::trim_cell(head.cell(r, column));
    if (t.empty()) continue;
    ++non_empty;
    if (distinct.size() <= kMaxTextDistinct) distinct.insert(t);
    if (auto d = usual_decimals(t)) ++by_decimals[*d];
  }
  unsigned best = 0;
  for (unsigned d = 1; d <= kMaxDecimals; ++d) {
    if (by_decimals[d] > by_decimals[best]) best = d;
  }
  const bool usual =
      non_empty > 0 && static_cast<double>(by_decimals[best]) >= kUsualShare * static_cast<double>(non_empty);
  // A column whose texts are never read is kept as numbers whatever its cells look like: its
  // cells that are not numbers need no room at all.
  if (!texts) return {CellsKind::Number, best, false};
  if (usual && distinct.size() > kMaxTextDistinct) return {CellsKind::Number, best, true};
  return {CellsKind::Text, 0, true};
}

// One chunk's cells of one column, encoded on the thread that read the chunk.
struct ChunkColumn {
  // The chunk's distinct trimmed texts: of every cell of a text column, of the other cells of a
  // number column (one dictionary, as a column is of one kind: a wide file has one of these per
  // column and per chunk).
  base::LabelIndex texts;
  // Text cells: the numbers of the texts, and each row's code.
  std::vector<uint64_t> text_hashes;  // by number
  std::vector<double> values;
  std::vector<uint8_t> numbers;
  std::vector<uint32_t> codes;
  // Number cells: each row's integer (0 for an empty cell) or index among the other cells, and
  // two bits a row, set a word at a time as the rows come (RowBits' layout): the cell has a
  // number, the cell is written another way.
  std::vector<int32_t> slots;
  std::vector<uint64_t> present;
  std::vector<uint64_t> other;
  int32_t min = INT32_MAX;  // of the usual integers
  int32_t max = INT32_MIN;
  std::vector<double> other_values;
  std::vector<uint32_t> other_codes;  // into texts

  void clear() {
    texts.clear();
    text_hashes.clear();
    values.clear();
    numbers.clear();
    codes.clear();
    slots.clear();
    present.clear();
    other.clear();
    min = INT32_MAX;
    max = INT32_MIN;
    other_values.clear();
    other_codes.clear();
  }

  void add(std::string_view cell, const KeptColumn& kept) {
    const std::string_view t = inputs::trim_cell(cell);
    if (kept.kind == CellsKind::Text) {
      const uint64_t hash = base::LabelIndex::hash(t);
      const auto [code, added] = texts.find_or_add(t, hash);
      if (added) {
        text_hashes.push_back(hash);
        const std::optional<double> n = t.empty() ? std::nullopt : inputs::parse_number_cell(t);
        values.push_back(n.value_or(0.0));
        numbers.push_back(n ? 1 : 0);
      }
      codes.push_back(code);
      return;
    }
    const size_t row = slots.size();
    if (row % 64 == 0) {
      present.push_back(0);
      other.push_back(0);
    }
    const uint64_t bit = uint64_t{1} << (row % 64);
    if (t.empty()) {
      slots.push_back(0);
    } else if (const std::optional<int32_t> m = usual_integer(t, kept.decimals)) {
      slots.push_back(*m);
      present.back() |= bit;
      min = std::min(min, *m);
      max = std::max(max, *m);
    } else {
      const std::optional<double> n = inputs::parse_number_cell(t);
      if (!n && !kept.texts) {
        // Without its text, a cell without a number is all one with an empty cell.
        slots.push_back(0);
        return;
      }
      slots.push_back(static_cast<int32_t>(other_values.size()));
      other_values.push_back(n.value_or(0.0));
      if (n) present.back() |= bit;
      other.back() |= bit;
      if (kept.texts) other_codes.push_back(texts.find_or_add(t, base::LabelIndex::hash(t)).first);
    }
  }
};

TableColumn::TableColumn(KeptColumn kept)
    : kept_(kept), divisor_(kPow10[std::min(kept.decimals, kMaxDecimals)]) {}
TableColumn::~TableColumn() = default;
TableColumn::TableColumn(TableColumn&&) noexcept = default;
TableColumn& TableColumn::operator=(TableColumn&&) noexcept = default;

std::optional<double> TableColumn::number(size_t row) const {
  if (kept_.kind == CellsKind::Text) {
    const uint32_t c = code(row);
    if (code_numbers_[c] == 0) return std::nullopt;
    return code_values_[c];
  }
  if (!present_[row]) return std::nullopt;
  if (other_[row]) return other_values_[static_cast<size_t>(slots_[row])];
  return static_cast<double>(slots_[row]) / divisor_;
}

bool TableColumn::empty(size_t row) const {
  if (kept_.kind == CellsKind::Text) return code(row) == empty_code_;
  TM_CHECK_MSG(kept_.texts, "texts of a number column that keeps none");
  return !present_[row] && !other_[row];
}

uint64_t TableColumn::key(size_t row) const {
  if (kept_.kind == CellsKind::Text) {
    const uint32_t c = code(row);
    return c == empty_code_ ? kNoKey : c;
  }
  TM_CHECK_MSG(kept_.texts, "texts of a number column that keeps none");
  if (other_[row]) return kOtherKeys + other_codes_[static_cast<size_t>(slots_[row])];
  if (!present_[row]) return kNoKey;
  return static_cast<uint64_t>(static_cast<int64_t>(slots_[row]) - std::numeric_limits<int32_t>::min());
}

std::string TableColumn::text(size_t row) const {
  if (kept_.kind == CellsKind::Text) return std::string(dictionary_.label(code(row)));
  TM_CHECK_MSG(kept_.texts, "texts of a number column that keeps none");
  if (other_[row]) return std::string(dictionary_.label(other_codes_[static_cast<size_t>(slots_[row])]));
  if (!present_[row]) return std::string();
  return usual_text(slots_[row], kept_.decimals);
}

void TableColumn::numbers(size_t begin, size_t n, double* values, uint8_t* present) const {
  if (kept_.kind == CellsKind::Text) {
    for (size_t i = 0; i < n; ++i) {
      const uint32_t c = code(begin + i);
      values[i] = code_values_[c];
      present[i] = code_numbers_[c];
    }
    return;
  }
  // Every cell as a usual one first (an empty cell's slot is 0, which gives 0), then the few
  // written another way from their own numbers; the present bits a word at a time.
  const int32_t* slots = slots_.data() + begin;
  for (size_t i = 0; i < n; ++i) values[i] = static_cast<double>(slots[i]) / divisor_;
  const uint64_t* present_words = present_.words();
  const uint64_t* other_words = other_.words();
  for (size_t i = 0; i < n; ++i) {
    const size_t row = begin + i;
    present[i] = static_cast<uint8_t>((present_words[row / 64] >> (row % 64)) & 1);
  }
  for (size_t w = begin / 64; w * 64 < begin + n; ++w) {
    for (uint64_t word = other_words[w]; word != 0; word &= word - 1) {
      const size_t row = w * 64 + static_cast<size_t>(__builtin_ctzll(word));
      if (row >= begin && row < begin + n)
        values[row - begin] = other_values_[static_cast<size_t>(slots_[row])];
    }
  }
}

void TableColumn::numbers(const uint32_t* rows, size_t n, double* values, uint8_t* present) const {
  for (size_t i = 0; i < n; ++i) {
    const std::optional<double> v = number(rows[i]);
    values[i] = v.value_or(0.0);
    present[i] = v ? 1 : 0;
  }
}

std::optional<std::pair<int32_t, int32_t>> TableColumn::usual_range() const {
  if (min_ > max_) return std::nullopt;
  return std::make_pair(min_, max_);
}

void TableColumn::reserve(size_t rows) {
  if (kept_.kind == CellsKind::Text) {
    codes_.reserve(rows);
    return;
  }
  slots_.reserve(rows);
  present_.reserve(rows);
  other_.reserve(rows);
}

void TableColumn::append(const ChunkColumn& chunk) {
  if (kept_.kind == CellsKind::Text) {
    append_texts(chunk);
  } else {
    append_numbers(chunk);
  }
}

void TableColumn::append_texts(const ChunkColumn& chunk) {
  // The chunk's texts in the order it met them, so that the codes number the texts in file order.
  // With many distinct texts the dictionary is far larger than the cache: a text's slot starts
  // loading this many texts ahead, so that the lookups' cache misses overlap.
  constexpr uint32_t kAhead = 16;
  const uint32_t n = static_cast<uint32_t>(chunk.texts.size());
  remap_.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (i + kAhead < n) dictionary_.prefetch(chunk.text_hashes[i + kAhead]);
    const std::string_view t = chunk.texts.label(i);
    const auto [c, added] = dictionary_.find_or_add(t, chunk.text_hashes[i]);
    if (added) {
      code_values_.push_back(chunk.values[i]);
      code_numbers_.push_back(chunk.numbers[i]);
      if (t.empty()) empty_code_ = c;
    }
    remap_[i] = c;
  }
  for (uint32_t c : chunk.codes) codes_.push_back(remap_[c]);
}

void TableColumn::append_numbers(const ChunkColumn& chunk) {
  const size_t first_other = other_values_.size();
  TM_CHECK_MSG(first_other + chunk.other_values.size() <= std::numeric_limits<int32_t>::max(),
               "too many cells written in other forms");
  other_values_.insert(other_values_.end(), chunk.other_values.begin(), chunk.other_values.end());
  for (uint32_t c : chunk.other_codes) {
    const std::string_view t = chunk.texts.label(c);
    other_codes_.push_back(dictionary_.find_or_add(t, base::LabelIndex::hash(t)).first);
  }
  // The slots and the bits as they are, then the other cells' indexes moved past those of the
  // chunks before.
  const size_t start = slots_.size();
  const size_t rows = chunk.slots.size();
  slots_.insert(slots_.end(), chunk.slots.begin(), chunk.slots.end());
  if (first_other > 0) {
    for_each_set_bit(chunk.other.data(), rows, [&](size_t r) {
      slots_[start + r] = static_cast<int32_t>(first_other + static_cast<size_t>(chunk.slots[r]));
    });
  }
  present_.append(chunk.present.data(), rows);
  other_.append(chunk.other.data(), rows);
  min_ = std::min(min_, chunk.min);
  max_ = std::max(max_, chunk.max);
}

// What one reading fills: the columns it encodes (header positions; a lane takes a run of them)
// and the watched columns whose cells holding a number it notes.
struct DriverTable::Pass {
  const std::vector<size_t>& columns;
  const std::vector<size_t>& watched;
};

// What one chunk of records gives the table: the cells of every column of the pass, with a date
// column each record's mask and what the date check noted, and the rows whose watched cells hold
// a number.
struct DriverTable::Chunk {
  size_t records = 0;
  size_t rows = 0;
  std::vector<ChunkColumn> columns;  // by column of the pass
  std::vector<uint8_t> masks;
  inputs::DateColumnCheck dates{""};
  inputs::DateSpan date_span;
  // Whether the chunk notes its watched cells (the sample was not complete when it began), and by
  // watched column the rows whose cell holds a number.
  bool noting = false;
  std::vector<std::vector<uint32_t>> numbers;

  void start(const DriverTable& table, const Pass& pass, bool note) {
    // The columns are set up by the chunk's first row (`add`), and cleared only when they were
    // used: a chunk of a file of long records (a header of 100,000 columns) often ends before
    // its first record does, and holds no row at all.
    if (rows > 0) {
      for (ChunkColumn& c : columns) c.clear();
      for (std::vector<uint32_t>& n : numbers) n.clear();
    }
    records = 0;
    rows = 0;
    masks.clear();
    dates = inputs::DateColumnCheck(table.plan_.dates ? table.header_[table.plan_.dates->column] : "");
    date_span.clear();
    noting = note && !pass.watched.empty();
  }

  // One record; `cell(position)` gives its field at a header position (empty past its end).
  template <typename CellAt>
  void add(const DriverTable& table, const Pass& pass, CellAt cell) {
    ++records;
    if (const auto& d = table.plan_.dates) {
      const std::optional<base::Date> date = dates.read(cell(d->column));
      if (date) date_span.add(*date);
      const uint8_t mask = date ? inputs::windows_of(*date, d->windows, d->overlap) : 0;
      if (mask == 0 && d->windowed_only) return;
      masks.push_back(mask);
    }
    if (rows == 0) {
      columns.resize(pass.columns.size());
      numbers.resize(pass.watched.size());
    }
    for (size_t k = 0; k < pass.columns.size(); ++k) {
      const size_t position = pass.columns[k];
      columns[k].add(cell(position), *table.plan_.columns[position]);
    }
    if (noting) {
      for (size_t w = 0; w < pass.watched.size(); ++w) {
        const std::string_view t = inputs::trim_cell(cell(pass.watched[w]));
        if (!t.empty() && inputs::parse_number_cell(t)) numbers[w].push_back(static_cast<uint32_t>(rows));
      }
    }
    ++rows;
  }
};

namespace {

// A second reading that meets other records than the first (read_again).
struct RecordsDiffer {};

}  // namespace

DriverTable::DriverTable(Header header, TablePlan plan)
    : header_(std::move(header)), plan_(std::move(plan)), date_check_("") {
  plan_.columns.resize(header_.size());
  columns_.resize(header_.size());
  for (size_t i = 0; i < header_.size(); ++i) {
    if (!plan_.columns[i]) continue;
    columns_[i] = std::make_unique<TableColumn>(*plan_.columns[i]);
    kept_.push_back(i);
  }
  if (plan_.dates) {
    TM_CHECK_MSG(plan_.dates->column < header_.size(), "date column out of range");
    date_check_ = inputs::DateColumnCheck(header_[plan_.dates->column]);
  }
  for (size_t position : plan_.watched) {
    TM_CHECK_MSG(position < header_.size() && !columns_[position], "a watched column is kept");
  }
  sampled_numbers_.resize(plan_.watched.size());
}

DriverTable::~DriverTable() = default;
DriverTable::DriverTable(DriverTable&&) noexcept = default;
DriverTable& DriverTable::operator=(DriverTable&&) noexcept = default;

const TableColumn* DriverTable::column(size_t position) const {
  return position < columns_.size() ? columns_[position].get() : nullptr;
}

std::span<const uint32_t> DriverTable::sampled_numbers(size_t position) const {
  const auto at = std::find(plan_.watched.begin(), plan_.watched.end(), position);
  TM_CHECK_MSG(at != plan_.watched.end(), "sampled numbers of a column not watched");
  return sampled_numbers_[static_cast<size_t>(at - plan_.watched.begin())];
}

bool DriverTable::sample_complete() const {
  if (!plan_.dates) return sampled_[0] >= kSampleRows;
  // The masks a row can have: 0 only when rows outside the windows are kept, both windows' bits
  // only when a date may count in both.
  const DateWindows& d = *plan_.dates;
  for (uint8_t mask = 0; mask < 4; ++mask) {
    const bool possible =
        mask == 0 ? !d.windowed_only : mask != 3 || d.overlap == inputs::WindowOverlap::Both;
    if (possible && sampled_[mask] < kSampleRows) return false;
  }
  return true;
}

void DriverTable::note_sample(const Chunk& chunk) {
  if (chunk.rows == 0 || plan_.watched.empty() || sample_complete()) return;
  // The sample was not complete when this chunk was merged, so it was not when the chunk began
  // (the sample only grows): the chunk noted its cells.
  TM_CHECK_MSG(chunk.noting, "a chunk of the sample did not note its cells");
  std::vector<uint8_t> in_sample(chunk.rows, 0);
  for (size_t r = 0; r < chunk.rows; ++r) {
    size_t& met = sampled_[plan_.dates ? chunk.masks[r] : 0];
    if (met < kSampleRows) {
      ++met;
      in_sample[r] = 1;
    }
  }
  for (size_t w = 0; w < plan_.watched.size(); ++w) {
    for (uint32_t r : chunk.numbers[w]) {
      if (in_sample[r]) sampled_numbers_[w].push_back(static_cast<uint32_t>(rows_ + r));
    }
  }
}

void DriverTable::merge_rows(const Chunk& chunk) {
  if (rows_ + chunk.rows > kMaxRows) {
    throw base::Error(base::fmt("too many records to hold in memory (more than {})", kMaxRows));
  }
  note_sample(chunk);
  rows_ += chunk.rows;
  records_ += chunk.records;
  masks_.insert(masks_.end(), chunk.masks.begin(), chunk.masks.end());
  date_check_.add_later(chunk.dates);
  date_span_.add(chunk.date_span);
}

void DriverTable::reserve_rows(size_t rows) {
  for (size_t position : kept_) columns_[position]->reserve(rows);
  if (plan_.dates) masks_.reserve(rows);
}

void DriverTable::append(const inputs::CsvFrame& records) {
  const Pass pass{kept_, plan_.watched};
  Chunk chunk;
  chunk.start(*this, pass, !sample_complete());
  for (size_t r = 0; r < records.row_count(); ++r) {
    chunk.add(*this, pass, [&](size_t position) { return records.cell(r, position); });
  }
  merge_rows(chunk);
  if (chunk.rows == 0) return;
  for (size_t k = 0; k < kept_.size(); ++k) columns_[kept_[k]]->append(chunk.columns[k]);
}

std::optional<base::ByteDigest> DriverTable::read_chunks(base::CsvReader reader, const Pass& pass,
                                                         const ReadSettings& read,
                                                         const std::function<void(const Chunk&)>& merge) {
  base::CsvChunks chunks(std::move(reader), read.threads > 0 ? read.threads : base::configured_threads(),
                         read.chunk_bytes > 0 ? read.chunk_bytes : base::CsvChunks::kChunkBytes);
  std::vector<Chunk> cells(chunks.slots());
  // Set by the calling thread once a merge completes the sample; the parsers read it as they
  // begin a chunk, which then need not note its watched cells. A chunk that reads it unset may
  // note cells for nothing, never miss one.
  std::atomic<bool> complete{pass.watched.empty() || sample_complete()};
  // Each lane takes a run of the pass's columns, in file order: lanes enough to keep every core
  // busy while columns differ in cost, and never one per column, which on a file of 100,000
  // columns would make handing out the lanes cost their number squared.
  const size_t lanes = std::min(pass.columns.size(), kMaxLanes);
  const auto first_of_lane = [&](size_t lane) { return lane * pass.columns.size() / lanes; };
  chunks.run(
      [&](std::size_t, std::size_t slot, base::CsvPieceReader& records) {
        Chunk& chunk = cells[slot];
        chunk.start(*this, pass, !complete.load(std::memory_order_relaxed));
        while (const base::CsvRecord* record = records.next()) {
          chunk.add(*this, pass, [&](size_t position) { return record->get_or_empty(position); });
        }
      },
      [&](std::size_t slot) {
        merge(cells[slot]);
        if (!complete.load(std::memory_order_relaxed) && sample_complete())
          complete.store(true, std::memory_order_relaxed);
      },
      lanes,
      [&](std::size_t lane, std::size_t slot) {
        if (cells[slot].rows == 0) return;
        for (size_t k = first_of_lane(lane); k < first_of_lane(lane + 1); ++k) {
          columns_[pass.columns[k]]->append(cells[slot].columns[k]);
        }
      });
  return chunks.digest();
}

std::optional<base::ByteDigest> DriverTable::append_rest(base::CsvReader reader,
                                                         const std::filesystem::path& path,
                                                         double bytes_per_record, const ReadSettings& read) {
  // A regular file's records are estimated from its size, so the columns are sized once instead
  // of doubling their way up (and holding both copies as they do).
  std::error_code ec;
  if (bytes_per_record > 0 && std::filesystem::is_regular_file(path, ec)) {
    const uintmax_t bytes = std::filesystem::file_size(path, ec);
    if (!ec) reserve_rows(rows_ + static_cast<size_t>(static_cast<double>(bytes) / bytes_per_record * 1.02));
  }
  return read_chunks(std::move(reader), Pass{kept_, plan_.watched}, read,
                     [&](const Chunk& chunk) { merge_rows(chunk); });
}

void DriverTable::keep_later(const std::vector<std::pair<size_t, KeptColumn>>& columns) {
  for (const auto& [position, kept] : columns) {
    TM_CHECK_MSG(position < header_.size() && !columns_[position], "a column kept later is kept already");
    plan_.columns[position] = kept;
    columns_[position] = std::make_unique<TableColumn>(kept);
    // The rows are known: the columns are sized once.
    columns_[position]->reserve(rows_);
    later_.push_back(position);
  }
  std::sort(later_.begin(), later_.end());
  again_records_ = 0;
  again_rows_ = 0;
}

void DriverTable::check_again(const Chunk& chunk, size_t last_record) {
  if (again_records_ + chunk.records > last_record || again_rows_ + chunk.rows > rows_) throw RecordsDiffer{};
  if (plan_.dates && !std::equal(chunk.masks.begin(), chunk.masks.end(), masks_.begin() + again_rows_))
    throw RecordsDiffer{};
  again_records_ += chunk.records;
  again_rows_ += chunk.rows;
}

bool DriverTable::read_again(base::CsvReader reader, size_t records, const ReadSettings& read,
                             const std::optional<base::ByteDigest>& first) {
  const size_t last_record = again_records_ + records;
  const std::vector<size_t> none;
  std::optional<base::ByteDigest> again;
  try {
    again = read_chunks(std::move(reader), Pass{later_, none}, read,
                        [&](const Chunk& chunk) { check_again(chunk, last_record); });
  } catch (const RecordsDiffer&) {
    return false;
  }
  if (first && again && *first != *again) return false;
  // Every file read again: every row met again.
  return again_records_ == last_record && (again_records_ < records_ || again_rows_ == rows_);
}

std::string changed_while_read(std::string_view role, const std::filesystem::path& path) {
  return base::fmt("the {} file '{}' changed while it was read; run again once nothing writes to it", role,
                   base::path_text(path));
}

Head read_head(base::CsvReader& reader, size_t limit) {
  Head head{inputs::CsvFrame(reader.header().to_strings()), 0.0};
  uint64_t first = 0;
  uint64_t last = 0;
  for (size_t n = 0; n < limit; ++n) {
    const base::CsvRecord* record = reader.next();
    if (record == nullptr) break;
    if (n == 0) first = record->position().byte;
    last = record->position().byte;
    head.frame.add_row(record->fields());
  }
  if (head.frame.row_count() >= 2 && last > first) {
    head.bytes_per_record =
        static_cast<double>(last - first) / static_cast<double>(head.frame.row_count() - 1);
  }
  return head;
}

DistinctCells::DistinctCells(const TableColumn& column) : column_(&column) {
  if (column.kept().kind == CellsKind::Text) {
    seen_.assign(column.distinct() / 64 + 1, 0);
    return;
  }
  // A bit map over the span of the usual integers while it stays within 16 MiB.
  constexpr int64_t kMaxSpan = int64_t{1} << 27;
  if (auto range = column.usual_range()) {
    const int64_t span = static_cast<int64_t>(range->second) - range->first + 1;
    bitmap_ = span <= kMaxSpan;
    low_ = range->first;
    if (bitmap_) seen_.assign(static_cast<size_t>(span) / 64 + 1, 0);
  }
  if (column.kept().texts) seen_other_.assign(column.other_texts() / 64 + 1, 0);
}

void DistinctCells::add(size_t row) {
  const TableColumn& c = *column_;
  if (c.kept().kind == CellsKind::Text) {
    const uint64_t key = c.key(row);
    if (key != kNoKey) set(seen_, static_cast<size_t>(key), count_);
    return;
  }
  const uint64_t key = c.key(row);
  if (key == kNoKey) return;
  if (key >= kOtherKeys) {
    set(seen_other_, static_cast<size_t>(key - kOtherKeys), count_);
    return;
  }
  const int64_t m = static_cast<int64_t>(key) + std::numeric_limits<int32_t>::min();
  if (bitmap_) {
    set(seen_, static_cast<size_t>(m - low_), count_);
  } else if (spread_.insert(static_cast<int32_t>(m)).second) {
    ++count_;
  }
}

void DistinctCells::set(std::vector<uint64_t>& bits, size_t i, size_t& count) {
  uint64_t& word = bits[i >> 6];
  const uint64_t bit = uint64_t{1} << (i & 63);
  count += (word & bit) == 0 ? 1 : 0;
  word |= bit;
}

}  // namespace tallowmere::drivers
