// Every eigenvalue of a real symmetric matrix, and the eigenvectors of only those a caller asks
// for.
//
// A factor model reports a handful of eigenpairs out of thousands, and finding every eigenvector
// costs several times the rest of the decomposition. So the matrix is reduced to tridiagonal form
// by Householder reflections (Eigen's Tridiagonalization), every eigenvalue comes from implicit QR
// steps on the tridiagonal matrix without vectors (O(m^2)), and each eigenvector asked for is found
// by inverse iteration on the tridiagonal matrix and carried back through the reflections (O(m^2)
// per vector).
//
// Callers may rely on:
//   - the eigenvalues are bit for bit those of Eigen's SelfAdjointEigenSolver on the same matrix:
//     the matrix is scaled to entries of at most 1 in magnitude, reduced and iterated exactly as
//     that solver does, and scaled back; they are ascending unless the iteration failed to
//     converge (NaN entries), as with that solver;
//   - the eigenvectors are of unit length and orthogonal to each other, and paired with their
//     eigenvalues: an eigenvalue that repeats (or a cluster of close ones) gets orthonormal
//     vectors of its eigenspace, which need not be the basis that a full decomposition picks;
//   - the sign of an eigenvector is arbitrary;
//   - only the lower triangle of the matrix is read.
#pragma once

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <cstddef>
#include <vector>

namespace tallowmere::factor_core {

class SymmetricEigensolver {
 public:
  explicit SymmetricEigensolver(const Eigen::MatrixXd& matrix);

  const Eigen::VectorXd& eigenvalues() const { return values_; }

  // The unit eigenvectors of eigenvalues()[which[f]] as the columns f of an m x k matrix; each
  // index appears at most once.
  Eigen::MatrixXd eigenvectors(const std::vector<size_t>& which) const;

 private:
  double scale_ = 1.0;
  Eigen::Tridiagonalization<Eigen::MatrixXd> reduction_;
  Eigen::VectorXd scaled_values_;  // of the reduced matrix, before scaling back
  Eigen::VectorXd values_;
};

}  // namespace tallowmere::factor_core
