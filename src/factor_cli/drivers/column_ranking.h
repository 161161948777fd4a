// Column rankings behind the automatic driver selection of analyze-investigate.
//
//   - `rank_numeric_driver_columns`: numeric columns that move with the metric, by the absolute
//     Pearson correlation of their values with the metric's, optionally without near-duplicates
//     (|r| >= 0.95) of a column already taken; never an identifier (by name, or whole numbers
//     running 1..n over the rows sampled: inputs::is_identifier_column) nor a calendar part (a
//     year of whole numbers: inputs::holds_calendar_parts), whose sums measure nothing;
//   - `rank_categorical_columns`: text columns that make good grouping dimensions, by an integer
//     score of name keywords and cardinality.
//
// Both look at the first 5000 data records only, whatever the file's size, and test names before
// reading any cell, so most columns are passed over without a scan. Numbers come from the rows'
// parsed-number cache (a cell trimmed, "," and "$" removed, read as a float).
//
// Callers may rely on:
//   - nothing here fails: a column that cannot be measured is simply not ranked;
//   - results are (header text as written, column index) pairs, best first, at most N; equal
//     scores are ordered by name ascending in byte order; N = 0 gives an empty list.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "factor_cli/drivers/column_sample.h"
#include "factor_cli/drivers/driver_rows.h"

namespace tallowmere::drivers {

using RankedColumn = std::pair<std::string, size_t>;

struct DistinctValues {
  size_t distinct = 0;   // distinct non-empty values, trimmed and ASCII-lower-cased
  size_t non_empty = 0;  // non-empty trimmed cells
};

// Over the first 5000 rows.
DistinctValues distinct_value_count(const DriverRows& rows, size_t column);

// Whether a column may be taken as a driver (of numbers: `numeric`; of distinct values: not): a
// caller that knows more than the sample (which records fall in the windows) passes over a column
// the ranking would take and takes the next one. Empty: every column may.
using UsableColumn = std::function<bool(size_t column, bool numeric)>;

std::vector<RankedColumn> rank_numeric_driver_columns(const DriverRows& rows, size_t metric, size_t date,
                                                      size_t n, bool dedup, const UsableColumn& usable = {});

std::vector<RankedColumn> rank_categorical_columns(const DriverRows& rows, size_t metric, size_t date,
                                                   size_t n, const std::set<size_t>& excluded,
                                                   const UsableColumn& usable = {});

}  // namespace tallowmere::drivers
