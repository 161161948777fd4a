#include "factor_cli/drivers/driver_rows.h"

#include <algorithm>

#include "base/check.h"
#include "base/utf8.h"
#include "factor_cli/inputs/csv_frame.h"

namespace tallowmere::drivers {

std::optional<double> parse_cell_number(RowRef row, size_t column) {
  std::string_view cell = inputs::trim_cell(row.field(column));
  if (cell.empty()) return std::nullopt;
  return inputs::parse_number_cell(cell);
}

size_t header_position(std::span<const std::string> header, std::string_view resolved) {
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] == resolved) return i;
  }
  TM_CHECK_MSG(false, "resolved column missing from the header");
  return 0;
}

DriverRows::DriverRows(const Header& header, FrameRows base, FrameRows new_rows)
    : header_(&header),
      base_(std::move(base)),
      new_rows_(std::move(new_rows)),
      base_count_(base_.size()),
      size_(base_count_ + new_rows_.size()),
      cache_(header.size()) {}

const NumberColumn& DriverRows::parse_upto(size_t column, size_t upto) const {
  auto& slot = cache_.at(column);
  if (!slot) slot = std::make_unique<NumberColumn>();
  NumberColumn& values = *slot;
  upto = std::min(upto, size_);
  // Sized for the rows asked for: a column sampled by its head stays small.
  if (upto > values.capacity()) values.reserve(upto);
  for (size_t i = values.size(); i < upto; ++i) values.push_back(parse_cell_number(row(i), column));
  return values;
}

const NumberColumn& DriverRows::numbers(size_t column) const { return parse_upto(column, size_); }

void DriverRows::drop_numbers() const {
  for (auto& slot : cache_) slot.reset();
}

size_t DriverRows::count_numbers_in_head(size_t column, size_t limit) const {
  const NumberColumn& values = parse_upto(column, limit);
  size_t n = std::min(limit, values.size());
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) count += values.has(i) ? 1 : 0;
  return count;
}

}  // namespace tallowmere::drivers
