// The rows a driver decomposition works on: a base frame and a new frame over one header record,
// seen as one combined sequence (the base rows, then the new rows, each in file order). The rows
// may come from one `CsvFrame` (one file split by dates) or from two (two snapshots).
//
// Numeric columns are parsed once and kept: a run fits every pair of candidate columns, and each
// fit reads every row, so re-reading cell text per fit would parse the same cells k*(k-1) times.
// `numbers(column)` parses a column the first time it is asked for and returns the cached values
// afterwards; the fits, the change split and the row residuals all read from that cache.
//
// Callers may rely on:
//   - row indexes below `base_count()` are base rows, the rest are new rows;
//   - a field that a record lacks reads as empty text, and so has no number;
//   - a cell's number is the field trimmed of Unicode white space and read by
//     `parse_number_cell` (every "," and "$" removed); "nan" and "inf" are numbers;
//   - frames must outlive the `RowRef`s and `DriverRows` that point into them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "factor_cli/inputs/csv_frame.h"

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
using NumberColumn = std::vector<std::optional<double>>;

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
  DriverRows(const Header& header, std::vector<RowRef> base, std::vector<RowRef> new_rows);

  const Header& header() const { return *header_; }
  size_t size() const { return rows_.size(); }
  size_t base_count() const { return base_count_; }
  RowRef row(size_t i) const { return rows_.at(i); }
  RowRange all() const { return {0, rows_.size()}; }
  RowRange base() const { return {0, base_count_}; }
  RowRange fresh() const { return {base_count_, rows_.size()}; }

  // The cell numbers of a column over all rows, parsed on first use.
  const NumberColumn& numbers(size_t column) const;

  // The cell numbers of the first `limit` rows (all rows when there are fewer); the returned
  // column may hold more rows than asked for when a longer head was parsed before.
  const NumberColumn& head_numbers(size_t column, size_t limit) const { return parse_upto(column, limit); }

  // How many of the first `limit` rows have a number in the column. Parses (and caches) only
  // those rows, so a column that is never used further is not read past them.
  size_t count_numbers_in_head(size_t column, size_t limit) const;

 private:
  const NumberColumn& parse_upto(size_t column, size_t upto) const;

  const Header* header_;
  std::vector<RowRef> rows_;
  size_t base_count_;
  // One slot per header column; a slot holds the rows parsed so far.
  mutable std::vector<std::unique_ptr<NumberColumn>> cache_;
};

}  // namespace tallowmere::drivers
