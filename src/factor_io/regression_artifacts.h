// The output files of factors regress: regression.json and regression_residuals.csv.
//
//   - regression.json: one object with its keys in sorted order, pretty-printed with two spaces,
//     no line feed after the final "}":
//       {"alpha": number, "beta": {factor name: number, ... sorted by name},
//        "method": "ols_known_factor_regression", "observations": integer, "r2": number,
//        "residual_std": number}
//     numbers in the shortest round-trip form, null when not finite; when a factor name occurs
//     twice, the later column's beta is the one kept;
//   - regression_residuals.csv: date,portfolio_return,fitted_return,residual, one record per
//     aligned date in the fit's date order, values with ten decimals (NaN, inf, -inf when not
//     finite), records ended by "\n".
//
// Callers may rely on:
//   - the directory and its missing parents are created; existing files are replaced;
//   - regression.json is written first, then the CSV file, and both are put in place together
//     once complete (a failure leaves both earlier files as they were); errors carry no context
//     of their own (the operating system's text), and nothing is removed on failure; memory that
//     runs out while a file is built names it ("out of memory while writing artifact
//     'out/regression.json'", base::OutOfMemory).
#pragma once

#include <filesystem>
#include <vector>

#include "factor_core/regression.h"

namespace tallowmere::factor_io {

inline constexpr const char* kRegressionJson = "regression.json";
inline constexpr const char* kRegressionResidualsCsv = "regression_residuals.csv";

void write_regression_artifacts(const std::filesystem::path& dir, const factor_core::RegressionFit& fit);

// The two file paths, regression.json then regression_residuals.csv, each the directory joined
// with the name by the platform's rules ("out/" gives "out/regression.json"); touches no file.
std::vector<std::filesystem::path> list_regression_paths(const std::filesystem::path& dir);

}  // namespace tallowmere::factor_io
