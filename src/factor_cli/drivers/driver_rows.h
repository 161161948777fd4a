// The rows a driver decomposition works on: a base frame and a new frame over one header record,
// seen as one combined sequence (the base rows, then the new rows, each in file order). The rows
// may come from one `CsvFrame` (one file split by dates) or from two (two snapshots); each side
// is every row of its frame or a list of row indexes, so no per-row reference is stored when a
// side takes its whole frame.
//
// Numeric columns are parsed once and kept: a run fits every pair of candidate columns, and each
// fit reads every row, so re-reading cell text per fit would parse the same cells k*(k-1) times.
// `numbers(column)` parses a column the first time it is asked for and returns the cached values
// afterwards; the fits, the change split and the row residuals all read from that cache. A
// cached column takes 8 bytes and 1 bit per row (the value, and whether the cell had a number).
//
// Callers may rely on:
//   - row indexes below `base_count()` are base rows, the rest are new rows;
//   - a field that a record lacks reads as empty text, and so has no number;
//   - a cell's number is the field trimmed of Unicode white space and read by
//     `parse_number_cell` (every "," and "$" removed); "nan" and "inf" are numbers;
//   - frames must outlive the `RowRef`s and `DriverRows` that point into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "factor_cli/inputs/csv_frame.h"
#include "factor_cli/inputs/large_buffer.h"

namespace tallowmere::drivers {

using Header = std::vector<std::string>;

// One data record of a frame.
struct RowRef {
  const inputs::CsvFrame* frame = nullptr;
  size_t index = 0;

  // The field, or empty text past the record's end.
  std::string_view field(size_t column) const { return frame->cell(index, column); }
};

// Parsed numbers of one column over the combined rows; empty where a cell has none.
class NumberColumn {
 public:
  size_t size() const { return values_.size(); }
  size_t capacity() const { return values_.capacity(); }
  bool has(size_t i) const { return ((present_[i >> 6] >> (i & 63)) & 1u) != 0; }
  // The number, or 0 where the cell has none.
  double value_or_zero(size_t i) const { return values_[i]; }
  std::optional<double> operator[](size_t i) const {
    return has(i) ? std::optional<double>(values_[i]) : std::nullopt;
  }
  void reserve(size_t n) {
    values_.reserve(n);
    present_.reserve((n + 63) / 64);
  }
  void clear() {
    values_.clear();
    present_.clear();
  }
  void push_back(std::optional<double> v) {
    size_t i = values_.size();
    if (i % 64 == 0) present_.push_back(0);
    values_.push_back(v.value_or(0.0));
    if (v) present_.back() |= uint64_t{1} << (i & 63);
  }

 private:
  std::vector<double, inputs::LargeBufferAllocator<double>> values_;  // 0 where the cell has no number
  std::vector<uint64_t> present_;  // one bit per row: the cell has a number
};

// The rows one side takes from its frame: every row in order, or the listed row indexes.
struct FrameRows {
  const inputs::CsvFrame* frame = nullptr;
  std::optional<std::vector<size_t>> picked;  // none: every row of the frame

  static FrameRows all(const inputs::CsvFrame& frame) { return {&frame, std::nullopt}; }
  static FrameRows only(const inputs::CsvFrame& frame, std::vector<size_t> indexes) {
    return {&frame, std::move(indexes)};
  }
  size_t size() const { return picked ? picked->size() : frame == nullptr ? 0 : frame->row_count(); }
  size_t index(size_t i) const { return picked ? (*picked)[i] : i; }
};

// A row range [begin, end) of the combined sequence.
struct RowRange {
  size_t begin = 0;
  size_t end = 0;
};

// The number of one field: trimmed, then `parse_number_cell`.
std::optional<double> parse_cell_number(RowRef row, size_t column);

// The position of the first header field equal byte for byte to a name that `resolve_column`
// returned (so it always exists; a miss is a broken invariant).
size_t header_position(std::span<const std::string> header, std::string_view resolved);

class DriverRows {
 public:
  DriverRows(const Header& header, FrameRows base, FrameRows new_rows);

  const Header& header() const { return *header_; }
  size_t size() const { return size_; }
  size_t base_count() const { return base_count_; }
  RowRef row(size_t i) const {
    TM_CHECK_MSG(i < size_, "driver row index out of range");
    if (i < base_count_) return {base_.frame, base_.index(i)};
    return {new_rows_.frame, new_rows_.index(i - base_count_)};
  }
  // The field of row `i`, or empty text past the record's end.
  std::string_view field(size_t i, size_t column) const { return row(i).field(column); }
  RowRange all() const { return {0, size_}; }
  RowRange base() const { return {0, base_count_}; }
  RowRange new_rows() const { return {base_count_, size_}; }

  // The cell numbers of a column over all rows, parsed on first use.
  const NumberColumn& numbers(size_t column) const;

  // The cell numbers of the first `limit` rows (all rows when there are fewer); the returned
  // column may hold more rows than asked for when a longer head was parsed before.
  const NumberColumn& head_numbers(size_t column, size_t limit) const { return parse_upto(column, limit); }

  // Forgets every parsed column, freeing its memory (a later call parses again). The residual
  // searches read cell text only, so the runs drop the columns before them.
  void drop_numbers() const;

  // How many of the first `limit` rows have a number in the column. Parses (and caches) only
  // those rows, so a column that is never used further is not read past them.
  size_t count_numbers_in_head(size_t column, size_t limit) const;

 private:
  const NumberColumn& parse_upto(size_t column, size_t upto) const;

  const Header* header_;
  FrameRows base_;
  FrameRows new_rows_;
  size_t base_count_;
  size_t size_;
  // One slot per header column; a slot holds the rows parsed so far.
  mutable std::vector<std::unique_ptr<NumberColumn>> cache_;
};

}  // namespace tallowmere::drivers
