#include "factor_cli/analysis/loaded_table.h"

#include <limits>
#include <system_error>

#include "base/csv.h"
#include "base/csv_chunks.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/threads.h"
#include "factor_cli/analysis/segment_values.h"
#include "factor_cli/inputs/csv_frame.h"

namespace tallowmere::analysis {

namespace {

// After this many records the rest of the file is estimated from their average length.
constexpr uint64_t kSampleRecords = 4096;
constexpr uint64_t kMaxRows = std::numeric_limits<uint32_t>::max();

// The kept cells of one chunk of the file, read on any thread: per text column the chunk's cell
// texts numbered in first-seen order with their places in the column's dictionary, and each
// record's number; per number column each record's value as a metric cell reads.
struct ChunkCells {
  struct Texts {
    base::LabelIndex dictionary;
    std::vector<uint64_t> hashes;  // by number
    std::vector<uint64_t> places;  // by number
    std::vector<uint32_t> codes;   // by record
    std::vector<uint32_t> scratch;
  };
  std::vector<Texts> texts;                  // by kept text column
  std::vector<std::vector<double>> values;   // by kept number column, then record
  std::vector<std::vector<uint8_t>> parsed;  // the same: 1 where the cell read as a number
  uint64_t records = 0;
  uint64_t first_byte = 0;  // input offsets of the first and the last record
  uint64_t last_byte = 0;

  // The records of a chunk, kept at these header positions, read by thread `worker`.
  void read(base::CsvPieceReader& records_in, const std::vector<std::size_t>& text_columns,
            const std::vector<std::size_t>& number_columns, const std::vector<TextColumn*>& columns,
            std::size_t worker) {
    texts.resize(text_columns.size());
    values.resize(number_columns.size());
    parsed.resize(number_columns.size());
    for (Texts& column : texts) {
      column.dictionary.clear();
      column.hashes.clear();
      column.codes.clear();
    }
    for (auto& column : values) column.clear();
    for (auto& column : parsed) column.clear();
    records = 0;
    while (const base::CsvRecord* record = records_in.next()) {
      if (records++ == 0) first_byte = record->position().byte;
      last_byte = record->position().byte;
      for (std::size_t k = 0; k < text_columns.size(); ++k) {
        const std::string_view cell = record->get_or_empty(text_columns[k]);
        const uint64_t hash = base::LabelIndex::hash(cell);
        const auto [code, is_new] = texts[k].dictionary.find_or_add(cell, hash);
        if (is_new) texts[k].hashes.push_back(hash);
        texts[k].codes.push_back(code);
      }
      for (std::size_t k = 0; k < number_columns.size(); ++k) {
        const std::optional<double> v = NumberColumn::parse_cell(record->get_or_empty(number_columns[k]));
        values[k].push_back(v.value_or(0.0));
        parsed[k].push_back(v ? 1 : 0);
      }
    }
    for (std::size_t k = 0; k < texts.size(); ++k) {
      Texts& column = texts[k];
      column.places.resize(column.hashes.size());
      columns[k]->find_texts(column.dictionary, column.hashes, column.places, column.scratch, worker);
    }
  }
};

// Adds the chunks' cells to the kept columns, in file order, and holds the table to its byte
// limit.
class ColumnFill {
 public:
  ColumnFill(const std::filesystem::path& path, uint64_t max_bytes) : max_bytes_(max_bytes) {
    std::error_code ec;
    file_size_ = std::filesystem::file_size(path, ec);
    size_known_ = !ec;
  }

  // The cells of one record go to the kept columns in the order they were kept.
  void keep(std::size_t index, TextColumn& column) { texts_.emplace_back(index, &column); }
  void keep(std::size_t index, NumberColumn& column) { numbers_.emplace_back(index, &column); }

  std::vector<TextColumn*> text_columns() const {
    std::vector<TextColumn*> out;
    for (const auto& [index, column] : texts_) out.push_back(column);
    return out;
  }
  std::vector<std::size_t> text_indices() const {
    std::vector<std::size_t> out;
    for (const auto& [index, column] : texts_) out.push_back(index);
    return out;
  }
  std::vector<std::size_t> number_indices() const {
    std::vector<std::size_t> out;
    for (const auto& [index, column] : numbers_) out.push_back(index);
    return out;
  }

  void add(const ChunkCells& c) {
    if (c.records == 0) return;
    if (rows_ == 0) first_data_byte_ = c.first_byte;
    if (rows_ + c.records > kMaxRows) {
      throw base::Error(base::fmt("too many records to hold in memory (more than {})", kMaxRows));
    }
    for (std::size_t k = 0; k < texts_.size(); ++k) {
      const ChunkCells::Texts& column = c.texts[k];
      texts_[k].second->push(column.places, column.codes);
    }
    for (std::size_t k = 0; k < numbers_.size(); ++k) numbers_[k].second->push(c.values[k], c.parsed[k]);
    rows_ += c.records;
    if (!estimated_ && rows_ >= kSampleRecords) estimate_rows(c.last_byte);
    check_size(rows_);
  }

  uint64_t rows() const { return rows_; }

  void finish() {
    for (auto& [index, column] : texts_) column->finish();
  }

 private:
  // The bytes one record takes in the kept columns at their current code widths.
  double record_bytes() const {
    double bytes = 8.125 * static_cast<double>(numbers_.size());
    for (const auto& [index, column] : texts_) bytes += static_cast<double>(column->code_width());
    return bytes;
  }

  void check_size(uint64_t records) const {
    if (static_cast<double>(records) * record_bytes() > static_cast<double>(max_bytes_)) {
      throw base::Error(base::fmt("the kept columns would take more than {} bytes", max_bytes_));
    }
  }

  // Once the first few thousand records are in, the rest of the file is estimated from their
  // average length, so that the columns grow once instead of doubling their way up.
  void estimate_rows(uint64_t last_record_byte) {
    estimated_ = true;
    if (!size_known_ || file_size_ <= first_data_byte_ || last_record_byte <= first_data_byte_) return;
    const double per_record =
        static_cast<double>(last_record_byte - first_data_byte_) / static_cast<double>(rows_ - 1);
    const auto estimate =
        static_cast<uint64_t>(static_cast<double>(file_size_ - first_data_byte_) / per_record * 1.02);
    check_size(estimate);
    const std::size_t capacity = static_cast<std::size_t>(std::min(estimate, kMaxRows));
    for (auto& [index, column] : texts_) column->reserve(capacity);
    for (auto& [index, column] : numbers_) column->reserve(capacity);
  }

  std::vector<std::pair<std::size_t, TextColumn*>> texts_;
  std::vector<std::pair<std::size_t, NumberColumn*>> numbers_;
  uint64_t max_bytes_;
  uintmax_t file_size_ = 0;
  bool size_known_ = false;
  uint64_t first_data_byte_ = 0;
  bool estimated_ = false;
  uint64_t rows_ = 0;
};

}  // namespace

void TextColumn::find_texts(const base::LabelIndex& texts, std::span<const uint64_t> hashes,
                            std::span<uint64_t> places, std::vector<uint32_t>& scratch, std::size_t worker) {
  // Threads that start their rounds of the shards an eighth of the way apart meet little.
  const std::size_t first_shard = worker * (base::ShardedLabelIndex::kShards / 8);
  dictionary_.find_or_add([&](std::size_t i) { return texts.label(static_cast<uint32_t>(i)); }, hashes,
                          places, scratch, first_shard);
}

void TextColumn::push(std::span<const uint64_t> places, std::span<const uint32_t> codes) {
  if (code_of_place_.empty()) code_of_place_.resize(base::ShardedLabelIndex::kShards);
  codes_of_texts_.resize(places.size());
  for (std::size_t i = 0; i < places.size(); ++i) {
    const auto [shard, number] = base::ShardedLabelIndex::split_place(places[i]);
    std::vector<uint32_t>& codes_in_shard = code_of_place_[shard];
    if (number >= codes_in_shard.size()) codes_in_shard.resize(std::size_t{number} + 1, kNoCode);
    uint32_t& code = codes_in_shard[number];
    if (code == kNoCode) {
      code = static_cast<uint32_t>(places_.size());
      places_.push_back(places[i]);
    }
    codes_of_texts_[i] = code;
  }
  for (uint32_t code : codes) codes_.push_back(codes_of_texts_[code]);
}

void TextColumn::finish() {
  dictionary_.drop_lookup();
  std::vector<std::vector<uint32_t>>().swap(code_of_place_);
  std::vector<uint32_t>().swap(codes_of_texts_);
}

void TextColumn::reserve(std::size_t rows) { codes_.reserve(rows); }

std::optional<double> NumberColumn::parse_cell(std::string_view cell) {
  return inputs::parse_number_cell(trim_cell(cell));
}

void NumberColumn::push(std::span<const double> values, std::span<const uint8_t> parsed) {
  std::size_t row = values_.size();
  values_.insert(values_.end(), values.begin(), values.end());
  present_.resize((values_.size() + 63) / 64);
  for (uint8_t p : parsed) {
    present_[row / 64] |= uint64_t{p} << (row % 64);
    ++row;
  }
}

void NumberColumn::reserve(std::size_t rows) {
  values_.reserve(rows);
  present_.reserve(rows / 64 + 1);
}

ColumnNotKept::ColumnNotKept(std::size_t index)
    : std::logic_error(base::fmt("column {} is not kept in the loaded table", index)) {}

const TextColumn& kept_text_column(const LoadedTable& table, std::size_t index) {
  const TextColumn* column = table.text_column(index);
  if (column == nullptr) throw ColumnNotKept(index);
  return *column;
}

TableFilters::TableFilters(const LoadedTable& table, std::span<const WhereFilter> filters) {
  for (const WhereFilter& f : filters) {
    const TextColumn& cells = kept_text_column(table, f.column_index);
    filters_.push_back(Filter{&cells, f.value, std::vector<int8_t>(cells.distinct(), -1)});
  }
}

int8_t TableFilters::judge(Filter& f, uint32_t code) {
  return f.passes[code] = trim_cell(f.cells->text(code)) == f.value ? 1 : 0;
}

LoadedTable LoadedTable::load(
    const std::filesystem::path& path,
    const std::function<KeptColumns(const std::vector<std::string>& header)>& choose, uint64_t max_bytes,
    std::size_t threads, std::size_t chunk_bytes) {
  base::CsvReader reader(path);
  LoadedTable t;
  t.header_ = reader.header().to_strings();
  const KeptColumns kept = choose(t.header_);
  t.text_.resize(t.header_.size());
  t.number_.resize(t.header_.size());
  ColumnFill fill(path, max_bytes);
  for (std::size_t i : kept.text) {
    if (i < t.header_.size() && !t.text_[i]) fill.keep(i, t.text_[i].emplace());
  }
  for (std::size_t i : kept.number) {
    if (i < t.header_.size() && !t.number_[i]) fill.keep(i, t.number_[i].emplace());
  }

  const std::vector<std::size_t> text_indices = fill.text_indices();
  const std::vector<std::size_t> number_indices = fill.number_indices();
  const std::vector<TextColumn*> text_columns = fill.text_columns();
  base::CsvChunks chunks(std::move(reader), threads > 0 ? threads : base::configured_threads(),
                         chunk_bytes > 0 ? chunk_bytes : base::CsvChunks::kChunkBytes);
  std::vector<ChunkCells> cells(chunks.slots());
  chunks.run(
      [&](std::size_t worker, std::size_t slot, base::CsvPieceReader& records) {
        cells[slot].read(records, text_indices, number_indices, text_columns, worker);
      },
      [&](std::size_t slot) { fill.add(cells[slot]); });
  fill.finish();
  t.rows_ = static_cast<std::size_t>(fill.rows());
  return t;
}

const TextColumn* LoadedTable::text_column(std::size_t index) const {
  return index < text_.size() && text_[index] ? &*text_[index] : nullptr;
}

const NumberColumn* LoadedTable::number_column(std::size_t index) const {
  return index < number_.size() && number_[index] ? &*number_[index] : nullptr;
}

}  // namespace tallowmere::analysis
