/*
 * Computes the window membership mask of every record, the metric's totals per window, and each
 * driver's accumulation per window. `window_membership` checks the date column and returns masks
 * owned by the table. `accumulate_windows` then spreads one task for the metric and one per driver
 * over worker threads that pull task numbers from a shared counter. Each task writes only its own
 * `DriverWindowState` or, for task 0, the metric fields of `WindowTotals`. `driver_window_values`
 * finally turns each state into a value per window and its change, by the driver's function.
 */
#include "factor_cli/drivers/analyze_investigate_windows.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include "base/check.h"
#include "base/threads.h"

namespace tallowmere::drivers {

// The returned span points into the table, so it is valid only while the table lives.
std::span<const uint8_t> window_membership(const DriverTable& table) {
  TM_CHECK_MSG(table.has_masks(), "a table without window masks");
  table.date_check().require_dates();
  return table.masks();
}

namespace {

// One empty state per driver, in driver order (labels are unique after the dedupe).
std::vector<DriverWindowState> init_driver_states(const std::vector<DriverSpec>& specs) {
  // Value-initialised, so every sum and count starts at zero before any task adds to it.
  return std::vector<DriverWindowState>(specs.size());
}

// The metric's totals and record counts per window.
void total_metric(const DriverRows& rows, std::span<const uint8_t> membership, size_t metric,
                  WindowTotals& totals) {
  // One buffer is refilled for each block `for_each_block` hands out, so cell `i` sits at offset
  // `i - begin`.
  auto block = std::make_unique<NumberBlock>();
  for_each_block(rows.all(), [&](size_t begin, size_t end) {
    rows.numbers(metric, begin, end, block->values, block->present);
    for (size_t i = begin; i < end; ++i) {
      const uint8_t mask = membership[i];
      // A metric cell without a number adds 0, but its record counts.
      const double value = block->values[i - begin];
      // The two bits are tested separately, so a record in the overlap adds to both totals and
      // both record counts.
      if ((mask & kInCurrent) != 0) {
        totals.current_total += value;
        ++totals.current_records;
      }
      if ((mask & kInPrevious) != 0) {
        totals.previous_total += value;
        ++totals.previous_records;
      }
    }
  });
}

// A sum or average driver: the values that read as numbers, and how many, per window.
void total_numbers(const DriverRows& rows, std::span<const uint8_t> membership, size_t column,
                   DriverWindowState& state) {
  auto block = std::make_unique<NumberBlock>();
  for_each_block(rows.all(), [&](size_t begin, size_t end) {
    rows.numbers(column, begin, end, block->values, block->present);
    for (size_t i = begin; i < end; ++i) {
      const uint8_t mask = membership[i];
      // Only cells that read as numbers are counted, so Avg divides by numeric cells. For example,
      // prices 10, blank, "n/a" and 30 in one window give a sum of 40 over a count of 2.
      if (mask == 0 || !block->present[i - begin]) continue;
      const double v = block->values[i - begin];
      if ((mask & kInCurrent) != 0) {
        state.current_sum += v;
        ++state.current_count;
      }
      if ((mask & kInPrevious) != 0) {
        state.previous_sum += v;
        ++state.previous_count;
      }
    }
  });
}

// A count driver: "count(*)" counts every dated record, a column count its non-empty cells.
void count_records(const DriverRows& rows, std::span<const uint8_t> membership, std::optional<size_t> column,
                   DriverWindowState& state) {
  // With no column (count(*)) `cells` stays null, so every record in a window counts.
  const TableColumn* cells = column ? &rows.column(*column) : nullptr;
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint8_t mask = membership[i];
    if (mask == 0 || (cells != nullptr && cells->empty(i))) continue;
    if ((mask & kInCurrent) != 0) state.current_sum += 1.0;
    if ((mask & kInPrevious) != 0) state.previous_sum += 1.0;
  }
}

// A distinct-count driver: the distinct non-empty cells per window.
void count_distinct(const DriverRows& rows, std::span<const uint8_t> membership, size_t column,
                    DriverWindowState& state) {
  const TableColumn& cells = rows.column(column);
  // Each window collects cells independently, so a value present in both windows counts once in
  // each. This loop filters only by window, so skipping empty cells is up to `DistinctCells`.
  DistinctCells current(cells);
  DistinctCells previous(cells);
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint8_t mask = membership[i];
    if ((mask & kInCurrent) != 0) current.add(i);
    if ((mask & kInPrevious) != 0) previous.add(i);
  }
  state.current_distinct = current.count();
  state.previous_distinct = previous.count();
}

void total_driver(const DriverRows& rows, std::span<const uint8_t> membership, const DriverSpec& spec,
                  DriverWindowState& state) {
  // Sum, Avg or CountDistinct without a column leave the state at zero, so the driver reports 0 in
  // both windows.
  switch (spec.function) {
    case DriverFunction::Sum:
    case DriverFunction::Avg:
      if (spec.column) total_numbers(rows, membership, *spec.column, state);
      break;
    case DriverFunction::Count:
      count_records(rows, membership, spec.column, state);
      break;
    case DriverFunction::CountDistinct:
      if (spec.column) count_distinct(rows, membership, *spec.column, state);
      break;
  }
}

}  // namespace

WindowTotals accumulate_windows(const DriverRows& rows, std::span<const uint8_t> membership, size_t metric,
                                const std::vector<DriverSpec>& specs) {
  // Masks are indexed by record position, so the masks, the rows and the table must have the same
  // length.
  TM_CHECK(membership.size() == rows.size() && rows.size() == rows.table().rows());
  WindowTotals totals;
  totals.states = init_driver_states(specs);
  // Task 0 totals the metric, task s + 1 the driver s; each reads the records in order.
  std::atomic<size_t> next{0};
  // No more threads start than there are tasks, so with no drivers only the metric task runs, on
  // one thread.
  base::run_on_threads(std::min(base::configured_threads(), specs.size() + 1), [&] {
    // `next++` hands each task number to exactly one thread, and a thread stops once its claim
    // passes the last driver. Each task runs in record order on one thread, so the sums do not
    // depend on the thread count.
    for (size_t task = next++; task <= specs.size(); task = next++) {
      if (task == 0) {
        total_metric(rows, membership, metric, totals);
      } else {
        total_driver(rows, membership, specs[task - 1], totals.states[task - 1]);
      }
    }
  });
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
        // A window with no numeric cells gives 0 rather than dividing by zero.
        v.current = st.current_count == 0 ? 0.0 : st.current_sum / static_cast<double>(st.current_count);
        v.previous = st.previous_count == 0 ? 0.0 : st.previous_sum / static_cast<double>(st.previous_count);
        break;
      case DriverFunction::CountDistinct:
        v.current = static_cast<double>(st.current_distinct);
        v.previous = static_cast<double>(st.previous_distinct);
        break;
    }
    // For example, avg(price) of 20 previously and 30 now gives a change of 10.
    v.change = v.current - v.previous;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tallowmere::drivers
