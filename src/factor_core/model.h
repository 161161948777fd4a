// The statistical factor model: principal components of daily log returns.
//
// `fit_pca` turns closing prices into daily log returns per ticker on the dates that every
// ticker shares, standardises each ticker's returns, decomposes their correlation matrix and
// keeps the leading k eigenvectors as factors. The correlation matrix is built on every core
// (TALLOWMERE_THREADS, see base/threads.h), and only the k eigenvectors kept are computed.
//
// Callers may rely on:
//   - `dates` ascending, `tickers` ascending in byte order, factors by decreasing eigenvalue;
//   - row t of `factor_returns` and `standardized_returns` belongs to `dates[t]`, row j of
//     `loadings` and column j of `standardized_returns` to `tickers[j]`, column f of
//     `factor_returns` and `loadings` to factor f + 1;
//   - the sign of every factor is fixed: each eigenvector is flipped so that its entry of largest
//     magnitude is positive (the first such entry on a tie, magnitudes within a relative 1e-9
//     counting as tied), so artifacts and labels built on the loadings stay the same across runs
//     and linear-algebra library versions;
//   - every sum runs in the order of its rows (dates) or columns (tickers) as stored, so results
//     are reproducible to the bit for the same input, whatever the number of threads;
//   - the eigenvalues, and so `explained_variance_ratio`, are bit for bit those of Eigen's full
//     SelfAdjointEigenSolver; the eigenvectors agree with its own to rounding (up to 16 tickers
//     they are its own), except within a repeated eigenvalue, where any orthonormal basis of the
//     eigenspace may come;
//   - non-finite returns (a close of 0, a negative or a non-finite close) are not rejected: they
//     spread through the model as NaN, or end the fit with "non-positive total variance".
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/dates.h"
#include "factor_core/records.h"

namespace tallowmere::factor_core {

using Matrix = std::vector<std::vector<double>>;

struct FactorModel {
  std::vector<base::Date> dates;                 // n shared return dates, ascending
  std::vector<std::string> tickers;              // m distinct tickers, byte order
  size_t k = 0;                                  // effective number of factors
  std::vector<double> explained_variance_ratio;  // k fractions
  Matrix factor_returns;                         // n rows of k
  Matrix loadings;                               // m rows of k
  Matrix standardized_returns;                   // n rows of m

  bool operator==(const FactorModel&) const = default;
};

// The smallest number of shared return dates a fit accepts.
inline constexpr size_t kMinReturnRows = 20;

// How far the tickers' return dates agree: the dates considered, how many of them every ticker
// has a return on, and each ticker that lacks a return on some of them, with how many.
struct ReturnCoverage {
  size_t dates = 0;
  size_t complete = 0;
  std::vector<std::pair<std::string, size_t>> lacking;  // ticker byte order

  bool operator==(const ReturnCoverage&) const = default;
};

// Fits the model; the effective k is max(1, min(requested_k, number of tickers)).
// With `coverage`, fills it for the dates on which any ticker has a return (the model keeps those
// on which every ticker has one), once the tickers are known: so it is filled also when the fit
// then fails for want of shared dates.
// Throws base::Error: "no prices", "need at least 2 tickers",
// "not enough overlapping return rows (need >= 20)", "non-positive total variance".
FactorModel fit_pca(const std::vector<PricePoint>& prices, size_t requested_k,
                    ReturnCoverage* coverage = nullptr);

}  // namespace tallowmere::factor_core
