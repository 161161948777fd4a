#include "factor_core/correlation.h"

#include <gtest/gtest.h>

#include "factor_core/test_support.h"

namespace tallowmere::factor_core {
namespace {

// n rows of m values in [-2, 2), with a few exact zeros and repeated values.
Matrix sample(size_t n, size_t m, uint64_t seed) {
  testing::Lcg rng(seed);
  Matrix z(n, std::vector<double>(m));
  for (auto& row : z) {
    for (double& v : row) v = 2.0 * rng.next();
  }
  if (m > 2 && n > 3) {
    z[1][m - 1] = 0.0;
    z[2] = z[3];
  }
  return z;
}

// Each entry as a plain loop over the dates adds it: from 0, one product after the other.
double entry(const Matrix& z, size_t i, size_t j) {
  double sum = 0.0;
  for (const auto& row : z) sum += row[i] * row[j];
  return sum / static_cast<double>(z.size() - 1);
}

// Shapes around the kernel's 4 tickers, the tiles' 64 tickers and the blocks of 64 dates; every
// entry must hold the bits of the plain loop, whatever the number of threads.
TEST(Correlation, EveryEntryIsThePlainSumInDateOrderForAnyThreads) {
  struct Shape {
    size_t n, m;
  };
  for (Shape s : {Shape{2, 1}, Shape{20, 3}, Shape{64, 4}, Shape{65, 7}, Shape{130, 64}, Shape{131, 133}}) {
    const Matrix z = sample(s.n, s.m, s.n * 1000 + s.m);
    for (size_t threads : {1, 3, 8}) {
      const Eigen::MatrixXd c = correlation_matrix(z, s.m, threads);
      ASSERT_EQ(c.rows(), static_cast<Eigen::Index>(s.m));
      ASSERT_EQ(c.cols(), static_cast<Eigen::Index>(s.m));
      for (size_t i = 0; i < s.m; ++i) {
        for (size_t j = i; j < s.m; ++j) {
          const double want = entry(z, i, j);
          const auto a = static_cast<Eigen::Index>(i), b = static_cast<Eigen::Index>(j);
          ASSERT_EQ(c(a, b), want) << s.n << "x" << s.m << " threads " << threads << " at " << i << "," << j;
          ASSERT_EQ(c(b, a), want) << s.n << "x" << s.m << " threads " << threads << " at " << j << "," << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tallowmere::factor_core
