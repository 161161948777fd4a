// Test helper (header only, used by the driver unit tests): a table of text records held in a
// `DriverTable` that keeps every column in the form its records suggest, with the `DriverRows`
// view over every record that analyze-investigate builds, and optionally the window mask of each
// record from a date column. Not copyable or movable: the rows point into the table.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "factor_cli/drivers/driver_rows.h"
#include "factor_cli/drivers/driver_table.h"
#include "factor_cli/inputs/csv_frame.h"

namespace tallowmere::drivers::testing {

using Record = std::vector<std::string>;

// The records in a frame.
inline inputs::CsvFrame frame_of(const Header& header, const std::vector<Record>& records) {
  inputs::CsvFrame frame(header);
  for (const auto& r : records) frame.add_row(r);
  return frame;
}

// Every column kept in the form the frame's records suggest.
inline TablePlan plan_every_column(const inputs::CsvFrame& frame) {
  TablePlan plan;
  for (size_t c = 0; c < frame.column_count(); ++c) plan.columns.push_back(plan_column(frame, c, true));
  return plan;
}

class TestTable {
 public:
  TestTable(Header header, const std::vector<Record>& records,
            std::optional<DateWindows> dates = std::nullopt) {
    inputs::CsvFrame frame = frame_of(header, records);
    TablePlan plan = plan_every_column(frame);
    plan.dates = dates;
    table_ = std::make_unique<DriverTable>(header, std::move(plan));
    table_->append(frame);
    rows_ = std::make_unique<DriverRows>(*table_);
  }
  TestTable(const TestTable&) = delete;
  TestTable& operator=(const TestTable&) = delete;

  const DriverTable& table() const { return *table_; }
  const DriverRows& rows() const { return *rows_; }
  const Header& header() const { return table_->header(); }

 private:
  std::unique_ptr<DriverTable> table_;
  std::unique_ptr<DriverRows> rows_;
};

}  // namespace tallowmere::drivers::testing
