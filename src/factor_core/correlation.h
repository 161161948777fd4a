// The correlation matrix of the standardised returns, C = Z'Z / (n - 1), built on several threads.
//
// Z has n rows (dates) of at least m values (tickers); C is m x m. The work is split into tiles
// of C that threads take one at a time; within a tile every entry runs through the dates in
// order, so the split changes where a running sum is kept between dates, never the sum itself.
//
// Callers may rely on: entry (i, j) is ((0 + z[0][i] z[0][j]) + z[1][i] z[1][j]) + ..., the
// products added in date order, divided by n - 1 once at the end; C is symmetric to the bit,
// and it holds the same bits for any number of threads.
#pragma once

#include <Eigen/Core>
#include <cstddef>

#include "factor_core/model.h"

namespace tallowmere::factor_core {

// `threads` is at least 1; `z` holds at least 2 rows.
Eigen::MatrixXd correlation_matrix(const Matrix& z, size_t m, size_t threads);

}  // namespace tallowmere::factor_core
