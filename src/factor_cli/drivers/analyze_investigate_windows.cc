#include "factor_cli/drivers/analyze_investigate_windows.h"

#include <optional>

#include "base/check.h"
#include "base/utf8.h"
#include "factor_cli/drivers/text_index.h"
#include "factor_cli/inputs/csv_frame.h"

namespace tallowmere::drivers {

std::vector<uint8_t> window_membership(const DriverRows& rows, size_t date_column,
                                       const inputs::PeriodWindows& w) {
  std::vector<uint8_t> out(rows.size(), 0);
  inputs::DateColumnCheck dates(rows.header().at(date_column));
  for (size_t i = 0; i < rows.size(); ++i) {
    std::optional<base::Date> date = dates.read(rows.field(i, date_column));
    if (date) out[i] = inputs::windows_of(*date, w, inputs::WindowOverlap::Both);
  }
  dates.require_dates();
  return out;
}

namespace {

// One empty state per driver, in driver order (labels are unique after the dedupe).
std::vector<DriverWindowState> init_driver_states(const std::vector<DriverSpec>& specs) {
  return std::vector<DriverWindowState>(specs.size());
}

}  // namespace

WindowTotals accumulate_windows(const DriverRows& rows, const std::vector<uint8_t>& membership, size_t metric,
                                const std::vector<DriverSpec>& specs) {
  TM_CHECK(membership.size() == rows.size());
  WindowTotals totals;
  totals.states = init_driver_states(specs);
  const NumberColumn& metric_values = rows.numbers(metric);
  // Parsed numbers of the Sum and Avg columns; the other functions read the cell text.
  std::vector<const NumberColumn*> numbers(specs.size(), nullptr);
  for (size_t s = 0; s < specs.size(); ++s) {
    bool numeric = specs[s].function == DriverFunction::Sum || specs[s].function == DriverFunction::Avg;
    if (numeric && specs[s].column) numbers[s] = &rows.numbers(*specs[s].column);
  }

  for (size_t i = 0; i < rows.size(); ++i) {
    uint8_t mask = membership[i];
    if (mask == 0) continue;
    bool windows[2] = {(mask & kInCurrent) != 0, (mask & kInPrevious) != 0};
    double value = metric_values.value_or_zero(i);
    if (windows[0]) {
      totals.current_total += value;
      ++totals.current_records;
    }
    if (windows[1]) {
      totals.previous_total += value;
      ++totals.previous_records;
    }
    RowRef row = rows.row(i);
    for (size_t s = 0; s < specs.size(); ++s) {
      const DriverSpec& spec = specs[s];
      DriverWindowState& state = totals.states[s];
      switch (spec.function) {
        case DriverFunction::Sum:
        case DriverFunction::Avg:
          if (numbers[s] && numbers[s]->has(i)) {
            double v = numbers[s]->value_or_zero(i);
            if (windows[0]) {
              state.current_sum += v;
              ++state.current_count;
            }
            if (windows[1]) {
              state.previous_sum += v;
              ++state.previous_count;
            }
          }
          break;
        case DriverFunction::Count: {
          // "count(*)" counts every dated record; a column count skips empty cells.
          if (spec.column && inputs::trim_cell(row.field(*spec.column)).empty()) break;
          if (windows[0]) state.current_sum += 1.0;
          if (windows[1]) state.previous_sum += 1.0;
          break;
        }
        case DriverFunction::CountDistinct:
          break;  // below, one pass per window
      }
    }
  }

  // Distinct cells, one window at a time: only the number of distinct texts is kept, and the
  // order in which texts are met does not change it.
  DistinctCounter counter;
  for (size_t s = 0; s < specs.size(); ++s) {
    if (specs[s].function != DriverFunction::CountDistinct || !specs[s].column) continue;
    size_t column = *specs[s].column;
    for (uint8_t bit : {kInCurrent, kInPrevious}) {
      size_t& distinct =
          bit == kInCurrent ? totals.states[s].current_distinct : totals.states[s].previous_distinct;
      distinct = counter.count(rows.size(), [&](size_t i) {
        return (membership[i] & bit) != 0 ? inputs::trim_cell(rows.field(i, column)) : std::string_view();
      });
    }
  }
  return totals;
}

std::vector<DriverWindowValue> driver_window_values(const std::vector<DriverSpec>& specs,
                                                    const std::vector<DriverWindowState>& states) {
  TM_CHECK(specs.size() == states.size());
  std::vector<DriverWindowValue> out;
  out.reserve(specs.size());
  for (size_t s = 0; s < specs.size(); ++s) {
    const DriverWindowState& st = states[s];
    DriverWindowValue v;
    v.label = specs[s].label;
    switch (specs[s].function) {
      case DriverFunction::Sum:
      case DriverFunction::Count:
        v.current = st.current_sum;
        v.previous = st.previous_sum;
        break;
      case DriverFunction::Avg:
        v.current = st.current_count == 0 ? 0.0 : st.current_sum / static_cast<double>(st.current_count);
        v.previous = st.previous_count == 0 ? 0.0 : st.previous_sum / static_cast<double>(st.previous_count);
        break;
      case DriverFunction::CountDistinct:
        v.current = static_cast<double>(st.current_distinct);
        v.previous = static_cast<double>(st.previous_distinct);
        break;
    }
    v.change = v.current - v.previous;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tallowmere::drivers
