#include "factor_core/least_squares.h"

#include <Eigen/LU>

#include "base/check.h"

namespace tallowmere::factor_core {

NormalEquations::NormalEquations(size_t columns)
    : columns_(columns), xtx_(columns * columns, 0.0), xty_(columns, 0.0) {}

void NormalEquations::add_row(std::span<const double> x, double y) {
  TM_CHECK(x.size() == columns_);
  for (size_t i = 0; i < columns_; ++i) {
    double* row = xtx_.data() + i * columns_;
    for (size_t j = 0; j < columns_; ++j) row[j] += x[i] * x[j];
    xty_[i] += x[i] * y;
  }
}

std::optional<std::vector<double>> NormalEquations::solve() const {
  const auto n = static_cast<Eigen::Index>(columns_);
  Eigen::MatrixXd xtx(n, n);
  Eigen::VectorXd xty(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < n; ++j)
      xtx(i, j) = xtx_[static_cast<size_t>(i) * columns_ + static_cast<size_t>(j)];
    xty(i) = xty_[static_cast<size_t>(i)];
  }
  // Partial pivoting never reports a singular matrix itself: a column without a non-zero pivot
  // candidate leaves an exact 0 on the diagonal of U, which is what we test.
  const Eigen::PartialPivLU<Eigen::MatrixXd> lu(xtx);
  const auto pivots = lu.matrixLU().diagonal();
  for (Eigen::Index i = 0; i < pivots.size(); ++i) {
    if (pivots[i] == 0.0) return std::nullopt;
  }
  const Eigen::VectorXd b = lu.solve(xty);
  return std::vector<double>(b.data(), b.data() + b.size());
}

}  // namespace tallowmere::factor_core
