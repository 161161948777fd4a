/*
 * Maps DriverRows' combined positions onto table rows and reads column cells through them, either
 * one position at a time or a block at a time. A block read splits the block at the boundary
 * between the base and new parts, so each part is read with at most one column call.
 */
#include "factor_cli/drivers/driver_rows.h"

#include <algorithm>

#include "base/check.h"

namespace tallowmere::drivers {

// A linear scan that returns the first equal field, so of two "dup" fields the first wins. A miss
// is a broken invariant caught by TM_CHECK_MSG.
size_t header_position(std::span<const std::string> header, std::string_view resolved) {
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] == resolved) return i;
  }
  TM_CHECK_MSG(false, "resolved column missing from the header");
  return 0;
}

DriverRows::DriverRows(const DriverTable& table, RowSet base, RowSet new_rows)
    : table_(&table), base_(std::move(base)), new_rows_(std::move(new_rows)) {}

// The new part is an empty range at the table's end, so every row counts as base.
DriverRows::DriverRows(const DriverTable& table)
    : DriverRows(table, RowSet::range(0, table.rows()), RowSet::range(table.rows(), table.rows())) {}

const TableColumn& DriverRows::column(size_t position) const {
  const TableColumn* c = table_->column(position);
  TM_CHECK_MSG(c != nullptr, "a driver column the table does not keep");
  return *c;
}

// Worked example with a base of 5000 rows and block [4096, 8192). The split is 5000. The base part
// reads its positions 4096..5000 into out 0. The new part reads its positions 0..3192 into out
// 904.
void DriverRows::numbers(size_t position, size_t begin, size_t end, double* values, uint8_t* present) const {
  TM_CHECK_MSG(begin <= end && end <= size() && end - begin <= kBlockRows, "driver row block out of range");
  const TableColumn& c = column(position);
  // The block's positions in each part: a range reads its rows in one go, a list row by row.
  auto read_part = [&](const RowSet& part, size_t from, size_t to, size_t out) {
    // A part that the block does not reach gets an empty interval and reads nothing.
    if (from >= to) return;
    if (part.listed) {
      c.numbers(part.listed->data() + from, to - from, values + out, present + out);
    } else {
      c.numbers(part.begin + from, to - from, values + out, present + out);
    }
  };
  const size_t split = base_.size();
  read_part(base_, std::min(begin, split), std::min(end, split), 0);
  read_part(new_rows_, std::max(begin, split) - split, std::max(end, split) - split,
            std::max(begin, split) - begin);
}

// Unlike numbers, there is no kBlockRows limit here; `rows` must hold end - begin entries.
void DriverRows::table_rows(size_t begin, size_t end, uint32_t* rows) const {
  TM_CHECK_MSG(begin <= end && end <= size(), "driver row block out of range");
  for (size_t i = begin; i < end; ++i) rows[i - begin] = static_cast<uint32_t>(table_row(i));
}

// Counts over the first min(limit, size()) combined positions, so base rows are counted before new
// rows.
size_t DriverRows::count_numbers_in_head(size_t position, size_t limit) const {
  const TableColumn& c = column(position);
  const size_t n = std::min(limit, size());
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) count += c.number(table_row(i)) ? 1 : 0;
  return count;
}

}  // namespace tallowmere::drivers
