// Test helper (header only, used by the analyze-investigate unit tests): a one-file table of text
// records held in a `CsvFrame`, with the `DriverRows` view over every record that the command
// builds. Not copyable or movable: the rows point into the frame.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "factor_cli/drivers/driver_rows.h"
#include "factor_cli/inputs/csv_frame.h"

namespace tallowmere::drivers::testing {

using Record = std::vector<std::string>;

class TestTable {
 public:
  TestTable(Header header, const std::vector<Record>& records) : frame_(std::move(header)) {
    for (const auto& r : records) frame_.add_row(r);
    rows_ = std::make_unique<DriverRows>(frame_.headers(), FrameRows::all(frame_), FrameRows{});
  }
  TestTable(const TestTable&) = delete;
  TestTable& operator=(const TestTable&) = delete;

  const inputs::CsvFrame& frame() const { return frame_; }
  const DriverRows& rows() const { return *rows_; }
  const Header& header() const { return frame_.headers(); }

 private:
  inputs::CsvFrame frame_;
  std::unique_ptr<DriverRows> rows_;
};

}  // namespace tallowmere::drivers::testing
