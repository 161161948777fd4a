// Ordinary least squares through the normal equations X'X b = X'y, for the known-factor
// regression and the driver decomposition of analyze-investigate.
//
// The rows are added one at a time, so no design matrix of all rows is ever held: each row adds
// its products to X'X and X'y. The system is then solved by LU decomposition with partial
// pivoting.
//
// Callers may rely on:
//   - every entry of X'X and X'y is summed in the order the rows were added, each product
//     evaluated as x_i * x_j (and x_i * y) as written, so a solve is reproducible to the bit for
//     the same rows in the same order;
//   - an intercept is the caller's: a row that starts with 1.0 fits one, as its first
//     coefficient;
//   - `solve` gives nothing when a pivot of U is exactly 0 (the LU itself never reports a
//     singular matrix); a nearly singular system is solved without complaint and its
//     coefficients come out as they are.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tallowmere::factor_core {

class NormalEquations {
 public:
  // A system of `columns` coefficients, every sum at 0.
  explicit NormalEquations(size_t columns);

  // Adds one row: `x` holds the row's `columns` values, `y` its observed value.
  void add_row(std::span<const double> x, double y);

  // The coefficients, one per column in column order, or nothing for a zero pivot.
  std::optional<std::vector<double>> solve() const;

 private:
  size_t columns_;
  std::vector<double> xtx_;  // X'X, row-major
  std::vector<double> xty_;  // X'y
};

}  // namespace tallowmere::factor_core
