// The window pass of analyze-investigate: which records fall in the current and the previous
// date window, and the totals of the metric and of every driver in each window.
//
// A record's date is its trimmed date cell read by `parse_date_cell`; a record without a date, or
// dated outside both windows, takes no part. The two window tests are independent: with
// overlapping windows a record dated in both counts in both. Membership is computed once per
// record and shared with the regression, which reads the same records again.
//
// Per-driver aggregation over a window (cells trimmed; numbers read by `parse_number_cell`):
//   - Sum: the sum of the cells that read as numbers;
//   - Avg: their mean, 0 for a window without any;
//   - Count: the records whose cell is not empty ("count(*)": every dated record);
//   - CountDistinct: the number of distinct non-empty cells, case-sensitive.
//
// Callers may rely on:
//   - sums run in record order (the metric and each driver are totalled side by side, each on
//     one thread, reading the table, which must not change meanwhile: driver_table.h);
//   - a metric cell that does not read as a number adds 0, but its record still counts;
//   - only `window_membership` fails: a date column none of whose non-empty cells reads as a
//     date is refused (`DateColumnCheck`, periods.h), so that such a column is not reported as
//     two empty windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "factor_cli/drivers/driver_definitions.h"
#include "factor_cli/drivers/driver_rows.h"
#include "factor_cli/inputs/periods.h"

namespace tallowmere::drivers {

// Window membership of one record: a mask of the window bits (0: in neither window).
using inputs::kInCurrent;
using inputs::kInPrevious;

// The mask of every row of the table (whose plan names the date column and the windows, with
// the overlap rule Both: a record dated in both windows is in both), once the date check has
// passed.
std::span<const uint8_t> window_membership(const DriverTable& table);

// The accumulation of one driver over the two windows.
struct DriverWindowState {
  double current_sum = 0.0;
  double previous_sum = 0.0;
  size_t current_count = 0;      // Sum and Avg: cells that read as numbers
  size_t previous_count = 0;     // Sum and Avg
  size_t current_distinct = 0;   // CountDistinct only: distinct non-empty trimmed cells
  size_t previous_distinct = 0;  // CountDistinct only
};

struct WindowTotals {
  double current_total = 0.0;
  double previous_total = 0.0;
  size_t current_records = 0;
  size_t previous_records = 0;
  std::vector<DriverWindowState> states;  // one per driver
};

// `rows` are every row of the table, `membership` their masks.
WindowTotals accumulate_windows(const DriverRows& rows, std::span<const uint8_t> membership, size_t metric,
                                const std::vector<DriverSpec>& specs);

// A driver's value in each window and its change (current - previous).
struct DriverWindowValue {
  std::string label;
  double current = 0.0;
  double previous = 0.0;
  double change = 0.0;
};

// One value per driver, in driver order.
std::vector<DriverWindowValue> driver_window_values(const std::vector<DriverSpec>& specs,
                                                    const std::vector<DriverWindowState>& states);

}  // namespace tallowmere::drivers
