#include "factor_core/symmetric_eigen.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "base/check.h"
#include "base/sort.h"

namespace tallowmere::factor_core {
namespace {

using Eigen::Index;

// Starting vectors for inverse iteration: uniform numbers in [-1, 1), the same on every run (a
// 64-bit linear congruential generator).
class StartingVectors {
 public:
  void fill(Eigen::VectorXd& x) {
    for (Index i = 0; i < x.size(); ++i) {
      state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
      x[i] = static_cast<double>(state_ >> 11) / 4503599627370496.0 - 1.0;
    }
  }

 private:
  uint64_t state_ = 1;
};

// The LU factors of T - shift I with partial pivoting, T being symmetric tridiagonal (diagonal
// d, off-diagonal e), as LAPACK's dlagtf computes them: U has the diagonal `u0` and the two
// superdiagonals `u1` and `u2`, `l` holds the multipliers, and `swapped[k]` tells whether rows
// k and k + 1 were exchanged at step k.
struct ShiftedLu {
  Eigen::VectorXd u0, u1, u2, l;
  std::vector<char> swapped;
};

ShiftedLu factor_shifted(const Eigen::VectorXd& d, const Eigen::VectorXd& e, double shift) {
  const Index n = d.size();
  ShiftedLu f{d.array() - shift, e, Eigen::VectorXd::Zero(std::max<Index>(n - 2, 0)), e,
              std::vector<char>(static_cast<size_t>(std::max<Index>(n - 1, 0)), 0)};
  if (n == 1) return f;
  double scale1 = std::fabs(f.u0[0]) + std::fabs(f.u1[0]);
  for (Index k = 0; k + 1 < n; ++k) {
    double scale2 = std::fabs(f.l[k]) + std::fabs(f.u0[k + 1]);
    if (k + 2 < n) scale2 += std::fabs(f.u1[k + 1]);
    double piv1 = 0.0;
    if (f.u0[k] != 0.0)
      piv1 = scale1 > 0.0 ? std::fabs(f.u0[k]) / scale1 : std::numeric_limits<double>::infinity();
    if (f.l[k] == 0.0) {
      scale1 = scale2;
    } else if (std::fabs(f.l[k]) / scale2 <= piv1) {
      scale1 = scale2;
      f.l[k] /= f.u0[k];
      f.u0[k + 1] -= f.l[k] * f.u1[k];
    } else {
      f.swapped[static_cast<size_t>(k)] = 1;
      const double mult = f.u0[k] / f.l[k];
      f.u0[k] = f.l[k];
      const double temp = f.u0[k + 1];
      f.u0[k + 1] = f.u1[k] - mult * temp;
      if (k + 2 < n) {
        f.u2[k] = f.u1[k + 1];
        f.u1[k + 1] = -mult * f.u2[k];
      }
      f.u1[k] = temp;
      f.l[k] = mult;
    }
  }
  return f;
}

// Solves (T - shift I) x = y in place from the factors, as LAPACK's dlagts does for inverse
// iteration: a pivot that is zero or too small for the quotient to stay finite is moved away from
// zero by `tol` (doubled until it serves). A `tol` that is not positive is set on the first call
// to eps times the largest entry of U.
void solve_shifted(const ShiftedLu& f, double& tol, Eigen::VectorXd& y) {
  const Index n = y.size();
  const double eps = std::numeric_limits<double>::epsilon() / 2;
  if (!(tol > 0.0)) {
    tol = std::fabs(f.u0[0]);
    for (Index k = 1; k < n; ++k) tol = std::max({tol, std::fabs(f.u0[k]), std::fabs(f.u1[k - 1])});
    for (Index k = 0; k + 2 < n; ++k) tol = std::max(tol, std::fabs(f.u2[k]));
    tol *= eps;
    if (tol == 0.0) tol = eps;
  }
  for (Index k = 1; k < n; ++k) {
    if (!f.swapped[static_cast<size_t>(k - 1)]) {
      y[k] -= f.l[k - 1] * y[k - 1];
    } else {
      const double temp = y[k - 1];
      y[k - 1] = y[k];
      y[k] = temp - f.l[k - 1] * y[k];
    }
  }
  const double small = std::numeric_limits<double>::min();
  const double big = 1.0 / small;
  for (Index k = n - 1; k >= 0; --k) {
    double temp = y[k];
    if (k + 1 < n) temp -= f.u1[k] * y[k + 1];
    if (k + 2 < n) temp -= f.u2[k] * y[k + 2];
    double pivot = f.u0[k];
    double nudge = std::copysign(tol, pivot);
    for (;;) {
      const double size = std::fabs(pivot);
      if (size < 1.0) {
        if (size < small) {
          if (size == 0.0 || std::fabs(temp) * small > size) {
            pivot += nudge;
            nudge *= 2;
            continue;
          }
          temp *= big;
          pivot *= big;
        } else if (std::fabs(temp) > size * big) {
          pivot += nudge;
          nudge *= 2;
          continue;
        }
      }
      break;
    }
    y[k] = temp / pivot;
  }
}

// The largest absolute row sum of the symmetric tridiagonal matrix with diagonal d and
// off-diagonal e.
double row_sum_norm(const Eigen::VectorXd& d, const Eigen::VectorXd& e) {
  const Index n = d.size();
  double norm = 0.0;
  for (Index i = 0; i < n; ++i) {
    norm = std::max(
        norm, std::fabs(d[i]) + (i > 0 ? std::fabs(e[i - 1]) : 0.0) + (i + 1 < n ? std::fabs(e[i]) : 0.0));
  }
  return norm;
}

// The unit eigenvectors of an unreduced symmetric tridiagonal block (diagonal d, off-diagonal
// e) for `values`, given in descending order, by inverse iteration after LAPACK's dstein: from a
// random start, (T - w I) x = x is solved until x has grown enough, and twice more; the solution
// grows by about 1 / |w - eigenvalue| along each eigenvector, so it turns to the one whose
// eigenvalue w is. Eigenvalues closer than 1e-3 ||T|| to the previous one form a cluster, whose
// vectors are made orthogonal to the cluster's earlier ones (modified Gram-Schmidt) after every
// solve, and a shift within 10 eps |w| of the previous one is moved below it, so that close
// eigenvalues still get orthogonal vectors.
Eigen::MatrixXd block_vectors(const Eigen::VectorXd& d, const Eigen::VectorXd& e,
                              const std::vector<double>& values, StartingVectors& start) {
  const Index n = d.size();
  const auto k = static_cast<Index>(values.size());
  Eigen::MatrixXd z(n, k);
  if (n == 1) {
    z.setOnes();
    return z;
  }
  constexpr int kMaxSolves = 5;
  constexpr int kGrownSolves = 3;
  const double eps = std::numeric_limits<double>::epsilon();
  const double norm = row_sum_norm(d, e);
  const double cluster = 1e-3 * norm;
  const double grown = std::sqrt(0.1 / static_cast<double>(n));
  Eigen::VectorXd x(n);
  double previous = 0.0;
  Index first = 0;  // the first vector of the current cluster
  for (Index f = 0; f < k; ++f) {
    double shift = values[static_cast<size_t>(f)];
    if (f > 0) {
      const double apart = 10 * std::fabs(eps * shift);
      if (previous - shift < apart) shift = previous - apart;
      if (std::fabs(previous - shift) > cluster) first = f;
    }
    const ShiftedLu lu = factor_shifted(d, e, shift);
    double tol = 0.0;
    start.fill(x);
    for (int solves = 0, grew = 0; solves < kMaxSolves && grew < kGrownSolves; ++solves) {
      // Scaled so that the solution can grow by 1 / (eps ||T||) without overflowing.
      x *= static_cast<double>(n) * norm * std::max(eps, std::fabs(lu.u0[n - 1])) / x.lpNorm<1>();
      solve_shifted(lu, tol, x);
      for (Index g = first; g < f; ++g) x -= x.dot(z.col(g)) * z.col(g);
      if (x.lpNorm<Eigen::Infinity>() >= grown) ++grew;
    }
    z.col(f) = x / x.norm();
    previous = shift;
  }
  return z;
}

// Eigenvectors of a symmetric tridiagonal matrix T, picked by the rank of their eigenvalue. T is
// first split into blocks wherever an off-diagonal entry is at most eps ||T||: zeroing it moves
// no eigenvalue by more than its rounding, inverse iteration then meets no block whose
// off-diagonal vanishes (where its pivots would stop meaning anything), and vectors of different
// blocks are orthogonal by construction, so that a value repeated in several blocks (a zero row
// and column of the matrix, say) needs nothing more.
class TridiagonalEigenvectors {
 public:
  // `values`: every eigenvalue of T, as found on the whole of T.
  TridiagonalEigenvectors(const Eigen::VectorXd& d, const Eigen::VectorXd& e, const Eigen::VectorXd& values)
      : d_(d), e_(e) {
    split();
    if (blocks_.size() == 1) {
      for (Index i = 0; i < values.size(); ++i) descending_.push_back({values[i], 0});
    } else {
      for (size_t b = 0; b < blocks_.size(); ++b) {
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> block;
        block.computeFromTridiagonal(diagonal(blocks_[b]), off_diagonal(blocks_[b]), Eigen::EigenvaluesOnly);
        for (double v : block.eigenvalues()) descending_.push_back({v, b});
      }
    }
    std::stable_sort(descending_.begin(), descending_.end(), [](const Eigenvalue& a, const Eigenvalue& b) {
      return base::float_key_before(a.value, b.value, base::SortOrder::Descending);
    });
  }

  // Column f: a unit eigenvector of the ranks[f]-th largest eigenvalue (0 the largest); each
  // rank appears at most once.
  Eigen::MatrixXd vectors(const std::vector<size_t>& ranks) const {
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(d_.size(), static_cast<Index>(ranks.size()));
    std::vector<size_t> by_rank(ranks.size());
    std::iota(by_rank.begin(), by_rank.end(), size_t{0});
    std::sort(by_rank.begin(), by_rank.end(), [&](size_t a, size_t b) { return ranks[a] < ranks[b]; });
    StartingVectors start;
    for (size_t b = 0; b < blocks_.size(); ++b) {
      std::vector<size_t> columns;  // of this block, by decreasing eigenvalue
      std::vector<double> values;
      for (size_t f : by_rank) {
        const Eigenvalue& v = descending_.at(ranks[f]);
        if (v.block != b) continue;
        columns.push_back(f);
        values.push_back(v.value);
      }
      if (columns.empty()) continue;
      const Eigen::MatrixXd z = block_vectors(diagonal(blocks_[b]), off_diagonal(blocks_[b]), values, start);
      for (size_t c = 0; c < columns.size(); ++c) {
        out.col(static_cast<Index>(columns[c])).segment(blocks_[b].begin, blocks_[b].size) =
            z.col(static_cast<Index>(c));
      }
    }
    return out;
  }

 private:
  struct Block {
    Index begin, size;
  };
  struct Eigenvalue {
    double value;
    size_t block;
  };

  void split() {
    const double negligible = std::numeric_limits<double>::epsilon() * row_sum_norm(d_, e_);
    Index begin = 0;
    for (Index i = 0; i + 1 < d_.size(); ++i) {
      if (std::fabs(e_[i]) > negligible) continue;
      e_[i] = 0.0;
      blocks_.push_back({begin, i + 1 - begin});
      begin = i + 1;
    }
    blocks_.push_back({begin, d_.size() - begin});
  }

  Eigen::VectorXd diagonal(const Block& b) const { return d_.segment(b.begin, b.size); }
  Eigen::VectorXd off_diagonal(const Block& b) const { return e_.segment(b.begin, b.size - 1); }

  Eigen::VectorXd d_, e_;  // e_ with its negligible entries set to 0
  std::vector<Block> blocks_;
  std::vector<Eigenvalue> descending_;  // every eigenvalue of every block, the largest first
};

}  // namespace

namespace {

// As SelfAdjointEigenSolver does: the matrix is divided by its largest magnitude, so that the
// reduction neither overflows nor underflows, and the eigenvalues are multiplied back at the end.
// Only the lower triangle is read, here and by the reduction.
double scale_of(const Eigen::MatrixXd& matrix) {
  const Index m = matrix.rows();
  TM_CHECK(m >= 1 && matrix.cols() == m);
  double largest = 0.0;
  for (Index j = 0; j < m; ++j) largest = std::max(largest, matrix.col(j).tail(m - j).cwiseAbs().maxCoeff());
  return largest == 0.0 ? 1.0 : largest;
}

}  // namespace

// The reduction is built at its full size in the initialiser, never resized: Eigen 3.4 frees a
// dense object's buffer before it allocates the new one, so a resize whose allocation fails leaves
// the object holding the freed buffer, which its destructor then frees again. Running out of
// memory here must stay the error the caller reports, not a double free.
SymmetricEigensolver::SymmetricEigensolver(const Eigen::MatrixXd& matrix)
    : scale_(scale_of(matrix)), reduction_(matrix / scale_) {
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> values_only;
  values_only.computeFromTridiagonal(reduction_.diagonal(), reduction_.subDiagonal(), Eigen::EigenvaluesOnly);
  scaled_values_ = values_only.eigenvalues();
  values_ = scaled_values_ * scale_;
}

Eigen::MatrixXd SymmetricEigensolver::eigenvectors(const std::vector<size_t>& which) const {
  // The rank of every eigenvalue from the largest down, a NaN after every number.
  std::vector<size_t> order(static_cast<size_t>(scaled_values_.size()));
  std::iota(order.begin(), order.end(), size_t{0});
  base::stable_sort_by_float_key(
      order, [&](size_t i) { return scaled_values_[static_cast<Index>(i)]; }, base::SortOrder::Descending);
  std::vector<size_t> rank(order.size());
  for (size_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
  std::vector<size_t> ranks;
  for (size_t i : which) ranks.push_back(rank.at(i));
  const TridiagonalEigenvectors tridiagonal(reduction_.diagonal(), reduction_.subDiagonal(), scaled_values_);
  return reduction_.matrixQ() * tridiagonal.vectors(ranks);
}

}  // namespace tallowmere::factor_core
