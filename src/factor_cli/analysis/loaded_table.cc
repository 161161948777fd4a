#include "factor_cli/analysis/loaded_table.h"

#include <limits>
#include <system_error>

#include "base/csv.h"
#include "base/error.h"
#include "base/fmt.h"
#include "factor_cli/analysis/segment_values.h"
#include "factor_cli/inputs/csv_frame.h"

namespace tallowmere::analysis {

namespace {

// After this many records the rest of the file is estimated from their average length, so the
// columns grow once instead of doubling their way up.
constexpr uint64_t kSampleRecords = 4096;

}  // namespace

void TextColumn::push(std::string_view cell) {
  const uint64_t hash = LabelIndex::hash(cell);
  dictionary_.prefetch(hash);
  waiting_.push_back(Waiting{hash, cell.size()});
  waiting_text_.append(cell);
  if (waiting_.size() == kBatch) finish();
}

void TextColumn::finish() {
  std::size_t at = 0;
  for (const Waiting& w : waiting_) {
    const uint32_t code =
        dictionary_.find_or_add(std::string_view(waiting_text_).substr(at, w.size), w.hash).first;
    at += w.size;
    add_code(code);
  }
  waiting_.clear();
  waiting_text_.clear();
}

void TextColumn::add_code(uint32_t code) {
  if ((width_ == 1 && code > std::numeric_limits<uint8_t>::max()) ||
      (width_ == 2 && code > std::numeric_limits<uint16_t>::max())) {
    widen();
  }
  switch (width_) {
    case 1:
      codes8_.push_back(static_cast<uint8_t>(code));
      break;
    case 2:
      codes16_.push_back(static_cast<uint16_t>(code));
      break;
    default:
      codes32_.push_back(code);
  }
}

void TextColumn::reserve(std::size_t rows) {
  switch (width_) {
    case 1:
      codes8_.reserve(rows);
      break;
    case 2:
      codes16_.reserve(rows);
      break;
    default:
      codes32_.reserve(rows);
  }
}

void TextColumn::widen() {
  if (width_ == 1) {
    codes16_.reserve(codes8_.capacity());
    codes16_.assign(codes8_.begin(), codes8_.end());
    std::vector<uint8_t>().swap(codes8_);
    width_ = 2;
  } else {
    codes32_.reserve(codes16_.capacity());
    codes32_.assign(codes16_.begin(), codes16_.end());
    std::vector<uint16_t>().swap(codes16_);
    width_ = 4;
  }
}

void NumberColumn::push(std::string_view cell) {
  const std::size_t row = values_.size();
  if (row % 64 == 0) present_.push_back(0);
  // The metric cell as the analysis reads it.
  std::optional<double> v = inputs::parse_number_cell(trim_cell(cell));
  values_.push_back(v.value_or(0.0));
  if (v) present_.back() |= uint64_t{1} << (row % 64);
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

LoadedTable LoadedTable::load(
    const std::filesystem::path& path,
    const std::function<KeptColumns(const std::vector<std::string>& header)>& choose, uint64_t max_bytes) {
  base::CsvReader reader(path);
  LoadedTable t;
  t.header_ = reader.header().to_strings();
  const KeptColumns kept = choose(t.header_);
  t.text_.resize(t.header_.size());
  t.number_.resize(t.header_.size());
  // The cells of one record go to these, in this order.
  std::vector<std::pair<std::size_t, TextColumn*>> texts;
  std::vector<std::pair<std::size_t, NumberColumn*>> numbers;
  for (std::size_t i : kept.text) {
    if (i < t.header_.size() && !t.text_[i]) texts.emplace_back(i, &t.text_[i].emplace());
  }
  for (std::size_t i : kept.number) {
    if (i < t.header_.size() && !t.number_[i]) numbers.emplace_back(i, &t.number_[i].emplace());
  }

  // The bytes one record takes in the kept columns at their current code widths.
  auto record_bytes = [&] {
    double bytes = 8.125 * static_cast<double>(numbers.size());
    for (auto& [index, column] : texts) bytes += static_cast<double>(column->code_width());
    return bytes;
  };
  auto check_size = [&](uint64_t records) {
    if (static_cast<double>(records) * record_bytes() > static_cast<double>(max_bytes)) {
      throw base::Error(base::fmt("the kept columns would take more than {} bytes", max_bytes));
    }
  };

  std::error_code ec;
  const uintmax_t file_size = std::filesystem::file_size(path, ec);
  uint64_t first_data_byte = 0;
  constexpr uint64_t kMaxRows = std::numeric_limits<uint32_t>::max();
  uint64_t rows = 0;
  while (const base::CsvRecord* record = reader.next()) {
    if (rows == 0) first_data_byte = record->position().byte;
    if (rows == kSampleRecords && !ec && file_size > first_data_byte) {
      const uint64_t sampled = record->position().byte - first_data_byte;
      if (sampled > 0) {
        const uint64_t estimate = static_cast<uint64_t>(static_cast<double>(file_size - first_data_byte) /
                                                        static_cast<double>(sampled) * kSampleRecords * 1.02);
        check_size(estimate);
        const std::size_t capacity = static_cast<std::size_t>(std::min(estimate, kMaxRows));
        for (auto& [index, column] : texts) column->reserve(capacity);
        for (auto& [index, column] : numbers) column->reserve(capacity);
      }
    }
    if (rows % 65536 == 0) check_size(rows);
    if (rows == kMaxRows) {
      throw base::Error(base::fmt("too many records to hold in memory (more than {})", kMaxRows));
    }
    for (auto& [index, column] : texts) column->push(record->get_or_empty(index));
    for (auto& [index, column] : numbers) column->push(record->get_or_empty(index));
    ++rows;
  }
  for (auto& [index, column] : texts) column->finish();
  check_size(rows);
  t.rows_ = static_cast<std::size_t>(rows);
  return t;
}

const TextColumn* LoadedTable::text_column(std::size_t index) const {
  return index < text_.size() && text_[index] ? &*text_[index] : nullptr;
}

const NumberColumn* LoadedTable::number_column(std::size_t index) const {
  return index < number_.size() && number_[index] ? &*number_[index] : nullptr;
}

}  // namespace tallowmere::analysis
