#include "factor_cli/drivers/driver_rows.h"

#include <algorithm>

#include "base/check.h"
#include "base/utf8.h"
#include "factor_cli/inputs/csv_frame.h"

namespace tallowmere::drivers {

std::optional<double> parse_cell_number(RowRef row, size_t column) {
  std::string_view cell = base::trim(row.field(column));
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

DriverRows::DriverRows(const Header& header, std::vector<RowRef> base, std::vector<RowRef> new_rows)
    : header_(&header), base_count_(base.size()), cache_(header.size()) {
  rows_ = std::move(base);
  rows_.insert(rows_.end(), new_rows.begin(), new_rows.end());
}

const NumberColumn& DriverRows::parse_upto(size_t column, size_t upto) const {
  auto& slot = cache_.at(column);
  if (!slot) {
    slot = std::make_unique<NumberColumn>();
    slot->reserve(rows_.size());
  }
  NumberColumn& values = *slot;
  upto = std::min(upto, rows_.size());
  for (size_t i = values.size(); i < upto; ++i) values.push_back(parse_cell_number(rows_[i], column));
  return values;
}

const NumberColumn& DriverRows::numbers(size_t column) const { return parse_upto(column, rows_.size()); }

size_t DriverRows::count_numbers_in_head(size_t column, size_t limit) const {
  const NumberColumn& values = parse_upto(column, limit);
  size_t n = std::min(limit, values.size());
  return static_cast<size_t>(std::count_if(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n),
                                           [](const std::optional<double>& v) { return v.has_value(); }));
}

}  // namespace tallowmere::drivers
