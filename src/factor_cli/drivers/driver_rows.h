// The rows a driver decomposition works on: a base part and a new part of one `DriverTable`,
// seen as one combined sequence (the base rows, then the new rows, each in file order). A part is
// a range of the table's rows (two snapshots appended one after the other, or every row) or a
// list of them (one file split by dates).
//
// Cells are read through the table's columns (driver_table.h): numbers one by one or a block at
// a time, emptiness, keys and texts. The decompositions sum over the rows in their combined
// order, block after block, so each sum adds its terms exactly as one loop over the rows would.
//
// Callers may rely on:
//   - positions below `base_count()` are base rows, the rest are new rows;
//   - a cell's number is its field trimmed of Unicode white space and read by
//     `parse_number_cell` (every "," and "$" removed); "nan" and "inf" are numbers;
//   - reading a column the table does not keep is a broken invariant (exit 101);
//   - the table must outlive the `DriverRows` that read it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "factor_cli/drivers/driver_table.h"

namespace tallowmere::drivers {

// The rows one at a time, in blocks of this many.
inline constexpr size_t kBlockRows = 4096;

// A part of the combined rows: the table's rows [begin, end), or the listed ones.
struct RowSet {
  size_t begin = 0;
  size_t end = 0;
  std::optional<std::vector<uint32_t>> listed;

  static RowSet range(size_t begin, size_t end) { return {begin, end, std::nullopt}; }
  static RowSet list(std::vector<uint32_t> rows) { return {0, 0, std::move(rows)}; }
  size_t size() const { return listed ? listed->size() : end - begin; }
  size_t at(size_t i) const { return listed ? (*listed)[i] : begin + i; }
};

// A range [begin, end) of the combined sequence.
struct RowRange {
  size_t begin = 0;
  size_t end = 0;
};

// The position of the first header field equal byte for byte to a name that `resolve_column`
// returned (so it always exists; a miss is a broken invariant).
size_t header_position(std::span<const std::string> header, std::string_view resolved);

class DriverRows {
 public:
  DriverRows(const DriverTable& table, RowSet base, RowSet new_rows);
  // Every row of the table, as the base part.
  explicit DriverRows(const DriverTable& table);

  const DriverTable& table() const { return *table_; }
  const Header& header() const { return table_->header(); }
  size_t size() const { return base_.size() + new_rows_.size(); }
  size_t base_count() const { return base_.size(); }
  RowRange all() const { return {0, size()}; }
  RowRange base() const { return {0, base_count()}; }
  RowRange new_rows() const { return {base_count(), size()}; }

  // The table row at combined position `i`.
  size_t table_row(size_t i) const {
    TM_CHECK_MSG(i < size(), "driver row index out of range");
    return i < base_.size() ? base_.at(i) : new_rows_.at(i - base_.size());
  }
  // The kept column at a header position.
  const TableColumn& column(size_t position) const;

  std::optional<double> number(size_t i, size_t column) const {
    return this->column(column).number(table_row(i));
  }
  bool empty(size_t i, size_t column) const { return this->column(column).empty(table_row(i)); }
  std::string text(size_t i, size_t column) const { return this->column(column).text(table_row(i)); }

  // The numbers of positions [begin, end) (at most kBlockRows): 0 with `present` 0 where a cell
  // has none.
  void numbers(size_t column, size_t begin, size_t end, double* values, uint8_t* present) const;
  // The table rows of positions [begin, end) (at most kBlockRows).
  void table_rows(size_t begin, size_t end, uint32_t* rows) const;

  // How many of the first `limit` rows have a number in the column.
  size_t count_numbers_in_head(size_t column, size_t limit) const;

 private:
  const DriverTable* table_;
  RowSet base_;
  RowSet new_rows_;
};

// Calls f(begin, end) for the blocks of at most kBlockRows positions that make up `range`.
template <typename F>
void for_each_block(RowRange range, F f) {
  for (size_t b = range.begin; b < range.end; b += kBlockRows) f(b, std::min(b + kBlockRows, range.end));
}

// The numbers of one column over one block.
struct NumberBlock {
  double values[kBlockRows];
  uint8_t present[kBlockRows];
};

}  // namespace tallowmere::drivers
