// The known-factor regression: a portfolio's daily log returns explained by factor series that
// the analyst supplies, by ordinary least squares with an intercept.
//
// `align_regression_inputs` turns prices and weights into one portfolio return per date of the
// factors file; `solve_known_factor_regression` fits
//     portfolio return = alpha + sum over factors of beta x factor value.
//
// Callers may rely on:
//   - a ticker's return on a date is ln(close / previous close), taken from the date's first
//     record (file order) against the last record of the ticker's previous date, and only when
//     that previous close is greater than 0 (so 0, negative and NaN previous closes give none);
//     a close of 0 or below on the current date gives -inf or NaN, which is kept;
//   - weights: the last entry of a repeated ticker wins; only tickers that have price records
//     count, and they are divided by their signed sum S; tickers with prices but no weight take
//     no part. The portfolio return of a date adds (weight / S) x return over the weighted
//     tickers that have a return that date, in ascending byte order of the tickers, and weights
//     are not rescaled when some of them lack a return;
//   - the factors file's dates are walked in file order, a repeated date as often as it occurs
//     (always with its last row's values); a date on which no weighted ticker has a return is
//     skipped;
//   - every sum runs in date order (and factor order within a row), so results are reproducible
//     to the bit for the same input;
//   - non-finite returns and factor values are not rejected: they flow into the fit, whose
//     values then come out non-finite. The only failures are the messages listed below, each an
//     error without a cause.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/dates.h"
#include "base/error.h"
#include "factor_core/attribution.h"
#include "factor_core/model.h"
#include "factor_core/records.h"

namespace tallowmere::factor_core {

// The factors file in memory.
struct FactorTable {
  std::vector<base::Date> dates;                   // one per data record, file order, repeats kept
  std::vector<std::string> factor_names;           // header cells of the factor columns, as written
  std::map<base::Date, std::vector<double>> rows;  // per date: the values of its last record

  bool operator==(const FactorTable&) const = default;
};

// Portfolio returns aligned with the factor rows; the first three lists have one entry per
// kept date, position by position.
struct RegressionInputs {
  std::vector<base::Date> dates;
  std::vector<double> portfolio_returns;
  Matrix factor_rows;
  std::vector<std::string> factor_names;
  // The distinct dates on which the portfolio has a return, aligned with a factor row or not: the
  // regression takes `dates.size()` of them.
  size_t return_days = 0;
  // The distinct dates of `dates`, and the weighted tickers without a return on some of them (the
  // portfolio return of such a date adds the others only, their weights not scaled up).
  ReturnCoverage coverage;

  bool operator==(const RegressionInputs&) const = default;
};

struct RegressionFit {
  std::vector<base::Date> dates;
  std::vector<std::string> factor_names;
  std::vector<double> betas;              // one per factor, in factor_names order
  std::vector<double> fitted_returns;     // one per date
  std::vector<double> residuals;          // portfolio return minus fitted return
  std::vector<double> portfolio_returns;  // one per date
  double alpha = 0.0;
  double r2 = 0.0;            // 0 when the total sum of squares is below 1e-12
  double residual_std = 0.0;  // sqrt(SSR / max(n - factors - 1, 1))
  size_t observations = 0;    // the number of dates

  bool operator==(const RegressionFit&) const = default;
};

// Throws: `NetWeightError` "portfolio weights do not overlap with prices tickers" (|S| < 1e-12;
// a NaN sum passes; counting the weighted tickers with prices), "missing factor row for {date}", and "not
// enough aligned observations for regression (have {n}, need more than factors+4)".
RegressionInputs align_regression_inputs(const std::vector<PricePoint>& prices,
                                         const std::vector<PortfolioWeight>& weights,
                                         const FactorTable& table);

// Solves the normal equations X'X b = X'y by LU decomposition with partial pivoting. Throws
// "regression solve failed (singular matrix)" when a pivot is exactly 0; nearly singular
// systems are solved without complaint.
RegressionFit solve_known_factor_regression(const RegressionInputs& inputs);

}  // namespace tallowmere::factor_core
