// How analyze-investigate splits a metric's change between two date windows over its drivers.
//
// Regression: an ordinary least-squares fit of the metric on the row-level values of the
// numeric drivers (Sum and Avg drivers that have a column) over the complete dated records of
// both windows (those whose metric and numeric drivers all read as numbers: a record with an empty
// cell, a missing-value marker or text there is left out, as least-squares tools leave it out by
// default, never read as 0), accumulated row by row into the normal equations and solved by LU
// with partial pivoting. Each coefficient times the change of the driver's sum over the fitted
// records between the windows is the driver's amount; as a share of the previous window's metric
// total it is its contribution in percentage points. What the amounts leave of the metric's change
// (over every dated record, so what the left-out records carry included) is the residual, and a
// large residual starts the residual-signal search over the fit's per-row residuals. The records
// left out are counted per window and per column (`FitLeftOut`), so that the report can say so. The
// percentages are worked out by `split_percent` on the previous total (split_percent.h): from a previous
// total of 0 they stand on its stand-in, and the report shows them through `shown_percent`.
//
// Heuristic: used whenever the regression gives no contributions (no numeric driver, fewer than
// 20 usable records, a pivot exactly zero). It assumes that each driver moves the metric its own
// way: a driver's share has the sign of its own change, and the size of the metric's percentage
// change is shared among the drivers in proportion to the size of their log ratios between the
// windows (of the drivers positive in both), or failing that of their changes. No share exceeds
// the change in size; what the shares leave of the change is the residual.
//
// Callers may rely on:
//   - nothing here fails: every degenerate case ends in a heuristic-mode decomposition, whose
//     contributions are empty, residual 0 and signals empty;
//   - a nearly singular system is solved and its coefficients are used as they come;
//   - sums run in record order and formulas are evaluated as written;
//   - regression contributions are keyed "sum({})" / "avg({})" by the column's header text and
//     kept in the order of the numeric drivers (a later driver with the same key replaces the
//     value but keeps the first one's place).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "factor_cli/drivers/analyze_investigate_windows.h"
#include "factor_cli/drivers/driver_definitions.h"
#include "factor_cli/drivers/driver_rows.h"
#include "factor_cli/drivers/residual_signals.h"

namespace tallowmere::drivers {

struct RegressionContribution {
  std::string label;
  double contrib_pct = 0.0;  // percentage points of the split base (the previous metric total)
  double amount = 0.0;       // metric units
};

// A column the fit reads (the metric's or a numeric driver's) and how many dated records of each
// window it left out of the fit by holding no number there.
struct LeftOutColumn {
  std::string name;  // the header text
  size_t current = 0;
  size_t previous = 0;

  bool operator==(const LeftOutColumn&) const = default;
};

// The dated records of each window and those the fit left out (a record dated in both windows
// counts in both, as in the windows' totals), with the sum of the metric values the left-out
// records hold and how many of them hold one.
struct FitWindow {
  size_t records = 0;
  size_t left_out = 0;
  size_t left_out_with_metric = 0;
  double left_out_metric = 0.0;

  bool operator==(const FitWindow&) const = default;
};

struct FitLeftOut {
  FitWindow current;
  FitWindow previous;
  // The columns that left records out: the metric's first, then the drivers' in driver order,
  // each once. A record without a number in two of them counts in both.
  std::vector<LeftOutColumn> columns;

  bool any() const { return current.left_out + previous.left_out > 0; }
};

struct DriverDecomposition {
  std::vector<ResidualSignal> signals;
  double residual_pct = 0.0;
  double residual_amount = 0.0;
  std::string mode = "heuristic";  // or "regression"
  std::vector<RegressionContribution> contributions;
  FitLeftOut left_out;                     // a regression's; none in heuristic mode
  std::optional<ResidualSearch> searched;  // what the residual search read, when it ran

  // The contribution of a label, or nullptr.
  const RegressionContribution* find(std::string_view label) const;
};

// One row handed to the ranking: a label and its percentage points of the metric change.
struct DriverShare {
  std::string label;
  double contrib_pct = 0.0;

  bool operator==(const DriverShare&) const = default;
};

// `rows` are every row of the table, `membership` their masks.
DriverDecomposition decompose_driver_change(const DriverRows& rows, std::span<const uint8_t> membership,
                                            size_t metric, size_t date, double current_total,
                                            double previous_total, const std::vector<DriverSpec>& specs);

// The heuristic split of `change_pct` (the metric's percentage change) in driver order: by log
// ratio, the drivers positive in both windows only; by change, every driver.
std::vector<DriverShare> heuristic_driver_shares(const std::vector<DriverWindowValue>& values,
                                                 double change_pct);

}  // namespace tallowmere::drivers
