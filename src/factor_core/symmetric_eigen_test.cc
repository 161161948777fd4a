#include "factor_core/symmetric_eigen.h"

#include <gtest/gtest.h>

#include <Eigen/QR>
#include <cmath>
#include <numeric>

#include "factor_core/test_support.h"

namespace tallowmere::factor_core {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

MatrixXd random_matrix(Index rows, Index cols, uint64_t seed) {
  testing::Lcg rng(seed);
  MatrixXd a(rows, cols);
  for (Index j = 0; j < cols; ++j) {
    for (Index i = 0; i < rows; ++i) a(i, j) = rng.next();
  }
  return a;
}

// Q diag(values) Q' for a random orthogonal Q: a symmetric matrix with exactly these eigenvalues
// (up to rounding) and eigenvectors in no special direction.
MatrixXd with_eigenvalues(const VectorXd& values, uint64_t seed) {
  const Index m = values.size();
  const MatrixXd q = random_matrix(m, m, seed).householderQr().householderQ();
  return q * values.asDiagonal() * q.transpose();
}

MatrixXd random_symmetric(Index m, uint64_t seed) {
  const MatrixXd a = random_matrix(m, m, seed);
  return 3.7 * (a + a.transpose());
}

// The vectors for `which` are orthonormal and each is an eigenvector of its eigenvalue:
// |A v - lambda v| within a small multiple of the rounding of A.
void expect_eigenpairs(const MatrixXd& a, const SymmetricEigensolver& solver,
                       const std::vector<size_t>& which) {
  const MatrixXd v = solver.eigenvectors(which);
  ASSERT_EQ(v.rows(), a.rows());
  ASSERT_EQ(v.cols(), static_cast<Index>(which.size()));
  const double tol = 1e-13 * std::max(1.0, a.norm());
  const MatrixXd gram = v.transpose() * v;
  EXPECT_LE((gram - MatrixXd::Identity(v.cols(), v.cols())).cwiseAbs().maxCoeff(), 1e-13);
  for (size_t f = 0; f < which.size(); ++f) {
    const double value = solver.eigenvalues()[static_cast<Index>(which[f])];
    const VectorXd col = v.col(static_cast<Index>(f));
    EXPECT_LE((a * col - value * col).norm(), tol) << "vector " << f << " for eigenvalue " << value;
  }
}

std::vector<size_t> largest(Index m, size_t k) {
  std::vector<size_t> which(k);
  std::iota(which.rbegin(), which.rend(), static_cast<size_t>(m) - k);
  return which;
}

// The very eigenvalues of the full decomposition with its eigenvectors (what the factor model used
// to run), so that the explained variance keeps its bits.
TEST(SymmetricEigen, EigenvaluesAreThoseOfTheFullDecompositionBitForBit) {
  for (Index m : {1, 2, 3, 5, 17, 80}) {
    for (const MatrixXd& a : {random_symmetric(m, static_cast<uint64_t>(m)), MatrixXd(MatrixXd::Zero(m, m)),
                              with_eigenvalues(VectorXd::LinSpaced(m, -2.0, 5.0), 9)}) {
      const SymmetricEigensolver solver(a);
      const Eigen::SelfAdjointEigenSolver<MatrixXd> full(a, Eigen::ComputeEigenvectors);
      EXPECT_EQ(solver.eigenvalues(), full.eigenvalues()) << m;
    }
  }
}

// Eigenvalues well apart: each vector is the full decomposition's, up to its sign. The vectors
// come in the order asked for, not in the order of their eigenvalues.
TEST(SymmetricEigen, SeparatedEigenvaluesGiveTheFullDecompositionsVectors) {
  const Index m = 60;
  const MatrixXd a = random_symmetric(m, 21);
  const SymmetricEigensolver solver(a);
  const Eigen::SelfAdjointEigenSolver<MatrixXd> full(a);
  const std::vector<size_t> which = {59, 58, 57, 0, 30, 1};
  expect_eigenpairs(a, solver, which);
  const MatrixXd v = solver.eigenvectors(which);
  for (size_t f = 0; f < which.size(); ++f) {
    const VectorXd want = full.eigenvectors().col(static_cast<Index>(which[f]));
    const VectorXd got = v.col(static_cast<Index>(f));
    EXPECT_LE(std::min((got - want).cwiseAbs().maxCoeff(), (got + want).cwiseAbs().maxCoeff()), 1e-12) << f;
  }
}

// A repeated eigenvalue has no one basis of its eigenspace: whatever vectors come must be
// orthonormal and each in the eigenspace. Also eigenvalues that differ in their last digits, and
// a matrix already split into blocks with the same eigenvalue in several of them.
TEST(SymmetricEigen, RepeatedAndClusteredEigenvaluesGetOrthonormalVectorsOfTheirEigenspace) {
  VectorXd repeated(12);
  repeated << 4, 4, 4, 2.5, 1, 1, 0.5, 0, 0, 0, -1, -1;
  VectorXd clustered(10);
  clustered << 3, 3 + 1e-13, 3 + 2e-13, 3 + 1e-9, 3 + 1e-7, 1, 1, 1 + 1e-15, 0.2, 0.1;
  VectorXd split(6);
  split << 3, 1, 3, 0, 3, 1;
  const MatrixXd cases[] = {with_eigenvalues(repeated, 5), with_eigenvalues(clustered, 6),
                            MatrixXd(split.asDiagonal()), MatrixXd::Constant(7, 7, 1.0)};
  for (const MatrixXd& a : cases) {
    const SymmetricEigensolver solver(a);
    for (size_t k : {size_t{1}, size_t{3}, size_t{5}, static_cast<size_t>(a.rows())}) {
      SCOPED_TRACE(::testing::Message() << a.rows() << " x " << a.rows() << ", k " << k);
      expect_eigenpairs(a, solver, largest(a.rows(), k));
    }
  }
}

// More eigenvectors asked for than there are positive eigenvalues: a rank-2 matrix, where the
// rest span its null space, and the zero matrix.
TEST(SymmetricEigen, MoreVectorsThanPositiveEigenvalues) {
  const MatrixXd x = random_matrix(10, 2, 3);
  for (const MatrixXd& a : {MatrixXd(x * x.transpose()), MatrixXd(MatrixXd::Zero(6, 6))}) {
    const SymmetricEigensolver solver(a);
    expect_eigenpairs(a, solver, largest(a.rows(), static_cast<size_t>(a.rows()) - 1));
    expect_eigenpairs(a, solver, largest(a.rows(), static_cast<size_t>(a.rows())));
  }
}

TEST(SymmetricEigen, TinyMatrices) {
  MatrixXd one(1, 1);
  one << -2.5;
  const SymmetricEigensolver single(one);
  EXPECT_EQ(single.eigenvalues()[0], -2.5);
  EXPECT_EQ(std::fabs(single.eigenvectors({0})(0, 0)), 1.0);

  MatrixXd two(2, 2);
  two << 2, 1, 1, 2;
  const SymmetricEigensolver pair(two);
  EXPECT_NEAR(pair.eigenvalues()[0], 1.0, 1e-15);
  EXPECT_NEAR(pair.eigenvalues()[1], 3.0, 1e-15);
  const MatrixXd v = pair.eigenvectors({1, 0});
  const double h = 1.0 / std::sqrt(2.0);
  EXPECT_NEAR(std::fabs(v(0, 0)), h, 1e-15);
  EXPECT_NEAR(v(0, 0), v(1, 0), 1e-15);
  EXPECT_NEAR(std::fabs(v(0, 1)), h, 1e-15);
  EXPECT_NEAR(v(0, 1), -v(1, 1), 1e-15);

  for (const MatrixXd& a : {MatrixXd(MatrixXd::Identity(2, 2)), MatrixXd(MatrixXd::Zero(2, 2))}) {
    expect_eigenpairs(a, SymmetricEigensolver(a), {1, 0});
  }
}

}  // namespace
}  // namespace tallowmere::factor_core
